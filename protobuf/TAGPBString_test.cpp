/*
 * Tests TAGPBString: the text it decodes from raw bytes, equality and hashing on that text, and
 * that concurrent first reads decode only once. stringOf builds each string from a hex vector, and
 * decodeCount is read before and after the readers run to count the decodes in each round.
 */
#include "protobuf/TAGPBString.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protobuf/TAGPBTestSupport.h"
#include "testing/RunTogether.h"

namespace fv {
namespace {

// Builds a string object from blank-separated hex pairs via hexBytes, which throws on any non-hex
// character.
std::shared_ptr<TAGPBString> stringOf(const char* hex) {
  platform::Bytes bytes = pbtest::hexBytes(hex);
  return std::make_shared<TAGPBString>(bytes.data(), bytes.size());
}

TEST(TAGPBString, DecodesWellFormedUtf8AndEmptiesEverythingElse) {
  struct Case {
    const char* name;
    const char* hex;
    std::string text;
  };
  // Every malformed case expects the whole text to be empty rather than a partial result, a
  // byte-order mark is dropped only at the start, and the loop also checks that utf8Length equals
  // the byte size of the expected text.
  const Case cases[] = {
      {"ascii", "68 69", "hi"},
      {"leading byte-order mark dropped", "ef bb bf 68 69", "hi"},
      {"only a byte-order mark", "ef bb bf", ""},
      {"byte-order mark inside kept", "68 ef bb bf", "h\xef\xbb\xbf"},
      {"four-byte character", "f0 9f 98 80", "\xf0\x9f\x98\x80"},
      {"NUL is text", "61 00 62", std::string("a\0b", 3)},
      {"overlong form", "c0 80", ""},
      {"overlong three-byte form", "e0 80 80", ""},
      {"surrogate", "ed a0 80", ""},
      {"above U+10FFFF", "f4 90 80 80", ""},
      {"cut short", "e2 82", ""},
      {"stray continuation byte", "61 80", ""},
      {"part of a byte-order mark", "ef bb", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = stringOf(c.hex);
    EXPECT_EQ(s->string(), c.text);
    EXPECT_EQ(s->utf8Length(), c.text.size());
  }
}

TEST(TAGPBString, EqualityAndHashFollowTheText) {
  // b differs from a only by a leading byte-order mark, so it must compare and hash equal; c
  // differs in one character.
  auto a = stringOf("61 62"), b = stringOf("ef bb bf 61 62"), c = stringOf("61 63");
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_FALSE(a->isEqual(*c));
  // Boxed as a platform Value, the string describes itself as the decoded text.
  EXPECT_EQ(platform::Value(std::shared_ptr<platform::Object>(a)).description(), "ab");
}

TEST(TAGPBString, FirstUseFromManyThreadsDecodesOnce) {
  constexpr int kThreads = 8;
  // Twenty rounds, each with a fresh object, give the eight readers repeated chances to race on
  // the first decode.
  for (int round = 0; round < 20; ++round) {
    auto shared = stringOf("ef bb bf 68 c3 a9 6c 6c 6f");
    const std::uint64_t before = TAGPBString::decodeCount();
    std::vector<std::string> seen(kThreads);
    std::vector<std::function<void()>> readers;
    for (int t = 0; t < kThreads; ++t) readers.push_back([&, t] { seen[t] = shared->string(); });
    fvtest::runTogether(readers);
    // The counter delta counts this round's decodes, so exactly one must have happened across all
    // eight readers.
    EXPECT_EQ(TAGPBString::decodeCount() - before, 1u);
    for (const std::string& s : seen) EXPECT_EQ(s, "h\xc3\xa9llo");
    // A later read must reuse the decoded text, which the second delta check confirms.
    EXPECT_EQ(shared->string(), "h\xc3\xa9llo");
    EXPECT_EQ(TAGPBString::decodeCount() - before, 1u) << "a later use decoded again";
  }
}

}  // namespace
}  // namespace fv
