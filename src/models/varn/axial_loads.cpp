#include "models/varn/axial_loads.h"

#include <cmath>

#include "models/members/member.h"
#include "models/varn/member_results.h"
#include "models/varn/varn.h"

namespace varn {

MemberAxialLoad scaled(const MemberAxialLoad& load, double factor) {
  return MemberAxialLoad{factor * load.force_change, factor * load.end_load_start, factor * load.end_load_end};
}

bool carries_axial_load(const MemberAxialLoad& load) {
  return load.force_change != 0.0 || load.end_load_start != 0.0 || load.end_load_end != 0.0;
}

MemberAxialLoad axial_load_of(const MemberLoadSet& loads, double length) {
  // The least-squares line through N(ξ) = N(0) − L·∫₀^ξ p has the slope 12·∫(N − N̄)·(ξ − ½) dξ,
  // which integration by parts turns into −6·L·∫p·ξ·(1 − ξ) dξ.
  double moment = 0.0;
  for (const LoadSegment& seg : loads.segments) {
    if (seg.qx == 0.0 || std::abs(seg.e - seg.s) < 1e-14) continue;
    const double s = seg.s;
    const double e = seg.e;
    const double beta = (seg.w_e - seg.w_s) / (e - s);
    const double d2 = e * e - s * s;
    const double d3 = e * e * e - s * s * s;
    const double d4 = e * e * e * e - s * s * s * s;
    // p(ξ) = qx·(w_s + β·(ξ − s)) on s ≤ ξ ≤ e.
    moment += seg.qx * ((seg.w_s - beta * s) * (d2 / 2.0 - d3 / 3.0) + beta * (d3 / 3.0 - d4 / 4.0));
  }
  return MemberAxialLoad{-6.0 * length * moment, loads.f_eq[0], loads.f_eq[7]};
}

MemberAxialLoadMap collect_member_axial_loads(const VARN& model, const ResultType& loads) {
  MemberAxialLoadMap out;
  const std::set<std::uint32_t> loaded = members_with_distributed_loads(model, loads);
  if (loaded.empty()) return out;
  for (const auto& set : model.member_sets) {
    for (const auto& m : set.members) {
      if (m.member_type != MemberType::Normal || loaded.count(m.id) == 0) continue;
      const double length = m.calculate_length();
      const MemberLoadSet set_of_m =
          compute_feq_for_member(m.id, m.calculate_transformation_matrix_3d(), model, length, loads);
      const MemberAxialLoad a = axial_load_of(set_of_m, length);
      if (carries_axial_load(a)) out[m.id] = a;
    }
  }
  return out;
}

const MemberAxialLoad* AxialLoading::find(std::uint32_t member) const {
  if (members == nullptr) return nullptr;
  const auto it = members->find(member);
  return it == members->end() ? nullptr : &it->second;
}

double held_axial_force(const Member& m, const AssemblyContext& ctx, const MemberAxialLoad& load) {
  const MemberEndModes modes = modes_from_single_ends(ctx.member_hinge(m.start_hinge), ctx.member_hinge(m.end_hinge));
  bool start_free = false;
  bool end_free = false;
  double k_start = 0.0;
  double k_end = 0.0;
  for (const ReleasedDof& r : build_elimination_from_modes(modes)) {
    if (r.dof == 0) {
      start_free = true;
      k_start = r.k;
    } else if (r.dof == 7) {
      end_free = true;
      k_end = r.k;
    }
  }
  if (!start_free && !end_free) return 0.0;
  if (!m.section) return 0.0;
  const Section* section = ctx.section(*m.section);
  const Material* material = section != nullptr ? ctx.material(section->material) : nullptr;
  if (material == nullptr) return 0.0;
  const double k_m = material->e_mod * section->area / m.calculate_length();
  // The element ends on the axis, x0 and x7, settle under their share of the load, the member
  // between them and their springs to the held nodes; the member's mean force is k_m·(x7 − x0).
  const double a = k_start + k_m;
  const double b = k_end + k_m;
  double x0 = 0.0;
  double x7 = 0.0;
  if (start_free && end_free) {
    const double det = a * b - k_m * k_m;
    if (det == 0.0) return 0.0;  // an axis free at both ends: the condensation refuses it
    x0 = (b * load.end_load_start + k_m * load.end_load_end) / det;
    x7 = (k_m * load.end_load_start + a * load.end_load_end) / det;
  } else if (start_free) {
    x0 = load.end_load_start / a;
  } else {
    x7 = load.end_load_end / b;
  }
  return k_m * (x7 - x0);
}

}  // namespace varn
