#pragma once
// HttpCookieStorage is the process-wide cookie jar: connections whose
// request handles cookies send the matching ones and store what responses
// set; sign-in screens and clients read and clear it. It lives in memory
// only. Thread-safe.
//
// Easy to get wrong: expired cookies are never answered, and storing a
// cookie that has already expired deletes its namesake (same name, domain
// and path) instead of adding it.

#include <mutex>
#include <string_view>
#include <vector>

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
  std::vector<HttpCookie> cookies() const;
  // Those a request to `url` carries, longest path first.
  std::vector<HttpCookie> cookiesForUrl(const Url& url) const;
  // Those whose domain is `domain` or a subdomain of it (a leading dot on
  // either side is ignored).
  std::vector<HttpCookie> cookiesForDomain(std::string_view domain) const;

  // Stores or replaces (same name, domain and path); ignored under the
  // Never policy.
  void setCookie(const HttpCookie& cookie);
  void setCookies(const std::vector<HttpCookie>& cookies);
  void deleteCookie(const HttpCookie& cookie);
  void deleteCookiesForDomain(std::string_view domain);
  void removeAllCookies();

  AcceptPolicy acceptPolicy() const;
  void setAcceptPolicy(AcceptPolicy policy);

 private:
  void removeExpiredLocked(Date now) const;

  mutable std::mutex mutex_;
  mutable std::vector<HttpCookie> cookies_;
  AcceptPolicy policy_ = AcceptPolicy::Always;
};

}  // namespace platform
