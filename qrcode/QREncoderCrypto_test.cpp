#include <gtest/gtest.h>

#include <string>

#include "platform/core/Error.h"
#include "qrcode/QREncoder.h"
#include "qrcode/QrcodeTestSupport.h"

namespace fv {
namespace {

TEST(QREncoderCryptoTest, RoundTripsWholeText) {
  const struct {
    const char* name;
    std::string plaintext;
    std::string passphrase;
  } cases[] = {
      {"more bytes than characters, zero bytes inside", std::string("Gr\xC3\xBC\xC3\x9F" "e\0 5 \xE2\x82\xAC", 14),
       "p\xC3\xA4sswort"},
      {"empty text", "", "k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<platform::Bytes> sealed = QREncoder::AESEncryptString(c.plaintext, c.passphrase);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(QREncoder::AESDecryptString(*sealed, c.passphrase), c.plaintext);
  }
}

TEST(QREncoderCryptoTest, FreshSaltAndIvEachTime) {
  const auto a = QREncoder::AESEncryptString("same text", "same passphrase");
  const auto b = QREncoder::AESEncryptString("same text", "same passphrase");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_NE(std::vector<std::uint8_t>(a->begin(), a->begin() + 32), std::vector<std::uint8_t>(b->begin(), b->begin() + 32));
}

TEST(QREncoderCryptoTest, RefusesWrongPassphraseAndDamagedData) {
  const std::optional<platform::Bytes> sealed = QREncoder::AESEncryptString("the key link", "right");
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(QREncoder::AESDecryptString(*sealed, "wrong"));
  platform::Bytes damaged = *sealed;
  damaged[40] ^= 0x01;
  EXPECT_FALSE(QREncoder::AESDecryptString(damaged, "right"));
  EXPECT_FALSE(QREncoder::AESDecryptString(platform::Bytes(sealed->begin(), sealed->begin() + 40), "right"));
}

TEST(QREncoderCryptoTest, PassphraseOfMoreThan32CharactersRaises) {
  try {
    (void)QREncoder::AESEncryptString("x", std::string(33, 'p'));
    FAIL() << "no exception";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), "invalid passphrase exception");
    EXPECT_EQ(e.reason(), "passphrase too long: 33");
  }
  EXPECT_THROW((void)QREncoder::AESDecryptString(platform::Bytes(80), std::string(40, 'p')), platform::Exception);
  std::string accented;
  for (int i = 0; i < 32; ++i) accented += "\xC3\xA9";  // 32 characters, 64 bytes
  EXPECT_TRUE(QREncoder::AESEncryptString("x", accented));
}

TEST(QREncoderCryptoTest, EncryptedSymbolCarriesWholeCiphertext) {
  const std::optional<DataMatrix> m = QREncoder::encodeWithECLevel(1, -1, "meet at the gate", "passphrase");
  ASSERT_TRUE(m);
  const fvtest::Decoded d =
      fvtest::decodeModules(m->dimension(), [&](int x, int y) { return m->valueAt(x, y) != 0; });
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(QREncoder::AESDecryptString(platform::Bytes(d.bytes.begin(), d.bytes.end()), "passphrase"),
            "meet at the gate");
}

}  // namespace
}  // namespace fv
