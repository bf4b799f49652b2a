#include "platform/security/Hmac.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/security/Encoding.h"

namespace platform {
namespace {

Bytes bytesOfHex(std::string_view text) { return hexDecode(text).value(); }

TEST(Hmac, Sha256MatchesRfc4231) {
  const std::string largeKeyData =
      "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
      "be hashed before being used by the HMAC algorithm.";
  const struct {
    Bytes key;
    Bytes data;
    const char* tag;
  } cases[] = {
      {Bytes(20, 0x0b), ByteView("Hi There").toBytes(),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {ByteView("Jefe").toBytes(), ByteView("what do ya want for nothing?").toBytes(),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {bytesOfHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {Bytes(131, 0xaa), ByteView("Test Using Larger Than Block-Size Key - Hash Key First").toBytes(),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes(131, 0xaa), ByteView(largeKeyData).toBytes(),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexEncode(hmacSha256(c.key, c.data)), c.tag);
}

TEST(Hmac, OtherDigestsAndEmptyInputs) {
  // RFC 2202 case 2 and RFC 4231 case 2 for SHA-512.
  EXPECT_EQ(hexEncode(hmacSha1("Jefe", "what do ya want for nothing?")), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(hexEncode(hmac(DigestAlgorithm::SHA512, "Jefe", "what do ya want for nothing?")),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
            "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
  EXPECT_EQ(hexEncode(hmacSha256(Bytes{}, Bytes{})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Pbkdf2, MatchesPublishedVectors) {
  using namespace std::string_literals;
  const struct {
    DigestAlgorithm prf;
    std::string password;
    std::string salt;
    std::uint32_t iterations;
    const char* key;
  } cases[] = {
      // RFC 6070 (without the 16777216-round case, too slow under the sanitizers)
      {DigestAlgorithm::SHA1, "password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
      {DigestAlgorithm::SHA1, "password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
      {DigestAlgorithm::SHA1, "password", "salt", 4096, "4b007901b765489abead49d926f721d065a429c1"},
      {DigestAlgorithm::SHA1, "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {DigestAlgorithm::SHA1, "pass\0word"s, "sa\0lt"s, 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
      // SHA-256
      {DigestAlgorithm::SHA256, "password", "salt", 1, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {DigestAlgorithm::SHA256, "password", "salt", 2, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {DigestAlgorithm::SHA256, "password", "salt", 4096,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      {DigestAlgorithm::SHA256, "passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
  };
  for (const auto& c : cases) {
    const auto derived = pbkdf2(c.prf, c.password, c.salt, c.iterations, std::string_view(c.key).size() / 2);
    ASSERT_TRUE(derived.has_value());
    EXPECT_EQ(hexEncode(*derived), c.key) << c.password << " " << c.iterations;
  }
}

TEST(Pbkdf2, RefusesParametersThatDeriveNothing) {
  EXPECT_FALSE(pbkdf2(DigestAlgorithm::SHA256, "password", "salt", 0, 32));
  EXPECT_FALSE(pbkdf2(DigestAlgorithm::SHA256, "password", "salt", 1, 0));
}

}  // namespace
}  // namespace platform
