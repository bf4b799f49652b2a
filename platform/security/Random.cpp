#include "platform/security/Random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <stdexcept>

#include "platform/core/Data.h"
#include "platform/security/Encoding.h"
#include "platform/security/OpenSsl.h"
#include "platform/security/SecureMemory.h"

namespace platform {

namespace {

// Threads that are never stopped (analytics, the tag manager) may still draw
// random bytes or digests while the process exits; libcrypto's own exit
// handler would free its state under them. Only libcrypto's first
// initialisation decides whether that handler is registered, and shared
// libraries may initialise it from their constructors (the test servers'
// HTTP library does), ahead of any static initialiser of ours. So this runs
// from the program's pre-initialisation, before every library constructor:
// libcrypto without that handler, whose work the process's end does anyway.
// Only the base is set up here; each later use initialises what it needs.
void keepCryptoForProcessLife() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}
[[gnu::used, gnu::section(".preinit_array")]] void (*const keepCryptoForProcessLifeEntry)() =
    &keepCryptoForProcessLife;

}  // namespace

bool fillRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(out.size() - done, INT_MAX));
    if (RAND_bytes(out.data() + done, chunk) != 1) {
      ERR_clear_error();
      secureZero(out);
      return false;
    }
    done += static_cast<std::size_t>(chunk);
  }
  return true;
}

std::optional<Bytes> randomBytes(std::size_t count) {
  Bytes out(count);
  if (!fillRandom(out)) return std::nullopt;
  return out;
}

std::string uuidString() {
  std::array<std::uint8_t, 16> b{};
  if (!fillRandom(b)) openssl::raiseFailure("random source failed");
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string hex = hexEncode(ByteView(b.data(), b.size()), HexCase::Upper);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

namespace {

Bytes secureBytes(std::size_t count) {
  auto bytes = randomBytes(count);
  if (!bytes) throw std::runtime_error("the secure random source failed");
  return std::move(*bytes);
}

}  // namespace

std::string randomHex(std::size_t bytes) { return hexEncode(secureBytes(bytes)); }

std::string randomCharacters(std::string_view alphabet, std::size_t count) {
  if (alphabet.empty() || alphabet.size() > 256) throw std::invalid_argument("randomCharacters: bad alphabet");
  // Bytes at or above the largest multiple of the alphabet's size are drawn
  // again, so that every character is equally likely.
  const unsigned limit = 256 - 256 % static_cast<unsigned>(alphabet.size());
  std::string text;
  while (text.size() < count) {
    for (std::uint8_t byte : secureBytes(count - text.size())) {
      if (byte < limit && text.size() < count) text.push_back(alphabet[byte % alphabet.size()]);
    }
  }
  return text;
}

}  // namespace platform
