#pragma once
// HttpCookieStorage is the process-wide cookie jar: connections whose
// request handles cookies send the matching ones and store what responses
// set; sign-in screens and clients read and clear it. It lives in memory
// only. Thread-safe.
//
// Easy to get wrong: expired cookies are never answered, and storing a
// cookie that has already expired deletes its namesake (same name, domain
// and path) instead of adding it.

#include <string_view>
#include <vector>

#include "platform/core/Mutex.h"
#include "platform/net/HttpCookie.h"

namespace platform {

class HttpCookieStorage {
 public:
  // The platform's accept policies, with its numbers.
  enum class AcceptPolicy {
    Always = 0,
    Never = 1,
    // No main document here: behaves as Always.
    OnlyFromMainDocumentDomain = 2,
  };

  static HttpCookieStorage& shared();

  HttpCookieStorage() = default;
  HttpCookieStorage(const HttpCookieStorage&) = delete;
  HttpCookieStorage& operator=(const HttpCookieStorage&) = delete;

  // Every unexpired cookie, in the order stored.
  std::vector<HttpCookie> cookies() const EXCLUDES(mutex_);
  // Those a request to `url` carries, longest path first.
  std::vector<HttpCookie> cookiesForUrl(const Url& url) const;
  // Those whose domain is `domain` or a subdomain of it (a leading dot on
  // either side is ignored).
  std::vector<HttpCookie> cookiesForDomain(std::string_view domain) const EXCLUDES(mutex_);

  // Stores or replaces (same name, domain and path); ignored under the
  // Never policy.
  void setCookie(const HttpCookie& cookie);
  void setCookies(const std::vector<HttpCookie>& cookies) EXCLUDES(mutex_);
  void deleteCookie(const HttpCookie& cookie) EXCLUDES(mutex_);
  void deleteCookiesForDomain(std::string_view domain) EXCLUDES(mutex_);
  void removeAllCookies() EXCLUDES(mutex_);

  AcceptPolicy acceptPolicy() const EXCLUDES(mutex_);
  void setAcceptPolicy(AcceptPolicy policy) EXCLUDES(mutex_);

 private:
  void removeExpiredLocked(Date now) const REQUIRES(mutex_);

  mutable Mutex mutex_;
  mutable std::vector<HttpCookie> cookies_ GUARDED_BY(mutex_);
  AcceptPolicy policy_ GUARDED_BY(mutex_) = AcceptPolicy::Always;
};

}  // namespace platform
