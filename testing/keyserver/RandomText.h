#pragma once
// Random texts the servers hand out: ids, passwords, tokens, keys. They come
// from the platform's secure random source and throw std::runtime_error when
// it fails, never falling back to predictable text.

#include <cstddef>
#include <string>
#include <string_view>

namespace fvtest {

// `bytes` random bytes as lower-case hex (twice as many characters).
std::string randomHex(size_t bytes);
// `count` characters drawn uniformly from `alphabet` (at most 256 of them).
std::string randomCharacters(std::string_view alphabet, size_t count);

}  // namespace fvtest
