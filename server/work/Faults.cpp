#include "server/work/Faults.h"

#include <atomic>
#include <string>

#include "platform/core/Log.h"

namespace fvserver {
namespace {

std::atomic<uint64_t> gFaults{0};

// An exception's text may carry a request's bytes: one line of at most 200
// printable bytes in the log.
std::string loggable(std::string_view text) {
  std::string line(text.substr(0, 200));
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return line;
}

}  // namespace

void noteFault(std::string_view where, std::string_view what) {
  gFaults.fetch_add(1, std::memory_order_relaxed);
  platform::logf("ferrovane-server: fault in %@: %@", std::string(where), loggable(what));
}

uint64_t faultsNoted() { return gFaults.load(std::memory_order_relaxed); }

}  // namespace fvserver
