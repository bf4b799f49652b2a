/*
 * Checks the encoders against known encodings, lenient padding and strict decoding, synonyms,
 * ignored characters, alphabet validation, round trips, and the text and description forms. Most
 * tests run table rows through a factory pointer, so one loop covers several encoders. kFactories
 * names every factory so that the round-trip test covers each one with padding on and off.
 */
#include "tagmanager/values/TAGLTKStringEncoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "platform/core/Error.h"

namespace fv {
namespace {

using platform::Bytes;
using Factory = TAGLTKStringEncoding (*)();

// Pairs a factory with the name printed when a round-trip expectation fails.
struct NamedFactory {
  const char* name;
  Factory make;
};

// A factory missing from this list is left out of the round-trip test.
const NamedFactory kFactories[] = {
    {"binary", &TAGLTKStringEncoding::binaryStringEncoding},
    {"hex", &TAGLTKStringEncoding::hexStringEncoding},
    {"base32", &TAGLTKStringEncoding::rfc4648Base32StringEncoding},
    {"base32hex", &TAGLTKStringEncoding::rfc4648Base32HexStringEncoding},
    {"crockford", &TAGLTKStringEncoding::crockfordBase32StringEncoding},
    {"base64", &TAGLTKStringEncoding::rfc4648Base64StringEncoding},
    {"base64url", &TAGLTKStringEncoding::rfc4648Base64WebsafeStringEncoding},
};

// Copies the characters as bytes, for inputs written as text.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(TAGLTKStringEncoding, EncodesTheKnownCases) {
  struct Row {
    Factory make;
    Bytes input;
    std::string expected;
  };
  // Base64 "f" is 0x66: its top six bits give 25, 'Z', and the last two filled with zeros give 32,
  // 'g', then two '=' reach the group of 4. Crockford "f": 01100 is 12, 'C', and 110 filled to
  // 11000 is 24, 'R', with no padding character, so no padding.
  const Row rows[] = {
      {&TAGLTKStringEncoding::rfc4648Base64StringEncoding, bytesOf(""), ""},
      {&TAGLTKStringEncoding::rfc4648Base64StringEncoding, bytesOf("f"), "Zg=="},
      {&TAGLTKStringEncoding::rfc4648Base64StringEncoding, bytesOf("fo"), "Zm8="},
      {&TAGLTKStringEncoding::rfc4648Base64StringEncoding, bytesOf("foo"), "Zm9v"},
      {&TAGLTKStringEncoding::rfc4648Base32StringEncoding, bytesOf("f"), "MY======"},
      {&TAGLTKStringEncoding::rfc4648Base32HexStringEncoding, bytesOf("f"), "CO======"},
      {&TAGLTKStringEncoding::hexStringEncoding, {0x0F, 0xA0}, "0FA0"},
      {&TAGLTKStringEncoding::rfc4648Base64WebsafeStringEncoding, {0xFB, 0xFF}, "-_8="},
      {&TAGLTKStringEncoding::rfc4648Base64StringEncoding, {0xFB, 0xFF}, "+/8="},
      {&TAGLTKStringEncoding::binaryStringEncoding, {0xA5}, "10100101"},
      {&TAGLTKStringEncoding::crockfordBase32StringEncoding, bytesOf("f"), "CR"},
  };
  // A fresh encoder per row, so rows cannot affect each other; the streamed expected text names
  // the failing row.
  for (const auto& row : rows) EXPECT_EQ(row.make().encode(row.input), row.expected) << row.expected;
}

TEST(TAGLTKStringEncoding, DecodesSynonymsAndPaddingAndRefusesTheRest) {
  struct Row {
    Factory make;
    std::string text;
    std::optional<Bytes> expected;
  };
  // An empty optional, the expected result of a refused text.
  const std::optional<Bytes> refused;
  // "Z g" fails because a space is neither in the alphabet nor ignored by default; "Z" leaves six
  // nonzero bits; "-_8" is 111110 111111 111100, giving 0xFB, 0xFF and two zero bits; "+/8=" fails
  // because the websafe alphabet lacks + and /.
  const Row rows[] = {
      {&TAGLTKStringEncoding::hexStringEncoding, "0fa0", Bytes{0x0F, 0xA0}},
      {&TAGLTKStringEncoding::hexStringEncoding, "0FA", refused},  // four leftover bits that are not zero
      {&TAGLTKStringEncoding::hexStringEncoding, "0F0", Bytes{0x0F}},  // leftover zero bits are dropped
      {&TAGLTKStringEncoding::hexStringEncoding, "0G", refused},
      {&TAGLTKStringEncoding::rfc4648Base64StringEncoding, "Zg", bytesOf("f")},
      {&TAGLTKStringEncoding::rfc4648Base64StringEncoding, "Zg=", bytesOf("f")},
      {&TAGLTKStringEncoding::rfc4648Base64StringEncoding, "Zg==", bytesOf("f")},
      {&TAGLTKStringEncoding::rfc4648Base64StringEncoding, "Zg=x", refused},  // a value after padding
      {&TAGLTKStringEncoding::rfc4648Base64StringEncoding, "Z g", refused},
      {&TAGLTKStringEncoding::rfc4648Base64StringEncoding, "Z", refused},
      {&TAGLTKStringEncoding::rfc4648Base64StringEncoding, "Zg\xC3\xA9", refused},  // not ASCII
      {&TAGLTKStringEncoding::rfc4648Base64StringEncoding, "", Bytes{}},
      {&TAGLTKStringEncoding::rfc4648Base64WebsafeStringEncoding, "-_8", Bytes{0xFB, 0xFF}},
      {&TAGLTKStringEncoding::rfc4648Base64WebsafeStringEncoding, "+/8=", refused},
      // Crockford: o and O read as 0; i, I, l and L as 1; U is no digit.
      {&TAGLTKStringEncoding::crockfordBase32StringEncoding, "oO", Bytes{0x00}},
      {&TAGLTKStringEncoding::crockfordBase32StringEncoding, "10", Bytes{0x08}},
      {&TAGLTKStringEncoding::crockfordBase32StringEncoding, "i0", Bytes{0x08}},
      {&TAGLTKStringEncoding::crockfordBase32StringEncoding, "I0", Bytes{0x08}},
      {&TAGLTKStringEncoding::crockfordBase32StringEncoding, "l0", Bytes{0x08}},
      {&TAGLTKStringEncoding::crockfordBase32StringEncoding, "L0", Bytes{0x08}},
      {&TAGLTKStringEncoding::crockfordBase32StringEncoding, "cr", bytesOf("f")},
      {&TAGLTKStringEncoding::crockfordBase32StringEncoding, "U0", refused},
      {&TAGLTKStringEncoding::crockfordBase32StringEncoding, "u0", refused},
  };
  for (const auto& row : rows) EXPECT_EQ(row.make().decode(row.text), row.expected) << row.text;
}

TEST(TAGLTKStringEncoding, IgnoredCharactersAreSkippedButAMappedOneRaises) {
  auto base64 = TAGLTKStringEncoding::rfc4648Base64StringEncoding();
  base64.ignoreCharacters(" \n");
  // The space and newline are skipped wherever they fall, and padding still follows them.
  EXPECT_EQ(base64.decode("Z g\n=="), bytesOf("f"));

  // Each already has an entry: A a value, = the padding mark, and the space the ignored mark set
  // just above, so each call must raise.
  for (const char* mapped : {"A", "=", " "}) {
    try {
      base64.ignoreCharacters(mapped);
      // Reached only when the call returned instead of raising.
      ADD_FAILURE() << mapped << " did not raise";
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.name(), "NSInternalInconsistencyException");
      EXPECT_EQ(e.reason(), "Character already mapped");
    }
  }
}

