/*
 * Stores header fields as owned string pairs in a vector and finds them by linear scan, folding
 * ASCII case on each comparison. Lookups return views into the stored strings, so a caller copies
 * what it needs before changing the list.
 */
#include "common/http/headers.hpp"

#include <algorithm>

namespace quorvex::common::http {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of `std::equal` reads as many characters from
  // `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lx = (x >= 'A' && x <= 'Z') ? x + 32 : x;
           auto ly = (y >= 'A' && y <= 'Z') ? y + 32 : y;
           return lx == ly;
         });
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  // An absent field and one with an empty value look the same here; `Has` tells them apart.
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return EqualsIgnoreCase(e.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : entries_) {
    if (EqualsIgnoreCase(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // The field moves to the end of the list. `name` and `value` must not view into this list, since
  // the removal comes before they are copied.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Most messages carry a handful of fields: one allocation for them rather than four growths.
  if (entries_.capacity() == 0) entries_.reserve(8);
  entries_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualsIgnoreCase(e.first, name); });
}

}  // namespace quorvex::common::http
