/*
 * Clamps a model's tolerance, scales the forces the members carry by a load level, and passes
 * residual judgements to ResidualMeasure with those carried forces as part of the scale.
 */
#include "models/varn/second_order/convergence_criterion.h"

#include <cmath>

namespace varn::second_order {

namespace {
constexpr double kLowestTolerance = 1e-6;
}

// fmax: a NaN tolerance leaves the lower bound (validation refuses it before a solve).
ConvergenceCriterion ConvergenceCriterion::of_model(double tolerance) {
  return ConvergenceCriterion(std::fmax(tolerance, kLowestTolerance));
}

void ConvergenceCriterion::carry(const Eigen::VectorXd& carried, double factor) {
  carried_ = ResidualMeasure::carried_by_direction(carried);
  // fabs keeps the scale non-negative: a factor of -0.5 halves each direction's carried force, as
  // 0.5 does.
  for (double& c : carried_) c *= std::fabs(factor);
}

double ConvergenceCriterion::relative(const ResidualMeasure& measure, const Eigen::VectorXd& r_free,
                                      const Eigen::VectorXd& reactions, const Eigen::VectorXd& f_ext,
                                      const Eigen::VectorXd* u) const {
  return measure.relative(r_free, reactions, f_ext, u, &carried_);
}

double ConvergenceCriterion::relative(const ResidualMeasure& measure, const Eigen::VectorXd& r,
                                      const Eigen::VectorXd& f_ext, const Eigen::VectorXd* u) const {
  return measure.relative(r, f_ext, u, &carried_);
}

bool ConvergenceCriterion::settled_step(double d, double size, double rel) const {
  // The step bound is relative only above unit size: size 0.2 gives 1e-4, size 50 gives 5e-3; the
  // residual must also pass.
  return d < kStepTolerance * std::fmax(size, 1.0) && within_allowance(rel);
}

}  // namespace varn::second_order
