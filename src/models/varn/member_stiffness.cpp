#include "models/varn/member_stiffness.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "fatal.h"
#include "functions/geometry.h"
#include "functions/support_utils.h"
#include "models/members/corotational.h"
#include "models/members/element_kernels.h"
#include "models/varn/varn.h"

namespace varn {

namespace {

// Modulus of the stiff beam of a rigid member whose section or material cannot be found.
constexpr double kDefaultRigidEMod = 2.1e11;

std::string member_text(const Member& m) { return "Member " + std::to_string(m.id); }

}  // namespace

double rigid_beam_scale(double e_max, double e) {
  // Four orders of magnitude stiffer than the stiffest material of the model, relative to the
  // modulus the beam is built with; clamped so that the beam neither softens the structure
  // nor ruins the conditioning of the operator.
  const double target = e_max > 0.0 ? 1e4 * e_max : 2.1e15;
  const double s = target / std::fmax(e, 1.0);  // fmax ignores a NaN modulus
  if (!(s >= 1.0)) return 1.0;
  return std::min(s, 1e8);
}

namespace {

// The section of the fallback beam of every rigid member, by flat index.
std::vector<std::optional<std::uint32_t>> fallback_sections(const VARN& model,
                                                            const std::vector<const Member*>& members) {
  std::vector<std::optional<std::uint32_t>> out(members.size());
  std::unordered_map<std::uint32_t, std::pair<std::size_t, std::uint32_t>> first_at_node;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member& m = *members[i];
    if (m.member_type == MemberType::Rigid || !m.section) continue;
    first_at_node.emplace(m.start_node.id, std::make_pair(i, *m.section));
    first_at_node.emplace(m.end_node.id, std::make_pair(i, *m.section));
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member& m = *members[i];
    if (m.member_type != MemberType::Rigid) continue;
    if (m.section) {
      out[i] = m.section;
      continue;
    }
    std::optional<std::pair<std::size_t, std::uint32_t>> best;
    for (std::uint32_t node : {m.start_node.id, m.end_node.id}) {
      const auto it = first_at_node.find(node);
      if (it != first_at_node.end() && (!best || it->second.first < best->first)) best = it->second;
    }
    if (best) {
      out[i] = best->second;
    } else if (!model.sections.empty()) {
      out[i] = model.sections.front().id;
    }
  }
  return out;
}

// The largest diagonal entries of an elastic member's local matrix (before its hinges, which
// only soften it), by kind of DOF; none for a rigid member or one whose stiffness cannot be
// built or is not finite (the assembly names those).
std::optional<MeetingStiffness> own_stiffness(const Member& m, const AssemblyContext& ctx) {
  std::optional<Mat14> k;
  if (m.member_type == MemberType::Normal) {
    k = m.calculate_stiffness_matrix_3d(ctx.materials, ctx.sections);
  } else if (m.member_type != MemberType::Rigid) {
    k = m.calculate_truss_stiffness_matrix_local(ctx.materials, ctx.sections);
  }
  if (!k || !k->allFinite()) return std::nullopt;
  MeetingStiffness s;
  for (int end : {0, 7}) {
    for (int d = 0; d < 3; ++d) s.translation = std::fmax(s.translation, std::abs((*k)(end + d, end + d)));
    for (int d = 3; d < 6; ++d) s.rotation = std::fmax(s.rotation, std::abs((*k)(end + d, end + d)));
    s.warping = std::fmax(s.warping, std::abs((*k)(end + 6, end + 6)));
  }
  return s;
}

void take_largest(std::optional<MeetingStiffness>& into, const MeetingStiffness& s) {
  if (!into) into = MeetingStiffness{};
  into->translation = std::fmax(into->translation, s.translation);
  into->rotation = std::fmax(into->rotation, s.rotation);
  into->warping = std::fmax(into->warping, s.warping);
}

// The rigid bodies: each node that a rigid link touches, mapped to the smallest node id of the
// nodes the links join it to (a name for its body that no member order changes).
std::map<std::uint32_t, std::uint32_t> rigid_bodies(const std::vector<const Member*>& members) {
  std::map<std::uint32_t, std::uint32_t> root;
  const auto find = [&](std::uint32_t n) {
    while (root.at(n) != n) n = root.at(n);
    return n;
  };
  for (const Member* m : members) {
    if (m->member_type != MemberType::Rigid) continue;
    root.emplace(m->start_node.id, m->start_node.id);
    root.emplace(m->end_node.id, m->end_node.id);
    const std::uint32_t a = find(m->start_node.id);
    const std::uint32_t b = find(m->end_node.id);
    root[std::max(a, b)] = std::min(a, b);
  }
  for (auto& [node, r] : root) r = find(node);
  return root;
}

}  // namespace

