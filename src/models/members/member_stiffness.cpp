// Elastic element stiffness and axial force of a member, from its section and material.
#include <string>

#include "fatal.h"
#include "functions/geometry.h"
#include "models/members/element_kernels.h"
#include "models/members/material.h"
#include "models/members/member.h"
#include "models/members/section.h"

namespace varn {

namespace {

// Returns the member's section id, or calls fatal when it has none. Beam properties, both truss
// stiffnesses and the axial force all call it first, so a member without a section id never
// reaches a nullopt return; only a section or material id missing from the maps does.
std::uint32_t require_section_id(const Member& m) {
  if (!m.section) {
    fatal("Member " + std::to_string(m.id) + " (" + std::string(to_string(m.member_type)) +
          ") missing section id required to compute axial force.");
  }
  return *m.section;
}

// Looks up an id in a map of record pointers and returns the stored pointer, or nullptr when the
// id is absent. Each caller tests that nullptr to decide between nullopt and fatal.
template <class Map>
auto find_record(const Map& map, std::uint32_t id) -> typename Map::mapped_type {
  const auto it = map.find(id);
  return it == map.end() ? nullptr : it->second;
}

}  // namespace

// An absent offset reads as 0, so a section without shear-centre data puts the shear centre on the
// centroid.
std::pair<double, double> Member::effective_shear_center(const Section& section) const {
  const double y_s = section.y_s.value_or(0.0);
  const double z_s = section.z_s.value_or(0.0);
  // Mirroring reflects the section in its local z axis: y changes sign, z does not.
  return {mirror ? -y_s : y_s, z_s};
}

// An absent angle reads as 0°. A mirrored member negates it, so 30° becomes −30°.
double Member::effective_principal_axis_angle(const Section& section) const {
  const double a = section.principal_axis_angle.value_or(0.0);
  return mirror ? -a : a;
}

// Follows member → section id → section → material id (section->material) → material, and returns
// nullopt if either record is missing.
std::optional<BeamProperties> Member::beam_properties(const MaterialMap& materials,
                                                     const SectionMap& sections) const {
  const std::uint32_t section_id = require_section_id(*this);
  const Section* section = find_record(sections, section_id);
  if (section == nullptr) return std::nullopt;
  const Material* material = find_record(materials, section->material);
  if (material == nullptr) return std::nullopt;

  BeamProperties p;
  p.e_mod = material->e_mod;
  p.g_mod = material->g_mod;
  p.area = section->area;
  p.i_y = section->i_y;
  p.i_z = section->i_z;
  p.j = section->j;
  // An absent warping constant becomes 0, which the beam kernel reads as "no warping constant" and
  // stabilises instead.
  p.i_w = section->i_w.value_or(0.0);
  // The shear areas stay optional: shear_deformation_parameter turns an absent area into Φ = 0,
  // i.e. Euler-Bernoulli bending in that plane.
  p.a_sy = section->a_sy;
  p.a_sz = section->a_sz;
  const auto [y_s, z_s] = effective_shear_center(*section);
  p.y_s = y_s;
  p.z_s = z_s;
  p.principal_axis_deg = effective_principal_axis_angle(*section);
  return p;
}

// Local axes and undeformed length only. End releases and the T^T K T transform are left to the
// caller.
std::optional<Mat14> Member::calculate_stiffness_matrix_3d(const MaterialMap& materials,
                                                           const SectionMap& sections) const {
  const auto p = beam_properties(materials, sections);
  if (!p) return std::nullopt;
  return local_beam_stiffness(*p, calculate_length());
}

std::optional<Mat14> Member::calculate_truss_stiffness_matrix_local(const MaterialMap& materials,
                                                                    const SectionMap& sections) const {
  const std::uint32_t section_id = require_section_id(*this);
  const Section* section = find_record(sections, section_id);
  if (section == nullptr) return std::nullopt;
  const Material* material = find_record(materials, section->material);
  if (material == nullptr) return std::nullopt;
  // Only exactly coincident ends are rejected here. A nonzero but tiny chord still passes and gets
  // its E·A/L from calculate_length().
  const Vec3 d = end_position() - start_position();
  if (d.squaredNorm() == 0.0) return std::nullopt;
  // For E = 210e9 Pa, A = 0.01 m² and L = 5 m the axial pair gets 4.2e8 N/m, and every other
  // diagonal gets 1e-10 of that.
  return local_truss_stiffness(material->e_mod * section->area, calculate_length());
}

std::optional<Mat14> Member::calculate_truss_stiffness_matrix_3d(const MaterialMap& materials,
                                                                 const SectionMap& sections) const {
  const auto local = calculate_truss_stiffness_matrix_local(materials, sections);
  if (!local) return std::nullopt;
  // The transformation is built from the undeformed node positions. The congruence T^T K T keeps
  // the global matrix symmetric.
  const Mat14 t = calculate_transformation_matrix_3d();
  return Mat14(t.transpose() * *local * t);
}

// Unlike the stiffness functions, a missing section or material here calls fatal instead of
// returning none.
std::pair<double, double> Member::calculate_axial_force_3d_impl(const Eigen::Ref<const Eigen::VectorXd>& u,
                                                                const MaterialMap& materials,
                                                                const SectionMap& sections,
                                                                bool use_deformed) const {
  const std::uint32_t section_id = require_section_id(*this);
  const Section* section = find_record(sections, section_id);
  if (section == nullptr) {
    fatal("Missing section data: member_id=" + std::to_string(id) + ", section_id=" + std::to_string(section_id));
  }
  const Material* material = find_record(materials, section->material);
  if (material == nullptr) {
    fatal("Missing material for section: member_id=" + std::to_string(id) + ", section_id=" +
          std::to_string(section_id) + ", material_id=" + std::to_string(section->material));
  }

  // Row 0 of r is the local x axis in global components. With use_deformed it follows the deformed
  // chord, otherwise the undeformed one.
  Mat3 r;
  if (use_deformed) {
    const auto [s, e] = deformed_positions(u);
    r = calculate_rotation_matrix_from_positions(s, e);
  } else {
    r = calculate_rotation_matrix_from_positions(start_position(), end_position());
  }

  const std::size_t n = static_cast<std::size_t>(u.size());
  const std::size_t s0 = dof_index(start_node.id, 0);
  const std::size_t e0 = dof_index(end_node.id, 0);
  // Checks the seventh (warping) DOF of each node, so the whole seven-entry block of both nodes
  // must lie inside u even though only the three translations are read.
  check_index(s0 + 6, n, "displacement of a member's start node");
  check_index(e0 + 6, n, "displacement of a member's end node");
  const auto at = [&](std::size_t i) { return u[static_cast<Eigen::Index>(i)]; };
  const Vec3 du_start(at(s0), at(s0 + 1), at(s0 + 2));
  const Vec3 du_end(at(e0), at(e0 + 1), at(e0 + 2));
  // Only the axial rows of T·u_e matter: the elongation is the axial translation of the end
  // relative to the start.
  const double elongation = r.row(0).dot(du_end) - r.row(0).dot(du_start);
  // The stiffness E·A/L always uses the undeformed length, even when the axis comes from the
  // deformed positions.
  const double axial = material->e_mod * section->area / calculate_length() * elongation;
  return {axial, elongation};
}

double Member::calculate_axial_force_3d(const Eigen::Ref<const Eigen::VectorXd>& u, const MaterialMap& materials,
                                        const SectionMap& sections) const {
  // Undeformed axis, force only; the elongation is dropped.
  return calculate_axial_force_3d_impl(u, materials, sections, false).first;
}

}  // namespace varn
