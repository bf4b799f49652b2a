#include "platform/security/Digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace platform {
namespace {

const std::string k448Bits = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

struct Vector {
  DigestAlgorithm algorithm;
  std::string input;
  const char* hex;
};

const Vector kVectors[] = {
    // RFC 1321 test suite
    {DigestAlgorithm::MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {DigestAlgorithm::MD5, "a", "0cc175b9c0f1b6a831c399e269772661"},
    {DigestAlgorithm::MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {DigestAlgorithm::MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {DigestAlgorithm::MD5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {DigestAlgorithm::MD5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {DigestAlgorithm::MD5, "1234567890123456789012345678901234567890"
                           "1234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    // FIPS 180 examples
    {DigestAlgorithm::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {DigestAlgorithm::SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {DigestAlgorithm::SHA1, k448Bits, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {DigestAlgorithm::SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {DigestAlgorithm::SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {DigestAlgorithm::SHA256, k448Bits, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {DigestAlgorithm::SHA384, "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {DigestAlgorithm::SHA384, k448Bits,
     "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1fe3c8452b"},
    {DigestAlgorithm::SHA512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {DigestAlgorithm::SHA512, k448Bits,
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
     "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
};

TEST(Digest, OneShotMatchesPublishedVectors) {
  for (const auto& v : kVectors) {
    const Bytes d = digest(v.algorithm, v.input);
    EXPECT_EQ(hexEncode(d), v.hex) << v.input;
    EXPECT_EQ(d.size(), digestLength(v.algorithm));
  }
  EXPECT_EQ(hexEncode(md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Digest, IncrementalEqualsOneShotWhateverTheChunking) {
  for (const auto& v : kVectors) {
    Digest d(v.algorithm);
    // Pieces of 0 to 6 bytes, so updates straddle the block boundaries.
    std::string_view rest = v.input;
    for (std::size_t n = 0; !rest.empty(); n = (n + 1) % 7) {
      d.update(rest.substr(0, n));
      rest.remove_prefix(std::min(n, rest.size()));
    }
    EXPECT_EQ(hexEncode(d.finish()), v.hex) << v.input;
    // finish() starts afresh: the same object hashes the next message alone.
    EXPECT_EQ(d.update(v.input).finish(), digest(v.algorithm, v.input));
  }
}

TEST(Digest, MillionAsStreamedInBlocks) {
  const struct {
    DigestAlgorithm algorithm;
    const char* hex;
  } cases[] = {
      {DigestAlgorithm::SHA1, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {DigestAlgorithm::SHA256, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {DigestAlgorithm::SHA512,
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
       "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
  };
  const std::string block(1000, 'a');
  for (const auto& c : cases) {
    Digest d(c.algorithm);
    for (int i = 0; i < 1000; ++i) d.update(block);
    EXPECT_EQ(hexEncode(d.finish()), c.hex);
  }
}

}  // namespace
}  // namespace platform
