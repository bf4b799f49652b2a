/*
 * Keeps header fields as a vector of name/value pairs, and answers every lookup by a linear scan
 * with a case-insensitive name match. add and set look up the first field of a name, so the name
 * keeps its first spelling; set also collapses duplicates into one.
 */
#include "platform/net/HttpHeaders.h"

#include <algorithm>

#include "platform/core/Strings.h"

namespace platform {

// Goes through add, so a name repeated in the list keeps the spelling of its first occurrence.
HttpHeaders::HttpHeaders(std::initializer_list<Field> fields) {
  for (const auto& [name, value] : fields) add(name, value);
}

void HttpHeaders::set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return equalsIgnoringCase(f.first, name); });
  if (first == fields_.end()) {
    add(name, value);
    return;
  }
  // The first field keeps its place and spelling, and later ones are erased behind it. For "A: 1",
  // "b: 2", "a: 3", set("a", "x") leaves "A: x", "b: 2".
  first->second = std::string(value);
  fields_.erase(std::remove_if(std::next(first), fields_.end(),
                               [&](const Field& f) { return equalsIgnoringCase(f.first, name); }),
                fields_.end());
}

void HttpHeaders::add(std::string_view name, std::string_view value) {
  // A later field keeps the spelling the name was first given.
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return equalsIgnoringCase(f.first, name); });
  fields_.emplace_back(first == fields_.end() ? std::string(name) : first->first, std::string(value));
}

bool HttpHeaders::remove(std::string_view name) {
  auto before = fields_.size();
  std::erase_if(fields_, [&](const Field& f) { return equalsIgnoringCase(f.first, name); });
  return fields_.size() != before;
}

bool HttpHeaders::contains(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return equalsIgnoringCase(f.first, name); });
}

std::optional<std::string> HttpHeaders::value(std::string_view name) const {
  std::optional<std::string> joined;
  for (const auto& [n, v] : fields_) {
    if (!equalsIgnoringCase(n, name)) continue;
    if (joined) {
      *joined += ", ";
      *joined += v;
    } else {
      // The first match seeds the text, so a single field gives its value unchanged and no field
      // gives nullopt. The values "1" and "2" give "1, 2".
      joined = v;
    }
  }
  return joined;
}

std::vector<std::string> HttpHeaders::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (equalsIgnoringCase(n, name)) out.push_back(v);
  }
  return out;
}

}  // namespace platform
