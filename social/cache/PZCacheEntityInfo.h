#pragma once
// PZCacheEntityInfo is one entry of the data cache's index: the cache key,
// the name of the file holding the data, when it was last read and how
// large it is. The access time changes on every read but reaches the index
// table only when the entry is written again, so `dirty` says whether the
// table is behind. Safe from any thread: every property is read and set
// under the entry's own lock.

#include <cstdint>
#include <string>
#include <utility>

#include "platform/core/Clock.h"
#include "platform/core/Mutex.h"

namespace fv {

class PZCacheEntityInfo {
 public:
  // A new entry is not dirty.
  PZCacheEntityInfo(std::string key, std::string uuid, double accessTime, std::uint64_t fileSize)
      : key_(std::move(key)), uuid_(std::move(uuid)), fileSize_(fileSize), accessTime_(accessTime) {}
  PZCacheEntityInfo(const PZCacheEntityInfo&) = delete;
  PZCacheEntityInfo& operator=(const PZCacheEntityInfo&) = delete;

  const std::string& key() const { return key_; }
  const std::string& uuid() const { return uuid_; }
  std::uint64_t fileSize() const { return fileSize_; }
  // Seconds since 1 January 2001 UTC.
  double accessTime() const {
    platform::MutexLock lock(mutex_);
    return accessTime_;
  }
  bool isDirty() const {
    platform::MutexLock lock(mutex_);
    return dirty_;
  }
  void setDirty(bool dirty) {
    platform::MutexLock lock(mutex_);
    dirty_ = dirty;
  }
  // The access time becomes now (on the current clock); the entry is dirty.
  void registerAccess() {
    const double now = platform::Clock::current()->now().secondsSince1970 - kSeconds1970To2001;
    platform::MutexLock lock(mutex_);
    accessTime_ = now;
    dirty_ = true;
  }

  static constexpr double kSeconds1970To2001 = 978307200.0;

 private:
  // Fixed at construction.
  const std::string key_;
  const std::string uuid_;
  const std::uint64_t fileSize_;

  mutable platform::Mutex mutex_;
  double accessTime_ GUARDED_BY(mutex_);
  bool dirty_ GUARDED_BY(mutex_) = false;
};

}  // namespace fv
