#pragma once
// AES-GCM over one key for many messages (a record stream seals thousands
// under one key with a nonce each), through libcrypto. The key length picks
// AES-128 or AES-256. Internal to e2e/: the formats decide the nonces.
//
// Easy to get wrong: open() writes the plaintext before the tag is checked;
// on failure it wipes what it wrote, and the caller must not look at it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/core/Data.h"

namespace fv::e2e {

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

class AesGcm {
 public:
  // key: 16 or 32 bytes.
  explicit AesGcm(platform::ByteView key);
  ~AesGcm();
  AesGcm(AesGcm&&) noexcept;
  AesGcm& operator=(AesGcm&&) noexcept;
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;

  // Writes plaintext, then `trailer` (a byte or two the format adds after
  // the plaintext), encrypted, and the tag: plaintext.size() +
  // trailer.size() + 16 bytes at `out`. `out` may be plaintext.data()
  // (sealed in place), never otherwise overlap it.
  void seal(platform::ByteView nonce, platform::ByteView plaintext, platform::ByteView trailer,
            platform::ByteView aad, std::uint8_t* out);
  // Decrypts ciphertext-and-tag into `out` (ciphertext.size() - 16 bytes);
  // false when the tag does not match, `out` then wiped.
  [[nodiscard]] bool open(platform::ByteView nonce, platform::ByteView ciphertextAndTag, platform::ByteView aad,
                          std::uint8_t* out);

  // A message opened in pieces as they arrive, its end known only when it
  // comes: begin, decrypt each piece (as many bytes out as in), then check
  // the tag. Everything written before a true check is unverified: the
  // caller holds it back, and wipes it when the check fails. No other
  // open() may come between begin and the check.
  void beginOpen(platform::ByteView nonce, platform::ByteView aad);
  void openPiece(platform::ByteView ciphertext, std::uint8_t* out);
  [[nodiscard]] bool checkTag(platform::ByteView tag);

 private:
  struct Contexts;
  std::unique_ptr<Contexts> contexts_;
};

}  // namespace fv::e2e
