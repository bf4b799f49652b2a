#include "testing/keyserver/RandomText.h"

#include <stdexcept>

#include "platform/core/Data.h"
#include "platform/security/Random.h"

namespace fvtest {
namespace {

platform::Bytes secureBytes(size_t count) {
  auto bytes = platform::randomBytes(count);
  if (!bytes) throw std::runtime_error("the secure random source failed");
  return std::move(*bytes);
}

}  // namespace

std::string randomHex(size_t bytes) { return platform::hexEncode(secureBytes(bytes)); }

std::string randomCharacters(std::string_view alphabet, size_t count) {
  if (alphabet.empty() || alphabet.size() > 256) throw std::invalid_argument("randomCharacters: bad alphabet");
  // Bytes at or above the largest multiple of the alphabet's size are drawn
  // again, so that every character is equally likely.
  const unsigned limit = 256 - 256 % static_cast<unsigned>(alphabet.size());
  std::string text;
  while (text.size() < count) {
    for (uint8_t byte : secureBytes(count - text.size())) {
      if (byte < limit && text.size() < count) text.push_back(alphabet[byte % alphabet.size()]);
    }
  }
  return text;
}

}  // namespace fvtest
