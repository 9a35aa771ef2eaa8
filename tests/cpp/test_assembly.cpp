// Global stiffness and load assembly, checked through the whole chain assemble -> constrain ->
// solve against closed-form beam deflections, and the assembly's own rules (node numbering,
// missing sections, switched-off ties, stiff beams of rigid members, load combinations,
// independence of the thread count).
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <limits>
#include <cstdint>
#include <string>
#include <vector>

#include "fatal.h"
#include "global_system_models.h"
#include "models/varn/first_order.h"

namespace {

using namespace varn;
using namespace varn::global_test;

// Builds small frame, truss and rigid-link models with the shared test helpers and drives VARN's
// assembly entry points, either directly or through solve_case. Each result is compared either
// with a hand formula or with a second assembly of a modified copy of the same model. Every test
// makes its own model from empty_model, so tests share no model state. The active-set test reads
// the sparse-solver counters before and after its solve and checks only their growth. Global
// vectors and matrices hold seven entries per node, node n starting at 7·(n−1); node 3's ux, uy
// and rz therefore sit at 14, 15 and 19.
constexpr double kP = 1.0e4;

// Dense copy for entry-wise comparisons.
Eigen::MatrixXd dense(const SparseMatrix& k) { return Eigen::MatrixXd(k); }

// Frobenius norm of a−b relative to the larger of the two norms, so a result below 1e-12 means
// agreement to about twelve digits whichever side is bigger; two zero matrices give 0 instead of a
// division by zero.
double rel_diff(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  const double scale = std::max(a.norm(), b.norm());
  return scale == 0.0 ? 0.0 : (a - b).norm() / scale;
}

// ---------------------------------------------------------------------------------------------
// Cantilever under a tip load: δ = P·L³/(3EI) + P·L/(G·A_s), whatever the member's direction,
// the bending plane and the number of elements (the shear-flexible element is exact for it).

struct CantileverCase {
  const char* name;
  // Direction the line of elements runs in from its start point; the length is fixed by the test.
  Eigen::Vector3d axis;
  // Load direction in global axes; its component at load_dof sets the sign of the expected
  // deflection.
  std::array<double, 3> load_dir;
  // Global DOF index at the tip that is measured: 0, 1 or 2 for ux, uy or uz.
  int load_dof;
  bool strong_axis;  // bending with i_y / a_sy, else i_z / a_sz
  // Number of equal elements the 3 m line is split into; the tip is node elements+1.
  int elements;
  // When true, both shear areas get values, so the G·A_s term joins the expected deflection.
  bool shear;
};

class Cantilever : public ::testing::TestWithParam<CantileverCase> {};

TEST_P(Cantilever, TipDeflectionIsBendingPlusShear) {
  const auto& c = GetParam();
  Props p;
  // Without shear the areas stay unset, and the expected formula detects that through the
  // optional.
  if (c.shear) {
    p.a_sy = 6e-3;
    p.a_sz = 4e-3;
  }
  // Support 1 is a full clamp; the last argument of add_line hands it to the line's first node.
  VARN v = empty_model(p);
  v.nodal_supports.push_back(clamp(1));
  const double length = 3.0;
  // The line starts off the origin at (1, −2, 0.5), so the check also covers a translated member.
  add_line(v, c.elements, Eigen::Vector3d(1.0, -2.0, 0.5), c.axis, length, 1);
  const auto tip = static_cast<std::uint32_t>(c.elements + 1);
  // Load case 1, magnitude kP, at the free end.
  add_nodal_load(v, 1, tip, kP, c.load_dir);

  auto u = solve_case(v, 1);
  ASSERT_TRUE(u) << u.error();
  // strong_axis picks which inertia and shear area the bending plane uses; for example,
  // AlongX_LoadZ bends with i_y and a_sy.
  const double inertia = c.strong_axis ? p.i_y : p.i_z;
  const auto shear_area = c.strong_axis ? p.a_sy : p.a_sz;
  double expected = kP * std::pow(length, 3) / (3.0 * p.e * inertia);
  // Added only when the chosen shear area is set; unset leaves the pure bending term.
  if (shear_area) expected += kP * length / (p.g * *shear_area);
  // For example, AlongX_EulerBernoulli loads along (0,−1,0), so the expected value becomes
  // negative.
  expected *= c.load_dir[static_cast<std::size_t>(c.load_dof)];  // the deflection follows the load
  // Relative tolerance 1e-9: the element is exact for this load, so only rounding remains.
  EXPECT_NEAR(dof(*u, tip, c.load_dof), expected, 1e-9 * std::abs(expected));
  // The support holds.
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(dof(*u, 1, k), 0.0, 1e-9 * std::abs(expected));
}

// Element counts from 1 to 6 and three member directions; the name field becomes each test's
// suffix.
INSTANTIATE_TEST_SUITE_P(
    Directions, Cantilever,
    ::testing::Values(CantileverCase{"AlongX_LoadY", {1, 0, 0}, {0, 1, 0}, 1, false, 4, true},
                      CantileverCase{"AlongX_LoadZ", {1, 0, 0}, {0, 0, 1}, 2, true, 4, true},
                      CantileverCase{"AlongX_LoadY_OneElement", {1, 0, 0}, {0, 1, 0}, 1, false, 1, true},
                      CantileverCase{"AlongZ_LoadX", {0, 0, 1}, {1, 0, 0}, 0, true, 3, true},
                      CantileverCase{"AlongZ_LoadY", {0, 0, 1}, {0, 1, 0}, 1, false, 3, false},
                      CantileverCase{"AlongY_LoadX", {0, 1, 0}, {1, 0, 0}, 0, true, 5, true},
                      CantileverCase{"AlongY_LoadZ", {0, 1, 0}, {0, 0, 1}, 2, false, 2, false},
                      CantileverCase{"AlongX_EulerBernoulli", {1, 0, 0}, {0, -1, 0}, 1, false, 6, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Negative load direction: the deflection follows the load.
TEST(Cantilever, DeflectionFollowsTheLoadSign) {
  VARN v = empty_model();
  v.nodal_supports.push_back(clamp(1));
  // Two elements along X, total length 2: the tip is node 3, and L³ = 8 and L² = 4 in the checks
  // below.
  add_line(v, 2, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX(), 2.0, 1);
  add_nodal_load(v, 1, 3, kP, {0, -1, 0});
  auto u = solve_case(v, 1);
  ASSERT_TRUE(u) << u.error();
  // Default Props leave the shear areas unset, so only bending enters: δ = −1e4·8/(3·E·i_z).
  const Props p;
  EXPECT_NEAR(dof(*u, 3, 1), -kP * 8.0 / (3.0 * p.e * p.i_z), 1e-12);
  // Rotation at the tip: θz = −P·L²/(2EI).
  EXPECT_NEAR(dof(*u, 3, 5), -kP * 4.0 / (2.0 * p.e * p.i_z), 1e-12);
}

// ---------------------------------------------------------------------------------------------
// Simply supported beam under a uniform load: midspan δ = 5wL⁴/(384EI) (+ wL²/(8·G·A_s)).

struct SimpleBeamCase {
  const char* name;
  int elements;  // even, so a node sits at midspan
  // When true, a_sz is set and the shear term wL²/(8GA_s) is added to the midspan deflection.
  bool shear;
};

class SimpleBeam : public ::testing::TestWithParam<SimpleBeamCase> {};

TEST_P(SimpleBeam, MidspanDeflectionUnderUniformLoad) {
  const auto& c = GetParam();
  Props p;
  // Only a_sz is set, the shear area that the expected formula pairs with i_z for this bending
  // plane.
  if (c.shear) p.a_sz = 3e-3;
  VARN v = empty_model(p);
  using T = SupportConditionType;
  // Support 1 pins all three translations and torsion; support 2 also frees ux. The beam is
  // therefore simply supported, with no axial restraint at one end.
  v.nodal_supports.push_back(support(1, {T::Fixed, T::Fixed, T::Fixed}, {T::Fixed, T::Free, T::Free}));
  v.nodal_supports.push_back(support(2, {T::Free, T::Fixed, T::Fixed}, {T::Fixed, T::Free, T::Free}));
  const double length = 6.0;
  const double w = 5.0e3;
  // Supports 1 and 2 go to the first and last nodes of the line.
  add_line(v, c.elements, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX(), length, 1, 2);
  LoadCase& lc = load_case(v, 1);
  // One full-length load per element, with equal start and end magnitudes, on member ids
  // 1..elements; together they make a uniform w over the span.
  for (int i = 1; i <= c.elements; ++i) {
    DistributedLoad d;
    d.member = static_cast<std::uint32_t>(i);
    d.load_case = 1;
    d.magnitude = w;
    d.end_magnitude = w;
    d.direction = {0.0, -1.0, 0.0};
    lc.distributed_loads.push_back(d);
  }
  auto u = solve_case(v, 1);
  ASSERT_TRUE(u) << u.error();
  double expected = 5.0 * w * std::pow(length, 4) / (384.0 * p.e * p.i_z);
  if (p.a_sz) expected += w * length * length / (8.0 * p.g * *p.a_sz);
  // For example, 4 elements give nodes 1..5, with node 3 at midspan.
  const auto mid = static_cast<std::uint32_t>(c.elements / 2 + 1);
  EXPECT_NEAR(dof(*u, mid, 1), -expected, 1e-9 * expected);
  // End slopes wL³/(24EI), of opposite sign.
  const double slope = w * std::pow(length, 3) / (24.0 * p.e * p.i_z);
  // Rotation about z is DOF 5; the downward load turns the start negatively and the end
  // positively.
  EXPECT_NEAR(dof(*u, 1, 5), -slope, 1e-9 * slope);
  EXPECT_NEAR(dof(*u, static_cast<std::uint32_t>(c.elements + 1), 5), slope, 1e-9 * slope);
}

// Even two elements are held to the 1e-9 tolerance, since nodal values under this load are
// expected to be exact.
INSTANTIATE_TEST_SUITE_P(Meshes, SimpleBeam,
                         ::testing::Values(SimpleBeamCase{"TwoElements", 2, false},
                                           SimpleBeamCase{"FourElements", 4, false},
                                           SimpleBeamCase{"EightElements", 8, false},
                                           SimpleBeamCase{"FourElementsWithShear", 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Node numbering.

TEST(NodeIds, GapIsNamed) {
  VARN v = empty_model();
  auto& ms = v.member_sets.front().members;
  // Nodes 1, 2 and 4 are used, so id 3 is never used.
  ms.push_back(member(1, node(1, 0, 0, 0), node(2, 1, 0, 0), MemberType::Normal));
  ms.push_back(member(2, node(2, 1, 0, 0), node(4, 2, 0, 0), MemberType::Normal));
  const std::string msg = "Node ID 3 is missing. Node IDs must be consecutive starting from 1.";
  // All four entry points must report the same gap message.
  auto k = v.assemble_global_stiffness_matrix_sparse(ActiveMap{});
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error(), msg);
  auto op = v.build_operator_with_supports_sparse_internal(ActiveMap{}, nullptr);
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error(), msg);
  auto f = v.assemble_load_vector_for_case(1);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), msg);
  auto dofs = v.collect_constrained_dofs_full();
  ASSERT_FALSE(dofs);
  EXPECT_EQ(dofs.error(), msg);
}

TEST(NodeIds, FirstGapOfSeveral) {
  VARN v = empty_model();
  // Only nodes 2 and 5 exist; 1, 3 and 4 are missing, and the lowest, 1, is the one named.
  v.member_sets.front().members.push_back(member(1, node(2, 0, 0, 0), node(5, 1, 0, 0), MemberType::Normal));
  auto r = v.validate_node_ids();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Node ID 1 is missing. Node IDs must be consecutive starting from 1.");
}

TEST(NodeIds, NodeZeroIsRefusedWithAMessage) {
  VARN v = empty_model();
  // Id 0 gets its own message rather than a gap message.
  v.member_sets.front().members.push_back(member(1, node(0, 0, 0, 0), node(1, 1, 0, 0), MemberType::Normal));
  auto k = v.assemble_global_stiffness_matrix_sparse(ActiveMap{});
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error(), "Node ID 0 is not allowed. Node IDs must be consecutive starting from 1.");
}

TEST(NodeIds, ModelWithoutMembers) {
  VARN v = empty_model();
  // No members means no nodes: a 0×0 stiffness and an empty load vector, both returned as
  // successes.
  auto k = v.assemble_global_stiffness_matrix_sparse(ActiveMap{});
  ASSERT_TRUE(k) << k.error();
  EXPECT_EQ(k->rows(), 0);
  EXPECT_EQ(k->cols(), 0);
  auto f = v.assemble_load_vector_for_case(1);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 0);
}

// ---------------------------------------------------------------------------------------------
// Members that cannot be built.

struct BrokenMemberCase {
  const char* name;
  MemberType type;
  // Unset means the member names no section at all; 42 names one that does not exist.
  std::optional<std::uint32_t> section;
  std::string message;  // empty: contributes nothing, no message
};

class BrokenMember : public ::testing::TestWithParam<BrokenMemberCase> {};

TEST_P(BrokenMember, MessageOrNoContribution) {
  const auto& c = GetParam();
  VARN v = empty_model();
  v.sections.push_back(section(2, 1e-3, 1e-6, 1e-6, 1e-7, 99));  // its material does not exist
  auto& ms = v.member_sets.front().members;
  ms.push_back(member(1, node(1, 0, 0, 0), node(2, 2, 0, 0), MemberType::Normal));
  // Member 7 closes the triangle 1-2-3 with the case's type and section; members 1 and 3 are
  // ordinary Normal members.
  ms.push_back(member(7, node(2, 2, 0, 0), node(3, 2, 2, 0), c.type, c.section));
  ms.push_back(member(3, node(3, 2, 2, 0), node(1, 0, 0, 0), MemberType::Normal));
  auto k = v.assemble_global_stiffness_matrix_sparse(ActiveMap{});
  // A non-empty message means assembly must fail with exactly that text.
  if (!c.message.empty()) {
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error(), c.message);
    return;
  }
  ASSERT_TRUE(k) << k.error();
  // Compare against a copy with member 7 (index 1) removed. Nodes 1..3 remain on the other
  // members, so both matrices are the same size. An exact match shows the tie or strut added
  // nothing.
  VARN without = v;
  without.member_sets.front().members.erase(without.member_sets.front().members.begin() + 1);
  auto k0 = without.assemble_global_stiffness_matrix_sparse(ActiveMap{});
  ASSERT_TRUE(k0);
  EXPECT_EQ(dense(*k), dense(*k0));
}

