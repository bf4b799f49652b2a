#pragma once
// Keyed hashes (HMAC) and the password-based key derivation built on them
// (PBKDF2). Comparing a received tag with a computed one must go through
// constantTimeEquals (SecureMemory.h), never ==.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/core/Value.h"
#include "platform/core/Data.h"
#include "platform/security/Digest.h"

namespace platform {

// HMAC of `data` under `key`; the tag is digestLength(algorithm) bytes.
Bytes hmac(DigestAlgorithm algorithm, ByteView key, ByteView data);
inline Bytes hmacSha256(ByteView key, ByteView data) { return hmac(DigestAlgorithm::SHA256, key, data); }
inline Bytes hmacSha1(ByteView key, ByteView data) { return hmac(DigestAlgorithm::SHA1, key, data); }

// PBKDF2 with HMAC over `algorithm` as the pseudo-random function: `length`
// bytes of key from `password` and `salt` after `iterations` rounds. Nothing
// when iterations or length is 0, which derive no usable key.
std::optional<Bytes> pbkdf2(DigestAlgorithm algorithm, ByteView password, ByteView salt,
                            std::uint32_t iterations, std::size_t length);

}  // namespace platform
