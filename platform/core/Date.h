#pragma once
// Date is a point in wall time: seconds since 1970-01-01 00:00:00 UTC as a
// double, the resolution the platform's dates have. "Now" always comes from a
// Clock (platform/core/Clock.h), never from the system directly, so that
// tests can set it.

#include <compare>
#include <cstdint>

namespace platform {

struct Date {
  double secondsSince1970 = 0;

  static constexpr Date fromSeconds(double s) { return Date{s}; }
  // Seconds from `other` to this date (positive when this date is later).
  constexpr double secondsSince(Date other) const { return secondsSince1970 - other.secondsSince1970; }
  constexpr Date addingSeconds(double s) const { return Date{secondsSince1970 + s}; }

  friend constexpr auto operator<=>(const Date&, const Date&) = default;
};

// A day of the proleptic Gregorian calendar.
struct CivilDay {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1...12
  unsigned day = 1;    // 1...31
};

// Days since 1970-01-01 of a calendar day. The year is shifted to start in
// March so that the leap day falls at its end; 400-year eras repeat exactly.
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The calendar day `days` days after 1970-01-01; the inverse of daysFromCivil.
constexpr CivilDay civilFromDays(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  CivilDay out;
  out.day = doy - (153 * mp + 2) / 5 + 1;
  out.month = mp < 10 ? mp + 3 : mp - 9;
  out.year = static_cast<std::int64_t>(yoe) + era * 400 + (out.month <= 2);
  return out;
}

// The platform's far-off dates, for "never" and "long ago": 4001-01-01 and
// 0001-01-01, midnight UTC.
inline constexpr Date kDistantFuture = Date::fromSeconds(static_cast<double>(daysFromCivil(4001, 1, 1)) * 86400.0);
inline constexpr Date kDistantPast = Date::fromSeconds(static_cast<double>(daysFromCivil(1, 1, 1)) * 86400.0);

}  // namespace platform
