/*
 * Computes each member's geometric (initial-stress) stiffness and assembles all of them into one
 * sparse global matrix. For each member, carries_geometric_force first decides whether the member
 * contributes at all. member_axial_force_state then reads the axial force, and
 * member_geometric_stiffness_local picks the string, simplified or consistent matrix for it.
 * member_geometric_stiffness_global rotates that matrix to global axes, or condenses end releases
 * jointly with the elastic matrix, and finally zeroes the suppressed P-delta axes.
 */
#include "models/varn/geometric_stiffness.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <string>

#include "fatal.h"
#include "functions/geometry.h"
#include "functions/hinge_and_release_operations.h"
#include "functions/member_loop.h"
#include "models/members/element_kernels.h"
#include "models/varn/member_stiffness.h"
#include "models/varn/varn.h"

namespace varn {

// Only one-character entries count, so {"x", "Z", "XY"} yields {true, false, true}; unknown or
// repeated names do nothing.
std::array<bool, 3> suppressed_global_axes(const std::vector<std::string>& axes) {
  std::array<bool, 3> out{};
  for (const std::string& axis : axes) {
    if (axis.size() != 1) continue;
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(axis[0])));
    // 'X', 'Y' and 'Z' are consecutive characters, so c - 'X' gives the indices 0, 1 and 2.
    if (c == 'X' || c == 'Y' || c == 'Z') out[static_cast<std::size_t>(c - 'X')] = true;
  }
  return out;
}

void suppress_geometric_axes(const std::vector<std::string>& axes, Mat14& k) {
  const std::array<bool, 3> suppressed = suppressed_global_axes(axes);
  // Global DOFs 0 to 2 are the start translations and 7 to 9 the end ones; suppressing Y (a = 1)
  // clears rows and columns 1 and 8.
  for (int a = 0; a < 3; ++a) {
    if (!suppressed[static_cast<std::size_t>(a)]) continue;
    // The axis loses its P-delta coupling at both ends of the member.
    for (int d : {a, a + 7}) {
      k.row(d).setZero();
      k.col(d).setZero();
    }
  }
}

void suppress_geometric_axes_local(const std::vector<std::string>& axes, const Mat14& t, Mat14& kg_local) {
  // An empty list skips the two 14x14 products and leaves kg_local exactly as it was.
  if (axes.empty()) return;
  // Suppression is defined on global axes, so the matrix is rotated out of local axes, cleared,
  // and brought back with the transposed transformation.
  Mat14 g = t.transpose() * kg_local * t;
  suppress_geometric_axes(axes, g);
  kg_local = t * g * t.transpose();
}

Mat14 member_geometric_stiffness_local(const Member& m, double n, const AssemblyContext& ctx,
                                       const AnalysisOptions& options) {
  if (is_truss_type(m.member_type)) return m.calculate_geometric_stiffness_matrix_truss_3d(n);
  if (options.pdelta_formulation == PdeltaFormulation::Simplified) {
    return m.calculate_geometric_stiffness_matrix_3d_simplified(n);
  }
  // The Wagner coefficient stays 0 when the member has no section, the lookup finds none, or the
  // section holds no coefficient.
  double wagner = 0.0;
  if (m.section) {
    if (const Section* s = ctx.section(*m.section)) wagner = s->wagner_coeff.value_or(0.0);
  }
  return m.calculate_geometric_stiffness_matrix_3d(n, wagner);
}

bool carries_geometric_force(const Member& m, const Eigen::Ref<const Eigen::VectorXd>& u, const AssemblyContext& ctx,
                             const AxialLoading* loading) {
  // Without a loading, or with no entry for this member, only the displacement reading decides.
  const MemberAxialLoad* load = loading != nullptr ? loading->find(m.id) : nullptr;
  if (load != nullptr && carries_axial_load(*load)) return true;
  return member_axial_force_reading(m, u, ctx).above_round_off;
}

// The force runs linearly from mean − change/2 to mean + change/2, so its peak magnitude sits at
// an end; mean −10, change 4 gives 12.
double MemberAxialForce::largest() const { return std::abs(mean) + 0.5 * std::abs(change); }

MemberAxialForce member_axial_force_state(const Member& m, const Eigen::Ref<const Eigen::VectorXd>& u,
                                          const AssemblyContext& ctx, const AxialLoading* loading) {
  const MemberAxialLoad* load = loading != nullptr ? loading->find(m.id) : nullptr;
  if (load == nullptr) return MemberAxialForce{member_axial_force(m, u, ctx), 0.0};
  // The member's axial load is taken at the loading's current factor, so that force and change
  // match the state being solved.
  const MemberAxialLoad at_state = scaled(*load, loading->factor);
  return MemberAxialForce{member_axial_force(m, u, ctx, &at_state), at_state.force_change};
}

