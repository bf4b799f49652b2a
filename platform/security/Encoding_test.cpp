#include "platform/security/Encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(Base64, MatchesRfc4648VectorsWithAndWithoutPadding) {
  const struct {
    const char* bytes;
    const char* padded;
    const char* unpadded;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    const Bytes bytes = ByteView(c.bytes).toBytes();
    for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
      EXPECT_EQ(base64Encode(bytes, alphabet), c.padded);
      EXPECT_EQ(base64Encode(bytes, alphabet, Base64Padding::Unpadded), c.unpadded);
      EXPECT_EQ(base64Decode(c.padded, alphabet), bytes) << c.padded;
      EXPECT_EQ(base64Decode(c.unpadded, alphabet, Base64Padding::Unpadded), bytes) << c.unpadded;
    }
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoSymbols) {
  const Bytes bytes{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64Encode(bytes), "+/+/");
  EXPECT_EQ(base64Encode(bytes, Base64Alphabet::UrlSafe), "-_-_");
  EXPECT_EQ(base64Encode(Bytes{0xfb, 0xff}, Base64Alphabet::UrlSafe), "-_8=");
  EXPECT_EQ(base64Decode("-_-_", Base64Alphabet::UrlSafe), bytes);
  EXPECT_FALSE(base64Decode("-_-_"));
  EXPECT_FALSE(base64Decode("+/+/", Base64Alphabet::UrlSafe));
}

TEST(Base64, DecodingRejectsInvalidText) {
  const struct {
    const char* text;
    Base64Padding padding;
  } cases[] = {
      {"Zg", Base64Padding::Padded},         // padding required
      {"Zg=", Base64Padding::Padded},        // too little
      {"Zg===", Base64Padding::Padded},      // too much
      {"Zm9v=", Base64Padding::Padded},      // none belongs after a full group
      {"Zg==", Base64Padding::Unpadded},     // padding forbidden
      {"Zg=x", Base64Padding::Padded},       // symbol after padding
      {"Zg==Zg==", Base64Padding::Padded},   // padding in the middle
      {"Z", Base64Padding::Unpadded},        // six bits end no byte
      {"Zm9vY", Base64Padding::Unpadded},
      {"Zh==", Base64Padding::Padded},       // unused bits not zero
      {"Zm9=", Base64Padding::Padded},
      {"Zm9v!", Base64Padding::Unpadded},    // outside the alphabet
      {"Z g==", Base64Padding::Padded},      // whitespace not asked for
      {"Zm9v\n", Base64Padding::Padded},
      {"Zm\x80v", Base64Padding::Padded},    // not ASCII
  };
  for (const auto& c : cases) EXPECT_FALSE(base64Decode(c.text, Base64Alphabet::Standard, c.padding)) << c.text;
  EXPECT_FALSE(base64Decode(std::string_view("Zm\0v", 4)));
}

TEST(Base64, WhitespaceIsSkippedOnlyWhenAsked) {
  const auto decoded = base64Decode("Zm9v\r\nYmFy\n Zg =\t=\f", Base64Alphabet::Standard, Base64Padding::Padded,
                                    Base64Whitespace::Ignore);
  EXPECT_EQ(decoded, ByteView("foobarf").toBytes());
  EXPECT_FALSE(base64Decode("Zm9v\vYmFy", Base64Alphabet::Standard, Base64Padding::Padded, Base64Whitespace::Ignore));
}

TEST(Base64, EveryLengthAndByteRoundTrips) {
  Bytes bytes;
  for (int n = 0; n < 300; ++n) {
    for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
      for (auto padding : {Base64Padding::Padded, Base64Padding::Unpadded}) {
        const std::string text = base64Encode(bytes, alphabet, padding);
        EXPECT_EQ(base64Decode(text, alphabet, padding), bytes) << text;
      }
    }
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

}  // namespace
}  // namespace platform
