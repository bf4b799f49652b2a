#pragma once
// MemoryCache keeps values in memory by key and drops them on its own when
// it grows past its limits: a count of entries and a total cost (each entry
// has the cost its caller gives, 0 by default). The least recently used
// entry goes first; a read or a store makes an entry the most recently used.
// Every entry that leaves the cache, for space, by removal or by being
// replaced under its key, is handed to the eviction handler. Safe from any
// thread.
//
// Easy to get wrong: the eviction handler runs after the cache's lock is
// released, on the thread whose call dropped the entry, so it may call back
// into the cache; it must not assume the entry is still absent (another
// thread may have stored the key again in between). A limit of 0 is no
// limit.

#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/Mutex.h"

namespace platform {

template <class Key, class Value, class Hash = std::hash<Key>>
class MemoryCache {
 public:
  using EvictionHandler = std::function<void(const Key& key, const Value& value)>;

  MemoryCache() = default;
  MemoryCache(const MemoryCache&) = delete;
  MemoryCache& operator=(const MemoryCache&) = delete;

  void setEvictionHandler(EvictionHandler handler) {
    MutexLock lock(mutex_);
    evictionHandler_ = std::move(handler);
  }

  std::size_t countLimit() const {
    MutexLock lock(mutex_);
    return countLimit_;
  }
  void setCountLimit(std::size_t limit) { setLimit(&MemoryCache::countLimit_, limit); }
  std::size_t totalCostLimit() const {
    MutexLock lock(mutex_);
    return totalCostLimit_;
  }
  void setTotalCostLimit(std::size_t limit) { setLimit(&MemoryCache::totalCostLimit_, limit); }

  // The value, made the most recently used; nothing when absent.
  std::optional<Value> objectForKey(const Key& key) {
    MutexLock lock(mutex_);
    auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    order_.splice(order_.end(), order_, found->second);
    return found->second->value;
  }

  // Stores the value as the most recently used, replacing (and handing to
  // the eviction handler) one stored under the key before; then drops the
  // least recently used entries while a limit is exceeded. An entry that
  // alone costs more than the cost limit is not kept.
  void setObject(const Key& key, Value value, std::size_t cost = 0) {
    Dropped dropped;
    {
      MutexLock lock(mutex_);
      if (auto found = index_.find(key); found != index_.end()) dropped.push_back(unlinkLocked(found));
      order_.push_back(Entry{key, std::move(value), cost});
      index_.emplace(key, std::prev(order_.end()));
      totalCost_ += cost;
      auto more = trimLocked();
      std::move(more.begin(), more.end(), std::back_inserter(dropped));
    }
    notify(dropped);
  }

  void removeObjectForKey(const Key& key) {
    Dropped dropped;
    {
      MutexLock lock(mutex_);
      if (auto found = index_.find(key); found != index_.end()) dropped.push_back(unlinkLocked(found));
    }
    notify(dropped);
  }

  // Removes every entry whose key `matches` (called with the cache locked:
  // it must not call back into the cache).
  template <class Predicate>
  void removeObjectsIf(Predicate matches) {
    Dropped dropped;
    {
      MutexLock lock(mutex_);
      for (auto entry = order_.begin(); entry != order_.end();) {
        const auto next = std::next(entry);
        if (matches(std::as_const(entry->key))) dropped.push_back(unlinkLocked(index_.find(entry->key)));
        entry = next;
      }
    }
    notify(dropped);
  }

  void removeAllObjects() {
    Dropped dropped;
    {
      MutexLock lock(mutex_);
      for (auto& entry : order_) dropped.emplace_back(std::move(entry.key), std::move(entry.value));
      order_.clear();
      index_.clear();
      totalCost_ = 0;
    }
    notify(dropped);
  }

  std::size_t count() const {
    MutexLock lock(mutex_);
    return index_.size();
  }
  std::size_t totalCost() const {
    MutexLock lock(mutex_);
    return totalCost_;
  }

 private:
  struct Entry {
    Key key;
    Value value;
    std::size_t cost = 0;
  };
  using Order = std::list<Entry>;
  using Dropped = std::vector<std::pair<Key, Value>>;

  std::pair<Key, Value> unlinkLocked(typename std::unordered_map<Key, typename Order::iterator, Hash>::iterator found)
      REQUIRES(mutex_) {
    auto entry = found->second;
    index_.erase(found);
    totalCost_ -= entry->cost;
    std::pair<Key, Value> dropped(std::move(entry->key), std::move(entry->value));
    order_.erase(entry);
    return dropped;
  }

  // `field` names one of the limits, set under the lock.
  void setLimit(std::size_t MemoryCache::*field, std::size_t limit) {
    Dropped dropped;
    {
      MutexLock lock(mutex_);
      this->*field = limit;
      dropped = trimLocked();
    }
    notify(dropped);
  }

  Dropped trimLocked() REQUIRES(mutex_) {
    Dropped dropped;
    while (!order_.empty() && ((countLimit_ != 0 && index_.size() > countLimit_) ||
                               (totalCostLimit_ != 0 && totalCost_ > totalCostLimit_))) {
      dropped.push_back(unlinkLocked(index_.find(order_.front().key)));
    }
    return dropped;
  }

  void notify(Dropped& dropped) {
    if (dropped.empty()) return;
    EvictionHandler handler;
    {
      MutexLock lock(mutex_);
      handler = evictionHandler_;
    }
    if (!handler) return;
    for (const auto& [key, value] : dropped) handler(key, value);
  }

  mutable Mutex mutex_;
  // Least recently used first; index_ points into it.
  Order order_ GUARDED_BY(mutex_);
  std::unordered_map<Key, typename Order::iterator, Hash> index_ GUARDED_BY(mutex_);
  std::size_t totalCost_ GUARDED_BY(mutex_) = 0;
  std::size_t countLimit_ GUARDED_BY(mutex_) = 0;
  std::size_t totalCostLimit_ GUARDED_BY(mutex_) = 0;
  EvictionHandler evictionHandler_ GUARDED_BY(mutex_);
};

}  // namespace platform