// Normal and Truss members fail with a message when their section is missing or cannot be built.
// Tension and Compression members with the same broken data are passed over without one.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenMember,
    ::testing::Values(BrokenMemberCase{"NormalWithoutSection", MemberType::Normal, std::nullopt,
                                       "Member 7 (Normal) is missing a section id."},
                      BrokenMemberCase{"NormalUnknownSection", MemberType::Normal, 42,
                                       "Member 7 failed to build local stiffness."},
                      BrokenMemberCase{"NormalUnknownMaterial", MemberType::Normal, 2,
                                       "Member 7 failed to build local stiffness."},
                      BrokenMemberCase{"TrussUnknownMaterial", MemberType::Truss, 2,
                                       "Member 7 (Truss) failed to build truss stiffness."},
                      BrokenMemberCase{"TrussUnknownSection", MemberType::Truss, 42,
                                       "Member 7 (Truss) failed to build truss stiffness."},
                      BrokenMemberCase{"TieUnknownMaterial", MemberType::Tension, 2, ""},
                      BrokenMemberCase{"StrutUnknownSection", MemberType::Compression, 42, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A Truss with no section id throws FatalFault, where a Normal member returns an error message.
TEST(BrokenMember, TrussWithoutAnySectionIdIsAFault) {
  VARN v = empty_model();
  v.member_sets.front().members.push_back(
      member(5, node(1, 0, 0, 0), node(2, 1, 0, 0), MemberType::Truss, std::nullopt));
  EXPECT_THROW((void)v.assemble_global_stiffness_matrix_sparse(ActiveMap{}), FatalFault);
}

TEST(BrokenMember, LowestFailingMemberIsReported) {
  // Many failing members: whatever the order the pool runs them in, the first one is named.
  VARN v = empty_model();
  auto& ms = v.member_sets.front().members;
  // 400 members, ids 1001..1400, on a chain of nodes 1..401; from i = 37 on they lack a section,
  // so 364 fail and the lowest failing id is 1037.
  for (std::uint32_t i = 1; i <= 400; ++i) {
    ms.push_back(member(1000 + i, node(i, i, 0, 0), node(i + 1, i + 1.0, 0, 0), MemberType::Normal,
                        i >= 37 ? std::optional<std::uint32_t>() : std::optional<std::uint32_t>(1)));
  }
  // Repeated five times so that different run orders of the parallel pool get a chance to show up.
  for (int rep = 0; rep < 5; ++rep) {
    auto k = v.assemble_global_stiffness_matrix_sparse(ActiveMap{});
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error(), "Member 1037 (Normal) is missing a section id.");
  }
}

// ---------------------------------------------------------------------------------------------
// Ties, struts and truss hinges.

TEST(TiesAndStruts, SwitchedOffTieKeepsOneTenBillionthOfItsStiffness) {
  VARN v = empty_model();
  MemberHinge h;
  h.id = 4;
  h.translational_release_vx = 5e7;  // an axial spring in series
  v.memberhinges = std::vector<MemberHinge>{h};
  // Length 5 (a 3-4-5 triangle) in the XY plane; the hinge at its end puts the spring in series
  // with the bar.
  Member tie = member(9, node(1, 0, 0, 0), node(2, 3, 4, 0), MemberType::Tension);
  tie.end_hinge = 4;
  v.member_sets.front().members.push_back(tie);
  // ActiveMap maps member id to on or off.
  auto on = v.assemble_global_stiffness_matrix_sparse(ActiveMap{{9, true}});
  auto off = v.assemble_global_stiffness_matrix_sparse(ActiveMap{{9, false}});
  ASSERT_TRUE(on && off);
  const Eigen::MatrixXd a = dense(*on), b = dense(*off);
  // Exact equality: switching the tie off scales every entry by 1e-10, the hinge spring's share
  // included, instead of removing the member.
  for (Eigen::Index i = 0; i < a.rows(); ++i)
    for (Eigen::Index j = 0; j < a.cols(); ++j) EXPECT_EQ(b(i, j), a(i, j) * 1e-10);
  // A member without an entry is on.
  auto absent = v.assemble_global_stiffness_matrix_sparse(ActiveMap{});
  ASSERT_TRUE(absent);
  EXPECT_EQ(dense(*absent), a);
}

TEST(TrussHinges, AxialSpringActsInSeriesWithTheBar) {
  // A bar of axial stiffness k with an end spring k_s pulled by P: δ = P/k + P/k_s.
  const Props p;
  const double length = 2.0;
  // Axial stiffness E·A/L of the bar for the default section and material.
  const double k_bar = p.e * p.area / length;
  // Springs from soft up to the bar's own stiffness; with k_s = k_bar the expected elongation
  // doubles to 2P/k_bar.
  for (double k_s : {1e6, 1e8, k_bar}) {
    VARN v = empty_model(p);
    using T = SupportConditionType;
    v.nodal_supports.push_back(clamp(1));
    // Node 2 may move only along X, the bar's axis, so the spring-and-bar chain carries the whole
    // load.
    v.nodal_supports.push_back(support(2, {T::Free, T::Fixed, T::Fixed}, {T::Fixed, T::Fixed, T::Fixed}));
    MemberHinge h;
    h.id = 1;
    h.translational_release_vx = k_s;
    v.memberhinges = std::vector<MemberHinge>{h};
    // The fifth node argument gives node 1 support 1 and node 2 support 2.
    Member bar = member(1, node(1, 0, 0, 0, 1), node(2, length, 0, 0, 2), MemberType::Truss);
    bar.end_hinge = 1;
    v.member_sets.front().members.push_back(bar);
    add_nodal_load(v, 1, 2, kP, {1, 0, 0});
    auto u = solve_case(v, 1);
    ASSERT_TRUE(u) << u.error();
    const double expected = kP / k_bar + kP / k_s;
    EXPECT_NEAR(dof(*u, 2, 0), expected, 1e-9 * expected) << "k_s = " << k_s;
  }
}

TEST(TrussHinges, HingedBarDoesNotHoldARigidTranslation) {
  // A member's stiffness must not resist a rigid-body translation of its two nodes.
  VARN v = empty_model();
  MemberHinge h;
  h.id = 1;
  // Finite springs on two local directions of the start end.
  h.translational_release_vx = 3e6;
  h.translational_release_vy = 1e5;
  v.memberhinges = std::vector<MemberHinge>{h};
  // An inclined bar from the origin to (1, 2, 2), length 3, hinged at its start.
  Member bar = member(1, node(1, 0, 0, 0), node(2, 1, 2, 2), MemberType::Truss);
  bar.start_hinge = 1;
  v.member_sets.front().members.push_back(bar);
  auto k = v.assemble_global_stiffness_matrix_sparse(ActiveMap{});
  ASSERT_TRUE(k);
  for (int axis = 0; axis < 3; ++axis) {
    // Two nodes of seven DOFs give 14 entries; t moves both nodes one unit along the same global
    // axis.
    Eigen::VectorXd t = Eigen::VectorXd::Zero(14);
    t[axis] = 1.0;
    t[7 + axis] = 1.0;
    // A residual force below 1e-6 of the matrix norm counts as zero.
    EXPECT_LT((*k * t).norm(), 1e-6 * dense(*k).norm()) << "axis " << axis;
  }
}

// ---------------------------------------------------------------------------------------------
// Rigid members.

// A rigid member that no elastic member meets anywhere in the model: the beam of its section
// (or the model's first), scaled from the moduli.
struct StiffBeamCase {
  const char* name;
  // The last material here is the one section 2 uses.
  std::vector<Material> materials;
  std::optional<std::uint32_t> rigid_section;  // the rigid member's own section id
  std::uint32_t reference_section;             // section of the equivalent Normal member
  // Expected factor between the rigid member's matrix and the Normal member's, for example 1e4
  // with a single material.
  double scale;
};

class StiffBeam : public ::testing::TestWithParam<StiffBeamCase> {};

TEST_P(StiffBeam, LoneRigidMemberIsAScaledBeam) {
  const auto& c = GetParam();
  VARN v = empty_model();
  v.materials = c.materials;
  // Section 2 takes the case's last material, so the modulus of the rigid member's section sets
  // the scale.
  v.sections.push_back(section(2, 4e-3, 3e-6, 2e-6, 1e-6, c.materials.back().id));
  // Under RigidMember the rigid member gets a stiff beam; EliminatedRigidMemberContributesNothing
  // shows the other case.
  v.settings.analysis_options.rigid_strategy = RigidStrategy::RigidMember;
  v.member_sets.front().members.push_back(
      member(2, node(1, 2, 0, 0), node(2, 2, 0.5, 0.3), MemberType::Rigid, c.rigid_section));
  auto k = v.assemble_global_stiffness_matrix_sparse(ActiveMap{});
  ASSERT_TRUE(k) << k.error();
  // The same model with the member turned into a Normal beam of the reference section; the rigid
  // matrix must be exactly scale times it.
  VARN beam = v;
  beam.member_sets.front().members[0].member_type = MemberType::Normal;
  beam.member_sets.front().members[0].section = c.reference_section;
  auto kn = beam.assemble_global_stiffness_matrix_sparse(ActiveMap{});
  ASSERT_TRUE(kn);
  EXPECT_LT(rel_diff(dense(*k), c.scale * dense(*kn)), 1e-12);
}

// Scale is 1e4·E_max/E_section, capped at 1e8: here 1e4, min(2.1e15, 1e8) = 1e8, and 3e4.
INSTANTIATE_TEST_SUITE_P(
    Scales, StiffBeam,
    ::testing::Values(
        // One material: 1e4·E/E.
        StiffBeamCase{"OwnSection", {material(1, 2.1e11, 8.1e10)}, 1, 1, 1e4},
        // A soft stiff-beam material in a steel model: 2.1e15 / 1 clamped to 1e8.
        StiffBeamCase{"ClampedAbove", {material(1, 2.1e11, 8.1e10), material(2, 1.0, 0.4)}, 2, 2, 1e8},
        // Emax / E = 2.1e11 / 7e10: 3e4.
        StiffBeamCase{"Ratio", {material(1, 2.1e11, 8.1e10), material(2, 7e10, 2.6e10)}, 2, 2, 3e4}),
    [](const auto& info) { return std::string(info.param.name); });

// The local stiff beam of a rigid member that elastic members meet: its assembled matrix less
// theirs, back in the link's local axes (its slave the highest node, which the model without it
// leaves out).
Mat14 stiff_beam_of(const VARN& v, std::size_t rigid_index) {
  VARN without = v;
  auto& ms = without.member_sets.front().members;
  // A copy is kept before the erase, since its node ids and axes are needed afterwards.
  const Member link = ms[rigid_index];
  ms.erase(ms.begin() + static_cast<std::ptrdiff_t>(rigid_index));
  // k0 lacks the link's highest node, so it covers only the top-left block of k; subtracting it
  // there leaves the link's contribution alone.
  auto k = v.assemble_global_stiffness_matrix_sparse(ActiveMap{});
  auto k0 = without.assemble_global_stiffness_matrix_sparse(ActiveMap{});
  EXPECT_TRUE(k && k0);
  Eigen::MatrixXd d = dense(*k);
  d.topLeftCorner(k0->rows(), k0->cols()) -= dense(*k0);
  Mat14 global;
  // Global index of a node's first DOF, 7·(id−1); for example node 4 starts at 21.
  const auto base = [](std::uint32_t id) { return static_cast<Eigen::Index>(7 * (id - 1)); };
  const std::array<Eigen::Index, 2> at = {base(link.start_node.id), base(link.end_node.id)};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) global.block<7, 7>(7 * i, 7 * j) = d.block<7, 7>(at[i], at[j]);
  const Mat14 t = link.calculate_transformation_matrix_3d();
  // Rotate the global blocks back into the link's local axes with its 14×14 transformation.
  return t * global * t.transpose();
}

