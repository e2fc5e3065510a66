/*
 * Stores header fields as an ordered vector of pairs; every lookup scans it with EqualFold, so Get
 * returns the earliest match and duplicates keep their order.
 */
#include "http/http.h"

#include <algorithm>

#include "core/text.h"

namespace kavro::http {

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFold(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Erasing every match first leaves exactly one field, appended last.
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
  fields_.emplace_back(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(name, value);
}

}  // namespace kavro::http
