#include "models/varn/member_deflection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "functions/load_assembler.h"

namespace varn {

namespace {

constexpr double kAngleTolerance = 1e-12;

// ∫ f over [a, b] by three-point Gauss-Legendre: exact for the clamped beam's influence line
// times a linear load (degree 5 on each side of the point it is read at).
template <class F>
double integrate(double a, double b, F&& f) {
  constexpr std::array<std::array<double, 2>, 3> kGauss3 = {
      {{-0.7745966692414834, 5.0 / 9.0}, {0.0, 8.0 / 9.0}, {0.7745966692414834, 5.0 / 9.0}}};
  const double mid = 0.5 * (a + b);
  const double half = 0.5 * (b - a);
  double sum = 0.0;
  for (const auto& [x, w] : kGauss3) sum += w * f(mid + half * x);
  return half * sum;
}

// Deflection at ξ of a beam of unit length held at both ends under a unit force at τ, times
// 6·EI/L³: (1 − τ)²·ξ²·(3τ − 3τξ − (1 − τ)·ξ) for ξ ≤ τ, and the mirror image beyond.
double clamped_influence(double xi, double tau) {
  if (xi > tau) return clamped_influence(1.0 - xi, 1.0 - tau);
  const double b = 1.0 - tau;
  return b * b * xi * xi * (3.0 * tau - 3.0 * tau * xi - b * xi);
}

// The intensity of a segment at the fraction t (inside it).
double intensity(const LoadSegment& seg, double t) {
  const double beta = (seg.w_e - seg.w_s) / (seg.e - seg.s);
  return seg.w_s + beta * (t - seg.s);
}

bool has_extent(const LoadSegment& seg) { return !(std::abs(seg.e - seg.s) < kMinLoadExtent); }

}  // namespace

MemberDeflection::MemberDeflection(const BeamProperties& p, double length, const Vec14& u,
                                   const std::vector<LoadSegment>& segments)
    : length_(length), segments_(segments) {
  if (std::abs(p.principal_axis_deg) > kAngleTolerance) {
    const double phi = p.principal_axis_deg * std::numbers::pi / 180.0;
    c_ = std::cos(phi);
    s_ = std::sin(phi);
  }
  // The end values in the principal axes, as the element stiffness rotates them.
  const auto principal = [&](double a, double b) {
    return std::array<double, 2>{c_ * a + s_ * b, -s_ * a + c_ * b};
  };
  const auto [v0, w0] = principal(u[1], u[2]);
  const auto [ry0, rz0] = principal(u[4], u[5]);
  const auto [v1, w1] = principal(u[8], u[9]);
  const auto [ry1, rz1] = principal(u[11], u[12]);
  y_ = Plane{p.e_mod * p.i_z, shear_deformation_parameter(p.e_mod, p.i_z, p.g_mod, p.a_sz, length), v0, rz0, v1, rz1};
  // A positive rotation about y turns the axis towards −z.
  z_ = Plane{p.e_mod * p.i_y, shear_deformation_parameter(p.e_mod, p.i_y, p.g_mod, p.a_sy, length), w0, -ry0, w1, -ry1};
}

double MemberDeflection::homogeneous(const Plane& pl, double xi) const {
  // The shape functions of the beam with shear deformation (exact without span load); with
  // phi = 0 the cubic Hermite functions.
  const double phi = pl.phi;
  const double d = 1.0 + phi;
  const double x2 = xi * xi;
  const double x3 = x2 * xi;
  const double n1 = (2.0 * x3 - 3.0 * x2 - phi * xi + d) / d;
  const double n2 = length_ * (x3 - (2.0 + 0.5 * phi) * x2 + (1.0 + 0.5 * phi) * xi) / d;
  const double n3 = (-2.0 * x3 + 3.0 * x2 + phi * xi) / d;
  const double n4 = length_ * (x3 - (1.0 - 0.5 * phi) * x2 - 0.5 * phi * xi) / d;
  return n1 * pl.d0 + n2 * pl.r0 + n3 * pl.d1 + n4 * pl.r1;
}

template <class Component>
double MemberDeflection::particular(double ei, double xi, Component q) const {
  if (!(ei > 0.0) || !std::isfinite(ei)) return 0.0;
  double sum = 0.0;
  for (const auto& seg : segments_) {
    const double dir = q(seg);
    if (dir == 0.0 || !has_extent(seg)) continue;
    const auto load = [&](double t) { return intensity(seg, t) * clamped_influence(xi, t); };
    // The influence line has a kink at the point it is read at: integrate on either side
    // (from s to e, as the load's resultant is taken).
    const double cut = std::clamp(xi, std::fmin(seg.s, seg.e), std::fmax(seg.s, seg.e));
    sum += (integrate(seg.s, cut, load) + integrate(cut, seg.e, load)) * dir;
  }
  const double l2 = length_ * length_;
  return sum * l2 * l2 / (6.0 * ei);
}

Eigen::Vector2d MemberDeflection::at(double xi) const {
  const double vp =
      homogeneous(y_, xi) + particular(y_.ei, xi, [&](const LoadSegment& g) { return c_ * g.qy + s_ * g.qz; });
  const double wp =
      homogeneous(z_, xi) + particular(z_.ei, xi, [&](const LoadSegment& g) { return -s_ * g.qy + c_ * g.qz; });
  return keep_ * Eigen::Vector2d(c_ * vp - s_ * wp, s_ * vp + c_ * wp);
}

Eigen::Vector2d MemberDeflection::end_values_at(double xi) const {
  const double vp = homogeneous(y_, xi);
  const double wp = homogeneous(z_, xi);
  return keep_ * Eigen::Vector2d(c_ * vp - s_ * wp, s_ * vp + c_ * wp);
}

void add_axial_force_moments(std::vector<SectionForce>& stations, const MemberDeflection& field, double n_mean,
                             double n_change) {
  // N(ξ) = n_mean + n_change·(ξ − ½): the moment of the axial forces between the start and the
  // section about the deflected section is ∫₀ˣ N·w' ds. The element's geometric stiffness
  // balances ∫₀ᴸ N·w_e' ds of its interpolated field w_e alone (the span loads' own deflection
  // vanishes at both ends, so it adds nothing there under the mean force), so the varying part
  // is taken on w_e, that the stations close on the end forces from either end:
  // ∫₀ˣ (N − N̄)·w_e' ds = (N(x) − N̄)·w_e(x) − (N(0) − N̄)·w_e(0) − N'·∫₀ˣ w_e ds (by parts),
  // the last integral by 4-point Gauss, exact for the cubic field.
  const Eigen::Vector2d at_start = field.at(0.0);
  const Eigen::Vector2d ends_at_start = field.end_values_at(0.0);
  static constexpr std::array<double, 4> kPoints = {0.0694318442029737, 0.3300094782075719, 0.6699905217924281,
                                                    0.9305681557970263};
  static constexpr std::array<double, 4> kWeights = {0.1739274225687269, 0.3260725774312731, 0.3260725774312731,
                                                     0.1739274225687269};
  for (auto& st : stations) {
    // The start end force's axial component, −N(0), acts at the deflected start of the axis.
    const Eigen::Vector2d at = field.at(st.x_frac);
    Eigen::Vector2d moment = n_mean * (at - at_start);
    if (n_change != 0.0) {
      moment += n_change * ((st.x_frac - 0.5) * field.end_values_at(st.x_frac) + 0.5 * ends_at_start);
      Eigen::Vector2d area = Eigen::Vector2d::Zero();
      for (std::size_t g = 0; g < kPoints.size(); ++g) {
        area += kWeights[g] * field.end_values_at(kPoints[g] * st.x_frac);
      }
      // N' per unit length times ∫₀ˣ w ds = n_change · ∫₀^ξ w dξ' (the lengths cancel).
      moment -= n_change * st.x_frac * area;
    }
    st.forces.mz -= moment[0];
    st.forces.my += moment[1];
  }
}

}  // namespace varn
