/*
 * Checks format() against expected text in three table-driven tests. The first covers C
 * conversions with flags, widths and precisions; the second covers %@ on descriptions, enums,
 * pointers, optionals and Values; the third covers arguments that do not match their conversion.
 * Every case is formatted while the table is built, and the loop then checks each one with
 * EXPECT_EQ, which does not stop the test, so one failure does not hide the rest.
 */
#include "platform/core/Format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/core/Error.h"

namespace platform {
namespace {

// An Object with a fixed description, used to show that %@ prints the description rather than an
// address, whether given directly or through a shared pointer.
struct Named : Object {
  std::string description() const override { return "<Named>"; }
};

// The underlying type is uint8_t, so makeArg turns Seven into an unsigned integer and %@ prints 7.
enum class Code : std::uint8_t { Seven = 7 };

// The last two cases pin down the width rule: -1 as int under %x masks to 32 bits, an int64_t
// keeps 64, and an int8_t -1 under %u gives 255.
TEST(Format, ConversionsFlagsWidthsAndPrecision) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {format("%@:%@", "FINISHED", "FINISHED_SUCCESS"), "FINISHED:FINISHED_SUCCESS"},
      {format("response code => %d", 200), "response code => 200"},
      {format("%05.1f|%-4d|%x", 3.14159, 7, 255), "003.1|7   |ff"},
      {format("%i %ld %lld %u %lu %llu", -1, -2L, -3LL, 4u, 5UL, 6ULL), "-1 -2 -3 4 5 6"},
      {format("%+d|% d|%+.2f|%#x|%#o|%X", 5, 5, 1.0, 255, 8, 0xabcU), "+5| 5|+1.00|0xff|010|ABC"},
      {format("%e|%g|%g|%.3g", 12345.678, 0.0001, 1e20, 3.14159), "1.234568e+04|0.0001|1e+20|3.14"},
      {format("[%*d][%-*d][%.*f]", 4, 1, 3, 2, 2, 2.0), "[   1][2  ][2.00]"},
      {format("[%*d]", -3, 1), "[1  ]"},
      {format("[%5s][%-5s][%.2s]", "ab", "ab", "abc"), "[   ab][ab   ][ab]"},
      {format("[%3@][%.1s]", "\xc3\xa9", "\xc3\xa9"), "[  \xc3\xa9][]"},
      {format("%c%c|%3c", 'o', 107, 'x'), "ok|  x"},
      {format("100%% %s", "sure"), "100% sure"},
      {format("%zd %tu %hhd %qd %Lf", std::size_t{1}, 2, 3, 4LL, 0.5), "1 2 3 4 0.500000"},
      {format("%x %lx %u", -1, std::int64_t{-1}, std::int8_t{-1}), "ffffffff ffffffffffffffff 255"},
      {format("%llu %d", std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()),
       "18446744073709551615 18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, AtSignPrintsDescriptionsAndShortestNumbers) {
  auto obj = std::make_shared<Named>();
  // An empty shared_ptr, expected to print "(null)" like the other null forms.
  std::shared_ptr<Named> none;
  // A null const char* takes makeArg's null branch instead of being read as text.
  const char* nullText = nullptr;
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {format("%@ %@ %@ %@", 42, 2.0, 0.1, -1.5), "42 2 0.1 -1.5"},
      {format("%@ %@", true, Code::Seven), "1 7"},
      {format("%@|%@|%@", Value(), nullptr, nullText), "(null)|(null)|(null)"},
      {format("%@|%@", obj, none), "<Named>|(null)"},
      {format("%@", *obj), "<Named>"},
      {format("%@|%@|%@", Value(3), Value(2.5), Value("t")), "3|2.5|t"},
      {format("%@", Value::array({1})), "(\n    1\n)"},
      {format("%@", Error("D", 7)), "Error Domain=D Code=7 \"The operation couldn\xe2\x80\x99t be completed. (D error 7.)\""},
      {format("%@ %@", std::string("s"), std::string_view("v")), "s v"},
      {format("%@ %@", std::optional<int>(1), std::optional<int>()), "1 (null)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Also covers missing arguments (printing 0 and "(null)"), ignored extra arguments, unknown
// conversions copied as written, and 1e300 saturating to INT64_MAX under %d.
TEST(Format, MismatchesConvertInsteadOfMisbehaving) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {format("%d %d %d", 3.9, -3.9, 1e300), "3 -3 9223372036854775807"},
      {format("%d %d %d", true, "12", "x"), "1 12 0"},
      {format("%f %.1f", 2, "2.5"), "2.000000 2.5"},
      {format("%s %s", 5, 1.25), "5 1.25"},
      {format("%d %@ %s", Value(), Value(), Value()), "0 (null) (null)"},
      {format("%d %@"), "0 (null)"},
      {format("%d", 1, 2, 3), "1"},
      {format("%K %y%"), "%K %y%"},
      {format("%p %p", nullptr, reinterpret_cast<void*>(0x1f)), "0x0 0x1f"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace platform
