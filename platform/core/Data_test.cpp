/*
 * Checks hex encoding in both letter cases, decoding of mixed case, rejection of bad hex input,
 * and the text, byte and append helpers.
 */
#include "platform/core/Data.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Data, HexAndViews) {
  const Bytes bytes{0x00, 0x1f, 0xab, 0xff};
  EXPECT_EQ(hexEncode(bytes), "001fabff");
  EXPECT_EQ(hexEncode(bytes, HexCase::Upper), "001FABFF");
  EXPECT_EQ(hexDecode("001FabfF"), bytes);
  // Empty text decodes to empty bytes, not to a failure.
  EXPECT_EQ(hexDecode(""), Bytes{});
  // Prefixes and surrounding spaces are rejected, the same as odd lengths and non-hex characters.
  for (const char* bad : {"0", "abc", "0g", "0x0a", " 0a", "0a "}) EXPECT_FALSE(hexDecode(bad)) << bad;

  Bytes out = toBytes("ab");
  append(out, std::string_view("c"));
  append(out, Bytes{'d'});
  EXPECT_EQ(toString(out), "abcd");
  EXPECT_EQ(textView(out).substr(1, 2), "bc");
}

}  // namespace
}  // namespace platform
