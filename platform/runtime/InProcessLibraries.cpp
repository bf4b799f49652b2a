#include "platform/runtime/InProcessLibraries.h"

#include "platform/core/Format.h"
#include "platform/core/Mutex.h"

namespace platform {

std::string frameworkBinaryPath(std::string_view name) { return format(kFrameworkPathTemplate, name, name); }

InProcessLibraries& InProcessLibraries::shared() {
  // Never destroyed: background queues may still look libraries up while
  // the process exits.
  static auto* registry = new InProcessLibraries();
  return *registry;
}

void InProcessLibraries::add(std::string path, InProcessLibrary library) {
  auto entry = std::make_shared<const InProcessLibrary>(std::move(library));
  MutexLock lock(mutex_);
  libraries_.insert_or_assign(std::move(path), std::move(entry));
}

void InProcessLibraries::remove(std::string_view path) {
  MutexLock lock(mutex_);
  if (auto found = libraries_.find(path); found != libraries_.end()) libraries_.erase(found);
}

std::shared_ptr<const InProcessLibrary> InProcessLibraries::find(std::string_view path) const {
  std::shared_ptr<const InProcessLibrary> library;
  {
    MutexLock lock(mutex_);
    if (auto found = libraries_.find(path); found != libraries_.end()) library = found->second;
  }
  // Asked outside the lock: the fact may take a lock of its own.
  if (library && library->isAvailable && !library->isAvailable()) return nullptr;
  return library;
}

}  // namespace platform
