#pragma once
// copyShort() copies up to 16 bytes without a call to memcpy: two moves of
// fixed size that may overlap, none reading or writing outside the n
// bytes. Most keys and many strings are that short, and readers and
// writers copy them by the thousand.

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

}  // namespace platform