// A beam and a bar of an open section (J = 1.5e-8) meet a rigid lever; whatever order they come
// in, and whatever section the lever names, every mode of the lever is 1e4 times the stiffest
// term of its kind among them: axial and across against the beam's E·A/L, in rotation (its
// twist and both bendings) against the beam's 4·E·I/L, its warping against the beam's 4·E·I_w/L.
TEST(StiffBeam, EveryModeStiffAgainstTheMembersMeetingIt) {
  VARN v = empty_model();
  v.settings.analysis_options.rigid_strategy = RigidStrategy::RigidMember;
  v.sections.push_back(section(2, 1e-3, 1e-7, 1e-7, 1.5e-8, 1));
  // Only section 1, the beam's, gets a warping constant, so the lever's warping term can come only
  // from the beam.
  v.sections.front().i_w = 1.08e-7;
  auto& ms = v.member_sets.front().members;
  // Truss 1 and beam 2 meet at node 2; rigid lever 3 runs from node 2 to node 4, the highest id,
  // as stiff_beam_of requires.
  ms.push_back(member(1, node(2, 3, 0, 0), node(3, 6, 0, 0), MemberType::Truss, 2));
  ms.push_back(member(2, node(1, 0, 0, 0), node(2, 3, 0, 0), MemberType::Normal, 1));
  ms.push_back(member(3, node(2, 3, 0, 0), node(4, 3, 1, 0), MemberType::Rigid, 2));
  // Index 2 is the lever's position in the member list, not its id.
  const Mat14 k = stiff_beam_of(v, 2);
  const Section& s = v.sections.front();
  // The model's single modulus, the value max_e_mod_in_model reports for an empty_model.
  const double e = 2.1e11;
  const double axial = e * s.area / 3.0;
  // The larger of the beam's two inertias, over its length 3.
  const double rotation = 4.0 * e * std::max(s.i_y, s.i_z) / 3.0;
  const double warping = 4.0 * e * *s.i_w / 3.0;
  // The beam's own terms, formed here in another order than the assembly forms them: a few
  // roundings of the entries.
  constexpr double kRounding = 1e-12;
  EXPECT_NEAR(k(0, 0), 1e4 * axial, kRounding * 1e4 * axial);
  // The transverse terms must reach at least the axial level and may be stiffer.
  for (int d : {1, 2}) EXPECT_GE(k(d, d), (1.0 - kRounding) * 1e4 * axial) << d;
  for (int d : {3, 4, 5}) EXPECT_GE(k(d, d), (1.0 - kRounding) * 1e4 * rotation) << d;
  // Torsion (DOF 3) lands on the rotation target exactly.
  EXPECT_NEAR(k(3, 3), 1e4 * rotation, kRounding * 1e4 * rotation);
  // Warping tied end to end, as the link's kinematics copy it, and (almost) not to the ground.
  EXPECT_NEAR(k(6, 13), -1e4 * warping, kRounding * 1e4 * warping);
  // Row 6 summing to about zero means the warping term resists only a difference between the two
  // ends.
  EXPECT_NEAR(k(6, 6) + k(6, 13), 0.0, 1e-9 * 1e4 * warping);

  // The other order, and the lever without a section of its own: the same beam.
  VARN other = v;
  auto& mo = other.member_sets.front().members;
  // Beam and bar swap places and the lever loses its section, so its stiffness must come from its
  // neighbours alone.
  std::swap(mo[0], mo[1]);
  mo[2].section.reset();
  // Bit for bit but for the rounding of the other members' entries taken off the assembled sum.
  EXPECT_LT(rel_diff(stiff_beam_of(other, 2), k), 1e-13);
}

