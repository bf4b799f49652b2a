#include "platform/net/HttpDate.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(HttpDate, DatesAreWrittenWithoutALeadingZeroAndReadEitherWay) {
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 6 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(0), "Thu, 1 Jan 1970 00:00:00 GMT");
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
