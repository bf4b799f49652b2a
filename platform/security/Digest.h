#pragma once
// Message digests (MD5, SHA-1, SHA-2) over bytes, in one call or fed piece by
// piece so that a file can be hashed while it is streamed. hexEncode
// (platform/core/Data.h) gives the text form digests are usually shown in.
//
// Easy to get wrong: MD5 and SHA-1 are here for the formats and peers that
// use them as checksums or identifiers; they prove nothing about who made the
// bytes. A Digest object is not thread-safe: feed it from one thread at a
// time. A moved-from Digest may only be assigned to or destroyed.

#include <cstddef>
#include <memory>

#include "platform/core/Value.h"
#include "platform/core/Data.h"

namespace platform {

enum class DigestAlgorithm { MD5, SHA1, SHA256, SHA384, SHA512 };

// Length of the algorithm's digest in bytes (16, 20, 32, 48, 64).
std::size_t digestLength(DigestAlgorithm algorithm);

// The digest of `data` in one call.
Bytes digest(DigestAlgorithm algorithm, ByteView data);
inline Bytes md5(ByteView data) { return digest(DigestAlgorithm::MD5, data); }
inline Bytes sha1(ByteView data) { return digest(DigestAlgorithm::SHA1, data); }
inline Bytes sha256(ByteView data) { return digest(DigestAlgorithm::SHA256, data); }
inline Bytes sha384(ByteView data) { return digest(DigestAlgorithm::SHA384, data); }
inline Bytes sha512(ByteView data) { return digest(DigestAlgorithm::SHA512, data); }

// Incremental digest: update() any number of times, then finish(), which
// answers the digest and starts the object afresh for the next message.
class Digest {
 public:
  explicit Digest(DigestAlgorithm algorithm);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  DigestAlgorithm algorithm() const { return algorithm_; }
  Digest& update(ByteView data);
  Bytes finish();

 private:
  struct Context;
  DigestAlgorithm algorithm_;
  std::unique_ptr<Context> context_;
};

// SHA-256 of `salt` then `secret`: how a server keeps a long random
// password it issued (a slow key derivation adds nothing for those).
Bytes saltedSha256(ByteView salt, ByteView secret);

}  // namespace platform
