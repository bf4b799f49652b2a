#include "platform/security/Hmac.h"

#include <openssl/hmac.h>

#include <climits>

#include "platform/security/OpenSsl.h"

namespace platform {

Bytes hmac(DigestAlgorithm algorithm, ByteView key, ByteView data) {
  if (key.size() > INT_MAX) openssl::raiseFailure("HMAC key too long");
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (!HMAC(openssl::messageDigest(algorithm), openssl::nonNull(key.data()), static_cast<int>(key.size()),
            openssl::nonNull(data.data()), data.size(), out.data(), &length)) {
    openssl::raiseFailure("HMAC");
  }
  out.resize(length);
  return out;
}

std::optional<Bytes> pbkdf2(DigestAlgorithm algorithm, ByteView password, ByteView salt,
                            std::uint32_t iterations, std::size_t length) {
  if (iterations == 0 || length == 0 || iterations > INT_MAX || length > INT_MAX ||
      password.size() > INT_MAX || salt.size() > INT_MAX) {
    return std::nullopt;
  }
  Bytes out(length);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(openssl::nonNull(password.data())),
                        static_cast<int>(password.size()), openssl::nonNull(salt.data()),
                        static_cast<int>(salt.size()), static_cast<int>(iterations),
                        openssl::messageDigest(algorithm), static_cast<int>(length), out.data()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return out;
}

}  // namespace platform
