#pragma once
// The roles around one fetch of LTKHTTPFetcher, as abstract classes: the
// authorizer that signs a request before it goes out, the service that
// admits fetchers host by host, the fetch history that makes GETs
// conditional and answers a 304 from memory, and the cookie storage.
// Optional operations have bodies that answer as an object that does not
// offer them would be treated.
//
// Easy to get wrong: a fetcher's request travels as a shared pointer
// (LTKMutableRequest), because an authorizer changes the fetcher's own
// request in place and tells the requests it holds apart by identity.
// Every role may be shared by fetchers on several threads.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/net/HttpCookie.h"
#include "platform/net/UrlRequest.h"
#include "platform/runtime/Dispatch.h"

namespace fv {

class LTKHTTPFetcher;
class LTKHTTPFetcherServiceProtocol;

// A request that its holders change in place.
using LTKMutableRequest = std::shared_ptr<platform::UrlRequest>;
// Bytes that may be absent (null), shared rather than copied.
using LTKData = std::shared_ptr<const platform::Bytes>;

class LTKFetcherAuthorizationProtocol {
 public:
  // Called once when the request has been authorized in place, or with the
  // error that prevented it.
  using FinishedHandler = std::function<void(LTKFetcherAuthorizationProtocol& authorizer,
                                             const LTKMutableRequest& request,
                                             const std::optional<platform::Error>& error)>;
  using CompletionHandler = std::function<void(const std::optional<platform::Error>& error)>;

  virtual ~LTKFetcherAuthorizationProtocol() = default;

  virtual void authorizeRequest(const LTKMutableRequest& request, FinishedHandler finished) = 0;
  virtual void stopAuthorization() = 0;
  virtual void stopAuthorizationForRequest(const LTKMutableRequest& request) = 0;
  virtual bool isAuthorizingRequest(const LTKMutableRequest& request) = 0;
  virtual bool isAuthorizedRequest(const LTKMutableRequest& request) = 0;
  virtual std::string userEmail() const = 0;

  // --- Optional.
  // The same with a handler that takes the error only; by default through
  // authorizeRequest.
  virtual void authorizeRequestCompletionHandler(const LTKMutableRequest& request, CompletionHandler handler);
  // Prepares a refresh of the credentials before a retry after status 401;
  // false: no retry for that reason.
  virtual bool primeForRefresh() { return false; }
  virtual bool canAuthorize() const { return false; }
  virtual bool shouldAuthorizeAllRequests() const { return false; }
  virtual void setShouldAuthorizeAllRequests(bool) {}
  // The service that makes the authorizer's own fetchers; not kept alive
  // by the authorizer.
  virtual std::shared_ptr<LTKHTTPFetcherServiceProtocol> fetcherService() const { return nullptr; }
  virtual void setFetcherService(const std::shared_ptr<LTKHTTPFetcherServiceProtocol>&) {}
};

class LTKHTTPFetcherServiceProtocol {
 public:
  virtual ~LTKHTTPFetcherServiceProtocol() = default;

  // Admission of a fetcher that begins: false holds it back until the
  // service starts it.
  virtual bool fetcherShouldBeginFetching(const std::shared_ptr<LTKHTTPFetcher>& fetcher) = 0;
  virtual void fetcherDidStop(const std::shared_ptr<LTKHTTPFetcher>& fetcher) = 0;
  virtual std::shared_ptr<LTKHTTPFetcher> fetcherWithRequest(std::optional<platform::UrlRequest> request) = 0;
  virtual bool isDelayingFetcher(const std::shared_ptr<LTKHTTPFetcher>& fetcher) = 0;
  virtual std::shared_ptr<platform::DispatchQueue> delegateQueue() const = 0;
  virtual void setDelegateQueue(std::shared_ptr<platform::DispatchQueue> queue) = 0;
};

// Whether a request counts as a GET for the fetch history.
enum class LTKRequestKind { Get, Other };

class LTKCookieStorageProtocol;

class LTKHTTPFetchHistoryProtocol {
 public:
  virtual ~LTKHTTPFetchHistoryProtocol() = default;

  // Before a fetch: may make the request conditional.
  virtual void updateRequest(platform::UrlRequest& request, LTKRequestKind kind) = 0;
  virtual bool shouldCacheETaggedData() const = 0;
  // The stored body for a 304 reply to `request`; null when none.
  virtual LTKData cachedDataForRequest(const platform::UrlRequest& request) = 0;
  virtual std::shared_ptr<LTKCookieStorageProtocol> cookieStorage() const = 0;
  // After a fetch that ended with `response`, its body in memory (null
  // when it went to a file).
  virtual void updateFetchHistoryWithRequest(const platform::UrlRequest& request,
                                             const platform::HttpResponse& response, const LTKData& downloadedData) = 0;
  virtual void removeCachedDataForRequest(const platform::UrlRequest& request) = 0;
};

class LTKCookieStorageProtocol {
 public:
  virtual ~LTKCookieStorageProtocol() = default;

  // The cookies a request to `url` carries, in the order stored; empty for
  // none.
  virtual std::vector<platform::HttpCookie> cookiesForURL(const platform::Url& url) = 0;
  // Keeps the cookies a response set.
  virtual void setCookies(const std::vector<platform::HttpCookie>& cookies) = 0;
};

}  // namespace fv
