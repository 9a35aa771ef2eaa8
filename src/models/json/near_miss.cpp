/*
 * Works out which defined record key an unknown key most likely misspells, and words the error
 * that names both. Both keys are folded: lower case, with inner `_` and `-` dropped. They are then
 * compared by an edit distance that stops early, with a limit set by the folded length of the
 * defined key. The closest candidate not already given in the object is chosen. Record names are
 * also turned from CamelCase into words for those messages.
 */
#include "models/json/near_miss.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace varn::json {

namespace {

bool is_separator(char c) { return c == '_' || c == '-'; }

// Only ASCII capitals are lowered; every other byte, including each byte of a UTF-8 sequence,
// passes through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lower case, with `_` and `-` dropped between other characters. Separators at either end are
// kept: "_id" is a database's own key, not a misspelt "id".
std::string fold(std::string_view key) {
  // Example: "_Node-Id" gives first = 1 and last = 8, so the result is "_" followed by "nodeid",
  // that is "_nodeid".
  std::size_t first = 0;
  std::size_t last = key.size();
  while (first < last && is_separator(key[first])) ++first;
  while (last > first && is_separator(key[last - 1])) --last;
  std::string out(key.substr(0, first));
  for (std::size_t k = first; k < last; ++k)
    if (!is_separator(key[k])) out += lower(key[k]);
  out += key.substr(last);
  return out;
}

// The limit goes by the folded defined key: "support" (7) allows 1 edit, "nodalsupport" (12)
// allows 2, and "chi" (3) allows none.
std::size_t allowed_edits(std::size_t folded_length) {
  if (folded_length >= 8) return 2;
  if (folded_length >= 4) return 1;
  return 0;
}

// Edit distance with swaps of neighbours (optimal string alignment), or limit + 1 as soon as
// it is known to exceed the limit.
std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t limit) {
  // Each edit changes the length by at most one, so a length gap above the limit settles the
  // answer without filling any table.
  const std::size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (gap > limit) return limit + 1;
  const std::size_t m = b.size() + 1;
  // `before` holds row i-2, which the swap of neighbours needs; the three rows are rotated by the
  // swaps at the end of each outer step.
  std::vector<std::size_t> before(m), previous(m), current(m);
  for (std::size_t j = 0; j < m; ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    std::size_t row_min = current[0];
    for (std::size_t j = 1; j < m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      std::size_t d = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      // A swap of neighbours costs one edit: "ndoe" against "node" reaches distance 1 here, where
      // substitutions alone would give 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d = std::min(d, before[j - 2] + 1);
      current[j] = d;
      row_min = std::min(row_min, d);
    }
    // No cell of a later row can be smaller than the smallest cell of this row, so once that
    // minimum passes the limit the result can only exceed it.
    if (row_min > limit) return limit + 1;
    std::swap(before, previous);
    std::swap(previous, current);
  }
  // After the last swap, `previous` holds the final row. If `a` is empty it is still row 0, so the
  // result is b.size().
  return previous[m - 1];
}

}  // namespace

std::string_view near_miss(std::string_view key, std::span<const std::string_view> defined, std::uint64_t given) {
  const std::string folded = fold(key);
  std::string_view best;
  std::size_t best_distance = 0;
  for (std::size_t k = 0; k < defined.size(); ++k) {
    // Only the first 64 defined keys can be marked as given; any key past the 64th is always a
    // candidate.
    if (k < 64 && (given & (std::uint64_t{1} << k))) continue;
    const std::string_view candidate = defined[k];
    const std::string target = fold(candidate);
    const std::size_t limit = allowed_edits(target.size());
    const std::size_t d = edit_distance(folded, target, limit);
    // The strict `<` keeps the earliest of equally close candidates.
    if (d <= limit && (best.empty() || d < best_distance)) {
      best = candidate;
      best_distance = d;
    }
  }
  return best;
}

// Only a capital after a small letter opens a word, so "LoadCombination" becomes "load
// combination" and a run of capitals stays one word.
std::string record_words(std::string_view name) {
  std::string out;
  for (std::size_t k = 0; k < name.size(); ++k) {
    const char c = name[k];
    // A capital after a small letter starts a word: "NodalSupport" is "nodal support".
    if (k > 0 && c >= 'A' && c <= 'Z' && name[k - 1] >= 'a' && name[k - 1] <= 'z') out += ' ';
    out += lower(c);
  }
  return out;
}

std::string unknown_field_message(std::string_view key, std::string_view where, std::string_view suggestion) {
  std::string msg = "unknown field `";
  msg.append(key).append("` in ").append(where).append(", did you mean `").append(suggestion).append("`?");
  return msg;
}

}  // namespace varn::json
