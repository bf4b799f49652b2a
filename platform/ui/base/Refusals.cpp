/*
 * Keeps every refusal in one process-wide list guarded by a mutex. Recording logs the line before
 * taking the lock, and readers get a copy made under the lock.
 */
#include "platform/ui/base/Refusals.h"

#include <mutex>

#include "platform/core/Log.h"

namespace platform {

namespace {

struct RefusalList {
  std::mutex mutex;
  std::vector<std::string> items;
};

// A function-local static is built on first use, so a caller on any thread finds it constructed.
RefusalList& refusalList() {
  static RefusalList list;
  return list;
}

}  // namespace

void recordRefusal(std::string what) {
  logf("Refused: %@", what);
  std::lock_guard lock(refusalList().mutex);
  refusalList().items.push_back(std::move(what));
}

std::vector<std::string> interfaceRefusals() {
  std::lock_guard lock(refusalList().mutex);
  // Returns a copy, which the caller can keep after the lock is released.
  return refusalList().items;
}

void clearInterfaceRefusals() {
  std::lock_guard lock(refusalList().mutex);
  refusalList().items.clear();
}

}  // namespace platform
