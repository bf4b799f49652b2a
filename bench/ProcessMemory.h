#pragma once
// This process's memory as Linux reports it, for benchmarks that state how
// much memory a transfer costs.

#include <fstream>
#include <string>

namespace bench {

// A field of /proc/<process>/status in KiB ("VmHWM" is the peak, "VmRSS"
// now), of this process unless another is named.
inline long statusKiB(const std::string& field, const std::string& process = "self") {
  std::ifstream status("/proc/" + process + "/status");
  std::string name;
  long value = 0;
  while (status >> name) {
    if (name == field + ":") {
      status >> value;
      return value;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

// Lets the peak ("VmHWM") start again from the current size.
inline void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace bench