TEST(StiffBeam, ModelFirstSectionWhenNoNeighbourHasOne) {
  VARN v = empty_model();
  v.settings.analysis_options.rigid_strategy = RigidStrategy::RigidMember;
  // A lone rigid member along Z, with no section and no neighbours.
  v.member_sets.front().members.push_back(
      member(4, node(1, 0, 0, 0), node(2, 0, 0, 1), MemberType::Rigid, std::nullopt));
  auto k = v.assemble_global_stiffness_matrix_sparse(ActiveMap{});
  ASSERT_TRUE(k) << k.error();
  VARN beam = v;
  beam.member_sets.front().members[0].member_type = MemberType::Normal;
  // Section 1 is the model's first; with one material the factor is 1e4.
  beam.member_sets.front().members[0].section = 1;
  auto kb = beam.assemble_global_stiffness_matrix_sparse(ActiveMap{});
  ASSERT_TRUE(kb);
  EXPECT_LT(rel_diff(dense(*k), 1e4 * dense(*kb)), 1e-13);

  // With no sections left there is nothing to size the stiff beam from, so assembly fails with a
  // message that names the member.
  v.sections.clear();
  auto none = v.assemble_global_stiffness_matrix_sparse(ActiveMap{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "RigidMember needs at least one section in the model or a section on rigid member 4.");
}

TEST(StiffBeam, RigidMemberWithUnknownSection) {
  VARN v = empty_model();
  v.settings.analysis_options.rigid_strategy = RigidStrategy::RigidMember;
  // Section 77 does not exist; this is reported as a build failure, not as a missing section.
  v.member_sets.front().members.push_back(member(4, node(1, 0, 0, 0), node(2, 0, 0, 1), MemberType::Rigid, 77));
  auto k = v.assemble_global_stiffness_matrix_sparse(ActiveMap{});
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error(), "Rigid member 4 failed to build local K.");
}

