#include "platform/security/Encoding.h"

#include <array>
#include <cstdint>

namespace platform {

namespace {

constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const char* symbols(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::UrlSafe ? kUrlSafeAlphabet : kStandardAlphabet;
}

constexpr std::int8_t kInvalid = -1;

using ReverseMap = std::array<std::int8_t, 256>;

constexpr ReverseMap reverseOf(const char* alphabet) {
  ReverseMap map{};
  for (auto& v : map) v = kInvalid;
  for (int i = 0; i < 64; ++i) map[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return map;
}

constexpr ReverseMap kStandardReverse = reverseOf(kStandardAlphabet);
constexpr ReverseMap kUrlSafeReverse = reverseOf(kUrlSafeAlphabet);

bool isSkippableSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

std::string base64Encode(ByteView bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const char* sym = symbols(alphabet);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes.data()[i]} << 16) | (std::uint32_t{bytes.data()[i + 1]} << 8) |
                            bytes.data()[i + 2];
    out += {sym[v >> 18], sym[(v >> 12) & 63], sym[(v >> 6) & 63], sym[v & 63]};
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes.data()[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes.data()[i + 1]} << 8;
    out += sym[v >> 18];
    out += sym[(v >> 12) & 63];
    if (rest == 2) out += sym[(v >> 6) & 63];
    if (padding == Base64Padding::Padded) out.append(3 - rest, '=');
  }
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding,
                                  Base64Whitespace whitespace) {
  const ReverseMap& reverse = alphabet == Base64Alphabet::UrlSafe ? kUrlSafeReverse : kStandardReverse;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int pendingBits = 0;
  std::size_t symbolCount = 0;
  std::size_t padCount = 0;
  for (char c : text) {
    if (whitespace == Base64Whitespace::Ignore && isSkippableSpace(c)) continue;
    if (c == '=') {
      if (padding == Base64Padding::Unpadded) return std::nullopt;
      ++padCount;
      continue;
    }
    const std::int8_t v = reverse[static_cast<unsigned char>(c)];
    if (v == kInvalid || padCount > 0) return std::nullopt;
    ++symbolCount;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    pendingBits += 6;
    if (pendingBits >= 8) {
      pendingBits -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> pendingBits));
      bits &= (1u << pendingBits) - 1;
    }
  }
  const std::size_t tail = symbolCount % 4;
  // One symbol carries only 6 bits: no byte ends there.
  if (tail == 1) return std::nullopt;
  if (padding == Base64Padding::Padded && padCount != (4 - tail) % 4) return std::nullopt;
  // The bits left over must be zero, or two texts would mean the same bytes.
  if (bits != 0) return std::nullopt;
  return out;
}

}  // namespace platform
