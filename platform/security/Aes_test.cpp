/*
 * Checks AES-CBC against published known answers in both directions, checks that PKCS#7 padding
 * adds the standard 1 to 16 bytes and round-trips for lengths 0 to 33, and checks that each kind
 * of bad input is refused with its own CipherError.
 */
#include "platform/security/Aes.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/security/Encoding.h"

namespace platform {
namespace {

Bytes hex(std::string_view text) { return hexDecode(text).value(); }

const std::string kZeroIv = "00000000000000000000000000000000";
const std::string kCountingIv = "000102030405060708090a0b0c0d0e0f";
const std::string kSp800Plain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

TEST(Aes, CbcMatchesKnownAnswersBothWays) {
  const struct {
    const char* name;
    std::string key, iv, plain, cipher;
  } cases[] = {
      // FIPS-197 appendix C: one block under a zero IV is the bare cipher.
      {"FIPS-197 AES-128", "000102030405060708090a0b0c0d0e0f", kZeroIv, "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"FIPS-197 AES-192", "000102030405060708090a0b0c0d0e0f1011121314151617", kZeroIv,
       "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"FIPS-197 AES-256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", kZeroIv,
       "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
      // SP 800-38A F.2.1 and F.2.5
      {"CBC-AES128", "2b7e151628aed2a6abf7158809cf4f3c", kCountingIv, kSp800Plain,
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {"CBC-AES256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", kCountingIv, kSp800Plain,
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  // Every vector is whole blocks, so both directions run without padding.
  for (const auto& c : cases) {
    const auto encrypted = aesCbcEncrypt(hex(c.key), hex(c.iv), hex(c.plain), AesPadding::None);
    ASSERT_TRUE(encrypted) << c.name;
    EXPECT_EQ(hexEncode(encrypted.bytes()), c.cipher) << c.name;
    const auto decrypted = aesCbcDecrypt(hex(c.key), hex(c.iv), hex(c.cipher), AesPadding::None);
    ASSERT_TRUE(decrypted) << c.name;
    EXPECT_EQ(hexEncode(decrypted.bytes()), c.plain) << c.name;
  }
}

TEST(Aes, Pkcs7PaddingAddsOneToSixteenBytesAndRoundTrips) {
  const Bytes key(32, 0x42);
  const Bytes iv(16, 0x24);
  // Covers empty input, partial blocks and the exact multiples 16 and 32, which take a whole block
  // of padding.
  for (std::size_t n = 0; n <= 33; ++n) {
    Bytes plain(n);
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
    const auto encrypted = aesCbcEncrypt(key, iv, plain, AesPadding::PKCS7);
    ASSERT_TRUE(encrypted);
    // E.g. n = 15 gives 16 bytes; n = 16 gives 32.
    EXPECT_EQ(encrypted.bytes().size(), (n / 16 + 1) * 16) << n;
    // The padding is the standard one: an unpadded decrypt shows it.
    const auto raw = aesCbcDecrypt(key, iv, encrypted.bytes(), AesPadding::None);
    ASSERT_TRUE(raw);
    // E.g. n = 5 gives 11; n = 16 gives 16, a full block of padding.
    const std::uint8_t p = static_cast<std::uint8_t>(16 - n % 16);
    // The decrypted bytes from index n to the end are p copies of p.
    EXPECT_EQ(Bytes(raw.bytes().begin() + static_cast<long>(n), raw.bytes().end()), Bytes(p, p)) << n;
    const auto decrypted = aesCbcDecrypt(key, iv, encrypted.bytes(), AesPadding::PKCS7);
    ASSERT_TRUE(decrypted);
    EXPECT_EQ(decrypted.bytes(), plain) << n;
  }
}

TEST(Aes, ReportsWhyItRefuses) {
  const Bytes key(32, 1);
  const Bytes iv(16, 2);
  // Last plain bytes that no PKCS#7 encoder writes: decrypting their cipher
  // text with padding must fail, not return a shortened message.
  auto cipherOf = [&](std::string_view lastBlockHex) {
    // An unpadded encrypt turns a chosen last block into cipher text whose decryption yields
    // exactly that block.
    return aesCbcEncrypt(key, iv, hex(lastBlockHex), AesPadding::None).bytes();
  };
  const struct {
    const char* name;
    CipherResult result;
    CipherError expected;
  } cases[] = {
      {"short key", aesCbcEncrypt(Bytes(15, 1), iv, "x", AesPadding::PKCS7), CipherError::KeyLength},
      {"long key", aesCbcDecrypt(Bytes(33, 1), iv, Bytes(16), AesPadding::None), CipherError::KeyLength},
      {"short iv", aesCbcEncrypt(key, Bytes(8, 2), "x", AesPadding::PKCS7), CipherError::IvLength},
      {"partial block unpadded", aesCbcEncrypt(key, iv, Bytes(17), AesPadding::None), CipherError::InputLength},
      {"partial cipher block", aesCbcDecrypt(key, iv, Bytes(31), AesPadding::PKCS7), CipherError::InputLength},
      {"empty padded cipher", aesCbcDecrypt(key, iv, Bytes{}, AesPadding::PKCS7), CipherError::InputLength},
      {"pad byte 0", aesCbcDecrypt(key, iv, cipherOf("000102030405060708090a0b0c0d0e00"), AesPadding::PKCS7),
       CipherError::BadPadding},
      {"pad byte 17", aesCbcDecrypt(key, iv, cipherOf("00010203040506070809101112131411"), AesPadding::PKCS7),
       CipherError::BadPadding},
      {"uneven pad bytes", aesCbcDecrypt(key, iv, cipherOf("000102030405060708090a0b0c030203"), AesPadding::PKCS7),
       CipherError::BadPadding},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.name;
    EXPECT_EQ(c.result.error(), c.expected) << c.name << ": " << describe(c.result.error());
  }
  // Empty input without padding is zero whole blocks: nothing in, nothing out.
  const auto empty = aesCbcEncrypt(key, iv, Bytes{}, AesPadding::None);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty.bytes().empty());
}

}  // namespace
}  // namespace platform
