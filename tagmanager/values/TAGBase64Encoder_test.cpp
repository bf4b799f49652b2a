/*
 * Checks that encoding pads only for Padding::With in both alphabets, and that decoding accepts
 * padded and unpadded text whichever Padding is passed.
 */
#include "tagmanager/values/TAGBase64Encoder.h"

#include <gtest/gtest.h>

namespace fv {
namespace {

using platform::Bytes;
using Padding = TAGBase64Encoder::Padding;

TEST(TAGBase64Encoder, PadsExactlyWhenAskedAndDecodesEitherForm) {
  const Bytes bytes{0xFB, 0xFF};
  EXPECT_EQ(TAGBase64Encoder::encode(bytes, Padding::With), "+/8=");
  EXPECT_EQ(TAGBase64Encoder::encode(bytes, Padding::Without), "+/8");
  EXPECT_EQ(TAGBase64Encoder::encodeWebSafe(bytes, Padding::With), "-_8=");
  EXPECT_EQ(TAGBase64Encoder::encodeWebSafe(bytes, Padding::Without), "-_8");
  for (Padding padding : {Padding::With, Padding::Without}) {
    EXPECT_EQ(TAGBase64Encoder::decode("+/8=", padding), bytes);
    EXPECT_EQ(TAGBase64Encoder::decode("+/8", padding), bytes);
    EXPECT_EQ(TAGBase64Encoder::decodeWebSafe("-_8", padding), bytes);
    // "+" and "/" are not in the web-safe alphabet, so decoding answers nothing.
    EXPECT_EQ(TAGBase64Encoder::decodeWebSafe("+/8=", padding), std::nullopt);
  }
}

}  // namespace
}  // namespace fv
