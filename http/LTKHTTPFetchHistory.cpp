/*
 * Keeps a per-request store of responses that carried an ETag, with their bodies when asked,
 * together with a cookie storage, all behind one mutex. `updateRequest` puts a stored ETag on an
 * outgoing GET, `updateFetchHistoryWithRequest` stores or drops the entry when the reply arrives,
 * and `cachedDataForRequest` hands back a kept body to answer a 304. An ETag lookup stamps the
 * entry with a reservation date from the current clock, and taking its body clears that date.
 */
#include "http/LTKHTTPFetchHistory.h"

#include "platform/core/Mutex.h"

namespace fv {

LTKHTTPFetchHistory::LTKHTTPFetchHistory() : LTKHTTPFetchHistory(LTKURLCache::kDefaultMemoryCapacity, CacheETaggedData::No) {}

// One setting drives both flags, so bodies are never kept without ETags being remembered. Each
// history starts with a cookie storage of its own.
LTKHTTPFetchHistory::LTKHTTPFetchHistory(std::size_t memoryCapacity, CacheETaggedData cacheData)
    : etaggedDataCache_(memoryCapacity),
      shouldRememberETags_(cacheData == CacheETaggedData::Yes),
      shouldCacheETaggedData_(cacheData == CacheETaggedData::Yes),
      cookieStorage_(std::make_shared<LTKCookieStorage>()) {}

void LTKHTTPFetchHistory::updateRequest(platform::UrlRequest& request, LTKRequestKind kind) {
  platform::MutexLock lock(mutex_);
  if (!shouldRememberETags_) return;
  // This is set before the kind is checked, so every request made while remembering ETags gets it,
  // not only GETs.
  request.setCachePolicy(platform::UrlCachePolicy::ReloadIgnoringLocalCacheData);
  if (kind != LTKRequestKind::Get) return;
  if (request.headers().contains("If-None-Match")) {
    // The lock is already held, so the locked helper is used for the lookup below rather than the
    // public `cachedETagForRequest`.
    etaggedDataCache_.removeCachedResponseForRequest(request);
  } else if (auto etag = cachedETagLocked(request)) {
    request.setHeader("If-None-Match", *etag);
  }
}

bool LTKHTTPFetchHistory::shouldCacheETaggedData() const {
  platform::MutexLock lock(mutex_);
  return shouldCacheETaggedData_;
}

LTKData LTKHTTPFetchHistory::cachedDataForRequest(const platform::UrlRequest& request) {
  platform::MutexLock lock(mutex_);
  auto entry = etaggedDataCache_.cachedResponseForRequest(request);
  if (!entry) return nullptr;
  // Undoes the reservation that the ETag lookup placed on the entry.
  entry->setReservationDate(std::nullopt);
  return entry->data();
}

std::shared_ptr<LTKCookieStorageProtocol> LTKHTTPFetchHistory::cookieStorage() const { return ownCookieStorage(); }

std::shared_ptr<LTKCookieStorage> LTKHTTPFetchHistory::ownCookieStorage() const {
  platform::MutexLock lock(mutex_);
  return cookieStorage_;
}

void LTKHTTPFetchHistory::setCookieStorage(std::shared_ptr<LTKCookieStorage> storage) {
  platform::MutexLock lock(mutex_);
  cookieStorage_ = std::move(storage);
}

void LTKHTTPFetchHistory::updateFetchHistoryWithRequest(const platform::UrlRequest& request,
                                                        const platform::HttpResponse& response,
                                                        const LTKData& downloadedData) {
  platform::MutexLock lock(mutex_);
  // A response with no header fields leaves the store as it is, whatever its status; the test
  // sends a 500 without fields to show this.
  if (!shouldRememberETags_ || response.headers().empty()) return;
  const int status = response.statusCode();
  if (status == 304) return;
  // Example: a 200 with an ETag is stored, replacing the earlier entry. A 200 without one and a
  // 404 with one both drop the entry. A 304 has already returned above.
  if (status < 300 && response.headers().contains("Etag")) {
    // Without kept bodies the entry stores null data, so a later `cachedDataForRequest` returns
    // null even though the ETag is found.
    auto entry = std::make_shared<LTKCachedURLResponse>(response, shouldCacheETaggedData_ ? downloadedData : nullptr);
    etaggedDataCache_.storeCachedResponse(std::move(entry), request);
  } else {
    etaggedDataCache_.removeCachedResponseForRequest(request);
  }
}

void LTKHTTPFetchHistory::removeCachedDataForRequest(const platform::UrlRequest& request) {
  platform::MutexLock lock(mutex_);
  etaggedDataCache_.removeCachedResponseForRequest(request);
}

std::optional<std::string> LTKHTTPFetchHistory::cachedETagForRequest(const platform::UrlRequest& request) {
  platform::MutexLock lock(mutex_);
  return cachedETagLocked(request);
}

// Callers must hold the lock already. Both `updateRequest` and `cachedETagForRequest` go through
// here.
std::optional<std::string> LTKHTTPFetchHistory::cachedETagLocked(const platform::UrlRequest& request) {
  auto entry = etaggedDataCache_.cachedResponseForRequest(request);
  if (!entry) return std::nullopt;
  // The header map finds the field however the server spelled its name.
  auto etag = entry->response().header("Etag");
  // The reservation date is stamped only when the entry actually carries an ETag.
  if (etag) entry->setReservationDate(platform::Clock::current()->now());
  return etag;
}

void LTKHTTPFetchHistory::clearETaggedDataCache() {
  platform::MutexLock lock(mutex_);
  etaggedDataCache_.removeAllCachedResponses();
}

void LTKHTTPFetchHistory::clearHistory() {
  platform::MutexLock lock(mutex_);
  etaggedDataCache_.removeAllCachedResponses();
  // The cookies removed are those of the current storage, which `setCookieStorage` may have
  // swapped for one that is shared elsewhere.
  cookieStorage_->removeAllCookies();
}

void LTKHTTPFetchHistory::removeAllCookies() {
  platform::MutexLock lock(mutex_);
  cookieStorage_->removeAllCookies();
}

bool LTKHTTPFetchHistory::shouldRememberETags() const {
  platform::MutexLock lock(mutex_);
  return shouldRememberETags_;
}

void LTKHTTPFetchHistory::setShouldRememberETags(bool remember) {
  platform::MutexLock lock(mutex_);
  const bool wasOn = shouldRememberETags_;
  shouldRememberETags_ = remember;
  // Only a change from on to off clears the store; turning it off while it is already off does
  // nothing more.
  if (wasOn && !remember) etaggedDataCache_.removeAllCachedResponses();
}

void LTKHTTPFetchHistory::setShouldCacheETaggedData(bool cache) {
  platform::MutexLock lock(mutex_);
  const bool wasOn = shouldCacheETaggedData_;
  shouldCacheETaggedData_ = cache;
  // Turning body caching on forces ETag remembering on. Turning it off leaves remembering as it
  // was.
  if (cache) shouldRememberETags_ = true;
  if (wasOn && !cache) etaggedDataCache_.removeAllCachedResponses();
}

std::size_t LTKHTTPFetchHistory::memoryCapacity() const { return etaggedDataCache_.memoryCapacity(); }

void LTKHTTPFetchHistory::setMemoryCapacity(std::size_t bytes) {
  platform::MutexLock lock(mutex_);
  etaggedDataCache_.setMemoryCapacity(bytes);
}

}  // namespace fv
