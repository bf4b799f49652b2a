#include "platform/core/SizeText.h"

#include <iterator>

#include "platform/core/Format.h"

namespace platform {

std::string sizeText(std::uint64_t bytes) {
  if (bytes < 1000) return format("%llu %@", static_cast<unsigned long long>(bytes), bytes == 1 ? "byte" : "bytes");
  // Tenths of each unit in whole numbers: halves round up in every language
  // alike (a printf of 1.25 rounds down, a script's toFixed up), and no
  // product overflows (a remainder is below 10^18, ten of it below 2^64).
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  std::uint64_t unit = 1000;
  for (std::size_t i = 0;; ++i, unit *= 1000) {
    const std::uint64_t tenths = bytes / unit * 10 + (bytes % unit * 10 + unit / 2) / unit;
    if (tenths < 10000 || i + 1 == std::size(kUnits)) {
      return format("%llu.%llu %@", static_cast<unsigned long long>(tenths / 10),
                    static_cast<unsigned long long>(tenths % 10), kUnits[i]);
    }
  }
}

}  // namespace platform
