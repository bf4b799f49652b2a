#pragma once
// The date form of HTTP headers such as "Last-Modified":
// "Sun, 6 Nov 1994 08:49:37 GMT". The day is written without a leading zero
// (peers of this system write it so); reading accepts one or two digits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::string formatHttpDate(std::int64_t secondsSince1970);
// Seconds since 1970, or nullopt for any other form (two-digit years, other
// zones, names that are not the English three-letter ones, fields out of
// range).
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace platform
