/*
 * Derives the end-to-end keys. HKDF-SHA256 from libcrypto turns a link secret or a PAKE result
 * into the transfer secret, and the transfer secret plus a stream salt into each part's key and
 * nonce. Argon2id from libsodium turns a parked key's words into a slot key. AES-GCM uses that
 * slot key to seal the link secret, bound to the server origin and the looked-up name. The
 * length-prefixed concatenation and zero-terminated labels keep every input to these functions
 * unambiguous.
 */
#include "e2e/KeySchedule.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <stdexcept>

#include "e2e/AesGcm.h"
#include "e2e/E2eError.h"
#include "e2e/Sodium.h"
#include "platform/security/Digest.h"
#include "platform/security/Encoding.h"
#include "platform/security/Random.h"

namespace fv::e2e {

using platform::ByteView;
using platform::Bytes;

namespace {

// Each derivation has its own info string, so the same secret gives unrelated outputs for
// different uses.
constexpr std::string_view kLinkInfo = "ferrovane-e2e v1 link";
constexpr std::string_view kPakeInfo = "ferrovane-e2e v1 pake";
constexpr std::string_view kKeyInfo = "ferrovane-e2e v1 key";
constexpr std::string_view kNonceInfo = "ferrovane-e2e v1 nonce";
constexpr std::string_view kArgonSaltLabel = "ferrovane-e2e v1 argon2id";
constexpr std::string_view kSlotLabel = "ferrovane-e2e v1 slot";

// libcrypto's parameters take non-const pointers even for what they read.
void* unconst(ByteView bytes) {
  // An empty view may have a null data pointer, so a static byte stands in for it with a length of
  // 0.
  static std::uint8_t empty = 0;
  return bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
}

EVP_KDF* hkdfAlgorithm() {
  // Fetched once and kept for the life of the process. If the fetch fails, every call throws.
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  if (!kdf) throw std::runtime_error("HKDF is not available");
  return kdf;
}

// Label, then a zero byte, then the data, so a label cannot run into the bytes that follow it.
Bytes labelled(std::string_view label, ByteView rest) {
  Bytes out = platform::toBytes(label);
  out.push_back(0x00);
  platform::append(out, rest);
  return out;
}

}  // namespace

std::string b64u(ByteView bytes) {
  return platform::base64Encode(bytes, platform::Base64Alphabet::UrlSafe, platform::Base64Padding::Unpadded);
}

std::optional<Bytes> fromB64u(std::string_view text) {
  return platform::base64Decode(text, platform::Base64Alphabet::UrlSafe, platform::Base64Padding::Unpadded);
}

// Writes the length in 7-bit groups, lowest first, with the high bit set on every group but the
// last. For example, 300 becomes 0xAC 0x02, and 0 becomes a single 0x00.
void appendWithLength(Bytes& out, ByteView bytes) {
  std::size_t length = bytes.size();
  do {
    std::uint8_t low = length & 0x7f;
    length >>= 7;
    out.push_back(length ? (low | 0x80) : low);
  } while (length);
  platform::append(out, bytes);
}

// Prefixing each part with its length keeps ("ab","c") and ("a","bc") apart.
Bytes lvCat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView part : parts) appendWithLength(out, part);
  return out;
}

