#pragma once
// copyShort() copies up to 16 bytes without a call to memcpy: two moves of
// fixed size that may overlap, none reading or writing outside the n
// bytes. Most keys and many strings are that short, and readers and
// writers copy them by the thousand.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform {

// `n` at most 16.
inline void copyShort(char* to, const char* from, std::size_t n) {
  if (n >= 8) {
    std::uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

// The `n` (at most 16) bytes at `from` as two little-endian words, zero
// past the n-th byte: bytes 0-7 in `low`, 8-15 in `high`. A text set this
// way is stored by two word stores, which a later read of the words takes
// straight from the store buffer; bytes stored one move at a time are read
// back as words only once they reach the cache, which stalls a reader that
// builds a text and moves it on.
inline void loadShort(const char* from, std::size_t n, std::uint64_t& low, std::uint64_t& high) {
  static_assert(std::endian::native == std::endian::little);
  if (n >= 8) {
    std::uint64_t tail;
    std::memcpy(&low, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    // The text's bytes from 8 on are the top n - 8 bytes of `tail`.
    high = n > 8 ? tail >> (8 * (16 - n)) : 0;
  } else if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    // The two overlap in the bytes they share, which are the same.
    low = head | (static_cast<std::uint64_t>(tail) << (8 * (n - 4)));
    high = 0;
  } else if (n > 0) {
    const auto byte = [from](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(from[i])); };
    low = byte(0) | (byte(n / 2) << (8 * (n / 2))) | (byte(n - 1) << (8 * (n - 1)));
    high = 0;
  } else {
    low = high = 0;
  }
}

}  // namespace platform
