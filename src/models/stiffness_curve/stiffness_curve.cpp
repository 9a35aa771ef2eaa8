/*
 * Describes springs whose stiffness depends on one force or moment component, given as (value,
 * stiffness) points. Helpers map each ForceComponent to one of six slots, tell forces from moments
 * and give its written spelling. Validation requires at least two points, positive stiffness and
 * ascending values. Interpolation is piecewise linear and flat outside the measured range, and
 * normalize rescales values and stiffnesses to SI with a force or moment factor chosen by the
 * component. The JSON codec reads either a bare array of points (taken as Vz) or an object with
 * depends_on and points, and always writes the object form.
 */
#include "models/stiffness_curve/stiffness_curve.h"

#include <charconv>
#include <cmath>

#include "fatal.h"
#include "models/json/near_miss.h"

namespace varn {

// Maps each component to a slot 0..5: N and Fx share the axial slot 0, Vy/Fy slot 1, Vz/Fz slot 2,
// then Mx, My, Mz take 3, 4, 5. A value outside the switch falls back to 2, the Vz slot.
std::size_t index(ForceComponent c) {
  switch (c) {
    case ForceComponent::N:
    case ForceComponent::Fx: return 0;
    case ForceComponent::Vy:
    case ForceComponent::Fy: return 1;
    case ForceComponent::Vz:
    case ForceComponent::Fz: return 2;
    case ForceComponent::Mx: return 3;
    case ForceComponent::My: return 4;
    case ForceComponent::Mz: return 5;
  }
  return 2;
}

// Every component except the three moments counts as a force. This choice decides which factor
// normalize applies to the curve's values.
bool is_force(ForceComponent c) {
  return !(c == ForceComponent::Mx || c == ForceComponent::My || c == ForceComponent::Mz);
}

// Returns the written spelling of the first table entry with this value, or "Vz" if none matches.
std::string_view to_string(ForceComponent c) {
  for (const auto& v : json::EnumMeta<ForceComponent>::values())
    if (v.value == c) return v.written;
  return "Vz";
}

namespace {

// Plain decimal with the shortest digits that read back: no exponent, and no fraction part
// for integral values (-5, 0.001, 250000).
std::string plain(double v) {
  // NaN gets its own spelling. Fixed format gives 250000 rather than 2.5e+05, and the
  // 400-character buffer holds the longest fixed form of a finite double, about 309 integer
  // digits.
  if (std::isnan(v)) return "NaN";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Example: context "Spring" and label "3" give "Spring 3 StiffnessCurve ", which each message
// below continues.
std::string prefix(std::string_view context, std::string_view label) {
  std::string s(context);
  s += ' ';
  s += label;
  s += " StiffnessCurve ";
  return s;
}

}  // namespace

// Runs three checks in order (point count, stiffness sign, value order) and returns the first
// failure only.
Expected<void> validate_stiffness_curve(const std::vector<CurvePoint>& points, std::string_view context,
                                        std::string_view label) {
  if (points.size() < 2) {
    return fail(prefix(context, label) + "must have at least 2 points (got " + std::to_string(points.size()) + ").");
  }
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Zero stiffness is rejected as well as negative.
    if (points[i].stiffness <= 0.0) {
      return fail(prefix(context, label) + "point " + std::to_string(i) + " has non-positive stiffness (" +
                  plain(points[i].stiffness) + ").");
    }
  }
  for (std::size_t i = 1; i < points.size(); ++i) {
    // Equal adjacent values pass; only a decrease fails. Values 0, 10, 5 fail at point 2 against
    // point 1.
    if (points[i].value < points[i - 1].value) {
      return fail(prefix(context, label) + "points must be sorted ascending (point " + std::to_string(i) +
                  " value=" + plain(points[i].value) + " < point " + std::to_string(i - 1) +
                  " value=" + plain(points[i - 1].value) + ").");
    }
  }
  return {};
}

// Example: points (0, 100) and (10, 300). x = 2.5 gives 100 + 0.25·200 = 150, x = −3 gives 100 and
// x = 20 gives 300. A single point returns its stiffness for every x other than NaN.
double interpolate_stiffness_curve(const std::vector<CurvePoint>& points, double x) {
  if (points.empty()) fatal("stiffness curve has no points: no stiffness can be taken from it");
  const CurvePoint& first = points.front();
  const CurvePoint& last = points.back();
  // Flat beyond both ends: a spring never stiffens or softens past the measured range.
  if (x <= first.value) return first.stiffness;
  if (x >= last.value) return last.stiffness;
  // In sorted points a zero-width step from duplicated values is never divided by. The segment
  // before it catches x at its upper end, or one of the two clamps above catches it first.
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    const CurvePoint& a = points[i];
    const CurvePoint& b = points[i + 1];
    if (a.value <= x && x <= b.value) return a.stiffness + (x - a.value) / (b.value - a.value) * (b.stiffness - a.stiffness);
  }
  // Only unsorted points (or a NaN force) leave x unbracketed.
  return last.stiffness;
}

Expected<void> StiffnessCurveConfig::validate(std::string_view context, std::string_view label) const {
  return validate_stiffness_curve(points, context, label);
}

double StiffnessCurveConfig::interpolate(double x) const { return interpolate_stiffness_curve(points, x); }