StiffBeams find_stiff_beams(const VARN& model, const std::vector<const Member*>& members) {
  StiffBeams out(members.size());
  if (model.settings.analysis_options.rigid_strategy != RigidStrategy::RigidMember) return out;
  const std::map<std::uint32_t, std::uint32_t> body = rigid_bodies(members);
  if (body.empty()) return out;
  const AssemblyContext ctx = model.build_lookup_maps();
  // The stiffest terms at each rigid body (only the members at one build their matrices), and
  // over the whole model for a body that no elastic member meets (a lever that only loads and
  // supports act on).
  std::map<std::uint32_t, std::optional<MeetingStiffness>> at_body;
  for (const Member* m : members) {
    const auto start = body.find(m->start_node.id);
    const auto end = body.find(m->end_node.id);
    if (start == body.end() && end == body.end()) continue;
    const std::optional<MeetingStiffness> s = own_stiffness(*m, ctx);
    if (!s) continue;
    if (start != body.end()) take_largest(at_body[start->second], *s);
    if (end != body.end()) take_largest(at_body[end->second], *s);
  }
  std::optional<MeetingStiffness> anywhere;
  const auto bodies = std::count_if(body.begin(), body.end(), [](const auto& nr) { return nr.first == nr.second; });
  if (static_cast<std::ptrdiff_t>(at_body.size()) < bodies) {
    for (const Member* m : members) {
      if (const std::optional<MeetingStiffness> s = own_stiffness(*m, ctx)) take_largest(anywhere, *s);
    }
  }
  const std::vector<std::optional<std::uint32_t>> sections = fallback_sections(model, members);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i]->member_type != MemberType::Rigid) continue;
    const auto it = at_body.find(body.at(members[i]->start_node.id));
    out[i] = StiffBeam{it != at_body.end() ? it->second : anywhere, sections[i]};
  }
  return out;
}

Mat14 stiff_beam_against(const MeetingStiffness& meeting, double length) {
  const double l = length;
  const double f = kStiffBeamMargin;
  BeamProperties p;
  p.e_mod = 1.0;
  p.g_mod = 1.0;
  p.area = f * meeting.translation * l;  // E·A/L = f·k_t
  p.j = f * meeting.rotation * l;        // G·J/L = f·k_r
  // A beam stiff across (12·E·I/L³) must be stiff in rotation too (4·E·I/L): the larger of
  // the two demands, the same in both planes.
  p.i_y = f * std::fmax(meeting.translation * l * l * l / 12.0, meeting.rotation * l / 4.0);
  p.i_z = p.i_y;
  Mat14 k = local_beam_stiffness(p, l);
  // Warping: the ends tied to each other with f·k_w; a part in 1e10 of it to the ground keeps
  // a node that only the link reaches regular, as the beam's own warping term would.
  const double kw = f * meeting.warping;
  k(6, 6) = (1.0 + 1e-10) * kw;
  k(13, 13) = (1.0 + 1e-10) * kw;
  k(6, 13) = -kw;
  k(13, 6) = -kw;
  return k;
}

Expected<std::optional<Mat14>> rigid_stiff_beam_local(const Member& m, std::size_t index,
                                                      const MemberStiffnessInputs& in) {
  if (in.model.settings.analysis_options.rigid_strategy != RigidStrategy::RigidMember) {
    return std::optional<Mat14>();
  }
  const AssemblyContext& ctx = in.ctx;
  const std::optional<StiffBeam>& beam = in.stiff_beams.at(index);
  if (beam && beam->meeting) return std::optional<Mat14>(stiff_beam_against(*beam->meeting, m.calculate_length()));
  const std::optional<std::uint32_t> section = beam ? beam->section : std::nullopt;
  if (!section) {
    return fail(in.messages == StiffnessMessages::Assembly
                    ? "RigidMember needs at least one section in the model or a section on rigid member " +
                          std::to_string(m.id) + "."
                    : "RigidMember needs at least one section for member " + std::to_string(m.id) + ".");
  }
  double e = kDefaultRigidEMod;
  if (const Section* sec = ctx.section(*section)) {
    if (const Material* mat = ctx.material(sec->material)) e = mat->e_mod;
  }
  const double scale = rigid_beam_scale(in.e_max, e);
  Member stiff = m;
  stiff.section = section;
  const auto k_local = stiff.calculate_stiffness_matrix_3d(ctx.materials, ctx.sections);
  if (!k_local) return fail("Rigid member " + std::to_string(m.id) + " failed to build local K.");
  return std::optional<Mat14>(scale * *k_local);
}

