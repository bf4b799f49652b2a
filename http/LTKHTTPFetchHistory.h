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
#include <mutex>
#include <optional>
#include <string>

#include "http/LTKCookieStorage.h"
#include "http/LTKHTTPFetcherProtocols.h"
#include "http/LTKURLCache.h"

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
  void updateRequest(platform::UrlRequest& request, LTKRequestKind kind) override;
  bool shouldCacheETaggedData() const override;
  // The stored body; clears the entry's reservation.
  LTKData cachedDataForRequest(const platform::UrlRequest& request) override;
  std::shared_ptr<LTKCookieStorageProtocol> cookieStorage() const override;
  // A 304 changes nothing; a response below 300 with an ETag is stored
  // (with its body when bodies are kept); anything else drops the entry.
  void updateFetchHistoryWithRequest(const platform::UrlRequest& request, const platform::HttpResponse& response,
                                     const LTKData& downloadedData) override;
  void removeCachedDataForRequest(const platform::UrlRequest& request) override;

  // The stored ETag of the request's URL, reserving its entry; nullopt
  // when none.
  std::optional<std::string> cachedETagForRequest(const platform::UrlRequest& request);
  void clearETaggedDataCache();
  // The ETag store and every cookie.
  void clearHistory();
  void removeAllCookies();

  bool shouldRememberETags() const;
  // Turning it off clears the ETag store.
  void setShouldRememberETags(bool remember);
  // Turning it on remembers ETags too; turning it off clears the ETag store
  // (ETags stay remembered).
  void setShouldCacheETaggedData(bool cache);
  std::size_t memoryCapacity() const;
  void setMemoryCapacity(std::size_t bytes);
  std::shared_ptr<LTKCookieStorage> ownCookieStorage() const;
  void setCookieStorage(std::shared_ptr<LTKCookieStorage> storage);

  // The ETag store, for inspection.
  const LTKURLCache& etaggedDataCache() const { return etaggedDataCache_; }

 private:
  std::optional<std::string> cachedETagLocked(const platform::UrlRequest& request);

  mutable std::mutex mutex_;
  // The cache locks itself; the history's lock is taken first.
  LTKURLCache etaggedDataCache_;
  // Guarded by `mutex_`.
  bool shouldRememberETags_;
  bool shouldCacheETaggedData_;
  std::shared_ptr<LTKCookieStorage> cookieStorage_;
};

}  // namespace fv
