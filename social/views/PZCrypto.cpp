/*
 * Implements the lenient Base64 codec and the PZCrypto envelope. A master key is a version byte
 * plus 16 secure random bytes, and two subkeys are derived from its secret by HMAC over counters 1
 * and 2. encrypt pads the plaintext, runs AES-CBC without library padding, and prefixes the
 * version, the HMAC tag and the IV. decrypt checks length, alignment and version, verifies the tag
 * in constant time, and only then decrypts and strips the padding. Random bytes, master-key bytes
 * and the padded plaintext are wiped with secureZero once no longer needed, and a failure at any
 * step gives no result.
 */
#include "social/views/PZCrypto.h"

#include <array>
#include <cstdint>
#include <utility>

#include "platform/security/Aes.h"
#include "platform/security/Encoding.h"
#include "platform/security/Hmac.h"
#include "platform/security/SecureMemory.h"
#include "social/base/PZDynamicFrameworkLoader.h"

namespace fv {

namespace {

// Envelope offsets: the tag starts at byte 1, the IV at 1 + 32 = 33, and the cipher text at 33 +
// 16 = 49.
constexpr std::uint8_t kCryptoVersion = 1;
constexpr std::size_t kCryptoTagOffset = 1;
constexpr std::size_t kCryptoTagLength = 32;
constexpr std::size_t kCryptoIvOffset = kCryptoTagOffset + kCryptoTagLength;
constexpr std::size_t kCryptoIvLength = 16;
constexpr std::size_t kCryptoCipherOffset = kCryptoIvOffset + kCryptoIvLength;  // 49

// Anything outside the standard alphabet gives -1, so the URL-safe '-' and '_' make the whole
// decode fail.
int base64DigitValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool isBase64Space(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

void appendBigEndian32(platform::Bytes& out, std::size_t value) {
  // Lengths are truncated to 32 bits before being written most significant byte first.
  const auto v = static_cast<std::uint32_t>(value);
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// HMAC-SHA256 under the master key's secret over a 4-byte big-endian
// counter: 1 gives the encryption key, 2 the MAC key.
platform::Bytes deriveSubkey(platform::ByteView secret, std::uint32_t counter) {
  platform::Bytes block;
  appendBigEndian32(block, counter);
  return platform::hmacSha256(secret, block);
}

}  // namespace

std::string Base64EncodeData(platform::ByteView data) { return platform::base64Encode(data); }

std::optional<platform::Bytes> Base64DecodeString(std::string_view text) {
  platform::Bytes out;
  // Only a capacity hint: every 4 characters give at most 3 bytes, plus slack.
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int bitCount = 0;
  int readInGroup = 0;  // alphabet characters of the current group of four
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return std::nullopt;
    if (isBase64Space(c)) continue;
    if (c == '=') {
      // A lone "=" after exactly one character of a group is refused, since one character gives
      // only 6 bits and cannot finish a byte.
      const bool pairedWithNext = i + 1 < text.size() && text[i + 1] == '=';
      if (!pairedWithNext && readInGroup == 1) return std::nullopt;
      continue;
    }
    const int digit = base64DigitValue(c);
    if (digit < 0) return std::nullopt;
    // Example "QQ==": after 'Q','Q' there are 12 bits, one byte is emitted with 4 bits left, both
    // '=' are skipped, and those 4 bits are dropped at the end.
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> bitCount));
      // Keeps only the bits not yet emitted, so `bits` holds fewer than 8 bits between characters
      // and the shift cannot overflow 32 bits.
      bits &= (1u << bitCount) - 1;
    }
    readInGroup = (readInGroup + 1) % 4;
  }
  // The same rule as above for a final "=" that follows a single character of the last group.
  if (!text.empty() && text.back() == '=' && readInGroup == 1) return std::nullopt;
  return out;
}

