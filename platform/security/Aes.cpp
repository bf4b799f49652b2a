/*
 * Runs AES-CBC through libcrypto's EVP interface for both directions with one routine. It picks
 * the cipher from the key length and checks the IV and input sizes before any libcrypto call, so
 * each refusal maps to one CipherError. On a libcrypto failure it clears the error queue, zeroes
 * the output and reports BadPadding only for a failed final step of a padded decrypt.
 */
#include "platform/security/Aes.h"

#include <climits>
#include <memory>

#include "platform/security/OpenSsl.h"
#include "platform/security/SecureMemory.h"

namespace platform {

const char* describe(CipherError error) {
  switch (error) {
    case CipherError::KeyLength: return "key must be 16, 24 or 32 bytes";
    case CipherError::IvLength: return "IV must be 16 bytes";
    case CipherError::InputLength: return "input is not a whole number of blocks";
    case CipherError::BadPadding: return "bad padding";
    case CipherError::Failed: return "cipher failed";
  }
  // Reached only for a value outside the enum.
  return "cipher failed";
}

namespace {

// The values are the enc flag EVP_CipherInit_ex takes: 1 encrypts and 0 decrypts.
enum class Direction { Decrypt = 0, Encrypt = 1 };

const EVP_CIPHER* cbcCipher(std::size_t keyLength) {
  switch (keyLength) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

CipherResult runCbc(Direction direction, ByteView key, ByteView iv, ByteView input, AesPadding padding) {
  const EVP_CIPHER* cipher = cbcCipher(key.size());
  if (!cipher) return CipherError::KeyLength;
  if (iv.size() != kAesBlockSize) return CipherError::IvLength;
  const bool wholeBlocks = input.size() % kAesBlockSize == 0;
  // Unpadded data must be whole blocks either way; padded cipher text is at
  // least the one block that carries the padding.
  if ((padding == AesPadding::None || direction == Direction::Decrypt) && !wholeBlocks) {
    return CipherError::InputLength;
  }
  if (padding == AesPadding::PKCS7 && direction == Direction::Decrypt && input.empty()) {
    return CipherError::InputLength;
  }
  // The lengths handed to libcrypto are int, and the output buffer is one block longer than the
  // input, so that size must fit too.
  if (input.size() > static_cast<std::size_t>(INT_MAX) - kAesBlockSize) return CipherError::InputLength;

  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), static_cast<int>(direction)) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), padding == AesPadding::PKCS7 ? 1 : 0) != 1) {
    ERR_clear_error();
    return CipherError::Failed;
  }
  // A padded encrypt adds 1 to 16 bytes; e.g. 20 bytes in need 32 out, within 20 + 16.
  Bytes out(input.size() + kAesBlockSize);
  int written = 0;
  int last = 0;
  const bool updated = EVP_CipherUpdate(ctx.get(), out.data(), &written, openssl::nonNull(input.data()),
                                        static_cast<int>(input.size())) == 1;
  if (!updated || EVP_CipherFinal_ex(ctx.get(), out.data() + written, &last) != 1) {
    ERR_clear_error();
    // Whatever was decrypted before the failure may be secret.
    secureZero(out);
    // Only a padded decrypt whose update succeeded but whose final step failed points at the
    // padding; any other failure is Failed.
    return updated && direction == Direction::Decrypt && padding == AesPadding::PKCS7 ? CipherError::BadPadding
                                                                                      : CipherError::Failed;
  }
  // Trims the spare space; e.g. decrypting 32 bytes whose padding count is 12 leaves 20.
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

}  // namespace

CipherResult aesCbcEncrypt(ByteView key, ByteView iv, ByteView plaintext, AesPadding padding) {
  return runCbc(Direction::Encrypt, key, iv, plaintext, padding);
}

CipherResult aesCbcDecrypt(ByteView key, ByteView iv, ByteView ciphertext, AesPadding padding) {
  return runCbc(Direction::Decrypt, key, iv, ciphertext, padding);
}

}  // namespace platform