Secret hkdfSha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  Secret out(length);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdfAlgorithm());
  if (!ctx) throw std::runtime_error("HKDF: no context");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, unconst(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, unconst(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, unconst(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  int done = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  // The context is freed before the result is checked, so a failure throws without leaking it.
  EVP_KDF_CTX_free(ctx);
  if (done != 1) throw std::runtime_error("HKDF failed");
  return out;
}

Secret transferSecretFromLink(const Secret& linkSecret) {
  // An empty salt; the link secret alone determines the transfer secret.
  return hkdfSha256({}, linkSecret.view(), kLinkInfo, kTransferSecretSize);
}

// The session id is the salt, so the same PAKE output in another session gives another transfer
// secret.
Secret transferSecretFromPake(ByteView sid, const Secret& isk) {
  return hkdfSha256(sid, isk.view(), kPakeInfo, kTransferSecretSize);
}

Part Part::fileList() {
  Part part;
  // Copies only the four letters, without the terminating NUL, so the label is 4 bytes long.
  std::copy_n("list", 4, part.label_.begin());
  part.size_ = 4;
  return part;
}

Part Part::file(std::uint32_t index) {
  Part part;
  std::copy_n("file", 4, part.label_.begin());
  // The index follows in big-endian order: index 2 gives "file" 00 00 00 02, so each file has its
  // own label.
  for (int i = 0; i < 4; ++i) part.label_[4 + i] = static_cast<std::uint8_t>(index >> (24 - 8 * i));
  part.size_ = 8;
  return part;
}

StreamKey streamKey(const Secret& transferSecret, const Part& part, ByteView salt) {
  // Key and nonce come from the same secret and salt but different info strings. The 16-byte key
  // is for AES-128.
  return {hkdfSha256(salt, transferSecret.view(), labelled(kKeyInfo, part.label()), 16),
          hkdfSha256(salt, transferSecret.view(), labelled(kNonceInfo, part.label()), kGcmNonceSize)};
}

Bytes slotArgon2idSalt(std::string_view origin, std::string_view lookedUp) {
  // SHA-256 of the labelled origin and name, cut to libsodium's salt length, so the same words
  // give a different key for each slot.
  Bytes hash = platform::sha256(labelled(kArgonSaltLabel, lvCat({origin, lookedUp})));
  hash.resize(crypto_pwhash_SALTBYTES);
  return hash;
}

platform::Result<Secret> slotKey(const Secret& words, std::string_view origin, std::string_view lookedUp) {
  ensureSodium();
  Secret key(32);
  Bytes salt = slotArgon2idSalt(origin, lookedUp);
  if (crypto_pwhash(key.data(), key.size(), reinterpret_cast<const char*>(words.view().data()), words.size(),
                    salt.data(), kArgon2idOpsLimit, kArgon2idMemLimit, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    // Only memory can run out here; say so rather than blame the words.
    return e2eError(E2eErrorCode::RandomFailed, "Not enough memory to check the key's words.");
  }
  return key;
}

Bytes sealSlotWithNonce(const Secret& slotKey, const Secret& linkSecret, std::string_view origin,
                        std::string_view lookedUp, ByteView nonce) {
  // The slot is laid out as nonce, then ciphertext, then tag. The buffer is sized first, and seal
  // writes after the nonce.
  Bytes slot(nonce.begin(), nonce.end());
  slot.resize(kGcmNonceSize + linkSecret.size() + kGcmTagSize);
  // The origin and looked-up name are additional data, so a slot moved to another name or server
  // does not open.
  AesGcm(slotKey.view()).seal(nonce, linkSecret.view(), {}, labelled(kSlotLabel, lvCat({origin, lookedUp})),
                              slot.data() + kGcmNonceSize);
  return slot;
}

platform::Result<Bytes> sealSlot(const Secret& slotKey, const Secret& linkSecret, std::string_view origin,
                                 std::string_view lookedUp) {
  std::optional<Bytes> nonce = platform::randomBytes(kGcmNonceSize);
  if (!nonce) return e2eError(E2eErrorCode::RandomFailed, "No random bytes.");
  return sealSlotWithNonce(slotKey, linkSecret, origin, lookedUp, *nonce);
}

platform::Result<Secret> openSlot(const Secret& slotKey, ByteView slot, std::string_view origin,
                                  std::string_view lookedUp) {
  // A slot of any other length is refused before decryption, and the size of the secret below
  // follows from that fixed length.
  if (slot.size() != kSlotSize) return e2eError(E2eErrorCode::WrongWords, "The key's stored secret is damaged.");
  Secret linkSecret(slot.size() - kGcmNonceSize - kGcmTagSize);
  ByteView nonce(slot.data(), kGcmNonceSize);
  ByteView sealed(slot.data() + kGcmNonceSize, slot.size() - kGcmNonceSize);
  // Wrong words and a changed origin or name both fail authentication here, and both are reported
  // as WrongWords.
  if (!AesGcm(slotKey.view()).open(nonce, sealed, labelled(kSlotLabel, lvCat({origin, lookedUp})),
                                   linkSecret.data())) {
    return e2eError(E2eErrorCode::WrongWords, "The key's words do not match.");
  }
  return linkSecret;
}

}  // namespace fv::e2e
