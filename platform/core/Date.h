#pragma once
// Date is a point in wall time: seconds since 1970-01-01 00:00:00 UTC as a
// double, the resolution the platform's dates have. "Now" always comes from a
// Clock (platform/core/Clock.h), never from the system directly, so that
// tests can set it.

#include <compare>

namespace platform {

struct Date {
  double secondsSince1970 = 0;

  static constexpr Date fromSeconds(double s) { return Date{s}; }
  // Seconds from `other` to this date (positive when this date is later).
  constexpr double secondsSince(Date other) const { return secondsSince1970 - other.secondsSince1970; }
  constexpr Date addingSeconds(double s) const { return Date{secondsSince1970 + s}; }

  friend constexpr auto operator<=>(const Date&, const Date&) = default;
};

}  // namespace platform
