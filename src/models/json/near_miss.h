#pragma once
// Unknown keys of a record are skipped, since stored files and other tools add keys of their
// own; but a key that is almost one the record defines is almost surely that key misspelt, and
// skipping it would silently drop what it names (a support, a load, a warping condition). Such
// a key is refused with both names.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace varn::json {

// The defined key that `key` is taken to be a misspelling of, or an empty view. `key` is one
// the record does not define; defined keys whose bit is set in `given` appeared in the same
// object and are no candidates ("note" beside "node" is a note, not a misspelt node). A key
// is a near miss of a defined key when the two are equal
// after folding (case ignored, `_` and `-` inside the key dropped), or when their folded forms
// are a small edit apart (insertions, deletions, substitutions and swaps of neighbours): one
// edit for a defined key of 4 to 7 folded characters, two from 8 on, none below 4, so that
// short keys ("id", "X", "chi") are matched only up to case and separators. Of several
// candidates the closest, and of equally close ones the first, is taken.
std::string_view near_miss(std::string_view key, std::span<const std::string_view> defined, std::uint64_t given = 0);

// "node", "nodal support", "load combination": a record's name in words, read from its
// CamelCase name.
std::string record_words(std::string_view name);

// "unknown field `{key}` in {where}, did you mean `{suggestion}`?"
std::string unknown_field_message(std::string_view key, std::string_view where, std::string_view suggestion);

}  // namespace varn::json
