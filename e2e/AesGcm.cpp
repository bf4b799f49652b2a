/*
 * Wraps libcrypto AES-GCM in two cipher contexts, one for sealing and one for opening, each keyed
 * once in the constructor. Each message then resets only the nonce, feeds the AAD with no output
 * and streams the data. When sealing, the tag is read after the final call; when opening, it is
 * set before it. Opening in pieces splits that same sequence across beginOpen, openPiece and
 * checkTag on the decrypt context, so an open() in between would replace that state.
 */
#include "e2e/AesGcm.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <string>

#include "platform/security/SecureMemory.h"

namespace fv::e2e {

namespace {

[[noreturn]] void raise(const char* what) { throw std::runtime_error(std::string("AES-GCM: ") + what); }

// Gives libcrypto a readable pointer even for a view with no data.
const unsigned char* nonNull(const std::uint8_t* p) {
  static const unsigned char empty = 0;
  return p ? p : &empty;
}

int asInt(std::size_t n) {
  // libcrypto takes lengths as int, so anything above 2^30 bytes raises before the cast.
  if (n > static_cast<std::size_t>(1) << 30) raise("message too large");
  return static_cast<int>(n);
}

}  // namespace

// One context each way, keyed once; each message only sets its nonce.
struct AesGcm::Contexts {
  EVP_CIPHER_CTX* encrypt = nullptr;
  EVP_CIPHER_CTX* decrypt = nullptr;
  ~Contexts() {
    EVP_CIPHER_CTX_free(encrypt);
    EVP_CIPHER_CTX_free(decrypt);
  }
};

AesGcm::AesGcm(platform::ByteView key) : contexts_(std::make_unique<Contexts>()) {
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : key.size() == 32 ? EVP_aes_256_gcm() : nullptr;
  if (!cipher) raise("the key must be 16 or 32 bytes");
  contexts_->encrypt = EVP_CIPHER_CTX_new();
  contexts_->decrypt = EVP_CIPHER_CTX_new();
  // The nonce is left unset here and set for each message; a later init that passes only a nonce
  // keeps this cipher and key.
  if (!contexts_->encrypt || !contexts_->decrypt ||
      EVP_EncryptInit_ex(contexts_->encrypt, cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(contexts_->decrypt, cipher, nullptr, key.data(), nullptr) != 1) {
    raise("cannot set up");
  }
}

AesGcm::~AesGcm() = default;
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;

void AesGcm::seal(platform::ByteView nonce, platform::ByteView plaintext, platform::ByteView trailer,
                  platform::ByteView aad, std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = contexts_->encrypt;
  int n = 0;
  // A 12-byte nonce is GCM's default length in libcrypto, so no length has to be set first.
  if (nonce.size() != kGcmNonceSize || EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) {
    raise("cannot set the nonce");
  }
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), asInt(aad.size())) != 1) raise("aad");
  std::size_t at = 0;
  // Plaintext and trailer are encrypted one after the other into one run at out, under one tag;
  // GCM writes as many bytes as it reads.
  for (platform::ByteView piece : {plaintext, trailer}) {
    if (piece.empty()) continue;
    if (EVP_EncryptUpdate(ctx, out + at, &n, nonNull(piece.data()), asInt(piece.size())) != 1) raise("encrypt");
    at += static_cast<std::size_t>(n);
  }
  if (EVP_EncryptFinal_ex(ctx, out + at, &n) != 1) raise("finish");
  at += static_cast<std::size_t>(n);
  // The tag follows the ciphertext. For example, 100 plaintext bytes and a 1-byte trailer fill
  // bytes 0 to 100, and the tag starts at 101, 117 bytes in all.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out + at) != 1) raise("tag");
}

bool AesGcm::open(platform::ByteView nonce, platform::ByteView ciphertextAndTag, platform::ByteView aad,
                  std::uint8_t* out) {
  if (nonce.size() != kGcmNonceSize || ciphertextAndTag.size() < kGcmTagSize) return false;
  EVP_CIPHER_CTX* ctx = contexts_->decrypt;
  // A 40-byte input, for example, holds 24 ciphertext bytes and a 16-byte tag at offset 24.
  std::size_t length = ciphertextAndTag.size() - kGcmTagSize;
  int n = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) raise("cannot set the nonce");
  if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), asInt(aad.size())) != 1) raise("aad");
  std::size_t at = 0;
  if (length > 0) {
    if (EVP_DecryptUpdate(ctx, out, &n, ciphertextAndTag.data(), asInt(length)) != 1) raise("decrypt");
    at = static_cast<std::size_t>(n);
  }
  // libcrypto takes the expected tag as non-const; it only reads it.
  auto* tag = const_cast<std::uint8_t*>(ciphertextAndTag.data() + length);
  // The expected tag has to be set before the final call, which is where it is checked.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag) != 1) raise("tag");
  if (EVP_DecryptFinal_ex(ctx, out + at, &n) != 1) {
    platform::secureZero(std::span<std::uint8_t>(out, length));
    return false;
  }
  return true;
}

void AesGcm::beginOpen(platform::ByteView nonce, platform::ByteView aad) {
  EVP_CIPHER_CTX* ctx = contexts_->decrypt;
  int n = 0;
  if (nonce.size() != kGcmNonceSize || EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) {
    raise("cannot set the nonce");
  }
  if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), asInt(aad.size())) != 1) raise("aad");
}

void AesGcm::openPiece(platform::ByteView ciphertext, std::uint8_t* out) {
  if (ciphertext.empty()) return;
  int n = 0;
  if (EVP_DecryptUpdate(contexts_->decrypt, out, &n, ciphertext.data(), asInt(ciphertext.size())) != 1 ||
      static_cast<std::size_t>(n) != ciphertext.size()) {
    raise("decrypt");
  }
}

bool AesGcm::checkTag(platform::ByteView tag) {
  EVP_CIPHER_CTX* ctx = contexts_->decrypt;
  if (tag.size() != kGcmTagSize) return false;
  // libcrypto takes the expected tag as non-const; it only reads it.
  auto* expected = const_cast<std::uint8_t*>(tag.data());
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, expected) != 1) raise("tag");
  // GCM's final call writes no bytes, so a one-byte buffer is enough.
  std::uint8_t none[1];
  int n = 0;
  return EVP_DecryptFinal_ex(ctx, none, &n) == 1;
}

}  // namespace fv::e2e
