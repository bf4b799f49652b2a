#include "platform/ui/base/Refusals.h"


#include "platform/core/Log.h"
#include "platform/core/Mutex.h"

namespace platform {

namespace {

struct RefusalList {
  Mutex mutex;
  std::vector<std::string> items GUARDED_BY(mutex);
};

RefusalList& refusalList() {
  static RefusalList list;
  return list;
}

}  // namespace

void recordRefusal(std::string what) {
  logf("Refused: %@", what);
  MutexLock lock(refusalList().mutex);
  refusalList().items.push_back(std::move(what));
}

std::vector<std::string> interfaceRefusals() {
  MutexLock lock(refusalList().mutex);
  return refusalList().items;
}

void clearInterfaceRefusals() {
  MutexLock lock(refusalList().mutex);
  refusalList().items.clear();
}

}  // namespace platform