std::optional<platform::Bytes> PZCrypto::randomBytes(std::size_t count) {
  platform::Bytes bytes(count);
  // A zero count returns an empty buffer without calling the random source, which encrypt relies
  // on when only the padding byte itself is needed.
  if (count == 0) return bytes;
  if (PZLoadedSecRandomCopyBytes(PZDynamicFrameworkLoader::loadkSecRandomDefault(), count, bytes.data()) != 0) {
    // On failure the partly filled buffer is wiped before nothing is returned, so no partial
    // random output escapes.
    platform::secureZero(bytes);
    return std::nullopt;
  }
  return bytes;
}

std::optional<std::string> PZCrypto::makeMasterKey() {
  // 16 secret bytes plus the version byte are 17 bytes, which encode to 24 Base64 characters.
  auto secret = randomBytes(kMasterKeySecretLength);
  if (!secret) return std::nullopt;
  platform::Bytes key;
  key.reserve(1 + secret->size());
  key.push_back(kCryptoVersion);
  key.insert(key.end(), secret->begin(), secret->end());
  std::string text = Base64EncodeData(key);
  // Both byte buffers are wiped once the text exists; the returned string itself is the key the
  // caller must keep.
  platform::secureZero(*secret);
  platform::secureZero(key);
  return text;
}

PZCrypto::PZCrypto(platform::Bytes encryptionKey, platform::Bytes macKey)
    : encryptionKeyData_(std::move(encryptionKey)), macKeyData_(std::move(macKey)) {}

PZCrypto::~PZCrypto() {
  platform::secureZero(encryptionKeyData_);
  platform::secureZero(macKeyData_);
}

std::unique_ptr<PZCrypto> PZCrypto::withMasterKey(std::string_view masterKey) {
  auto decoded = Base64DecodeString(masterKey);
  if (!decoded) return nullptr;
  // Only a whole 16-byte secret is a key: a shorter one would weaken both
  // subkeys, and bytes past it would be silently ignored by one end only.
  const bool usable = decoded->size() == 1 + kMasterKeySecretLength && (*decoded)[0] == kCryptoVersion;
  std::unique_ptr<PZCrypto> crypto;
  if (usable) {
    const platform::ByteView secret(decoded->data() + 1, kMasterKeySecretLength);
    crypto.reset(new PZCrypto(deriveSubkey(secret, 1), deriveSubkey(secret, 2)));
  }
  // The decoded bytes are wiped whether or not they formed a usable key.
  platform::secureZero(*decoded);
  return crypto;
}

std::unique_ptr<PZCrypto> PZCrypto::withKeys(std::string_view encryptionKey, std::string_view macKey) {
  auto encryption = Base64DecodeString(encryptionKey);
  auto mac = Base64DecodeString(macKey);
  // Both subkeys must decode and be exactly 32 bytes; any partial decode is wiped before nothing
  // is returned.
  if (!encryption || !mac || encryption->size() != kSubkeyLength || mac->size() != kSubkeyLength) {
    if (encryption) platform::secureZero(*encryption);
    if (mac) platform::secureZero(*mac);
    return nullptr;
  }
  return std::unique_ptr<PZCrypto>(new PZCrypto(std::move(*encryption), std::move(*mac)));
}

platform::Bytes PZCrypto::macForIV(platform::ByteView iv, platform::ByteView cipherData,
                                   platform::ByteView additionalDataToSign) const {
  platform::Bytes input;
  input.reserve(iv.size() + 4 + cipherData.size() + 4 + additionalDataToSign.size());
  input.insert(input.end(), iv.begin(), iv.end());
  // The length prefixes fix where the cipher text ends and the additional data begins, so bytes
  // cannot be shifted between them without changing the MAC.
  appendBigEndian32(input, cipherData.size());
  input.insert(input.end(), cipherData.begin(), cipherData.end());
  appendBigEndian32(input, additionalDataToSign.size());
  input.insert(input.end(), additionalDataToSign.begin(), additionalDataToSign.end());
  return platform::hmacSha256(macKeyData_, input);
}