TEST(TAGLTKStringEncoding, SynonymsTakeTheValueOfTheLastMappedCharacterBeforeThem) {
  // Binary alphabet: A stands for 0 and B for 1.
  auto encoding = *TAGLTKStringEncoding::stringEncodingWithString("AB");
  // a takes A's value 0 and b takes B's value 1.
  encoding.addDecodeSynonyms("xAaBb");  // x comes before any mapped character
  // "abABabab" reads as the bits 01010101, the byte 0x55.
  EXPECT_EQ(encoding.decode("abABabab"), (Bytes{0x55}));
  // x stayed invalid, so the text is refused.
  EXPECT_EQ(encoding.decode("x"), std::nullopt);
}

TEST(TAGLTKStringEncoding, AlphabetsMustBeAsciiPowersOfTwoWithoutRepeats) {
  std::string all128;
  // All 128 ASCII codes, NUL included, the largest valid alphabet.
  for (int c = 0; c < 128; ++c) all128 += static_cast<char>(c);
  struct Row {
    std::string alphabet;
    int shift;  // 0: no encoder
    int padLength;
  };
  // shift is the base-2 logarithm of the length and padLength the characters per byte-aligned
  // group; "abc" is no power of two, "0123456789ABCDEE" repeats E, and all128 + all128 has 256
  // characters, above the limit.
  const Row rows[] = {
      {"01", 1, 8},
      {"0123", 2, 4},
      {"01234567", 3, 8},
      {"0123456789ABCDEF", 4, 2},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 5, 8},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 6, 4},
      {all128, 7, 8},
      {"", 0, 0},
      {"0", 0, 0},
      {"abc", 0, 0},
      {"0123456789ABCDEE", 0, 0},
      {"\xC3\xA9", 0, 0},  // two bytes, but not ASCII
      {all128 + all128, 0, 0},
  };
  for (const auto& row : rows) {
    auto encoding = TAGLTKStringEncoding::stringEncodingWithString(row.alphabet);
    if (row.shift == 0) {
      EXPECT_FALSE(encoding) << row.alphabet;
      continue;
    }
    ASSERT_TRUE(encoding) << row.alphabet;
    EXPECT_EQ(encoding->shift(), row.shift);
    EXPECT_EQ(encoding->mask(), (1 << row.shift) - 1);
    EXPECT_EQ(encoding->padLength(), row.padLength);
    // stringEncodingWithString never turns padding on; only the padded factories do.
    EXPECT_FALSE(encoding->doPad());
  }
}

