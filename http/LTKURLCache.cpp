/*
 * Keeps cached responses keyed by absolute URL text in an unordered map, alongside an ordered map
 * from store sequence number to key that gives the order entries were stored. totalDataSize_ is
 * the summed body size of the entries. Storing and lowering the capacity both prune, evicting the
 * oldest use dates first but skipping entries reserved less than the reservation interval ago.
 * removeLocked keeps the two maps and the total in step. All cache state is under mutex_; each
 * entry's dates are under the entry's own lock.
 */
#include "http/LTKURLCache.h"

#include <algorithm>

#include "platform/core/Format.h"
#include "platform/core/Mutex.h"

namespace fv {

using platform::Clock;
using platform::Date;

namespace {

// Only the URL's absolute text forms the key; nothing else in the request affects which entry is
// used.
std::string keyOf(const platform::UrlRequest& request) { return request.url().absoluteString(); }

}  // namespace

// --- LTKCachedURLResponse

LTKCachedURLResponse::LTKCachedURLResponse(platform::HttpResponse response, LTKData data)
    : response_(std::move(response)), data_(std::move(data)), useDate_(Clock::current()->now()) {}

Date LTKCachedURLResponse::useDate() const {
  platform::MutexLock lock(mutex_);
  return useDate_;
}

void LTKCachedURLResponse::setUseDate(Date date) {
  platform::MutexLock lock(mutex_);
  useDate_ = date;
}

std::optional<Date> LTKCachedURLResponse::reservationDate() const {
  platform::MutexLock lock(mutex_);
  return reservationDate_;
}

void LTKCachedURLResponse::setReservationDate(std::optional<Date> date) {
  platform::MutexLock lock(mutex_);
  reservationDate_ = date;
}

std::partial_ordering LTKCachedURLResponse::compareUseDate(const LTKCachedURLResponse& other) const {
  // The spaceship operator on the seconds values yields a partial_ordering. pruneLocked's sort
  // counts only "less" as coming first, so equal dates keep store order.
  return useDate().secondsSince1970 <=> other.useDate().secondsSince1970;
}

std::string LTKCachedURLResponse::description() const {
  auto reserved = reservationDate();
  // An entry with no body prints an empty value for bytes.
  platform::Value bytes = data_ ? platform::Value(data_->size()) : platform::Value();
  return platform::format("%@ %p: {bytes:%@ useDate:%@%@}", "LTKCachedURLResponse", static_cast<const void*>(this), bytes,
                          platform::Value(useDate()),
                          reserved ? platform::format(" resDate:%@", platform::Value(*reserved)) : std::string());
}

// --- LTKURLCache

LTKURLCache::LTKURLCache(std::size_t memoryCapacity) : memoryCapacity_(memoryCapacity) {}

void LTKURLCache::storeCachedResponse(std::shared_ptr<LTKCachedURLResponse> response,
                                      const platform::UrlRequest& request) {
  const std::string key = keyOf(request);
  platform::MutexLock lock(mutex_);
  // The old entry goes first, so storing a null or oversized response still removes whatever that
  // URL had.
  removeLocked(key);
  // With capacity 100, a 100-byte body is rejected and a 99-byte body is kept.
  if (!response || response->dataSize() >= memoryCapacity_) return;
  totalDataSize_ += response->dataSize();
  // A replacement gets a fresh sequence number, which moves its URL to the end of the store order.
  const std::uint64_t order = nextOrder_++;
  storeOrder_.emplace(order, key);
  responses_.emplace(key, Slot{std::move(response), order});
  // The new entry's use date is its construction time, not the store time, so pruning can evict
  // the entry just stored.
  pruneLocked();
}

std::shared_ptr<LTKCachedURLResponse> LTKURLCache::cachedResponseForRequest(const platform::UrlRequest& request) {
  const std::string key = keyOf(request);
  platform::MutexLock lock(mutex_);
  auto it = responses_.find(key);
  if (it == responses_.end()) return nullptr;
  // A lookup renews the use date, which moves the entry later in eviction order.
  it->second.entry->setUseDate(Clock::current()->now());
  return it->second.entry;
}

void LTKURLCache::removeCachedResponseForRequest(const platform::UrlRequest& request) {
  const std::string key = keyOf(request);
  platform::MutexLock lock(mutex_);
  removeLocked(key);
}

void LTKURLCache::removeAllCachedResponses() {
  platform::MutexLock lock(mutex_);
  responses_.clear();
  storeOrder_.clear();
  totalDataSize_ = 0;
}

// An absent key is a no-op.
void LTKURLCache::removeLocked(const std::string& key) {
  auto it = responses_.find(key);
  if (it == responses_.end()) return;
  totalDataSize_ -= it->second.entry->dataSize();
  storeOrder_.erase(it->second.order);
  responses_.erase(it);
}

void LTKURLCache::pruneLocked() {
  if (totalDataSize_ <= memoryCapacity_) return;
  // Least recently used first; among equals, the one stored first.
  auto byUse = responsesLocked();
  // byUse is a copy, so removeLocked can change the maps during the loop. The stable sort keeps
  // store order among equal use dates.
  std::stable_sort(byUse.begin(), byUse.end(),
                   [](const auto& a, const auto& b) { return a.second->compareUseDate(*b.second) < 0; });
  const Date now = Clock::current()->now();
  for (const auto& [key, entry] : byUse) {
    auto reserved = entry->reservationDate();
    // With the default interval of 60, an entry reserved 59 s ago is skipped and one reserved 60 s
    // ago is evicted.
    if (reserved && now.secondsSince(*reserved) < reservationInterval_.count()) continue;
    removeLocked(key);
    // If every remaining entry is spared, the loop ends with the total still above capacity.
    if (totalDataSize_ <= memoryCapacity_) return;
  }
}

std::size_t LTKURLCache::memoryCapacity() const {
  platform::MutexLock lock(mutex_);
  return memoryCapacity_;
}

void LTKURLCache::setMemoryCapacity(std::size_t bytes) {
  platform::MutexLock lock(mutex_);
  // Raising the capacity, or changing the reservation interval, never prunes.
  const bool lowered = bytes < memoryCapacity_;
  memoryCapacity_ = bytes;
  if (lowered) pruneLocked();
}

platform::Duration LTKURLCache::reservationInterval() const {
  platform::MutexLock lock(mutex_);
  return reservationInterval_;
}

void LTKURLCache::setReservationInterval(platform::Duration interval) {
  platform::MutexLock lock(mutex_);
  reservationInterval_ = interval;
}

std::vector<std::pair<std::string, std::shared_ptr<LTKCachedURLResponse>>> LTKURLCache::responses() const {
  platform::MutexLock lock(mutex_);
  return responsesLocked();
}

std::vector<std::pair<std::string, std::shared_ptr<LTKCachedURLResponse>>> LTKURLCache::responsesLocked() const {
  std::vector<std::pair<std::string, std::shared_ptr<LTKCachedURLResponse>>> out;
  out.reserve(storeOrder_.size());
  // Every key in storeOrder_ is also in responses_, so at() finds it.
  for (const auto& [order, key] : storeOrder_) out.emplace_back(key, responses_.at(key).entry);
  return out;
}

std::size_t LTKURLCache::totalDataSize() const {
  platform::MutexLock lock(mutex_);
  return totalDataSize_;
}

std::string LTKURLCache::description() const {
  std::string entries;
  // responses() takes mutex_, so description must not be called with it held.
  for (const auto& [url, entry] : responses()) {
    entries += platform::format("%@%@ = %@", entries.empty() ? "" : ", ", url, entry->description());
  }
  return platform::format("%@ %p: {responses:{%@}}", "LTKURLCache", static_cast<const void*>(this), entries);
}

}  // namespace fv