std::optional<std::string> PZCrypto::encrypt(platform::ByteView plaintext,
                                             platform::ByteView additionalDataToSign) const {
  // Always 1 to 16: a 20-byte plaintext gets 16 - 4 = 12 bytes, making 32, and a 32-byte plaintext
  // gets a whole extra block of 16. The padded length is therefore a multiple of the block size,
  // which is why the cipher runs with AesPadding::None.
  const std::size_t padding = platform::kAesBlockSize - plaintext.size() % platform::kAesBlockSize;
  const auto iv = randomBytes(kCryptoIvLength);
  // Random filler bytes come before the final count byte; with 1 byte of padding this asks for
  // zero bytes.
  const auto filler = randomBytes(padding - 1);
  if (!iv || !filler) return std::nullopt;

  platform::Bytes padded;
  padded.reserve(plaintext.size() + padding);
  padded.insert(padded.end(), plaintext.begin(), plaintext.end());
  padded.insert(padded.end(), filler->begin(), filler->end());
  padded.push_back(static_cast<std::uint8_t>(padding));
  auto cipher = platform::aesCbcEncrypt(encryptionKeyData_, *iv, padded, platform::AesPadding::None);
  // The padded plaintext is wiped whether or not encryption succeeded.
  platform::secureZero(padded);
  if (!cipher) return std::nullopt;

  // Encrypt-then-MAC: the tag covers the IV and the finished cipher text, not the plaintext.
  const platform::Bytes tag = macForIV(*iv, cipher.bytes(), additionalDataToSign);
  platform::Bytes envelope;
  envelope.reserve(kCryptoCipherOffset + cipher.bytes().size());
  envelope.push_back(kCryptoVersion);
  envelope.insert(envelope.end(), tag.begin(), tag.end());
  envelope.insert(envelope.end(), iv->begin(), iv->end());
  envelope.insert(envelope.end(), cipher.bytes().begin(), cipher.bytes().end());
  return Base64EncodeData(envelope);
}

std::optional<platform::Bytes> PZCrypto::decrypt(std::string_view envelopeText,
                                                 platform::ByteView additionalSignedData) const {
  const auto envelope = Base64DecodeString(envelopeText);
  if (!envelope) return std::nullopt;
  // At least one cipher block: an envelope without one has no padding byte
  // to read.
  const std::size_t size = envelope->size();
  // At least 49 + 16 = 65 bytes, and the part after the header must be whole 16-byte blocks,
  // otherwise CBC decryption could not run.
  if (size < kCryptoCipherOffset + platform::kAesBlockSize || (size - kCryptoCipherOffset) % platform::kAesBlockSize != 0 ||
      (*envelope)[0] != kCryptoVersion) {
    return std::nullopt;
  }
  const platform::ByteView tag(envelope->data() + kCryptoTagOffset, kCryptoTagLength);
  const platform::ByteView iv(envelope->data() + kCryptoIvOffset, kCryptoIvLength);
  const platform::ByteView cipher(envelope->data() + kCryptoCipherOffset, size - kCryptoCipherOffset);
  // The tag is compared before any decryption, so content from a forged or altered envelope is
  // never processed.
  if (!platform::constantTimeEquals(tag, macForIV(iv, cipher, additionalSignedData))) return std::nullopt;

  auto plain = platform::aesCbcDecrypt(encryptionKeyData_, iv, cipher, platform::AesPadding::None);
  if (!plain) return std::nullopt;
  platform::Bytes bytes = std::move(plain).bytes();
  // The tag already vouches for the sender, so a padding count outside 1 to
  // 16 is a sender's fault: refuse it rather than hand back filler bytes as
  // if they were the message.
  const std::size_t padding = bytes.back();
  if (padding < 1 || padding > platform::kAesBlockSize) {
    platform::secureZero(bytes);
    return std::nullopt;
  }
  // Drops the padding: 32 decrypted bytes ending in 12 leave the original 20.
  bytes.resize(bytes.size() - padding);
  return bytes;
}

}  // namespace fv
