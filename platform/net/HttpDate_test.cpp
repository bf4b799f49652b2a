/*
 * Checks formatHttpDate and parseHttpDate three ways: against fixed dates, against the C library's
 * gmtime_r and strftime over about 400 years either side of 1970, and against texts the parser
 * must accept or refuse.
 */
#include "platform/net/HttpDate.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace platform {
namespace {

TEST(HttpDate, DatesAreWrittenWithoutALeadingZeroAndReadEitherWay) {
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 6 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(0), "Thu, 1 Jan 1970 00:00:00 GMT");
  // Before 1970, leap days, and years past the four digits.
  EXPECT_EQ(formatHttpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  EXPECT_EQ(formatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(1709251199), "Thu, 29 Feb 2024 23:59:59 GMT");
  EXPECT_EQ(formatHttpDate(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
  EXPECT_EQ(formatHttpDate(253402300800), "Sat, 1 Jan 10000 00:00:00 GMT");
  // Each step is one week plus 3601 seconds (608401), so the samples drift through weekdays, hours
  // and seconds instead of landing on one time of day.
  for (std::int64_t seconds = -400LL * 86400 * 366; seconds < 400LL * 86400 * 366; seconds += 86400 * 7 + 3601) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ASSERT_TRUE(gmtime_r(&time, &tm));
    char expected[64];
    std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    std::string text = expected;
    // strftime's %d always writes two digits. Index 5 is the first digit of the day after "Www, ",
    // so a leading zero is dropped to match the form formatHttpDate writes.
    if (text[5] == '0') text.erase(5, 1);
    ASSERT_EQ(formatHttpDate(seconds), text) << seconds;
    ASSERT_EQ(parseHttpDate(text), seconds) << text;
  }
  struct Case {
    const char* text;
    std::optional<int64_t> seconds;
  } cases[] = {
      {"Sun, 6 Nov 1994 08:49:37 GMT", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Fri, 31 Dec 99 23:59:59 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 6 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.seconds) << c.text;
}

}  // namespace
}  // namespace platform
