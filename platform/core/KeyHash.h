#pragma once
// keyHash() is the hash of dictionary keys: the Dictionary's index and the
// JSON reader's check for repeated keys use it. It takes eight bytes at a
// time through a folded multiplication, which costs a few cycles for the
// short keys of most documents, and is seeded once per process so that which
// keys collide is not the same from run to run.
//
// Easy to get wrong: it is no cryptographic hash; tables that use it still
// compare the keys themselves.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace platform {

namespace keyhash {

std::uint64_t seed();

inline std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

}  // namespace keyhash

inline std::size_t keyHash(std::string_view key) {
  constexpr std::uint64_t kOdd = 0x9e3779b97f4a7c15ULL;
  static const std::uint64_t seed = keyhash::seed();
  const char* p = key.data();
  std::size_t n = key.size();
  std::uint64_t h = seed ^ n;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = keyhash::fold(h ^ word, kOdd);
  }
  if (n > 0) {
    // The last one to seven bytes, read as two overlapping halves or bytes.
    std::uint64_t word;
    if (n >= 4) {
      std::uint32_t first, last;
      std::memcpy(&first, p, 4);
      std::memcpy(&last, p + n - 4, 4);
      word = (static_cast<std::uint64_t>(first) << 32) | last;
    } else {
      word = (static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) << 16) |
             (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8) |
             static_cast<unsigned char>(p[n - 1]);
    }
    h = keyhash::fold(h ^ word, kOdd + n);
  }
  return static_cast<std::size_t>(keyhash::fold(h, kOdd));
}

}  // namespace platform
