#pragma once
// Visible texts by key from the main bundle's strings table, with an empty
// default: a key without an entry shows as the key itself (and is recorded
// by the bundle, so a test can list what is missing). Placeholders are a
// name between doubled dollar signs ("$$FILE_CNT$$"), replaced by plain
// substitution; texts that are formats go through format() ("%@", "%d").
// Safe from any thread.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/Format.h"

namespace platform {

std::string localized(std::string_view key);

// The text of `key` with each "$$NAME$$" replaced by its value.
std::string localized(std::string_view key,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> placeholders);

// The text of `key` used as a format for the arguments.
template <class... Args>
std::string localizedFormat(std::string_view key, const Args&... args) {
  return format(localized(key), args...);
}

// The key of a text that names a count: for exactly one, `key` with "_one"
// added, so that the table can say "1 file" where it says "2 files".
std::string countedKey(std::string_view key, long long count);

}  // namespace platform
