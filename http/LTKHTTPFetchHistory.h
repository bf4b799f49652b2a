#pragma once
// LTKHTTPFetchHistory remembers, per URL, the ETag of the last successful
// response and, when asked, its body: a later GET of that URL goes out with
// "If-None-Match", and a 304 reply can be answered from memory. It also
// owns the cookie storage that fetchers use with cookie storage method 1.
// A fetcher service shares one history between its fetchers.
//
// Easy to get wrong: nothing is remembered until shouldRememberETags is on
// (keeping bodies turns it on too). A caller's own "If-None-Match" drops
// the stored entry, so that a 304 reaches that caller as the status error
// it expects rather than as someone else's body. Thread-safe; the history's
// lock is taken before its cache's, never after.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "http/LTKCookieStorage.h"
#include "http/LTKHTTPFetcherProtocols.h"
#include "http/LTKURLCache.h"
#include "platform/core/Mutex.h"

namespace fv {

class LTKHTTPFetchHistory final : public LTKHTTPFetchHistoryProtocol {
 public:
  enum class CacheETaggedData { No, Yes };

  // 1,048,576 bytes; neither ETags nor bodies remembered.
  LTKHTTPFetchHistory();
  // Remembers ETags, and keeps bodies, as `cacheData` says.
  LTKHTTPFetchHistory(std::size_t memoryCapacity, CacheETaggedData cacheData);
  LTKHTTPFetchHistory(const LTKHTTPFetchHistory&) = delete;
  LTKHTTPFetchHistory& operator=(const LTKHTTPFetchHistory&) = delete;

  // --- LTKHTTPFetchHistoryProtocol
  // With ETags remembered: no other cache may answer, and a GET without
  // its own "If-None-Match" gets the stored ETag of its URL (reserving the
  // entry).
  void updateRequest(platform::UrlRequest& request, LTKRequestKind kind) override EXCLUDES(mutex_);
  bool shouldCacheETaggedData() const override EXCLUDES(mutex_);
  // The stored body; clears the entry's reservation.
  LTKData cachedDataForRequest(const platform::UrlRequest& request) override EXCLUDES(mutex_);
  std::shared_ptr<LTKCookieStorageProtocol> cookieStorage() const override;
  // A 304 changes nothing; a response below 300 with an ETag is stored
  // (with its body when bodies are kept); anything else drops the entry.
  void updateFetchHistoryWithRequest(const platform::UrlRequest& request, const platform::HttpResponse& response,
                                     const LTKData& downloadedData) override EXCLUDES(mutex_);
  void removeCachedDataForRequest(const platform::UrlRequest& request) override EXCLUDES(mutex_);

  // The stored ETag of the request's URL, reserving its entry; nullopt
  // when none.
  std::optional<std::string> cachedETagForRequest(const platform::UrlRequest& request) EXCLUDES(mutex_);
  void clearETaggedDataCache() EXCLUDES(mutex_);
  // The ETag store and every cookie.
  void clearHistory() EXCLUDES(mutex_);
  void removeAllCookies() EXCLUDES(mutex_);

  bool shouldRememberETags() const EXCLUDES(mutex_);
  // Turning it off clears the ETag store.
  void setShouldRememberETags(bool remember) EXCLUDES(mutex_);
  // Turning it on remembers ETags too; turning it off clears the ETag store
  // (ETags stay remembered).
  void setShouldCacheETaggedData(bool cache) EXCLUDES(mutex_);
  std::size_t memoryCapacity() const;
  void setMemoryCapacity(std::size_t bytes) EXCLUDES(mutex_);
  std::shared_ptr<LTKCookieStorage> ownCookieStorage() const EXCLUDES(mutex_);
  void setCookieStorage(std::shared_ptr<LTKCookieStorage> storage) EXCLUDES(mutex_);

  // The ETag store, for inspection.
  const LTKURLCache& etaggedDataCache() const { return etaggedDataCache_; }

 private:
  std::optional<std::string> cachedETagLocked(const platform::UrlRequest& request) REQUIRES(mutex_);

  mutable platform::Mutex mutex_;
  // The cache locks itself; the history's lock is taken first.
  LTKURLCache etaggedDataCache_;
  bool shouldRememberETags_ GUARDED_BY(mutex_);
  bool shouldCacheETaggedData_ GUARDED_BY(mutex_);
  std::shared_ptr<LTKCookieStorage> cookieStorage_ GUARDED_BY(mutex_);
};

}  // namespace fv
