#pragma once
// Secret bytes (keys, the transfer secret, a PAKE's intermediate key): owned,
// move-only, wiped when they die or are replaced, compared in constant time.
//
// Easy to get wrong: view() lends the bytes; a copy made from it (into
// Bytes, a string) is not wiped by anyone. Keep secrets in Secret all the
// way to the primitive that uses them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/core/Data.h"
#include "platform/security/SecureMemory.h"

namespace fv::e2e {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::size_t size) : bytes_(size) {}
  explicit Secret(platform::ByteView from) : bytes_(from.begin(), from.end()) {}
  ~Secret() { platform::secureZero(std::span<std::uint8_t>(bytes_)); }
  Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      platform::secureZero(std::span<std::uint8_t>(bytes_));
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  // A second secret with the same bytes (wiped on its own).
  Secret copy() const { return Secret(view()); }

  platform::ByteView view() const { return {bytes_.data(), bytes_.size()}; }
  std::span<std::uint8_t> span() { return bytes_; }
  std::uint8_t* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // Constant time in the content; only the lengths leak.
  bool equals(platform::ByteView other) const { return platform::constantTimeEquals(view(), other); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace fv::e2e
