/*
 * Tests LMAExceptionParser on three points: which listing lines yield a symbol, how a description
 * is assembled from a name and a listing with the first two frames skipped, and how the length
 * limit counts UTF-16 units without splitting a character. It also checks LMAUtil's description of
 * a thrown exception, including the null case.
 */
#include "analytics/LMAExceptionParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytics/LMAUtil.h"
#include "platform/core/Strings.h"

namespace fv {
namespace {

using platform::OptionalText;

TEST(LMAExceptionParser, SymbolOfAStackFrameByItsShape) {
  // Pieces are split at runs of blanks and tabs, so the extra whitespace in the third row changes
  // nothing. A method name holds a blank, so the fourth and fifth pieces are joined unless the
  // fifth is "+".
  const struct {
    const char* frame;
    OptionalText symbol;
  } cases[] = {
      {"3   analytics_tests   0x000055d5c1a3b2c4 fv::LMA::dispatch + 52", "fv::LMA::dispatch"},
      {"4   Ferrovane   0x00000001000a1b2c -[SendViewController onSend:] + 120", "-[SendViewController onSend:]"},
      {"  5\tlibc.so.6 \t 0x00007f00  main  +  9 ", "main"},
      {"0   CoreFoundation   0x0000000101d2 +[NSException raise:format:] + 24", std::nullopt},
      {"1   libobjc   0x0000000101d2", std::nullopt},
      {"1 libobjc", std::nullopt},
      {"", std::nullopt},
      // Four pieces have no fifth to join: the fourth stands alone.
      {"7   ferrovane   0x0000000000401000 start", "start"},
  };
  for (const auto& c : cases) EXPECT_EQ(LMAExceptionParser::symbolFromStackFrame(c.frame), c.symbol) << c.frame;
}

// The first two lines stand for the frames that made the exception, which exceptionDescription
// skips. Each symbol then gets one app line numbered on from 2, ending in " + 8" so the symbol
// stands alone.
std::vector<std::string> listingOf(const std::vector<std::string>& symbols) {
  std::vector<std::string> lines = {"0   core   0x0000000000001000 platform::captureCallStack + 12",
                                    "1   core   0x0000000000002000 platform::Exception::Exception + 40"};
  for (const auto& symbol : symbols)
    lines.push_back(std::to_string(lines.size()) + "   app   0x0000000000003000 " + symbol + " + 8");
  return lines;
}

TEST(LMAExceptionParser, DescriptionIsTheNameThenTheTraceFromTheRaiser) {
  // Worked limits: "NSRangeException" is 16 units and "\nTrace:" adds 7 (23); "\nfirst" brings it
  // to exactly 29, which meets the limit and stops the loop. In the cut row the heading and the
  // newline take 24 units, leaving 126 of the 200 f's.
  const struct {
    const char* what;
    std::vector<std::string> listing;
    unsigned max;
    std::string description;
  } cases[] = {
      {"two lines give the name alone", listingOf({}), 150, "NSRangeException"},
      {"one line too", {"0   core   0x1 platform::captureCallStack + 1"}, 0, "NSRangeException"},
      {"plain functions and methods",
       listingOf({"fv::Store::save", "-[Screen tap:]"}),
       0,
       "NSRangeException\nTrace:\nfv::Store::save\n-[Screen tap:]"},
      {"short and raising frames contribute nothing",
       {"0 a 0x1 x + 1", "1 a 0x2 y + 1", "2   app   0x3", "3 core 0x4 +[NSException raise:format:] + 3",
        "4 app 0x5 fv::run + 2"},
       0,
       "NSRangeException\nTrace:\nfv::run"},
      {"no symbol at all leaves out the trace line", {"0 a 0x1 x + 1", "1 a 0x2 y + 1", "2 b"}, 0, "NSRangeException"},
      {"stops once the limit is reached", listingOf({"first", "second"}), 29, "NSRangeException\nTrace:\nfirst"},
      {"a symbol across the limit is cut", listingOf({std::string(200, 'f')}), 150,
       "NSRangeException\nTrace:\n" + std::string(150 - 24, 'f')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string description = LMAExceptionParser::exceptionDescription("NSRangeException", c.listing, c.max);
    EXPECT_EQ(description, c.description);
    if (c.max) {
      EXPECT_LE(platform::utf16Length(description), c.max);
    }
  }
}

// Shows that the limit counts UTF-16 units rather than bytes.
TEST(LMAExceptionParser, LimitCountsCharactersAndNeverSplitsOne) {
  // "é" is one character in two bytes: 140 of them are 280 bytes.
  std::string accents;
  for (int i = 0; i < 140; ++i) accents += "\xc3\xa9";
  const std::string description =
      LMAExceptionParser::exceptionDescription("NSGenericException", listingOf({accents}), 150);
  // The name, trace heading and newline take 18 + 7 + 1 = 26 units, so 124 of the 140 accents
  // remain; a cut at 150 bytes would keep only 62 of them and fail this check.
  EXPECT_EQ(platform::utf16Length(description), 150u);
  EXPECT_TRUE(platform::isValidUtf8(description));
}

TEST(LMAUtil, ExceptionDescriptionOfARealStackStaysWithinItsLimit) {
  EXPECT_EQ(LMAUtil::descriptionFromException(nullptr), std::nullopt);
  try {
    throw platform::Exception(platform::exception_names::kInternalInconsistency, "a store went missing");
  } catch (const platform::Exception& e) {
    const OptionalText description = LMAUtil::descriptionFromException(&e);
    ASSERT_TRUE(description);
    // Starting with the trace heading shows that at least one frame past the first two yielded a
    // symbol.
    EXPECT_TRUE(description->starts_with("NSInternalInconsistencyException\nTrace:\n")) << *description;
    EXPECT_LE(platform::utf16Length(*description), 150u);
  }
}

}  // namespace
}  // namespace fv
