#pragma once
// Byte helpers around platform::Bytes: hexadecimal text, views between bytes
// and text, appending. Views borrow: they are valid only while the bytes or
// the string they look at live and are not resized.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/Value.h"

namespace platform {

using ByteView = std::span<const std::uint8_t>;

enum class HexCase { Lower, Upper };

// Two digits per byte, no separators.
std::string hexEncode(ByteView bytes, HexCase letters = HexCase::Lower);
// Accepts either case; nullopt for an odd length or a non-hex character.
std::optional<Bytes> hexDecode(std::string_view hex);

inline std::string_view textView(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline ByteView byteView(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline Bytes toBytes(std::string_view text) {
  ByteView v = byteView(text);
  return Bytes(v.begin(), v.end());
}
inline std::string toString(ByteView bytes) { return std::string(textView(bytes)); }

inline void append(Bytes& out, ByteView more) { out.insert(out.end(), more.begin(), more.end()); }
inline void append(Bytes& out, std::string_view more) { append(out, byteView(more)); }

}  // namespace platform