namespace {

Expected<std::optional<Mat14>> member_stiffness_of_kind(const Member& m, std::size_t index,
                                                        const MemberStiffnessInputs& in) {
  const AssemblyContext& ctx = in.ctx;
  const bool assembly = in.messages == StiffnessMessages::Assembly;
  switch (m.member_type) {
    case MemberType::Normal: {
      if (assembly && !m.section) return fail(member_text(m) + " (Normal) is missing a section id.");
      const auto k_local = m.calculate_stiffness_matrix_3d(ctx.materials, ctx.sections);
      if (!k_local) return fail(member_text(m) + " failed to build local stiffness.");
      auto k = in.end_forces != nullptr
                   ? local_to_global_with_releases_and_forces(m, *k_local, ctx.member_hinges, nullptr, in.end_forces)
                   : local_to_global_with_releases(m, *k_local, ctx.member_hinges, nullptr);
      if (!k) return fail(k.error());
      return std::optional<Mat14>(*k);
    }
    case MemberType::Truss:
    case MemberType::Tension:
    case MemberType::Compression: {
      auto k = m.calculate_truss_stiffness_matrix_3d(ctx.materials, ctx.sections);
      if (!k) {
        if (m.member_type == MemberType::Truss) {
          return fail(member_text(m) + (assembly ? " (Truss) failed to build truss stiffness." : " (Truss) failed."));
        }
        return std::optional<Mat14>();
      }
      // An end hinge of a bar acts in series with it: a spring on the axis softens the bar to
      // k·k_s/(k + k_s), a free axis leaves it without axial force. Adding the hinge spring
      // to the node's diagonal instead would tie the node to the ground.
      const MemberEndModes modes =
          modes_from_single_ends(ctx.member_hinge(m.start_hinge), ctx.member_hinge(m.end_hinge));
      if (modes.any_release()) {
        const auto k_local = m.calculate_truss_stiffness_matrix_local(ctx.materials, ctx.sections);
        if (!k_local) fatal(member_text(m) + ": truss stiffness found in global but not in local axes");
        auto condensed = local_to_global_with_releases(m, *k_local, ctx.member_hinges, nullptr);
        if (!condensed) return fail(condensed.error());
        *k = *condensed;
      }
      drop_bar_end_rotations(*k);
      const bool switched_off = m.member_type != MemberType::Truss && !is_member_active(in.active, m.id);
      if (in.unstabilised) {
        if (switched_off) return std::optional<Mat14>();
        // The local bar matrix is block diagonal (axial pair, transverse pairs, rotations),
        // and condensing a released end keeps the blocks apart, so projecting both ends on
        // the bar axis leaves exactly the axial stiffness, hinges in series included.
        const Mat14 t = m.calculate_transformation_matrix_3d();
        Mat14 axial = Mat14::Zero();
        axial(0, 0) = 1.0;
        axial(7, 7) = 1.0;
        const Mat14 p = t.transpose() * axial * t;
        *k = p * *k * p;
        return std::optional<Mat14>(*k);
      }
      if (switched_off) *k *= kSwitchedOffScale;
      return std::optional<Mat14>(*k);
    }
    case MemberType::Rigid: {
      auto k_local = rigid_stiff_beam_local(m, index, in);
      if (!k_local) return fail(k_local.error());
      if (!k_local->has_value()) return std::optional<Mat14>();  // eliminated as a constraint
      auto k = local_to_global_with_releases(m, **k_local, ctx.member_hinges, nullptr);
      if (!k) return fail(k.error());
      return std::optional<Mat14>(*k);
    }
  }
  fatal(member_text(m) + ": unknown member type");
}

// A member whose stiffness leaves no room in the floating-point range for the solves: named
// with the records its stiffness comes from.
Expected<std::optional<Mat14>> within_range(const Member& m, std::size_t index, const MemberStiffnessInputs& in,
                                            Expected<std::optional<Mat14>> k) {
  if (!k || !k->has_value()) return k;
  if ((*k)->allFinite() && (*k)->cwiseAbs().maxCoeff() <= kLargestStiffness) return k;
  std::optional<std::uint32_t> section = m.section;
  std::string from;
  if (m.member_type == MemberType::Rigid) {
    const std::optional<StiffBeam>& beam = in.stiff_beams.at(index);
    section = beam && !beam->meeting ? beam->section : std::nullopt;
    if (beam && beam->meeting) from = "the members meeting its rigid body";
  }
  if (section) {
    from = "section " + std::to_string(*section);
    if (const Section* sec = in.ctx.section(*section)) from += " and material " + std::to_string(sec->material);
  }
  for (const auto& [end, hinge] : {std::pair<const char*, std::optional<std::uint32_t>>{"start", m.start_hinge},
                                   std::pair<const char*, std::optional<std::uint32_t>>{"end", m.end_hinge}}) {
    if (hinge) from += (from.empty() ? "" : ", ") + std::string(end) + " hinge " + std::to_string(*hinge);
  }
  return fail(member_text(m) + " is too stiff to analyse: its stiffness" + (from.empty() ? "" : " (from " + from + ")") +
              " overflows the floating-point range of the solves.");
}

}  // namespace