// Example: a force curve read in kN with force_factor 1000 turns the value 5 into 5000.
// Stiffnesses are scaled by stiffness_factor regardless of the component.
void StiffnessCurveConfig::normalize(double force_factor, double moment_factor, double stiffness_factor) {
  const double value_factor = is_force(depends_on) ? force_factor : moment_factor;
  for (auto& p : points) {
    p.value *= value_factor;
    p.stiffness *= stiffness_factor;
  }
}

}  // namespace varn

namespace varn::json {

namespace {

// The curve is interpreted from a value that has been read in full, so every message is
// reported at the position just after the curve.
[[noreturn]] void invalid_type(const Reader& r, const Value& found, std::string_view expected) {
  r.fail("invalid type: " + found.describe() + ", expected " + std::string(expected));
}

// Any JSON number kind is accepted and converted to double.
double point_number(const Reader& r, const Value& v) {
  if (!v.is_number()) invalid_type(r, v, "f64");
  return v.as_number().as_double();
}

// Each point must be an array of exactly two numbers, e.g. [[0,1e6],[5,2e6]]. The length checks
// are interleaved with the number reads, so [true] reports the wrong type before the short length.
std::vector<CurvePoint> read_points(const Reader& r, const Value& v) {
  if (!v.is_array()) invalid_type(r, v, "a sequence");
  std::vector<CurvePoint> points;
  points.reserve(v.as_array().size());
  for (const Value& item : v.as_array()) {
    if (!item.is_array()) invalid_type(r, item, "an array of length 2");
    const auto& pair = item.as_array();
    CurvePoint p;
    if (pair.size() < 1) r.fail("invalid length 0, expected an array of length 2");
    p.value = point_number(r, pair[0]);
    if (pair.size() < 2) r.fail("invalid length 1, expected an array of length 2");
    p.stiffness = point_number(r, pair[1]);
    if (pair.size() > 2) r.fail("invalid length " + std::to_string(pair.size()) + ", expected fewer elements in array");
    points.push_back(p);
  }
  return points;
}

// Each component may have several accepted spellings. Every spelling seen is collected, so a
// failed match lists all of them in the unknown-variant message.
ForceComponent match_component(const Reader& r, const std::string& text) {
  const auto& table = EnumMeta<ForceComponent>::values();
  std::vector<std::string_view> spellings;
  for (const auto& v : table) {
    for (std::string_view s : v.accepted) {
      if (s == text) return v.value;
      spellings.push_back(s);
    }
  }
  r.fail(unknown_variant_message(text, spellings));
}

// Accepts a plain string such as "Vz", or a map with one key whose value is null, such as
// {"Vz":null}.
ForceComponent read_component(const Reader& r, const Value& v) {
  if (v.is_string()) return match_component(r, v.as_string());
  if (!v.is_object()) invalid_type(r, v, "string or map");
  const auto& obj = v.as_object();
  if (obj.size() != 1) r.fail("invalid value: map, expected map with a single key");
  ForceComponent c = match_component(r, obj.front().first);
  if (!obj.front().second.is_null()) invalid_type(r, obj.front().second, "unit");
  return c;
}

}  // namespace

void Codec<StiffnessCurveConfig>::read(Reader& r, StiffnessCurveConfig& out) {
  Value v;
  read_value(r, v);
  StiffnessCurveConfig curve;
  if (v.is_array()) {
    // The bare list of points: measured in the shear force Vz.
    curve.points = read_points(r, v);
    // Only this bare form sets the component implicitly. The object form must name it.
    curve.depends_on = ForceComponent::Vz;
  } else {
    if (!v.is_object()) invalid_type(r, v, expected);
    // Keys in ascending order, as the generic value hands them to the record; repeated keys
    // have already collapsed onto their last value.
    static constexpr std::string_view keys[] = {"depends_on", "points"};
    const Value* depends_on = v.find(keys[0]);
    const Value* points = v.find(keys[1]);
    // Bit 0 marks depends_on and bit 1 marks points as present, and the mask goes to near_miss
    // together with the two keys.
    const std::uint64_t given = (depends_on ? 1u : 0u) | (points ? 2u : 0u);
    for (const auto& entry : v.as_object()) {
      if (entry.first == keys[0] || entry.first == keys[1]) continue;
      // An unknown key fails only when near_miss suggests one of the known keys. Other unknown
      // keys are ignored.
      const std::string_view suggestion = near_miss(entry.first, keys, given);
      if (!suggestion.empty()) r.fail(unknown_field_message(entry.first, "stiffness curve", suggestion));
    }
    // Both fields are read before the missing-field checks, so an invalid depends_on is reported
    // ahead of a missing points.
    if (depends_on) curve.depends_on = read_component(r, *depends_on);
    if (points) curve.points = read_points(r, *points);
    if (!depends_on) r.fail("missing field `depends_on`");
    if (!points) r.fail("missing field `points`");
  }
  // out is assigned only once the whole curve has been built.
  out = std::move(curve);
}

// Always writes the object form with depends_on, so a curve read from a bare array reads back as
// an object naming Vz.
void Codec<StiffnessCurveConfig>::write(std::string& out, const StiffnessCurveConfig& c) {
  out += "{\"depends_on\":";
  write_from(out, c.depends_on);
  out += ",\"points\":[";
  for (std::size_t i = 0; i < c.points.size(); ++i) {
    if (i) out += ',';
    out += '[';
    write_f64(out, c.points[i].value);
    out += ',';
    write_f64(out, c.points[i].stiffness);
    out += ']';
  }
  out += "]}";
}

}  // namespace varn::json
