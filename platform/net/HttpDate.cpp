#include "platform/net/HttpDate.h"

#include <array>
#include <ctime>

#include "platform/core/Format.h"

namespace platform {
namespace {

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Takes `expected` off the front of `rest`.
bool take(std::string_view& rest, std::string_view expected) {
  if (!rest.starts_with(expected)) return false;
  rest.remove_prefix(expected.size());
  return true;
}

// A decimal number of `minDigits` to `maxDigits` digits; -1 when there is none.
int takeNumber(std::string_view& rest, std::size_t minDigits, std::size_t maxDigits) {
  std::size_t digits = 0;
  int value = 0;
  while (digits < rest.size() && digits < maxDigits && rest[digits] >= '0' && rest[digits] <= '9') {
    value = value * 10 + (rest[digits] - '0');
    ++digits;
  }
  if (digits < minDigits) return -1;
  rest.remove_prefix(digits);
  return value;
}

template <std::size_t N>
int takeName(std::string_view& rest, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    if (take(rest, names[i])) return static_cast<int>(i);
  return -1;
}

}  // namespace

std::string formatHttpDate(std::int64_t secondsSince1970) {
  const std::time_t time = static_cast<std::time_t>(secondsSince1970);
  std::tm tm{};
  if (!gmtime_r(&time, &tm)) return {};
  return format("%@, %d %@ %04d %02d:%02d:%02d GMT", kWeekdays[static_cast<std::size_t>(tm.tm_wday)], tm.tm_mday,
                kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  std::string_view rest = text;
  std::tm tm{};
  const bool ok = takeName(rest, kWeekdays) >= 0 && take(rest, ", ") &&
                  (tm.tm_mday = takeNumber(rest, 1, 2)) >= 1 && tm.tm_mday <= 31 && take(rest, " ") &&
                  (tm.tm_mon = takeName(rest, kMonths)) >= 0 && take(rest, " ") &&
                  (tm.tm_year = takeNumber(rest, 4, 4)) >= 0 && take(rest, " ") &&
                  (tm.tm_hour = takeNumber(rest, 2, 2)) >= 0 && tm.tm_hour <= 23 && take(rest, ":") &&
                  (tm.tm_min = takeNumber(rest, 2, 2)) >= 0 && tm.tm_min <= 59 && take(rest, ":") &&
                  (tm.tm_sec = takeNumber(rest, 2, 2)) >= 0 && tm.tm_sec <= 60 && take(rest, " GMT") &&
                  rest.empty();
  if (!ok) return std::nullopt;
  tm.tm_year -= 1900;
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace platform
