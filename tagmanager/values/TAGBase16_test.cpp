/*
 * Checks that encoding gives upper-case digits, that decoding takes either case and empty text,
 * and that malformed text raises with the exact exception name and reason.
 */
#include "tagmanager/values/TAGBase16.h"

#include <gtest/gtest.h>

#include "platform/core/Error.h"

namespace fv {
namespace {

using platform::Bytes;

// "name: reason" of what decode() raises, or "" when it returns.
std::string raisedByDecode(std::string_view text) {
  try {
    TAGBase16::decode(text);
  } catch (const platform::Exception& e) {
    return e.name() + ": " + e.reason();
  }
  // Reached only when decode() returned, so any raise shows as a non-empty mismatch.
  return "";
}

TEST(TAGBase16, EncodesUpperCaseAndDecodesEitherCase) {
  EXPECT_EQ(TAGBase16::encode(Bytes{0x0A, 0xFF}), "0AFF");
  EXPECT_EQ(TAGBase16::encode(Bytes{}), "");
  EXPECT_EQ(TAGBase16::decode("0aff"), (Bytes{0x0A, 0xFF}));
  EXPECT_EQ(TAGBase16::decode("0AfF"), (Bytes{0x0A, 0xFF}));
  EXPECT_EQ(TAGBase16::decode(""), Bytes{});
}

TEST(TAGBase16, MalformedTextRaisesIllegalArgument) {
  EXPECT_EQ(raisedByDecode("0AF"),
            "IllegalArgumentException: Purported base16 string has odd number of characters");
  EXPECT_EQ(raisedByDecode("GG"), "IllegalArgumentException: Purported base16 string has illegal char");
  // A space fails as an illegal character even though the length is even.
  EXPECT_EQ(raisedByDecode("0 "), "IllegalArgumentException: Purported base16 string has illegal char");
  EXPECT_EQ(TAGBase16::byteFromChar('f'), 15);
}

}  // namespace
}  // namespace fv
