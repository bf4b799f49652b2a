#include <gtest/gtest.h>

#include <string>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "qrcode/QREncoder.h"
#include "qrcode/QrcodeTestSupport.h"

namespace fv {
namespace {

// Every property here holds for any PBKDF2 count, and a derivation at the
// real count takes most of a second under the sanitizers, so the tests run
// at a low one; OpensTextSealedAtTheRealCount pins the real count.
class QREncoderCryptoTest : public ::testing::Test {
 protected:
  void SetUp() override { QREncoder::setKeyDerivationIterationsForTesting(1000); }
  void TearDown() override {
    QREncoder::setKeyDerivationIterationsForTesting(QREncoder::kKeyDerivationIterations);
  }
};

TEST(QREncoderCryptoRealCountTest, OpensTextSealedAtTheRealCount) {
  // Sealed outside this code (PBKDF2-HMAC-SHA256 with 600000 rounds, the
  // cipher and MAC keys as HMAC-SHA256 of the secret over "cipher key" and
  // "mac key", AES-256-CBC, HMAC-SHA256 tag), salt 00..0f, IV 10..1f.
  const platform::Bytes sealed = *platform::hexDecode(
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
      "686d612e24c24bd0af3263c03b2e0eeeceb21f7e00ae2f51917c47c7eaa8b990"
      "55043a30299caa16b7871a9d803676026a6a891b2d9483ea2fed07f7417e99c5");
  EXPECT_EQ(QREncoder::AESDecryptString(sealed, "correct horse"), "the key link: 4711");
}

TEST_F(QREncoderCryptoTest, RoundTripsWholeText) {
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

TEST_F(QREncoderCryptoTest, FreshSaltAndIvEachTime) {
  const auto a = QREncoder::AESEncryptString("same text", "same passphrase");
  const auto b = QREncoder::AESEncryptString("same text", "same passphrase");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_NE(std::vector<std::uint8_t>(a->begin(), a->begin() + 32), std::vector<std::uint8_t>(b->begin(), b->begin() + 32));
}

TEST_F(QREncoderCryptoTest, RefusesWrongPassphraseAndDamagedData) {
  const std::optional<platform::Bytes> sealed = QREncoder::AESEncryptString("the key link", "right");
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(QREncoder::AESDecryptString(*sealed, "wrong"));
  platform::Bytes damaged = *sealed;
  damaged[40] ^= 0x01;
  EXPECT_FALSE(QREncoder::AESDecryptString(damaged, "right"));
  EXPECT_FALSE(QREncoder::AESDecryptString(platform::Bytes(sealed->begin(), sealed->begin() + 40), "right"));
}

TEST_F(QREncoderCryptoTest, PassphraseOfMoreThan32CharactersRaises) {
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

TEST_F(QREncoderCryptoTest, EncryptedSymbolCarriesWholeCiphertext) {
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