Expected<std::optional<Mat14>> member_elastic_stiffness_global(const Member& m, std::size_t index,
                                                               const MemberStiffnessInputs& in) {
  return within_range(m, index, in, member_stiffness_of_kind(m, index, in));
}

std::optional<double> hinged_axial_stiffness(const Member& m, const AssemblyContext& ctx) {
  const MemberEndModes modes = modes_from_single_ends(ctx.member_hinge(m.start_hinge), ctx.member_hinge(m.end_hinge));
  if (modes.start_translation[0].is_fixed() && modes.end_translation[0].is_fixed()) return std::nullopt;
  // The bar condensed for its end hinges, as the assembly and the co-rotational recovery take
  // it: its (7, 7) entry is the axial stiffness of the chord. A release pattern the
  // condensation refuses has stopped the assembly before any force is read.
  const auto k_star = corotational_bar_local_stiffness(m, ctx.materials, ctx.sections, ctx.member_hinges);
  if (!k_star || !k_star->has_value()) return std::nullopt;
  return (**k_star)(7, 7);
}

namespace {

// The force from the nodes' elongation (an end hinge's axial spring in series) and that elongation.
std::pair<double, double> force_from_nodes(const Member& m, const Eigen::Ref<const Eigen::VectorXd>& u,
                                           const AssemblyContext& ctx) {
  const auto [axial, elongation] = m.calculate_axial_force_3d_impl(u, ctx.materials, ctx.sections, false);
  const std::optional<double> hinged = hinged_axial_stiffness(m, ctx);
  return {hinged ? *hinged * elongation : axial, elongation};
}

}  // namespace

double member_axial_force(const Member& m, const Eigen::Ref<const Eigen::VectorXd>& u, const AssemblyContext& ctx,
                          const MemberAxialLoad* load) {
  const double from_nodes = force_from_nodes(m, u, ctx).first;
  // The spring's elongation is part of the nodes' but not of the member's: what the member's
  // own load puts through a released axis is added with the nodes held.
  return load != nullptr ? from_nodes + held_axial_force(m, ctx, *load) : from_nodes;
}

AxialForceReading member_axial_force_reading(const Member& m, const Eigen::Ref<const Eigen::VectorXd>& u,
                                             const AssemblyContext& ctx) {
  const auto [force, elongation] = force_from_nodes(m, u, ctx);
  AxialForceReading out{force, false};
  // A few roundings per term of the difference along the axis.
  constexpr double kRoundings = 8.0;
  double ends = 0.0;
  for (const std::uint32_t id : {m.start_node.id, m.end_node.id}) {
    const std::size_t base = dof_index(id, 0);
    if (base > static_cast<std::size_t>(u.size()) || static_cast<std::size_t>(u.size()) - base < 3) continue;
    ends += u.segment(static_cast<Eigen::Index>(base), 3).norm();
  }
  // A NaN elongation stands above it: a force that cannot be read is not skipped.
  out.above_round_off = !(std::abs(elongation) <= kRoundings * std::numeric_limits<double>::epsilon() * ends);
  return out;
}

}  // namespace varn