Mat14 member_geometric_stiffness_local(const Member& m, const MemberAxialForce& n, const AssemblyContext& ctx,
                                       const AnalysisOptions& options) {
  // These cases fall back to the constant-force matrix of the mean.
  if (n.change == 0.0 || is_truss_type(m.member_type) || options.pdelta_formulation == PdeltaFormulation::Simplified) {
    return member_geometric_stiffness_local(m, n.mean, ctx, options);
  }
  double wagner = 0.0;
  if (m.section) {
    if (const Section* s = ctx.section(*m.section)) wagner = s->wagner_coeff.value_or(0.0);
  }
  // The end forces are the mean minus and plus half the change: mean 100, change 20 gives 90 at
  // the start and 110 at the end.
  return linear_force_geometric_stiffness(n.mean - 0.5 * n.change, n.mean + 0.5 * n.change, wagner,
                                          m.calculate_length());
}

Expected<std::optional<Mat14>> member_geometric_stiffness_global(const Member& m, const AssemblyContext& ctx,
                                                                 const AnalysisOptions& options,
                                                                 const Eigen::VectorXd& displacement,
                                                                 const ActiveMap& active, const AxialLoading* loading) {
  using Out = std::optional<Mat14>;
  // An empty optional means no contribution, not a failure.
  if (m.member_type == MemberType::Rigid) return Out();
  const bool truss = is_truss_type(m.member_type);
  // A switched-off tie or strut carries no force, hence no initial stress.
  if (m.member_type != MemberType::Truss && truss && !is_member_active(active, m.id)) return Out();

  // The member's force with an end hinge's axial spring in series, as its recovery reads it.
  if (!carries_geometric_force(m, displacement, ctx, loading)) return Out();
  const MemberAxialForce n = member_axial_force_state(m, displacement, ctx, loading);

  const Mat14 kg_local = member_geometric_stiffness_local(m, n, ctx, options);

  // Released ends decide between a plain rotation and a joint condensation.
  const MemberEndModes modes = modes_from_single_ends(ctx.member_hinge(m.start_hinge), ctx.member_hinge(m.end_hinge));
  Mat14 kg;
  if (!modes.any_release()) {
    const Mat14 t = m.calculate_transformation_matrix_3d();
    kg = t.transpose() * kg_local * t;
  } else {
    // The interior DOFs of a released end settle under elastic and geometric stiffness
    // together; condensing the geometric matrix alone would be singular for a released twist
    // or warping end and would overestimate the buckling load of a released member.
    const std::optional<Mat14> k_local = truss ? m.calculate_truss_stiffness_matrix_local(ctx.materials, ctx.sections)
                                               : m.calculate_stiffness_matrix_3d(ctx.materials, ctx.sections);
    // An element matrix missing here is treated as a fault, not an ordinary failure.
    if (!k_local) {
      fatal("Member " + std::to_string(m.id) + ": elastic stiffness not available for the geometric condensation");
    }
    auto condensed = local_to_global_elastic_and_geometric_with_releases(m, *k_local, kg_local, ctx.member_hinges);
    // A singular release pattern is passed back as a failure instead of stopping the run.
    if (!condensed) return fail(condensed.error());
    kg = condensed->geometric;
  }
  // Suppression comes after condensation, in global axes, matching the rule used in the recovery.
  suppress_geometric_axes(options.pdelta_suppress_axes, kg);
  return Out(kg);
}

Expected<SparseMatrix> assemble_geometric_stiffness(const std::vector<MemberSet>& member_sets,
                                                    const AssemblyContext& ctx, const AnalysisOptions& options,
                                                    const Eigen::VectorXd& displacement, const ActiveMap& active,
                                                    const AxialLoading* loading) {
  // The matrix size follows from the member sets, not from the displacement vector.
  const std::size_t n = compute_num_dofs_from_members(member_sets);
  // Members are visited in member-set order; a member returning an empty optional adds nothing to
  // the matrix.
  return assemble_member_matrices(flatten_members(member_sets), n, [&](const Member& m, std::size_t) {
    return member_geometric_stiffness_global(m, ctx, options, displacement, active, loading);
  });
}

Expected<SparseMatrix> VARN::assemble_geometric_stiffness_matrix_sparse(const Eigen::VectorXd& displacement,
                                                                        const ActiveMap& active,
                                                                        const AxialLoading* loading) const {
  // The lookup maps are rebuilt on every call, so the matrix always reflects the current sections
  // and hinges.
  return assemble_geometric_stiffness(member_sets, build_lookup_maps(), settings.analysis_options, displacement, active,
                                      loading);
}

// Delegates to the same axis rule that the assembly applies.
void VARN::suppress_kg_axes(const std::vector<std::string>& axes, Mat14& k) { suppress_geometric_axes(axes, k); }

}  // namespace varn
