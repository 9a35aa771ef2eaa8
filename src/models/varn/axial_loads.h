#pragma once
// A member's own loads along its axis make its axial force vary along it. The nodes' motion
// tells only the mean force of the member (its elongation); the loads between its ends tell how
// the force departs from that mean, and, where an end hinge frees the axis, how much of the
// load the member carries that its nodes do not see.
#include <cstdint>
#include <map>

#include <Eigen/Core>

#include "models/results/results.h"
#include "models/varn/lookup.h"

namespace varn {

struct Member;
struct MemberLoadSet;
struct VARN;

// The axial loads of one beam at load factor 1, in its undeformed local axes.
struct MemberAxialLoad {
  // N(end) − N(start) of the straight line that fits the force the loads cause along the
  // member (least squares, which keeps its mean): −∫p dx for a uniform load p along +x.
  double force_change = 0.0;
  // The work-equivalent loads along the axis at the element's two ends (+x local), as the load
  // vector holds them before a release condenses them.
  double end_load_start = 0.0;
  double end_load_end = 0.0;
};
MemberAxialLoad scaled(const MemberAxialLoad& load, double factor);
// Whether any of the three is not zero.
bool carries_axial_load(const MemberAxialLoad& load);

// The axial part of a member's loads (the segments and end loads resolved in its undeformed
// local axes) on a member of length `length`.
MemberAxialLoad axial_load_of(const MemberLoadSet& loads, double length);

using MemberAxialLoadMap = std::map<std::uint32_t, MemberAxialLoad>;

// The beams (Normal members) with a load along their axis in the load case or combination
// `loads`. Bars take their loads as simple-beam end forces and carry the string stiffness of
// their mean force, which a force varying along them leaves unchanged.
MemberAxialLoadMap collect_member_axial_loads(const VARN& model, const ResultType& loads);

// The member loads of a state: the map at load factor `factor`. A null map: no axial loads.
struct AxialLoading {
  const MemberAxialLoadMap* members = nullptr;
  double factor = 1.0;
  // The member's axial loads at the state's factor; none when it carries none.
  const MemberAxialLoad* find(std::uint32_t member) const;
};

// The mean axial force that the member's loads `load` cause with both nodes held: zero when
// both ends hold the axis rigidly (the element's elongation is then the nodes'); with an axial
// spring or a free axis at an end, the force of the element whose released end settles under
// its share of the load and its spring. A member without its section or material gives 0.
double held_axial_force(const Member& m, const AssemblyContext& ctx, const MemberAxialLoad& load);

}  // namespace varn