TEST(StiffBeam, EliminatedRigidMemberContributesNothing) {
  // rigid_strategy is left as empty_model sets it, not RigidMember.
  VARN v = empty_model();
  auto& ms = v.member_sets.front().members;
  ms.push_back(member(1, node(1, 0, 0, 0), node(2, 2, 0, 0), MemberType::Normal));
  ms.push_back(member(2, node(2, 2, 0, 0), node(3, 2, 1, 0), MemberType::Rigid));
  auto k = v.assemble_global_stiffness_matrix_sparse(ActiveMap{});
  ASSERT_TRUE(k);
  // Three nodes give 21 rows, even though only the rigid member touches node 3.
  ASSERT_EQ(k->rows(), 21);
  const Eigen::MatrixXd d = dense(*k);
  // Node 3's seven rows and columns stay all zero: the rigid member adds no stiffness under this
  // strategy.
  EXPECT_EQ(d.bottomRows(7).norm(), 0.0);
  EXPECT_EQ(d.rightCols(7).norm(), 0.0);
  // The modulus of the single material empty_model provides.
  EXPECT_DOUBLE_EQ(v.max_e_mod_in_model(), 2.1e11);
}

TEST(StiffBeam, LargestFiniteModulus) {
  VARN v;
  // No materials gives 0.
  EXPECT_EQ(v.max_e_mod_in_model(), 0.0);
  // The infinite and NaN moduli are skipped, and the largest of the rest, 2e11, is returned.
  v.materials = {material(1, 7e10, 1), material(2, std::numeric_limits<double>::infinity(), 1),
                 material(3, std::nan(""), 1), material(4, 2e11, 1)};
  EXPECT_EQ(v.max_e_mod_in_model(), 2e11);
}

