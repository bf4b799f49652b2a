#pragma once
// Private to platform/security: helpers shared by the .cpp files that call
// libcrypto. Not installed for other folders (it includes OpenSSL headers).

#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>

#include "platform/security/Digest.h"

namespace platform::openssl {

const EVP_MD* messageDigest(DigestAlgorithm algorithm);

// A libcrypto call that cannot fail in a sound process failed (out of memory,
// a provider missing): raise, after clearing the thread's error queue so the
// stale entry does not surface in an unrelated TLS call later.
[[noreturn]] void raiseFailure(const std::string& what);

// libcrypto wants a non-null pointer even for zero bytes in some calls.
inline const unsigned char* nonNull(const unsigned char* p) {
  static const unsigned char empty = 0;
  return p ? p : &empty;
}

}  // namespace platform::openssl
