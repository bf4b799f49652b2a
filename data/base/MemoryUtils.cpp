/*
 * Builds the diagnostic memory line from "/proc/meminfo": readMemInfo collects four entries in
 * bytes, and getFreeMemeoryInfo counts the active, inactive and unevictable amounts as used and
 * adds the free amount for the total.
 */
#include "data/base/MemoryUtils.h"

#include <cstdint>
#include <fstream>
#include <string>

#include "platform/core/Format.h"
#include "platform/core/Strings.h"

namespace fv {

namespace {

// Bytes of the named "/proc/meminfo" entries, read line by line.
struct MemInfo {
  // Each field stays 0 when its entry is missing or unreadable, so an unreadable file gives all
  // zeros.
  std::uint64_t active = 0, inactive = 0, locked = 0, free = 0;
};

MemInfo readMemInfo() {
  MemInfo info;
  std::ifstream file("/proc/meminfo");
  std::string line;
  while (std::getline(file, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    std::string amount = platform::trim(line.substr(colon + 1));
    // Amounts carry a " kB" suffix: "MemFree:  2048 kB" trims to "2048 kB", loses the suffix and
    // gives 2048 * 1024 = 2097152 bytes.
    if (amount.ends_with(" kB")) amount.resize(amount.size() - 3);
    const auto kib = platform::parseInt64(amount);
    // A line whose amount does not parse, or is negative, is skipped, and the field keeps whatever
    // value it had.
    if (!kib || *kib < 0) continue;
    const std::uint64_t bytes = static_cast<std::uint64_t>(*kib) * 1024;
    if (name == "Active") info.active = bytes;
    else if (name == "Inactive") info.inactive = bytes;
    else if (name == "Unevictable") info.locked = bytes;
    else if (name == "MemFree") info.free = bytes;
  }
  return info;
}

}  // namespace

std::string MemoryUtils::getFreeMemeoryInfo() {
  const MemInfo info = readMemInfo();
  // Entries other than the four read are left out, so total here is used plus free only, e.g. 3
  // GiB used and 1 GiB free give 4 GiB.
  const std::uint64_t used = info.active + info.inactive + info.locked;
  return platform::format("used: %u free: %u total: %u", used, info.free, used + info.free);
}

}  // namespace fv
