#pragma once
// The key schedule: HKDF-SHA-256 from a transfer's one secret to the key and
// nonce of each stream, the three places that secret comes from (a link, a
// PAKE, a typed parked key's slot), and the length-prefixed concatenation
// every derivation uses. docs/e2e.md is the definition; labels and lengths
// here must match it byte for byte.
//
// Easy to get wrong: the slot key takes a deliberately slow Argon2id
// (64 MiB, a fraction of a second): call it off any event loop.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "e2e/Secret.h"
#include "platform/core/Result.h"

namespace fv::e2e {

inline constexpr std::size_t kTransferSecretSize = 32;
inline constexpr std::size_t kStreamSaltSize = 16;
inline constexpr std::size_t kSlotSize = 12 + 16 + 16;
inline constexpr unsigned long long kArgon2idOpsLimit = 3;
inline constexpr std::size_t kArgon2idMemLimit = 64u << 20;

// b64u: Base64 with the URL-safe alphabet and no padding, read strictly.
std::string b64u(platform::ByteView bytes);
std::optional<platform::Bytes> fromB64u(std::string_view text);

// prepend_len: the length as unsigned LEB128, then the bytes.
void appendWithLength(platform::Bytes& out, platform::ByteView bytes);
platform::Bytes lvCat(std::initializer_list<platform::ByteView> parts);

// HKDF-SHA-256 (extract and expand), `length` bytes.
Secret hkdfSha256(platform::ByteView salt, platform::ByteView ikm, platform::ByteView info, std::size_t length);

// The transfer secret from a link secret, or from a PAKE's session id and
// intermediate session key.
Secret transferSecretFromLink(const Secret& linkSecret);
Secret transferSecretFromPake(platform::ByteView sid, const Secret& isk);

// Which stream a key is for: the file list, or the file at a position of it.
class Part {
 public:
  static Part fileList();
  static Part file(std::uint32_t index);
  platform::ByteView label() const { return {label_.data(), size_}; }

 private:
  std::array<std::uint8_t, 8> label_{};
  std::size_t size_ = 0;
};

struct StreamKey {
  Secret key;    // AES-128-GCM, 16 bytes
  Secret nonce;  // the nonce base, 12 bytes; record n uses it xor n
};
StreamKey streamKey(const Secret& transferSecret, const Part& part, platform::ByteView salt);

// A typed parked key: the Argon2id salt from what both sides know, the key
// that opens the slot, and the slot itself (the link secret sealed under it).
platform::Bytes slotArgon2idSalt(std::string_view origin, std::string_view lookedUp);
platform::Result<Secret> slotKey(const Secret& words, std::string_view origin, std::string_view lookedUp);
platform::Result<platform::Bytes> sealSlot(const Secret& slotKey, const Secret& linkSecret, std::string_view origin,
                                           std::string_view lookedUp);
// With a given nonce (the test vectors); sealSlot draws one at random.
platform::Bytes sealSlotWithNonce(const Secret& slotKey, const Secret& linkSecret, std::string_view origin,
                                  std::string_view lookedUp, platform::ByteView nonce);
// The link secret; WrongWords when the slot does not open under the key.
platform::Result<Secret> openSlot(const Secret& slotKey, platform::ByteView slot, std::string_view origin,
                                  std::string_view lookedUp);

}  // namespace fv::e2e
