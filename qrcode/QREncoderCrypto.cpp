// Passphrase encryption of QREncoder. The output carries everything but the
// passphrase: salt | IV | AES-256-CBC ciphertext | HMAC-SHA256 tag over salt,
// IV and ciphertext. PBKDF2 stretches the passphrase into one secret, and
// HMAC under that secret splits it into the cipher key and the MAC key (one
// PBKDF2 output block, so the slow part runs once).

#include <atomic>
#include <cstddef>
#include <string>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/Strings.h"
#include "platform/security/Aes.h"
#include "platform/security/Hmac.h"
#include "platform/security/Random.h"
#include "platform/security/SecureMemory.h"
#include "qrcode/QREncoder.h"

namespace fv {
namespace {

// Counted with platform::utf16Length, not in bytes.
constexpr std::size_t kMaxPassphraseLength = 32;  // characters
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kTagSize = 32;
// Process-wide round count, atomic because tests change it through
// setKeyDerivationIterationsForTesting while other threads may be deriving.
std::atomic<std::uint32_t> gKeyDerivationIterations{QREncoder::kKeyDerivationIterations};

void checkPassphrase(std::string_view passphrase) {
  const std::size_t length = platform::utf16Length(passphrase);
  if (length > kMaxPassphraseLength)
    throw platform::Exception("invalid passphrase exception", "passphrase too long: " + std::to_string(length));
}

// The cipher key followed by the MAC key, or nothing.
std::optional<platform::Bytes> deriveKeys(std::string_view passphrase, platform::ByteView salt) {
  // Loaded once, so one derivation never mixes counts.
  const std::uint32_t iterations = gKeyDerivationIterations.load();
  std::optional<platform::Bytes> secret =
      platform::pbkdf2(platform::DigestAlgorithm::SHA256, platform::byteView(passphrase), salt, iterations, kKeySize);
  if (!secret) return std::nullopt;
  // Two HMACs under the secret with different labels give two separate 32-byte keys; the result is
  // 64 bytes, cipher key first.
  platform::Bytes keys = platform::hmacSha256(*secret, "cipher key");
  platform::Bytes macKey = platform::hmacSha256(*secret, "mac key");
  platform::append(keys, macKey);
  // The secret and the separate MAC key copy are wiped here; the caller wipes the returned keys.
  platform::secureZero(*secret);
  platform::secureZero(macKey);
  return keys;
}

// No bounds check: callers must keep offset + size within the bytes, as the length test in
// AESDecryptString does.
platform::ByteView slice(const platform::Bytes& bytes, std::size_t offset, std::size_t size) {
  return {bytes.data() + offset, size};
}

}  // namespace

void QREncoder::setKeyDerivationIterationsForTesting(std::uint32_t iterations) {
  gKeyDerivationIterations.store(iterations);
}

std::optional<platform::Bytes> QREncoder::AESEncryptString(std::string_view plaintext, std::string_view passphrase) {
  // Throws before any random bytes are drawn or any key work is done.
  checkPassphrase(passphrase);
  // Salt and IV come from one random draw: bytes 0..15 are the salt and 16..31 the IV.
  std::optional<platform::Bytes> header = platform::randomBytes(kSaltSize + platform::kAesBlockSize);
  if (!header) return std::nullopt;
  std::optional<platform::Bytes> keys = deriveKeys(passphrase, slice(*header, 0, kSaltSize));
  if (!keys) return std::nullopt;
  platform::CipherResult sealed = platform::aesCbcEncrypt(slice(*keys, 0, kKeySize),
                                                          slice(*header, kSaltSize, platform::kAesBlockSize),
                                                          platform::byteView(plaintext), platform::AesPadding::PKCS7);
  std::optional<platform::Bytes> out;
  if (sealed) {
    out = std::move(*header);
    platform::append(*out, sealed.bytes());
    // The tag covers salt, IV and ciphertext, which is everything written so far.
    const platform::Bytes tag = platform::hmacSha256(slice(*keys, kKeySize, kKeySize), *out);
    platform::append(*out, tag);
  }
  // Wiped on both paths; a cipher failure returns nullopt.
  platform::secureZero(*keys);
  return out;
}

std::optional<std::string> QREncoder::AESDecryptString(const platform::Bytes& ciphertext,
                                                       std::string_view passphrase) {
  checkPassphrase(passphrase);
  constexpr std::size_t kOverhead = kSaltSize + platform::kAesBlockSize + kTagSize;
  // Needs at least 80 bytes: salt, IV, tag and one cipher block, since PKCS7 always yields a full
  // block.
  if (ciphertext.size() < kOverhead + platform::kAesBlockSize) return std::nullopt;
  std::optional<platform::Bytes> keys = deriveKeys(passphrase, slice(ciphertext, 0, kSaltSize));
  if (!keys) return std::nullopt;
  // Offset of the tag; everything before it is what the MAC covered.
  const std::size_t macked = ciphertext.size() - kTagSize;
  const platform::Bytes expected = platform::hmacSha256(slice(*keys, kKeySize, kKeySize), slice(ciphertext, 0, macked));
  std::optional<std::string> out;
  // Compared in constant time, and decryption runs only after the tag matches, so a wrong
  // passphrase or an altered byte fails here.
  if (platform::constantTimeEquals(expected, slice(ciphertext, macked, kTagSize))) {
    const std::size_t bodyStart = kSaltSize + platform::kAesBlockSize;
    platform::CipherResult opened = platform::aesCbcDecrypt(
        slice(*keys, 0, kKeySize), slice(ciphertext, kSaltSize, platform::kAesBlockSize),
        slice(ciphertext, bodyStart, macked - bodyStart), platform::AesPadding::PKCS7);
    // Plaintext that is not valid UTF-8 gives nothing.
    if (opened && platform::isValidUtf8(platform::textView(opened.bytes())))
      out = platform::toString(opened.bytes());
  }
  platform::secureZero(*keys);
  return out;
}

std::optional<DataMatrix> QREncoder::encodeWithECLevel(int level, int version, std::string_view string,
                                                       std::string_view AESPassphrase) {
  const std::optional<platform::Bytes> sealed = AESEncryptString(string, AESPassphrase);
  if (!sealed) return std::nullopt;
  // The sealed bytes go in as raw bytes, zeros included. They are never empty, so the empty-string
  // refusal cannot trip.
  return encodeWithECLevel(level, version, platform::textView(*sealed));
}

}  // namespace fv
