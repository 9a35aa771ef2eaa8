/*
 * Checks a finished second-order state and the reactions reported with it for balance, one global
 * direction at a time. judge_second_order_state forms the residual f_int − f_ext and removes what
 * the state holds. On the sparse path that is the supports and solve-held DOFs. On the rigid path
 * it is the reduced reactions, after projecting with Cᵀ. A ResidualMeasure then gives each
 * direction a relative share and a round-off figure, which are checked against the criterion's
 * allowance. judge_reported_reactions sums the loads and support reactions per translation axis
 * and compares each sum with that axis's absolute loads and reactions.
 */
#include "models/varn/second_order/state_judgement.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "diagnostics/diagnostics.h"
#include "fatal.h"
#include "functions/geometry.h"
#include "functions/support_utils.h"
#include "models/varn/equilibrium_check.h"
#include "models/varn/reactions.h"
#include "models/varn/second_order/reduced_reactions.h"
#include "models/varn/residual_measure.h"
#include "models/varn/varn.h"

namespace varn::second_order {

namespace {

// The share of all the loads and reactions that a direction carrying almost nothing of its own
// is judged against.
constexpr double kReactionFloorShare = 1e-3;

using diagnostics::ratio_text;

}  // namespace

Expected<StateFigures> judge_second_order_state(const VARN& model, const ResultType& type, const JudgedState& state,
                                                const std::vector<std::size_t>& constrained, const RigidPath* rigid,
                                                const SupportState& released, const ConvergenceCriterion& criterion,
                                                const SparseMatrix& round_off) {
  const Eigen::Index n = state.f_ext.size();
  // The three vectors must be indexed alike, since the residual and the held flags are built entry
  // by entry over one n.
  if (state.u.size() != n || state.f_int.size() != n) fatal("second-order state judgement: vectors differ in size");
  if (!state.u.allFinite() || !state.f_int.allFinite()) {
    // Results that are not finite have their own message, naming where they appear.
    return StateFigures{};
  }
  // At a held DOF this difference is the force the support must supply, so its entries there are
  // the reactions.
  const Eigen::VectorXd r = state.f_int - state.f_ext;

  const double length = model_extent(model);
  ResidualMeasure::ByDirection figures;
  if (rigid == nullptr) {
    // Held: what the solve holds, and every DOF a support holds.
    Eigen::VectorXd free_flag = Eigen::VectorXd::Ones(n);
    model.zero_support_dofs(free_flag, released);
    for (const std::size_t d : constrained) {
      check_index(d, static_cast<std::size_t>(n), "constrained DOF");
      free_flag[static_cast<Eigen::Index>(d)] = 0.0;
    }
    std::vector<std::size_t> held;
    for (Eigen::Index i = 0; i < n; ++i) {
      if (free_flag[i] == 0.0) held.push_back(static_cast<std::size_t>(i));
    }
    ResidualMeasure measure = ResidualMeasure::global(static_cast<std::size_t>(n), held, length);
    measure.set_round_off(round_off);
    // Only the free rows stay in r_free; the full r goes alongside, so held rows still count
    // toward each direction's scale.
    const Eigen::VectorXd r_free = r.cwiseProduct(free_flag);
    figures = measure.by_direction(r_free, r, state.f_ext, &state.u, &criterion.carried());
  } else {
    const RigidElimination& e = rigid->elimination;
    const ReducedReactions reactions = ReducedReactions::build(model, e, released);
    // Each reduced column takes the direction of the global DOF it retains; with dof_index(node,
    // k) = 7·(node − 1) + k, DOF 15 gives direction 15 % 7 = 1, UY.
    std::vector<std::uint8_t> direction(e.n_r, 0);
    for (std::size_t d = 0; d < e.n; ++d) {
      if (const auto col = e.reduced_column(d)) direction[*col] = static_cast<std::uint8_t>(d % kDofsPerNode);
    }
    std::vector<char> held(e.n_r, 0);
    for (const std::size_t i : reactions.exact) {
      check_index(i, e.n_r, "exactly fixed reduced DOF");
      held[i] = 1;
    }
    ResidualMeasure measure(std::move(direction), std::move(held), length);
    if (!e.identity) measure.set_round_off(round_off, &e.c);
    else measure.set_round_off(round_off);
    // An identity elimination leaves the system unreduced, so the Cᵀ product is skipped rather
    // than formed with an identity.
    const Eigen::VectorXd r_r = e.identity ? r : Eigen::VectorXd(e.c.transpose() * r);
    const Eigen::VectorXd f_r = e.identity ? state.f_ext : Eigen::VectorXd(e.c.transpose() * state.f_ext);
    Eigen::VectorXd r_free = r_r;
    reactions.remove_from(r_free);
    figures = measure.by_direction(r_free, r_r, f_r, &state.u, &criterion.carried());
  }

  StateFigures out;
  for (std::size_t d = 0; d < figures.relative.size(); ++d) {
    // The co-rotational forces are judged with the elastic operator's round-off bound as well.
    const double allowed = criterion.judged_allowance(figures.round_off[d]);
    const double share = figures.relative[d];
    // The negated test also takes a NaN share; on equal shares the first direction is kept, so
    // shares 0.2, 0.5, 0.5 report direction 1.
    if (!(share <= out.worst)) {
      out.worst = share;
      out.direction = d;
      out.allowed = allowed;
    }
    // Written negated so a NaN share fails instead of passing.
    if (!(share <= allowed)) {
      return fail("Second-order: the final state is not in equilibrium: its unbalanced force in " +
                  diagnostics::dof_text(d) + " is " + ratio_text(share) + " of the loads and reactions in that direction (" +
                  type.label() + ")");
    }
  }
  return out;
}

Expected<void> judge_reported_reactions(const VARN& model, const ResultType& type, const Eigen::VectorXd& f,
                                        const Eigen::VectorXd& reactions, const ConvergenceCriterion& criterion) {
  // `sum` is signed and per translation axis; `scale` holds absolute sizes; moments only enlarge
  // the whole, divided by the model's size to be comparable with forces.
  std::array<double, 3> sum{};
  std::array<double, 3> scale{};
  double moments = 0.0;  // of the loads and reactions, over the model's size
  const double length = model_extent(model);
  const auto add = [&](std::size_t k, double on_node, double size) {
    if (k < 3) {
      sum[k] += on_node;
      scale[k] += size;
    } else if (k < 6) {
      moments += size / length;
    }
  };
  // Load entries with k = 6, warping, fall through `add` and count nowhere.
  for (Eigen::Index i = 0; i < f.size(); ++i) add(static_cast<std::size_t>(i) % kDofsPerNode, f[i], std::abs(f[i]));
  static constexpr std::array<const char*, 3> kAxes = {"X", "Y", "Z"};
  visit_unique_supported_nodes(
      model.member_sets, supports_by_id(model.nodal_supports), [&](const Node& node, const NodalSupport& support) {
        for (std::size_t k = 0; k < 6; ++k) {
          const std::size_t dof = dof_index(node.id, k);
          check_index(dof, static_cast<std::size_t>(reactions.size()), "reaction DOF");
          const double r = reactions[static_cast<Eigen::Index>(dof)];
          const auto& conditions = k < 3 ? support.displacement_conditions : support.rotation_conditions;
          // A spring axis reports the force on its spring; the support exerts the opposite.
          const bool spring = reports_spring_force(get_support_condition(conditions, kAxes[k % 3]));
          add(k, spring ? -r : r, std::abs(r));
        }
      });
  // A direction that carries almost nothing of its own is judged against a small share of the
  // whole, as the residual of a state is.
  const double whole = scale[0] + scale[1] + scale[2] + moments;
  for (std::size_t k = 0; k < 3; ++k) {
    // The floor lets an axis with nothing of its own still be judged; for example, scale 0 and
    // whole 1000 give against = 1, so a sum of 0.002 is a share of 0.002.
    const double against = std::fmax(scale[k], kReactionFloorShare * whole);
    // With no loads and no reactions at all, the share is 0, so the check passes.
    const double share = against > 0.0 ? std::abs(sum[k]) / against : 0.0;
    if (!criterion.within_allowance(share)) {
      return fail("Second-order: the reactions do not balance the loads: their sum in " + diagnostics::dof_text(k) +
                  " is " + ratio_text(share) + " of the loads and reactions in that direction (" + type.label() + ")");
    }
  }
  return {};
}

}  // namespace varn::second_order