// ---------------------------------------------------------------------------------------------
// Operator and load vectors.

TEST(Operator, ElasticStiffnessPlusSupportSprings) {
  VARN v = empty_model();
  NodalSupport s = clamp(3);
  // Support 3's Y translation and z rotation become springs; its other directions stay fixed as
  // clamp set them.
  s.displacement_conditions["Y"] = condition(SupportConditionType::Spring, 2.5e6);
  s.rotation_conditions["z"] = condition(SupportConditionType::Spring, 7e5);
  v.nodal_supports.push_back(s);
  // Support 3 sits on the last node, node 3, whose uy is at 15 and rz at 19.
  add_line(v, 2, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX(), 4.0, std::nullopt, 3);
  auto k = v.assemble_global_stiffness_matrix_sparse(ActiveMap{});
  auto op = v.build_operator_with_supports_sparse_internal(ActiveMap{}, nullptr);
  ASSERT_TRUE(k && op);
  // Fixed directions leave the operator unchanged; only the two spring stiffnesses appear, on the
  // diagonal.
  Eigen::MatrixXd diff = dense(*op) - dense(*k);
  EXPECT_DOUBLE_EQ(diff(15, 15), 2.5e6);
  EXPECT_DOUBLE_EQ(diff(19, 19), 7e5);
  diff(15, 15) = 0.0;
  diff(19, 19) = 0.0;
  // Exactly zero elsewhere: nothing else differs.
  EXPECT_EQ(diff.norm(), 0.0);
}

TEST(Operator, DisplacementStateAddsTheGeometricStiffness) {
  // A column shortened by 1 mm: the operator is elastic + geometric stiffness + springs.
  VARN v = empty_model();
  NodalSupport s = clamp(2);
  // The top support keeps its clamp except for a spring on X.
  s.displacement_conditions["X"] = condition(SupportConditionType::Spring, 1e6);
  v.nodal_supports.push_back(clamp(1));
  v.nodal_supports.push_back(s);
  // A vertical column of two 2 m elements, with support 1 at base node 1 and support 2 at top node
  // 3.
  add_line(v, 2, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ(), 4.0, 1, 2);
  Eigen::VectorXd u = Eigen::VectorXd::Zero(21);
  // Top uz −1 mm and mid-height uz −0.5 mm: a uniform shortening, each element compressed by 0.5
  // mm.
  u[14 + 2] = -1e-3;
  u[7 + 2] = -0.5e-3;
  // Passing a displacement vector instead of nullptr makes the operator include the geometric
  // stiffness at that state.
  auto op = v.build_operator_with_supports_sparse_internal(ActiveMap{}, &u);
  auto k = v.assemble_global_stiffness_matrix_sparse(ActiveMap{});
  auto kg = v.assemble_geometric_stiffness_matrix_sparse(u, ActiveMap{});
  ASSERT_TRUE(op && k && kg) << (op ? "" : op.error());
  // Without a non-zero geometric matrix the comparison below would prove nothing.
  ASSERT_GT(Eigen::MatrixXd(*kg).norm(), 0.0);
  Eigen::MatrixXd expected = dense(*k) + dense(*kg);
  // The spring acts on node 3's ux.
  expected(14, 14) += 1e6;
  EXPECT_LT(rel_diff(dense(*op), expected), 1e-15);
}

TEST(Operator, SpringMessagePassesUp) {
  VARN v = empty_model();
  NodalSupport s = clamp(3);
  // A zero spring stiffness is refused, and the operator passes the support's message up
  // unchanged.
  s.rotation_conditions["Y"] = condition(SupportConditionType::Spring, 0.0);
  v.nodal_supports.push_back(s);
  add_line(v, 1, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX(), 4.0, 3);
  auto op = v.build_operator_with_supports_sparse_internal(ActiveMap{}, nullptr);
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error(), "Support 3 rotation Y Spring stiffness must be positive.");
}

