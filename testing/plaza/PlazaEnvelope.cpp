/*
 * Implements the reply envelope over libcrypto: the master key is split into an AES key and an
 * HMAC key, `seal` pads, encrypts and tags the plaintext, and `open` checks the tag before it
 * decrypts and strips the padding. Both directions share the same steps: `sealKeysFrom`, then
 * `sealTag` and `runCbc`, with Base64 at the outer edge. `open` compares tags before any
 * decryption, so a forged envelope is refused without its cipher being touched.
 */
#include "testing/plaza/PlazaEnvelope.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <memory>

namespace fvtest {

namespace {

constexpr std::size_t kSealTagLength = 32;
constexpr std::size_t kSealIvLength = 16;
// 1 version byte + 32 tag bytes + 16 IV bytes = 49 bytes, before the first cipher block.
constexpr std::size_t kSealHeaderLength = 1 + kSealTagLength + kSealIvLength;

// The destructor wipes both subkeys with OPENSSL_cleanse, so the key bytes are cleared when a
// SealKeys goes out of scope.
struct SealKeys {
  std::array<unsigned char, 32> encryption{};
  std::array<unsigned char, 32> mac{};
  ~SealKeys() {
    OPENSSL_cleanse(encryption.data(), encryption.size());
    OPENSSL_cleanse(mac.data(), mac.size());
  }
};

// Keeps only the low 32 bits of `value`, most significant byte first; for example, 20 becomes the
// bytes 0, 0, 0, 20.
std::string bigEndian32(std::size_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// `out` must have room for 32 bytes. The result is true only when HMAC succeeded and wrote exactly
// 32 bytes.
bool hmacSha256Into(const unsigned char* key, std::size_t keyLength, std::string_view data, unsigned char* out) {
  unsigned int length = 0;
  return HMAC(EVP_sha256(), key, static_cast<int>(keyLength), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), out, &length) != nullptr &&
         length == 32;
}

std::optional<SealKeys> sealKeysFrom(std::string_view masterKey) {
  const auto raw = PlazaEnvelope::decodeBase64(masterKey);
  // A usable master key decodes to exactly 17 bytes whose first byte is 1; the other 16 bytes are
  // the secret.
  if (!raw || raw->size() != 17 || static_cast<unsigned char>((*raw)[0]) != 1) return std::nullopt;
  const auto* secret = reinterpret_cast<const unsigned char*>(raw->data() + 1);
  SealKeys keys;
  if (!hmacSha256Into(secret, 16, bigEndian32(1), keys.encryption.data()) ||
      !hmacSha256Into(secret, 16, bigEndian32(2), keys.mac.data())) {
    return std::nullopt;
  }
  return keys;
}

std::string sealTag(const SealKeys& keys, std::string_view iv, std::string_view cipher, std::string_view additional) {
  std::string input;
  // Each length is written before its data, so moving bytes between the cipher and the additional
  // data changes the tag.
  input.append(iv).append(bigEndian32(cipher.size())).append(cipher);
  input.append(bigEndian32(additional.size())).append(additional);
  std::string tag(kSealTagLength, '\0');
  hmacSha256Into(keys.mac.data(), keys.mac.size(), input, reinterpret_cast<unsigned char*>(tag.data()));
  return tag;
}

std::optional<std::string> runCbc(const SealKeys& keys, std::string_view iv, std::string_view input, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, keys.encryption.data(),
                                reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1) {
    return std::nullopt;
  }
  // Padding is turned off because `seal` pads to a whole block itself and `open` removes that
  // padding after decryption; the extra 16 bytes in `out` are only slack for the final call.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(input.size() + 16, '\0');
  int written = 0, last = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &written, reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + written, &last) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

}  // namespace

std::string PlazaEnvelope::encodeBase64(std::string_view bytes) {
  // EVP_EncodeBlock writes a trailing NUL, hence the +1; for 5 bytes the buffer is 4*2+1 = 9 and n
  // = 8, so the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> PlazaEnvelope::decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  // Returns the empty result without calling EVP_DecodeBlock.
  if (text.empty()) return out;
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  // EVP_DecodeBlock counts each "=" as a zero byte: a 4-character text ending in "==" returns 3,
  // and subtracting the 2 pad characters leaves 1 byte.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::optional<std::string> PlazaEnvelope::seal(std::string_view masterKey, std::string_view plaintext,
                                               std::string_view additionalData) {
  const auto keys = sealKeysFrom(masterKey);
  if (!keys) return std::nullopt;
  // p is between 1 and 16 and is never 0: a 20-byte plaintext gets p = 12 (11 random bytes, then
  // the byte 12), while an empty or 16-byte plaintext gets a whole block with p = 16.
  const std::size_t p = 16 - plaintext.size() % 16;
  std::string padded(plaintext);
  std::string filler(p - 1, '\0');
  std::string iv(kSealIvLength, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), static_cast<int>(iv.size())) != 1 ||
      (p > 1 && RAND_bytes(reinterpret_cast<unsigned char*>(filler.data()), static_cast<int>(filler.size())) != 1)) {
    return std::nullopt;
  }
  padded.append(filler).push_back(static_cast<char>(p));
  const auto cipher = runCbc(*keys, iv, padded, true);
  if (!cipher) return std::nullopt;
  std::string envelope(1, '\x01');
  envelope.append(sealTag(*keys, iv, *cipher, additionalData)).append(iv).append(*cipher);
  return encodeBase64(envelope);
}

std::optional<std::string> PlazaEnvelope::open(std::string_view masterKey, std::string_view envelopeText,
                                               std::string_view additionalData) {
  const auto keys = sealKeysFrom(masterKey);
  const auto envelope = decodeBase64(envelopeText);
  // The smallest envelope is the 49-byte header plus one 16-byte block, and the cipher after the
  // header must be a whole number of blocks.
  if (!keys || !envelope || envelope->size() < kSealHeaderLength + 16 ||
      (envelope->size() - kSealHeaderLength) % 16 != 0 || (*envelope)[0] != '\x01') {
    return std::nullopt;
  }
  const std::string_view whole(*envelope);
  const auto iv = whole.substr(1 + kSealTagLength, kSealIvLength);
  const auto cipher = whole.substr(kSealHeaderLength);
  const std::string expected = sealTag(*keys, iv, cipher, additionalData);
  // CRYPTO_memcmp takes the same time wherever the bytes differ; the tag sits right after the
  // version byte.
  if (CRYPTO_memcmp(expected.data(), whole.data() + 1, kSealTagLength) != 0) return std::nullopt;
  auto plain = runCbc(*keys, iv, cipher, false);
  if (!plain) return std::nullopt;
  const auto p = static_cast<unsigned char>(plain->back());
  // The last byte gives the padding length; the random filler before it is not checked.
  if (p < 1 || p > 16) return std::nullopt;
  plain->resize(plain->size() - p);
  return plain;
}

}  // namespace fvtest