TEST(TAGLTKStringEncoding, EveryFactoryRoundTripsRandomBytesPaddedOrNot) {
  // A fixed seed makes every run draw the same bytes.
  std::mt19937 random(65);
  for (const auto& factory : kFactories) {
    for (bool pad : {false, true}) {
      // A fresh encoder per setting; turning padding on changes nothing for binary, hex and
      // Crockford, which have no padding character.
      auto encoding = factory.make();
      encoding.setDoPad(pad);
      // Lengths 0 to 64 include the empty input and every remainder of the bit count against each
      // group size.
      for (std::size_t length = 0; length <= 64; ++length) {
        Bytes bytes(length);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        const std::string text = encoding.encode(bytes);
        // None of these alphabets holds NUL, so a NUL in the text could not decode back.
        EXPECT_EQ(text.find('\0'), std::string::npos) << factory.name;
        EXPECT_EQ(encoding.decode(text), bytes) << factory.name << " pad " << pad << " length " << length;
      }
    }
  }
}

TEST(TAGLTKStringEncoding, PaddingNeedsAPaddingCharacter) {
  // Padding without a padding character would write NUL characters that the
  // encoder itself cannot read back; it writes none.
  auto crockford = TAGLTKStringEncoding::crockfordBase32StringEncoding();
  crockford.setDoPad(true);
  // No padding character is set, so the flag alone adds nothing.
  EXPECT_EQ(crockford.encode(bytesOf("f")), "CR");
  crockford.setPaddingChar('*');
  // Two characters round up to padLength 8, so six '*' follow.
  EXPECT_EQ(crockford.encode(bytesOf("f")), "CR******");
  // Two padding characters decode as well as six.
  EXPECT_EQ(crockford.decode("CR**"), bytesOf("f"));

  auto base64 = TAGLTKStringEncoding::rfc4648Base64StringEncoding();
  base64.setDoPad(false);
  // With the flag off, the '=' character is set but not written.
  EXPECT_EQ(base64.encode(bytesOf("f")), "Zg");
}

TEST(TAGLTKStringEncoding, TextFormsAndDescription) {
  const auto base64 = TAGLTKStringEncoding::rfc4648Base64StringEncoding();
  // The text's bytes go through encode, so "foo" becomes "Zm9v".
  EXPECT_EQ(base64.encodeString("foo"), "Zm9v");
  EXPECT_EQ(base64.stringByDecoding("Zm9v"), "foo");
  EXPECT_EQ(base64.stringByDecoding("/w=="), std::nullopt);  // 0xFF is no UTF-8
  // A refused decode gives nothing before any UTF-8 check.
  EXPECT_EQ(base64.stringByDecoding("Zg=x"), std::nullopt);
  // The base comes from the shift, and the alphabet's bytes are printed in hex groups.
  EXPECT_EQ(TAGLTKStringEncoding::binaryStringEncoding().description(), "<Base2 StringEncoder: <3031>>");
  EXPECT_EQ(TAGLTKStringEncoding::hexStringEncoding().description(),
            "<Base16 StringEncoder: <30313233 34353637 38394142 43444546>>");
}

}  // namespace
}  // namespace fv
