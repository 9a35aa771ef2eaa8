#pragma once
// Load cases and combinations found by id. Of two records with one id the first in list order
// is the one found, by every solve and every recovery alike.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "models/loads/loadcase.h"
#include "models/loads/loadcombination.h"

namespace varn {

inline const LoadCase* find_load_case(const std::vector<LoadCase>& cases, std::uint32_t id) {
  const auto it = std::find_if(cases.begin(), cases.end(), [&](const LoadCase& c) { return c.id == id; });
  return it == cases.end() ? nullptr : &*it;
}

inline const LoadCombination* find_load_combination(const std::vector<LoadCombination>& combinations,
                                                    std::uint32_t id) {
  const auto it = std::find_if(combinations.begin(), combinations.end(),
                               [&](const LoadCombination& c) { return c.id == id; });
  return it == combinations.end() ? nullptr : &*it;
}

// Calls visit(load, factor, entry) for every distributed load of a load case (factor 1) or of a
// combination, in a fixed order: a load case's list order; for a combination, its (case, factor)
// entries in the order the input lists them, each case's loads in list order. `entry` numbers
// those entries. Only loads filed under the case that lists them count.
template <class Visit>
void for_each_factored_distributed_load(const std::vector<LoadCase>& cases,
                                        const std::vector<LoadCombination>& combinations, bool is_combination,
                                        std::uint32_t id, Visit&& visit) {
  if (!is_combination) {
    const LoadCase* lc = find_load_case(cases, id);
    if (lc == nullptr) return;
    for (const auto& load : lc->distributed_loads)
      if (load.load_case == id) visit(load, 1.0, std::size_t{0});
    return;
  }
  const LoadCombination* combo = find_load_combination(combinations, id);
  if (combo == nullptr) return;
  std::size_t entry = 0;
  for (const auto& [case_id, factor] : combo->load_cases_factors) {
    if (const LoadCase* lc = find_load_case(cases, case_id)) {
      for (const auto& load : lc->distributed_loads)
        if (load.load_case == case_id) visit(load, factor, entry);
    }
    ++entry;
  }
}

}  // namespace varn
