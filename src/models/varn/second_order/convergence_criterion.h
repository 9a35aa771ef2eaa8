#pragma once
// What counts as equilibrium in second order, in one place: the model's `tolerance`, the
// measure of an unbalanced force direction by direction with the scale it is judged against,
// and the allowances derived from the tolerance (a pass that ends on a small step, the final
// judgement of a reported state, the contraction that keeps a factor). The Newton passes, the
// co-rotational phase and the judgement of every reported state all ask it, so that a state
// the iterations accept is one the judgement accepts, and no other figure decides.
#include <Eigen/Core>

#include "models/varn/residual_measure.h"

namespace varn::second_order {

class ConvergenceCriterion {
 public:
  explicit ConvergenceCriterion(double tolerance) : tol_(tolerance) {}
  // The criterion of a model's `tolerance`: below 1e-6 it counts as 1e-6, the round-off of the
  // internal forces of a frame of many members lying near it.
  static ConvergenceCriterion of_model(double tolerance);

  double tolerance() const { return tol_; }

  // The scale an unbalanced force is judged against besides its direction's own loads and
  // reactions: the forces the members carry through the nodes (`InternalForces::carried` of
  // a state of the current load level), times `factor` (a load level's share of them).
  void carry(const Eigen::VectorXd& carried, double factor = 1.0);
  const ResidualMeasure::Carried& carried() const { return carried_; }

  // The unbalanced share of a residual by `measure` with the carried forces as part of its
  // scale (see ResidualMeasure::relative).
  double relative(const ResidualMeasure& measure, const Eigen::VectorXd& r_free, const Eigen::VectorXd& reactions,
                  const Eigen::VectorXd& f_ext, const Eigen::VectorXd* u = nullptr) const;
  double relative(const ResidualMeasure& measure, const Eigen::VectorXd& r, const Eigen::VectorXd& f_ext,
                  const Eigen::VectorXd* u = nullptr) const;

  // A residual share that is equilibrium.
  bool met(double rel) const { return rel < tol_; }
  // A residual share a state ended on a small step may keep: the round-off of another
  // evaluation of the same forces, or a pass that stops where its steps no longer move the
  // state, leaves a few tolerances; ten are allowed, and the judgement of the reported state
  // allows the same.
  bool within_allowance(double rel) const { return rel <= kAllowance * tol_; }
  // What the judgement of a reported state allows a direction: the allowance above, beyond ten
  // times what round-off can leave there (`round_off`, a share of the direction's scale): the
  // iterations allow the round-off bound once, so that no state they accept is refused for the
  // round-off of another evaluation of the same forces.
  double judged_allowance(double round_off) const { return kAllowance * tol_ + kJudgedRoundOff * round_off; }
  // A step of length d from a state of size |u| = `size` settles it: below 1e-4 of max(|u|, 1),
  // while the residual it leaves is within the allowance.
  bool settled_step(double d, double size, double rel) const;
  // A kept factor stays for the next iteration while its full step contracts the residual to a
  // quarter or less (the cheap solves are then worth it).
  static bool contracts_enough(double rel_new, double res0) { return rel_new <= kKeptFactorContraction * res0; }

 private:
  static constexpr double kAllowance = 10.0;
  static constexpr double kJudgedRoundOff = 10.0;
  static constexpr double kKeptFactorContraction = 0.25;
  static constexpr double kStepTolerance = 1e-4;
  double tol_;
  ResidualMeasure::Carried carried_{};
};

}  // namespace varn::second_order
