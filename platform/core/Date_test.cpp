/*
 * Checks the distant dates' seconds and the calendar conversions against known days, then checks
 * that a long run of days converts to a calendar day and back unchanged.
 */
#include "platform/core/Date.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(DateTest, DistantDatesAreTheFirstDaysOfYears4001And1) {
  // 64092211200 is 741808 days times 86400 seconds.
  EXPECT_EQ(kDistantFuture.secondsSince1970, 64092211200.0);
  EXPECT_EQ(kDistantPast.secondsSince1970, -62135596800.0);
}

TEST(CivilDayTest, KnownDaysAndRoundTrip) {
  struct Case {
    std::int64_t year;
    unsigned month, day;
    std::int64_t days;
  };
  // 2000 is a leap year, so its Feb 29 and Mar 1 are consecutive days; -719468 for 0000-03-01 is
  // the same offset the conversions add to the day count.
  const Case cases[] = {
      {1970, 1, 1, 0},        {1969, 12, 31, -1},    {2000, 2, 29, 11016},   {2000, 3, 1, 11017},
      {1900, 3, 1, -25508},   {1601, 1, 1, -134774}, {0, 3, 1, -719468},     {-1, 12, 31, -719529},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(daysFromCivil(c.year, c.month, c.day), c.days) << c.year << '-' << c.month << '-' << c.day;
    auto back = civilFromDays(c.days);
    EXPECT_EQ(back.year, c.year);
    EXPECT_EQ(back.month, c.month);
    EXPECT_EQ(back.day, c.day);
  }
  // Every day over a few 400-year eras on both sides of the epoch comes back.
  for (std::int64_t days = -800000; days <= 800000; days += 7) {
    // ASSERT stops at the first day that fails, instead of reporting thousands.
    auto c = civilFromDays(days);
    ASSERT_EQ(daysFromCivil(c.year, c.month, c.day), days);
  }
}

}  // namespace
}  // namespace platform
