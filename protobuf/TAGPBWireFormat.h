#pragma once
// The wire types of the encoding and the small pure functions over tags and
// zigzag values that both coded streams and the message runtime share.
//
// A tag is the field number shifted left by 3, OR the wire type, carried as a
// signed 32-bit value (field numbers of 2^28 and more give negative tags).

#include <cstdint>

namespace fv {

enum class TAGPBWireFormat : std::int32_t {
  Varint = 0,
  Fixed64 = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  Fixed32 = 5,
};

constexpr std::int32_t TAGPBWireFormatMakeTag(std::int32_t fieldNumber, TAGPBWireFormat format) {
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(fieldNumber) << 3) |
                                   static_cast<std::uint32_t>(format));
}

// The wire type bits (0 to 7; 6 and 7 are not valid wire types).
constexpr std::int32_t TAGPBWireFormatGetTagWireType(std::int32_t tag) { return tag & 7; }

constexpr std::int32_t TAGPBWireFormatGetTagFieldNumber(std::int32_t tag) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(tag) >> 3);
}

// Zigzag maps signed values to unsigned ones so that small magnitudes of
// either sign encode in few bytes: 0, -1, 1, -2 become 0, 1, 2, 3.
constexpr std::uint32_t TAGPBEncodeZigZag32(std::int32_t n) {
  return (static_cast<std::uint32_t>(n) << 1) ^ static_cast<std::uint32_t>(n >> 31);
}
constexpr std::int32_t TAGPBDecodeZigZag32(std::uint32_t n) {
  return static_cast<std::int32_t>((n >> 1) ^ (~(n & 1) + 1));
}
constexpr std::uint64_t TAGPBEncodeZigZag64(std::int64_t n) {
  return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
}
constexpr std::int64_t TAGPBDecodeZigZag64(std::uint64_t n) {
  return static_cast<std::int64_t>((n >> 1) ^ (~(n & 1) + 1));
}

}  // namespace fv