// ---------------------------------------------------------------------------------------------
// Pattern of the penalised operator across active-set states. Two storeys of one X-braced bay:
// at the mid-height nodes the brace from below and the brace above are mirror images, so their
// ux-uz couplings cancel exactly while both are on and not once one is switched off. The
// penalised operator must keep that cancelled entry stored, so every pass of the active-set
// loop refactorises on the one symbolic analysis.

VARN two_storey_x_braced_bay() {
  VARN v = empty_model();
  v.nodal_supports.push_back(clamp(1));
  v.settings.analysis_options.axial_slack = 0.001;
  constexpr double L = 6.0, h = 3.5;
  // Base nodes 1 and 2 both name support 1, the clamp; nodes 3 and 4 sit at height h and nodes 5
  // and 6 at 2h, all in the XZ plane.
  const Node n1 = node(1, 0, 0, 0, 1), n2 = node(2, L, 0, 0, 1), n3 = node(3, 0, 0, h), n4 = node(4, L, 0, h),
             n5 = node(5, 0, 0, 2 * h), n6 = node(6, L, 0, 2 * h);
  auto& m = v.member_sets.front().members;
  // Members 1-4 are columns, 5-6 floor beams, and 7-10 Tension braces crossing each storey.
  m.push_back(member(1, n1, n3, MemberType::Normal));
  m.push_back(member(2, n3, n5, MemberType::Normal));
  m.push_back(member(3, n2, n4, MemberType::Normal));
  m.push_back(member(4, n4, n6, MemberType::Normal));
  m.push_back(member(5, n3, n4, MemberType::Normal));
  m.push_back(member(6, n5, n6, MemberType::Normal));
  m.push_back(member(7, n1, n4, MemberType::Tension));
  m.push_back(member(8, n2, n3, MemberType::Tension));  // mirror of 9 at node 3
  m.push_back(member(9, n3, n6, MemberType::Tension));
  m.push_back(member(10, n4, n5, MemberType::Tension));
  // Horizontal +X loads at both left-hand upper nodes sway the frame.
  add_nodal_load(v, 1, 5, 2.0e4, {1.0, 0.0, 0.0});
  add_nodal_load(v, 1, 3, 2.0e4, {1.0, 0.0, 0.0});
  return v;
}

TEST(Operator, PenalisedPatternIsTheSameInEveryActiveSetState) {
  const VARN v = two_storey_x_braced_bay();
  auto dofs = v.collect_constrained_dofs_full();
  ASSERT_TRUE(dofs) << dofs.error();
  // All four braces on, then a copy with brace 8 switched off.
  const ActiveMap all_on{{7, true}, {8, true}, {9, true}, {10, true}};
  ActiveMap one_off = all_on;
  one_off[8] = false;
  auto k_on = v.build_operator_with_supports_sparse_internal(all_on, nullptr);
  auto k_off = v.build_operator_with_supports_sparse_internal(one_off, nullptr);
  ASSERT_TRUE(k_on && k_off);
  // Node 3's ux and uz in the seven-per-node layout.
  const Eigen::Index ux3 = 14, uz3 = 16;
  ASSERT_EQ(k_on->coeff(uz3, ux3), 0.0) << "the mirrored braces cancel while both are on";
  ASSERT_NE(k_off->coeff(uz3, ux3), 0.0);
  // Both operators get the same penalty on the constrained DOFs; their stored patterns must then
  // match even though the on-state value at (uz3, ux3) is zero.
  const SparseMatrix p_on = apply_penalty_to_k(*k_on, *dofs);
  const SparseMatrix p_off = apply_penalty_to_k(*k_off, *dofs);
  ASSERT_EQ(p_on.nonZeros(), p_off.nonZeros());
  // Compare the cols+1 column starts and the row index of every stored entry; the values may
  // differ.
  for (Eigen::Index j = 0; j <= p_on.cols(); ++j) ASSERT_EQ(p_on.outerIndexPtr()[j], p_off.outerIndexPtr()[j]);
  for (Eigen::Index q = 0; q < p_on.nonZeros(); ++q) ASSERT_EQ(p_on.innerIndexPtr()[q], p_off.innerIndexPtr()[q]);
}

TEST(Operator, ActiveSetLoopAnalysesThePatternOnce) {
  const VARN v = two_storey_x_braced_bay();
  // Counters are read before the solve, and only their growth is checked.
  const std::size_t analyses = sparse_symbolic_analysis_count();
  const std::size_t factorisations = sparse_numeric_factorization_count();
  const std::size_t updates = sparse_low_rank_update_count();
  auto solved = solve_load_case_unstored(v, 1);
  ASSERT_TRUE(solved) << solved.error();
  // Under the +X sway, braces 8 and 10 end switched off while 7 and 9 stay on.
  ASSERT_FALSE(is_member_active(solved->active, 8)) << "the brace pushed by the sway is off";
  ASSERT_FALSE(is_member_active(solved->active, 10));
  EXPECT_TRUE(is_member_active(solved->active, 7));
  EXPECT_TRUE(is_member_active(solved->active, 9));
  // The switch is followed either by a refactorisation or by a low-rank update of the kept
  // factor; neither may analyse the pattern again.
  EXPECT_GE(sparse_numeric_factorization_count() - factorisations + sparse_low_rank_update_count() - updates, 2u)
      << "the loop switched and followed the switch";
  // Exactly one symbolic analysis for the whole loop.
  EXPECT_EQ(sparse_symbolic_analysis_count() - analyses, 1u);
}

TEST(Loads, CaseVectorAndMissingCase) {
  VARN v = empty_model();
  add_line(v, 2, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX(), 4.0, std::nullopt);
  add_nodal_load(v, 1, 3, 5.0, {1, 0, 0});
  // The direction (0,0,−3) is not normalised: magnitude 2 times −3 puts −6 on node 2's uz, index
  // 9.
  add_nodal_load(v, 1, 2, 2.0, {0, 0, -3});
  NodalMoment m;
  m.node = 1;
  m.load_case = 1;
  m.magnitude = 4.0;
  m.direction = {0, 1, 0};
  // A moment of 4 about Y at node 1 lands on index 3+1 = 4.
  load_case(v, 1).nodal_moments.push_back(m);
  auto f = v.assemble_load_vector_for_case(1);
  ASSERT_TRUE(f);
  // Three nodes give 21 entries; node 3's ux is at 14.
  Eigen::VectorXd expected = Eigen::VectorXd::Zero(21);
  expected[14] = 5.0;
  expected[9] = -6.0;
  expected[4] = 4.0;
  EXPECT_EQ(*f, expected);
  // An unknown load case is not an error; it gives a zero vector of full size.
  auto none = v.assemble_load_vector_for_case(8);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Eigen::VectorXd::Zero(21));
}

