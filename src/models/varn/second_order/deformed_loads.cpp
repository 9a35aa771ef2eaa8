/*
 * Turns the member line loads of a load case or combination into co-rotational line loads on the
 * beam members, then evaluates their end forces and tangent at a displacement u. `of` groups every
 * factored distributed load under the first member with its id, skipping unknown ids and non-beam
 * members, so each loaded member holds one accumulated load. `forces` and `stiffness` loop over
 * those members and scatter each element's 14 end entries into the global vector or matrix. A
 * kernel error ends the call with that error.
 */
#include "models/varn/second_order/deformed_loads.h"

#include <cstddef>
#include <optional>
#include <unordered_map>

#include "fatal.h"
#include "functions/geometry.h"
#include "functions/member_loop.h"
#include "models/loads/load_lookup.h"
#include "models/varn/member_results.h"

namespace varn::second_order {

namespace {

// A Normal member is always a beam; a Rigid one only when the rigid strategy is RigidMember. Every
// other member type keeps its loads out of this set.
bool is_corotational_beam(const VARN& model, const Member& m) {
  if (m.member_type == MemberType::Normal) return true;
  return m.member_type == MemberType::Rigid &&
         model.settings.analysis_options.rigid_strategy == RigidStrategy::RigidMember;
}

}  // namespace

CorotationalMemberLoads CorotationalMemberLoads::of(const VARN& model, bool is_combination, std::uint32_t id) {
  const std::vector<const Member*> members = flatten_members(model.member_sets);
  // A load names its member by id: the first member with that id, as the load vector finds it.
  std::unordered_map<std::uint32_t, std::size_t> first;
  // emplace keeps the first index of a repeated id, so a later member with the same id never
  // receives a load.
  for (std::size_t i = 0; i < members.size(); ++i) first.emplace(members[i]->id, i);
  std::vector<std::optional<Loaded>> per_member(members.size());
  for_each_factored_distributed_load(
      model.load_cases, model.load_combinations, is_combination, id,
      [&](const DistributedLoad& load, double factor, std::size_t) {
        const auto it = first.find(load.member);
        if (it == first.end()) return;
        const Member& m = *members[it->second];
        if (!is_corotational_beam(model, m)) return;
        std::optional<Loaded>& slot = per_member[it->second];
        // The loads act on the member's kinematics alone; its stiffness takes no part.
        if (!slot) slot = Loaded{&m, corotational_beam(m, Mat14::Zero(), 0.0), CorotationalLineLoad{}};
        // Several loads on one member add into its single line load, each scaled by its factor.
        add_line_load(slot->load, slot->beam, load, factor);
      });
  CorotationalMemberLoads out;
  // Members without loads drop out, and the rest keep their member order.
  for (auto& slot : per_member) {
    if (slot) out.loaded_.push_back(std::move(*slot));
  }
  return out;
}

Expected<Eigen::VectorXd> CorotationalMemberLoads::forces(const Eigen::VectorXd& u) const {
  Eigen::VectorXd f = Eigen::VectorXd::Zero(u.size());
  for (const Loaded& l : loaded_) {
    auto fe = corotational_line_load_forces(l.beam, l.load, element_displacements(*l.member, u));
    if (!fe) return fail(fe.error());
    // The element's 14 entries split 7 per end node, starting at that node's first DOF.
    f.segment<7>(static_cast<Eigen::Index>(dof_index(l.member->start_node.id, 0))) += fe->head<7>();
    f.segment<7>(static_cast<Eigen::Index>(dof_index(l.member->end_node.id, 0))) += fe->tail<7>();
  }
  return f;
}

Expected<SparseMatrix> CorotationalMemberLoads::stiffness(const Eigen::VectorXd& u,
                                                         CorotationalTangentForm form) const {
  const auto n = static_cast<std::size_t>(u.size());
  SparseAssembler k = SparseAssembler::with_capacity(n, loaded_.size());
  for (const Loaded& l : loaded_) {
    auto t = corotational_line_load_tangent(l.beam, l.load, element_displacements(*l.member, u));
    if (!t) return fail(t.error());
    // The symmetric form takes (T + Tᵀ)/2 of the element tangent; the other form keeps T as it is.
    const Mat14 ke = form == CorotationalTangentForm::Symmetric ? Mat14(0.5 * (t->tangent + t->tangent.transpose()))
                                                                : t->tangent;
    k.assemble_element(dof_index(l.member->start_node.id, 0), dof_index(l.member->end_node.id, 0), ke);
  }
  // The matrix is n×n with n the size of u; with no loaded members it has no entries.
  return k.to_csc();
}

}  // namespace varn::second_order
