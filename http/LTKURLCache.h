#pragma once
// LTKURLCache is the in-memory store behind a fetch history: request URL ->
// LTKCachedURLResponse (a response whose headers hold an ETag, and its body
// when bodies are kept). It is bounded by the summed body sizes: a store
// that goes past the capacity evicts the least recently used entries first,
// sparing those whose ETag was handed out (reserved) less than the
// reservation interval ago, since the reply to that conditional request may
// still need the body. The total can therefore stay above the capacity for
// a while.
//
// Easy to get wrong: use and reservation dates come from the platform
// clock; a lookup renews the use date. A body as large as the capacity or
// larger is never kept. Thread-safe; an entry's dates may be read and set
// from any thread.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/LTKHTTPFetcherProtocols.h"
#include "platform/core/Clock.h"
#include "platform/core/Date.h"
#include "platform/core/Mutex.h"

namespace fv {

class LTKCachedURLResponse {
 public:
  // The use date starts as now.
  LTKCachedURLResponse(platform::HttpResponse response, LTKData data);
  LTKCachedURLResponse(const LTKCachedURLResponse&) = delete;
  LTKCachedURLResponse& operator=(const LTKCachedURLResponse&) = delete;

  const platform::HttpResponse& response() const { return response_; }
  // Null when bodies are not kept.
  const LTKData& data() const { return data_; }
  std::size_t dataSize() const { return data_ ? data_->size() : 0; }

  platform::Date useDate() const EXCLUDES(mutex_);
  void setUseDate(platform::Date date) EXCLUDES(mutex_);
  // When the ETag was last handed out for a conditional request; nullopt
  // when not reserved.
  std::optional<platform::Date> reservationDate() const EXCLUDES(mutex_);
  void setReservationDate(std::optional<platform::Date> date) EXCLUDES(mutex_);

  // Older use date first.
  std::partial_ordering compareUseDate(const LTKCachedURLResponse& other) const;
  // "LTKCachedURLResponse 0x...: {bytes:60 useDate:... resDate:...}"
  std::string description() const;

 private:
  const platform::HttpResponse response_;
  const LTKData data_;
  mutable platform::Mutex mutex_;
  platform::Date useDate_ GUARDED_BY(mutex_);
  std::optional<platform::Date> reservationDate_ GUARDED_BY(mutex_);
};

class LTKURLCache {
 public:
  static constexpr std::size_t kDefaultMemoryCapacity = 1'048'576;
  static constexpr platform::Duration kDefaultReservationInterval{60.0};

  explicit LTKURLCache(std::size_t memoryCapacity = kDefaultMemoryCapacity);
  LTKURLCache(const LTKURLCache&) = delete;
  LTKURLCache& operator=(const LTKURLCache&) = delete;

  // Replaces the entry of the request's URL; keeps the new one only when
  // its body is smaller than the capacity, then evicts as needed.
  void storeCachedResponse(std::shared_ptr<LTKCachedURLResponse> response, const platform::UrlRequest& request)
      EXCLUDES(mutex_);
  // The entry of the request's URL, its use date renewed; null when none.
  std::shared_ptr<LTKCachedURLResponse> cachedResponseForRequest(const platform::UrlRequest& request) EXCLUDES(mutex_);
  void removeCachedResponseForRequest(const platform::UrlRequest& request) EXCLUDES(mutex_);
  void removeAllCachedResponses() EXCLUDES(mutex_);

  std::size_t memoryCapacity() const EXCLUDES(mutex_);
  // Evicts as needed when lowered.
  void setMemoryCapacity(std::size_t bytes) EXCLUDES(mutex_);
  platform::Duration reservationInterval() const EXCLUDES(mutex_);
  void setReservationInterval(platform::Duration interval) EXCLUDES(mutex_);

  // URL text -> entry, in the order stored.
  std::vector<std::pair<std::string, std::shared_ptr<LTKCachedURLResponse>>> responses() const EXCLUDES(mutex_);
  std::size_t totalDataSize() const EXCLUDES(mutex_);
  // "LTKURLCache 0x...: {responses:...}"
  std::string description() const;

 private:
  std::vector<std::pair<std::string, std::shared_ptr<LTKCachedURLResponse>>> responsesLocked() const REQUIRES(mutex_);
  void removeLocked(const std::string& key) REQUIRES(mutex_);
  void pruneLocked() REQUIRES(mutex_);

  struct Slot {
    std::shared_ptr<LTKCachedURLResponse> entry;
    std::uint64_t order;
  };

  mutable platform::Mutex mutex_;
  std::unordered_map<std::string, Slot> responses_ GUARDED_BY(mutex_);
  std::map<std::uint64_t, std::string> storeOrder_ GUARDED_BY(mutex_);
  std::uint64_t nextOrder_ GUARDED_BY(mutex_) = 0;
  std::size_t memoryCapacity_ GUARDED_BY(mutex_);
  std::size_t totalDataSize_ GUARDED_BY(mutex_) = 0;
  platform::Duration reservationInterval_ GUARDED_BY(mutex_) = kDefaultReservationInterval;
};

}  // namespace fv