TEST(Loads, LoadOnANodeOrMemberThatDoesNotExistIsRefused) {
  VARN v = empty_model();
  add_line(v, 2, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX(), 4.0, std::nullopt);
  // Node 99 does not exist; the test checks only that the message contains the id.
  add_nodal_load(v, 1, 99, 5.0, {1, 0, 0});
  auto f = v.assemble_load_vector_for_case(1);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().find("99"), std::string::npos) << f.error();

  VARN w = empty_model();
  add_line(w, 2, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX(), 4.0, std::nullopt);
  DistributedLoad d;
  // Member 55 does not exist on a two-member line.
  d.member = 55;
  d.load_case = 2;
  d.magnitude = 1.0;
  d.end_magnitude = 1.0;
  d.direction = {0, -1, 0};
  load_case(w, 2).distributed_loads.push_back(d);
  auto g = w.assemble_load_vector_for_case(2);
  ASSERT_FALSE(g);
  EXPECT_NE(g.error().find("55"), std::string::npos) << g.error();

  // The combination passes the message on.
  LoadCombination c;
  c.id = 3;
  c.name = "ULS";
  // The combination uses only case 2, so it fails with case 2's exact message.
  c.load_cases_factors.entries.push_back({2, 1.35});
  w.load_combinations.push_back(c);
  auto h = w.assemble_load_vector_for_combination(3);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), g.error());
}

TEST(Loads, CombinationIsTheFactoredSum) {
  VARN v = empty_model();
  add_line(v, 2, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX(), 4.0, std::nullopt);
  add_nodal_load(v, 1, 3, 10.0, {0, -1, 0});
  add_nodal_load(v, 2, 2, 4.0, {1, 0, 0});
  LoadCombination c;
  c.id = 7;
  c.name = "ULS";
  c.load_cases_factors.entries.push_back({1, 1.35});
  c.load_cases_factors.entries.push_back({2, 1.5});
  c.load_cases_factors.entries.push_back({9, 100.0});  // no such case: adds nothing
  v.load_combinations.push_back(c);
  auto f = v.assemble_load_vector_for_combination(7);
  ASSERT_TRUE(f) << f.error();
  Eigen::VectorXd expected = Eigen::VectorXd::Zero(21);
  // Case 1 puts −10 on node 3's uy (index 15), times 1.35.
  expected[15] = 1.35 * -10.0;
  // Case 2 puts 4 on node 2's ux (index 7), times 1.5.
  expected[7] = 1.5 * 4.0;
  EXPECT_EQ(*f, expected);

  // Combination 8 does not exist yet; unlike a missing case, this is an error.
  auto missing = v.assemble_load_vector_for_combination(8);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "LoadCombination 8 not found.");

  LoadCombination only_missing;
  only_missing.id = 8;
  only_missing.load_cases_factors.entries.push_back({42, 2.0});
  v.load_combinations.push_back(only_missing);
  // Combination 8 now exists but names only the missing case 42, which gives zeros, not an error.
  auto zeros = v.assemble_load_vector_for_combination(8);
  ASSERT_TRUE(zeros);
  EXPECT_EQ(*zeros, Eigen::VectorXd::Zero(21));
}

// ---------------------------------------------------------------------------------------------
// The compressed matrix does not depend on the number of threads.

VARN grid_frame(int nx, int ny, int storeys) {
  VARN v = empty_model();
  v.nodal_supports.push_back(clamp(1));
  // Ids run with i fastest, then j, then storey k, from 1: (k·ny + j)·nx + i + 1; with nx = 8 and
  // ny = 7, node (0,0,1) is 57.
  auto id = [&](int i, int j, int k) { return static_cast<std::uint32_t>((k * ny + j) * nx + i + 1); };
  // Grid spacing is 4 by 5 in plan and storeys are 3.2 high; only ground nodes (k = 0) name
  // support 1.
  auto at = [&](int i, int j, int k) { return node(id(i, j, k), 4.0 * i, 5.0 * j, 3.2 * k, k == 0 ? 1u : std::optional<std::uint32_t>()); };
  std::uint32_t mid = 1;
  auto& ms = v.member_sets.front().members;
  for (int k = 0; k <= storeys; ++k)
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i) {
        // Each node above ground gets a column down to the storey below, and beams to the next
        // node in +x and +y where one exists. grid_frame(8,7,6) thus makes 336 columns, 294
        // x-beams and 288 y-beams: 918 members on 392 nodes.
        if (k > 0) ms.push_back(member(mid++, at(i, j, k - 1), at(i, j, k), MemberType::Normal));
        if (k > 0 && i + 1 < nx) ms.push_back(member(mid++, at(i, j, k), at(i + 1, j, k), MemberType::Normal));
        if (k > 0 && j + 1 < ny) ms.push_back(member(mid++, at(i, j, k), at(i, j + 1, k), MemberType::Normal));
      }
  return v;
}

TEST(Determinism, SameMatrixOnOneAndOnManyThreads) {
  const VARN v = grid_frame(8, 7, 6);
  SparseMatrix one, many;
  {
    // The limit holds only while c lives, so the second assembly runs with the default
    // parallelism.
    tbb::global_control c(tbb::global_control::max_allowed_parallelism, 1);
    auto k = v.assemble_global_stiffness_matrix_sparse(ActiveMap{});
    ASSERT_TRUE(k);
    one = *k;
  }
  auto k = v.assemble_global_stiffness_matrix_sparse(ActiveMap{});
  ASSERT_TRUE(k);
  many = *k;
  ASSERT_EQ(one.nonZeros(), many.nonZeros());
  // Bit-for-bit comparison of values and row indices, then of the column starts.
  for (Eigen::Index i = 0; i < one.nonZeros(); ++i) {
    ASSERT_EQ(one.valuePtr()[i], many.valuePtr()[i]);
    ASSERT_EQ(one.innerIndexPtr()[i], many.innerIndexPtr()[i]);
  }
  for (Eigen::Index j = 0; j <= one.cols(); ++j) ASSERT_EQ(one.outerIndexPtr()[j], many.outerIndexPtr()[j]);
}

}  // namespace
