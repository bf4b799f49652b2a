/*
 * Formats and parses the fixed HTTP date form "Wed, 09 Jun 2021 10:18:14 GMT" as seconds since
 * 1970. formatHttpDate builds the text from the std::chrono calendar and falls back to gmtime_r
 * for years outside 0 to 9999. parseHttpDate walks the text with take, takeNumber and takeName,
 * each consuming from the front of one shared view, and passes the fields to timegm.
 */
#include "platform/net/HttpDate.h"

#include <array>
#include <chrono>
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
  // Reading stops after maxDigits and leaves any further digits in `rest`: a day of "123" reads as
  // 12, and the following " " check then fails.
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

// Written by hand from the calendar: an upload writes one date a file, and
// the general formatter takes a dozen C library calls for it.
std::string formatHttpDate(std::int64_t secondsSince1970) {
  constexpr std::int64_t kSecondsPerDay = 86400;
  std::int64_t days = secondsSince1970 / kSecondsPerDay;
  std::int64_t seconds = secondsSince1970 % kSecondsPerDay;
  // Division truncates toward zero, so negative times are floored by hand: -1 gives day -1 and
  // second 86399, which is 23:59:59 on 31 Dec 1969.
  if (seconds < 0) {
    seconds += kSecondsPerDay;
    --days;
  }
  const std::chrono::sys_days day{std::chrono::days{days}};
  const std::chrono::year_month_day date{day};
  const int year = static_cast<int>(date.year());
  // A year below 0 or above 9999 goes through gmtime_r instead; if that fails the result is an
  // empty string.
  if (!date.ok() || year < 0 || year > 9999) {
    const std::time_t time = static_cast<std::time_t>(secondsSince1970);
    std::tm tm{};
    if (!gmtime_r(&time, &tm)) return {};
    return format("%@, %d %@ %04d %02d:%02d:%02d GMT", kWeekdays[static_cast<std::size_t>(tm.tm_wday)], tm.tm_mday,
                  kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  std::string text;
  // 29 is the length of the text with a two-digit day.
  text.reserve(29);
  const auto digits = [&text](int value, int width) {
    char buffer[4];
    // Writes exactly `width` digits right to left, zero-padded, into a buffer sized for the
    // four-digit year.
    for (int i = width - 1; i >= 0; --i, value /= 10) buffer[i] = static_cast<char>('0' + value % 10);
    text.append(buffer, static_cast<std::size_t>(width));
  };
  // c_encoding numbers Sunday as 0, which matches the order of kWeekdays.
  text += kWeekdays[std::chrono::weekday{day}.c_encoding()];
  text += ", ";
  const int dayOfMonth = static_cast<int>(static_cast<unsigned>(date.day()));
  // The day of month has no leading zero: 9 June gives "9 Jun".
  digits(dayOfMonth, dayOfMonth < 10 ? 1 : 2);
  text += ' ';
  text += kMonths[static_cast<unsigned>(date.month()) - 1];
  text += ' ';
  digits(year, 4);
  text += ' ';
  digits(static_cast<int>(seconds / 3600), 2);
  text += ':';
  digits(static_cast<int>(seconds / 60 % 60), 2);
  text += ':';
  digits(static_cast<int>(seconds % 60), 2);
  text += " GMT";
  return text;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  std::string_view rest = text;
  std::tm tm{};
  // Each step runs only if the one before succeeded. The weekday name is read but not used, and a
  // second of 60 is allowed.
  const bool ok = takeName(rest, kWeekdays) >= 0 && take(rest, ", ") &&
                  (tm.tm_mday = takeNumber(rest, 1, 2)) >= 1 && tm.tm_mday <= 31 && take(rest, " ") &&
                  (tm.tm_mon = takeName(rest, kMonths)) >= 0 && take(rest, " ") &&
                  (tm.tm_year = takeNumber(rest, 4, 4)) >= 0 && take(rest, " ") &&
                  (tm.tm_hour = takeNumber(rest, 2, 2)) >= 0 && tm.tm_hour <= 23 && take(rest, ":") &&
                  (tm.tm_min = takeNumber(rest, 2, 2)) >= 0 && tm.tm_min <= 59 && take(rest, ":") &&
                  (tm.tm_sec = takeNumber(rest, 2, 2)) >= 0 && tm.tm_sec <= 60 && take(rest, " GMT") &&
                  rest.empty();
  if (!ok) return std::nullopt;
  // tm_year counts from 1900, and tm_mon counts from 0, which takeName's index already gives.
  tm.tm_year -= 1900;
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace platform
