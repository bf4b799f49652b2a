#pragma once
// The digests the hash macro ("_hsh") offers by name, each over the whole
// input in one call: "MD5" (16 bytes), "SHA-1" (20), "SHA-256" (32),
// "SHA-384" (48), "SHA-512" (64), computed by platform/security.

#include "platform/core/Data.h"
#include "platform/security/Digest.h"

namespace fv {

class TAGHashAlgorithm {
 public:
  virtual ~TAGHashAlgorithm() = default;
  virtual platform::Bytes hashData(platform::ByteView data) const = 0;
};

template <platform::DigestAlgorithm Algorithm>
class TAGDigestHashAlgorithm final : public TAGHashAlgorithm {
 public:
  platform::Bytes hashData(platform::ByteView data) const override { return platform::digest(Algorithm, data); }
};

using TAGMD5HashAlgorithm = TAGDigestHashAlgorithm<platform::DigestAlgorithm::MD5>;
using TAGSha1HashAlgorithm = TAGDigestHashAlgorithm<platform::DigestAlgorithm::SHA1>;
using TAGSha256HashAlgorithm = TAGDigestHashAlgorithm<platform::DigestAlgorithm::SHA256>;
using TAGSha384HashAlgorithm = TAGDigestHashAlgorithm<platform::DigestAlgorithm::SHA384>;
using TAGSha512HashAlgorithm = TAGDigestHashAlgorithm<platform::DigestAlgorithm::SHA512>;

}  // namespace fv
