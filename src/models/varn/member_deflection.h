#pragma once
// The deflected axis of a beam member between its ends, and the moment that the axial forces
// carry about it: what turns the straight-member statics of the section stations into the
// equilibrium of the deformed member in a second-order result.
//
// The deflection is the element's own field, in the axes its end displacements are given in
// (the member's local axes for P-delta, the co-rotated chord frame for the co-rotational
// beam): in each principal bending plane the interpolation of the end translations and
// section rotations that is exact for a Timoshenko beam without span load (the cubic Hermite
// functions when shear deformation is left out), plus the deflection that the member loads
// cause in the member held at both ends (Euler-Bernoulli, first order). With that particular
// part one member follows the bowing between its ends under its own loads, which the end
// values alone would miss by a fifth at midspan of a uniformly loaded beam.
#include <vector>

#include <Eigen/Dense>

#include "models/members/element_kernels.h"
#include "models/varn/member_results.h"

namespace varn {

class MemberDeflection {
 public:
  // p: the section constants; length: the member length the interpolation runs over; u: the
  // 14 element-side end displacements (translations and rotations of both ends, released
  // DOFs at their element-side values) in the axes of the field; segments: the member loads
  // with their components in the same axes.
  MemberDeflection(const BeamProperties& p, double length, const Vec14& u, const std::vector<LoadSegment>& segments);

  // Only the deflection in the plane spanned by the directions kept by `keep` (a 2×2 map of
  // local (v, w), the identity by default) carries an axial force's moment.
  void keep_only(const Eigen::Matrix2d& keep) { keep_ = keep; }

  // (v, w): the deflection of the axis along local y and z at the fraction xi of the length.
  Eigen::Vector2d at(double xi) const;
  // The same of the interpolation of the end values alone, without the span loads' part.
  Eigen::Vector2d end_values_at(double xi) const;

 private:
  // One principal bending plane: flexural rigidity, shear-deformation parameter, the end
  // deflections and section rotations (as slopes: positive turns the axis towards positive
  // deflection).
  struct Plane {
    double ei = 0.0;
    double phi = 0.0;
    double d0 = 0.0;
    double r0 = 0.0;
    double d1 = 0.0;
    double r1 = 0.0;
  };
  double homogeneous(const Plane& plane, double xi) const;
  // Deflection at xi of the member held at both ends under the loads' components q(seg).
  template <class Component>
  double particular(double ei, double xi, Component q) const;

  Plane y_;  // principal plane of bending about z (deflection along principal y)
  Plane z_;  // principal plane of bending about y
  double c_ = 1.0;
  double s_ = 0.0;
  double length_ = 0.0;
  std::vector<LoadSegment> segments_;
  Eigen::Matrix2d keep_ = Eigen::Matrix2d::Identity();
};

// Adds to the stations (fractions x_frac of the length, forces in the axes of the field) the
// moment about the deflected section of the axial force n_axial (tension positive) that the
// element carries between its ends: −N·(v(x) − v(0)) about z and +N·(w(x) − w(0)) about y (the
// start end force's −N acting at the deflected start; moments by the right-hand rule). It is
// the element's own axial force, the one its end forces are balanced with on the deformed
// member, so that a station continued to the end gives the negated end force and the stations
// do not depend on which end the member starts at.
// With a force that varies along the member under its own axial loads, n_mean at mid-length
// and changing by n_change from start to end, the moment is ∫₀ˣ N·w' ds of that force.
void add_axial_force_moments(std::vector<SectionForce>& stations, const MemberDeflection& field, double n_mean,
                             double n_change = 0.0);

}  // namespace varn
