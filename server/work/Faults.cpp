/*
 * Counts and logs faults: each noteFault call adds one to a single process-wide atomic counter and
 * logs the fault's text escaped, and faultsNoted reads that counter.
 */
#include "server/work/Faults.h"

#include <atomic>
#include <string>

#include "platform/core/Log.h"
#include "server/work/LogText.h"

namespace fvserver {
namespace {

std::atomic<uint64_t> gFaults{0};

}  // namespace

void noteFault(std::string_view where, std::string_view what) {
  gFaults.fetch_add(1, std::memory_order_relaxed);
  platform::logf("ferrovane-server: fault in %@: %@", std::string(where), printable(what));
}

uint64_t faultsNoted() { return gFaults.load(std::memory_order_relaxed); }

}  // namespace fvserver
