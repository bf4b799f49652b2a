#pragma once
// MemoryUtils reports the host's memory use for diagnostics:
// "used: %u free: %u total: %u" in bytes, used being the active, inactive
// and locked pages, free the free pages, total their sum.

#include <string>

namespace fv {

class MemoryUtils {
 public:
  MemoryUtils() = delete;

  static std::string getFreeMemeoryInfo();
};

}  // namespace fv
