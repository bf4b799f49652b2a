#pragma once
// AES in CBC mode. The key length picks the variant: 16 bytes AES-128,
// 24 bytes AES-192, 32 bytes AES-256; the IV is one 16-byte block.
//
// Easy to get wrong: CBC alone gives secrecy, not integrity. Anything that
// arrives from outside must be authenticated (an HMAC over IV and cipher
// text, checked with constantTimeEquals) before it is decrypted, or a
// padding error becomes an oracle. Never reuse an IV with the same key:
// take a fresh one from randomBytes(kAesBlockSize).

#include <cstddef>
#include <utility>
#include <variant>

#include "platform/core/Value.h"
#include "platform/core/Data.h"

namespace platform {

inline constexpr std::size_t kAesBlockSize = 16;

enum class AesPadding {
  None,   // input must be whole blocks; the caller pads
  PKCS7,  // 1 to 16 bytes, each holding the count, always added
};

enum class CipherError {
  KeyLength,    // the key is not 16, 24 or 32 bytes
  IvLength,     // the IV is not 16 bytes
  InputLength,  // not whole blocks where whole blocks are required
  BadPadding,   // decrypted PKCS#7 padding is malformed
  Failed,       // libcrypto refused for another reason
};

const char* describe(CipherError error);

// The output bytes, or why there are none.
class [[nodiscard]] CipherResult {
 public:
  CipherResult(Bytes bytes) : v_(std::move(bytes)) {}
  CipherResult(CipherError error) : v_(error) {}

  bool ok() const { return std::holds_alternative<Bytes>(v_); }
  explicit operator bool() const { return ok(); }
  // Preconditions: ok() for bytes(), !ok() for error().
  const Bytes& bytes() const& { return std::get<Bytes>(v_); }
  Bytes&& bytes() && { return std::get<Bytes>(std::move(v_)); }
  CipherError error() const { return std::get<CipherError>(v_); }

 private:
  std::variant<Bytes, CipherError> v_;
};

CipherResult aesCbcEncrypt(ByteView key, ByteView iv, ByteView plaintext, AesPadding padding);
CipherResult aesCbcDecrypt(ByteView key, ByteView iv, ByteView ciphertext, AesPadding padding);

}  // namespace platform
