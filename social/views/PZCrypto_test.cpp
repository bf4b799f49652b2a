/*
 * Checks PZCrypto's sealed envelopes from the outside. It covers the base64 rules the code reads,
 * how master keys are made and which keys are accepted, and how padding sets an envelope's size.
 * It checks that any change to an envelope or its signed data is refused, that bad padding counts
 * are refused behind a good tag, and that envelopes pass both ways with the PlazaEnvelope helper.
 * The envelope these tests build and measure is one version byte, a tag, a 16-byte IV and the
 * cipher text, base64-encoded; the size test fixes the tag at 32 bytes (65 = 1 + 32 + 16 + 16).
 */
#include "social/views/PZCrypto.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/security/Aes.h"
#include "platform/security/Encoding.h"
#include "social/base/PZDynamicFrameworkLoader.h"
#include "social/SocialTestSupport.h"
#include "testing/plaza/PlazaEnvelope.h"

namespace fv {
namespace {

using platform::Bytes;

// Fixed subkeys, so that tests can build envelopes byte by byte.
const Bytes kCryptoTestEncryptionKey(32, 0x11);
const Bytes kCryptoTestMacKey(32, 0x22);

// Builds a PZCrypto straight from the two fixed subkeys, base64-encoded, so a test knows the exact
// key the cipher uses and can encrypt blocks itself with aesCbcEncrypt.
std::unique_ptr<PZCrypto> fixedKeyCrypto() {
  return PZCrypto::withKeys(platform::base64Encode(kCryptoTestEncryptionKey), platform::base64Encode(kCryptoTestMacKey));
}

// An envelope with a correct tag around whatever cipher text the test
// gives, so that only what follows the tag check is exercised.
std::string signedEnvelope(const PZCrypto& crypto, const Bytes& iv, const Bytes& cipher, std::string_view additional) {
  // The layout decrypt reads: version byte 1, then the tag macForIV computes over the IV, the
  // cipher text and the additional data, then the IV, then the cipher text.
  Bytes envelope{1};
  const Bytes tag = crypto.macForIV(iv, cipher, additional);
  envelope.insert(envelope.end(), tag.begin(), tag.end());
  envelope.insert(envelope.end(), iv.begin(), iv.end());
  envelope.insert(envelope.end(), cipher.begin(), cipher.end());
  return Base64EncodeData(envelope);
}

// The fixture's member lives for one test, so each test starts with a fresh social client.
class PZCryptoTest : public ::testing::Test {
 protected:
  fvtest::ScopedFreshSocialClient fresh;
};

TEST_F(PZCryptoTest, Base64DecodingSkipsWhiteSpaceAndReadsEachPaddingRule) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // Each text maps to the bytes it must decode to, or to nullopt when decoding must fail. Leftover
  // bits shorter than a byte are dropped: in "Zm9vY" the lone "Y" carries only six bits, so the
  // result is "foo", and "Z" alone gives nothing.
  const Case cases[] = {
      {"", ""},
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\r\nYmFy\n", "foobar"},
      {" Zm\t9v\fYm Fy ", "foobar"},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v=", "foo"},        // a lone "=" at a group's start is skipped
      {"Zm=9v", "foo"},        // ... and after two characters
      {"Zg", "f"},             // no padding needed
      {"Zm9vY", "foo"},        // the unfinished byte is dropped
      {"Z", ""},
      {"Zm9vY=", std::nullopt},     // a lone "=" right after a group's first character
      {"Zm9vY==Zm9v", std::nullopt},  // the pair's second "=" stands alone there too
      {"Zm9vY\n=", std::nullopt},
      {"Zm9*", std::nullopt},
      {"Zm9v\vYmFy", std::nullopt},  // vertical tab is not white space here
      {"Zm9v\xC3\xA9", std::nullopt},
      {std::string("Zm\0v", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decoded = Base64DecodeString(c.text);
    if (!c.bytes) {
      EXPECT_FALSE(decoded) << c.text;
      continue;
    }
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
  }
  // Encoding pads: two bytes ("fo") take three characters and one "=".
  EXPECT_EQ(Base64EncodeData(""), "");
  EXPECT_EQ(Base64EncodeData("fo"), "Zm8=");
}

// 17 raw bytes need six base64 groups of four characters, hence 24 characters; two calls must
// differ since sixteen of those bytes are random.
TEST_F(PZCryptoTest, MasterKeysAreVersionOneAndSixteenRandomBytes) {
  const auto a = PZCrypto::makeMasterKey();
  const auto b = PZCrypto::makeMasterKey();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 24u);
  EXPECT_NE(*a, *b);
  const auto raw = Base64DecodeString(*a);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 17u);
  EXPECT_EQ((*raw)[0], 1);
  EXPECT_TRUE(PZCrypto::withMasterKey(*a));
}

TEST_F(PZCryptoTest, OnlyAVersionOneKeyOfExactlySixteenBytesIsTaken) {
  // Version 1 with every body length tried near sixteen, but not sixteen itself, is refused, as
  // are the wrong version, empty text and text that is not base64.
  for (const std::size_t length : {0, 9, 10, 15, 17, 32}) {
    Bytes key(1 + length, 0x5a);
    key[0] = 1;
    EXPECT_FALSE(PZCrypto::withMasterKey(Base64EncodeData(key))) << length;
  }
  Bytes versionTwo(17, 0x5a);
  versionTwo[0] = 2;
  EXPECT_FALSE(PZCrypto::withMasterKey(Base64EncodeData(versionTwo)));
  EXPECT_FALSE(PZCrypto::withMasterKey(""));
  EXPECT_FALSE(PZCrypto::withMasterKey("not*base64"));

  // withKeys takes two 32-byte keys: one byte short on the first, or one over on the second, is
  // refused.
  EXPECT_TRUE(fixedKeyCrypto());
  EXPECT_FALSE(PZCrypto::withKeys(Base64EncodeData(Bytes(31, 1)), Base64EncodeData(Bytes(32, 1))));
  EXPECT_FALSE(PZCrypto::withKeys(Base64EncodeData(Bytes(32, 1)), Base64EncodeData(Bytes(33, 1))));
}

TEST_F(PZCryptoTest, PaddingFillsTheLastBlockOrAddsAWholeOne) {
  auto crypto = PZCrypto::withMasterKey(*PZCrypto::makeMasterKey());
  // Padding rounds the plaintext up to whole 16-byte blocks and adds a whole block when it is
  // already a multiple: 0, 1 and 15 bytes give one block (1 + 32 + 16 + 16 = 65 envelope bytes),
  // 16 and 17 give two (81).
  for (const auto& [length, envelopeBytes] : {std::pair{0u, 65u}, {1u, 65u}, {15u, 65u}, {16u, 81u}, {17u, 81u}}) {
    const std::string plaintext(length, 'x');
    const auto envelope = crypto->encrypt(plaintext, "ad");
    ASSERT_TRUE(envelope);
    EXPECT_EQ(Base64DecodeString(*envelope)->size(), envelopeBytes) << length;
    const auto opened = crypto->decrypt(*envelope, "ad");
    ASSERT_TRUE(opened) << length;
    EXPECT_EQ(std::string(opened->begin(), opened->end()), plaintext);
  }
}

TEST_F(PZCryptoTest, AnyChangeToTheEnvelopeOrTheSignedDataIsRefused) {
  auto crypto = PZCrypto::withMasterKey(*PZCrypto::makeMasterKey());
  const std::string signedData = "com.example.app:123:bridge:share:20131010";
  const auto envelope = crypto->encrypt("action_id=1&bridge_args=%7B%7D", signedData);
  ASSERT_TRUE(envelope);
  ASSERT_TRUE(crypto->decrypt(*envelope, signedData));
  // The signed data is bound in: one changed field, or an empty string, fails, as does opening
  // with a second random master key.
  EXPECT_FALSE(crypto->decrypt(*envelope, "com.example.app:123:bridge:auth3:20131010"));
  EXPECT_FALSE(crypto->decrypt(*envelope, ""));
  EXPECT_FALSE(PZCrypto::withMasterKey(*PZCrypto::makeMasterKey())->decrypt(*envelope, signedData));

  const Bytes raw = *Base64DecodeString(*envelope);
  // Version, every byte of the tag, of the IV and of the cipher text.
  for (std::size_t offset = 0; offset < raw.size(); ++offset) {
    Bytes changed = raw;
    // Flipping the low bit of each byte in turn, from the version byte to the last cipher byte,
    // must each make decrypt fail.
    changed[offset] ^= 0x01;
    EXPECT_FALSE(crypto->decrypt(Base64EncodeData(changed), signedData)) << offset;
  }
  // A whole extra zero block keeps the length a multiple of 16, yet is still refused.
  Bytes longer = raw;
  longer.insert(longer.end(), 16, 0);
  EXPECT_FALSE(crypto->decrypt(Base64EncodeData(longer), signedData));
  // One byte short leaves a cipher text that is not whole blocks; 48 bytes is less than the 49
  // that version, tag and IV take.
  EXPECT_FALSE(crypto->decrypt(Base64EncodeData(Bytes(raw.begin(), raw.end() - 1)), signedData));
  EXPECT_FALSE(crypto->decrypt(Base64EncodeData(Bytes(raw.begin(), raw.begin() + 48)), signedData));
  EXPECT_FALSE(crypto->decrypt("not an envelope", signedData));
}

TEST_F(PZCryptoTest, SignedEnvelopesWithoutAUsablePaddingCountAreRefused) {
  auto crypto = fixedKeyCrypto();
  const Bytes iv(16, 0x33);
  // No cipher block at all: there is no padding byte to read.
  EXPECT_FALSE(crypto->decrypt(signedEnvelope(*crypto, iv, {}, "ad"), "ad"));

  // A count of 0, or one above the 16-byte block (17, 255), is refused. The block is encrypted
  // with AesPadding::None, so its last byte reaches decrypt exactly as written.
  for (const std::uint8_t count : {0, 17, 255}) {
    Bytes block(16, 'a');
    block.back() = count;
    const auto cipher = platform::aesCbcEncrypt(kCryptoTestEncryptionKey, iv, block, platform::AesPadding::None);
    ASSERT_TRUE(cipher);
    EXPECT_FALSE(crypto->decrypt(signedEnvelope(*crypto, iv, cipher.bytes(), "ad"), "ad")) << int(count);
  }
  // The same hand-built envelope with a good count opens: the refusals
  // above come from the count alone.
  Bytes block(16, 'a');
  // A count of 16 marks the whole block as padding, so the opened plaintext is empty.
  block.back() = 16;
  const auto cipher = platform::aesCbcEncrypt(kCryptoTestEncryptionKey, iv, block, platform::AesPadding::None);
  const auto opened = crypto->decrypt(signedEnvelope(*crypto, iv, cipher.bytes(), "ad"), "ad");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST_F(PZCryptoTest, OpensTheApplicationsEnvelopesAndTheApplicationOpensOurs) {
  const std::string key = *PZCrypto::makeMasterKey();
  auto crypto = PZCrypto::withMasterKey(key);
  const std::string signedData = "com.example.app:123:bridge:auth3:20131219";
  std::string plaintext;
  // Every length from 0 to 1000 bytes, both ways: our decrypt opens the helper's envelope and the
  // helper opens ours.
  for (std::size_t length = 0; length <= 1000; ++length) {
    const auto sealed = fvtest::PlazaEnvelope::seal(key, plaintext, signedData);
    ASSERT_TRUE(sealed);
    const auto opened = crypto->decrypt(*sealed, signedData);
    ASSERT_TRUE(opened) << length;
    ASSERT_EQ(std::string(opened->begin(), opened->end()), plaintext);

    const auto ours = crypto->encrypt(plaintext, signedData);
    ASSERT_TRUE(ours);
    ASSERT_EQ(fvtest::PlazaEnvelope::open(key, *ours, signedData), plaintext) << length;
    // Each pass appends one byte, length * 7 cut to a char, so the byte values vary along the
    // string.
    plaintext.push_back(static_cast<char>(length * 7));
  }
}

TEST_F(PZCryptoTest, AFailingRandomSourceGivesNoKeyAndNoEnvelope) {
  auto crypto = fixedKeyCrypto();
  // Points the framework loader at a test path template; the expectations below require that the
  // random source then fails, giving no random bytes, no master key, and no envelope even from
  // ready-made keys.
  PZDynamicFrameworkLoader::setFrameworkPathTemplate("/fv-test/no-security/%@/%@");
  EXPECT_FALSE(PZCrypto::randomBytes(16));
  EXPECT_FALSE(PZCrypto::makeMasterKey());
  EXPECT_FALSE(crypto->encrypt("secret", "ad"));
}

}  // namespace
}  // namespace fv
