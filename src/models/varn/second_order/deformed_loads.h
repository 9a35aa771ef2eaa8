#pragma once
// Member line loads of a load case or combination on the deformed structure, as the
// co-rotational beams take them: one rule for a case and for a combination of cases, so that a
// combination of one case with factor 1 is that case.
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "expected.h"
#include "functions/sparse.h"
#include "models/members/corotational.h"
#include "models/varn/varn.h"

namespace varn::second_order {

class CorotationalMemberLoads {
 public:
  // The factored line loads of the case or combination on the members the co-rotational
  // kernels treat as beams (beams, and the stiff beams of rigid members). Bars keep their
  // loads as the load vector has them: the lever-rule shares of a load fixed in space do not
  // depend on where the bar has moved.
  static CorotationalMemberLoads of(const VARN& model, bool is_combination, std::uint32_t id);

  bool empty() const { return loaded_.empty(); }
  // Their end forces at u (global, the size of u).
  Expected<Eigen::VectorXd> forces(const Eigen::VectorXd& u) const;
  // The derivative of those forces with respect to the translations and spins of u (or its
  // symmetric part), the load's share of the tangent with the opposite sign.
  Expected<SparseMatrix> stiffness(const Eigen::VectorXd& u, CorotationalTangentForm form) const;

 private:
  struct Loaded {
    const Member* member;
    CorotationalBeam beam;
    CorotationalLineLoad load;
  };
  std::vector<Loaded> loaded_;
};

}  // namespace varn::second_order
