// A beam's own loads along its axis: the change of its axial force from end to end (the slope of
// the straight line that fits the force the loads make), and the share of its mean force that an
// axial spring or a free axis at an end keeps from the nodes' elongation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "global_system_models.h"
#include "models/varn/axial_loads.h"
#include "models/varn/member_results.h"
#include "models/varn/varn.h"

namespace varn {
namespace {

using global_test::empty_model;
using global_test::member;
using global_test::node;

constexpr double kLength = 4.0;

LoadSegment along_axis(double w_s, double w_e, double s, double e) {
  LoadSegment seg;
  seg.w_s = w_s;
  seg.w_e = w_e;
  seg.s = s;
  seg.e = e;
  seg.qx = 1.0;
  return seg;
}

struct ChangeCase {
  std::string name;
  LoadSegment segment;
  double change;  // hand answer, N
};

TEST(AxialLoadOf, ChangeOfTheForceAlongTheMember) {
  const double p = 3000.0;  // N/m along +x
  // N(ξ) = N(0) − L·∫₀^ξ p: uniform, −pL; rising from 0 to p, −pLξ²/2, whose line has slope
  // −pL/2; uniform over the first half, the line of −pL·min(ξ, ½) has slope −pL/2 too.
  for (const ChangeCase& c : {ChangeCase{"uniform", along_axis(p, p, 0.0, 1.0), -p * kLength},
                              ChangeCase{"triangular", along_axis(0.0, p, 0.0, 1.0), -0.5 * p * kLength},
                              ChangeCase{"first half", along_axis(p, p, 0.0, 0.5), -0.5 * p * kLength}}) {
    SCOPED_TRACE(c.name);
    MemberLoadSet loads;
    loads.f_eq[0] = 11.0;
    loads.f_eq[7] = 13.0;
    loads.segments.push_back(c.segment);
    const MemberAxialLoad a = axial_load_of(loads, kLength);
    // Sums of a few terms of size pL: a few ulps of it.
    EXPECT_NEAR(a.force_change, c.change, 1e-14 * p * kLength * 10.0);
    EXPECT_EQ(a.end_load_start, 11.0);
    EXPECT_EQ(a.end_load_end, 13.0);
  }
  // A load across the member leaves the axial force as it is.
  MemberLoadSet across;
  across.segments.push_back(along_axis(p, p, 0.0, 1.0));
  across.segments.back().qx = 0.0;
  EXPECT_EQ(axial_load_of(across, kLength).force_change, 0.0);
}

struct HeldCase {
  std::string name;
  std::optional<double> start;  // the start hinge's axial release value (none: no hinge)
  std::optional<double> end;
  double held;                   // hand answer, N
};

TEST(HeldAxialForce, ShareOfTheLoadThatAReleasedAxisKeepsFromTheNodes) {
  const global_test::Props props;
  const double k_m = props.e * props.area / kLength;  // 5.25e8 N/m
  const double k_s = 1.2e8;
  const MemberAxialLoad load{0.0, -4000.0, -6000.0};  // the end loads along +x
  // With both nodes held, the element ends on the axis settle under their loads, the member and
  // the springs: an end spring k_s takes x_e = f_e/(k_s + k_m), the member then carries
  // k_m·x_e; a free start carries its whole load into the member, N = −f_s; springs at both
  // ends share as the 2x2 system says.
  const double a = k_s + k_m;
  const double det = a * a - k_m * k_m;
  const double x0 = (a * -4000.0 + k_m * -6000.0) / det;
  const double x7 = (k_m * -4000.0 + a * -6000.0) / det;
  for (const HeldCase& c : {HeldCase{"rigid ends", std::nullopt, std::nullopt, 0.0},
                            HeldCase{"spring at the end", std::nullopt, k_s, k_m * -6000.0 / (k_s + k_m)},
                            HeldCase{"free start", 0.0, std::nullopt, 4000.0},
                            HeldCase{"springs at both ends", k_s, k_s, k_m * (x7 - x0)}}) {
    SCOPED_TRACE(c.name);
    VARN v = empty_model(props);
    Member m = member(1, node(1, 0.0, 0.0, 0.0), node(2, 0.0, 0.0, kLength));
    std::vector<MemberHinge> hinges;
    for (const auto& [id, value] : {std::pair{1u, c.start}, std::pair{2u, c.end}}) {
      if (!value) continue;
      MemberHinge h;
      h.id = id;
      h.translational_release_vx = *value;
      hinges.push_back(h);
      (id == 1u ? m.start_hinge : m.end_hinge) = id;
    }
    v.memberhinges = hinges;
    v.member_sets.front().members.push_back(m);
    const AssemblyContext ctx = v.build_lookup_maps();
    // A few operations on forces of 1e4 N: a few ulps of them.
    EXPECT_NEAR(held_axial_force(v.member_sets.front().members.front(), ctx, load), c.held, 1e-11);
  }
}

}  // namespace
}  // namespace varn
