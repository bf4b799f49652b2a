/*
 * Wraps libcrypto's constant-time comparison and its cleansing call, checking lengths and
 * emptiness before either library call is made.
 */
#include "platform/security/SecureMemory.h"

#include <openssl/crypto.h>

namespace platform {

bool constantTimeEquals(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Two empty views are equal without their data pointers ever reaching libcrypto.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void secureZero(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void secureZero(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace platform
