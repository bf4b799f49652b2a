#pragma once
// LTKCookieStorage is the fetcher library's own cookie jar, apart from the
// platform's shared one: every plain fetcher uses one static instance and a
// fetch history owns another. Cookies are kept in memory in the order
// stored, at most one per name, domain and path.
//
// A request carries a cookie when its host domain-matches the cookie's
// domain (the host itself, or a name below a domain cookie's domain at a
// dot boundary; a host-only cookie goes to its exact host), its path
// path-matches the cookie's path (at a "/" boundary), and, for a secure
// cookie, the scheme is https. The host "localhost" receives exactly the
// cookies of "localhost" and "localhost.local".
//
// Easy to get wrong: expiry is judged on the platform clock, and a cookie
// stored already expired deletes its namesake instead of being kept. The
// jar holds at most kMaxCookiesPerDomain cookies per domain and
// kMaxCookies in all; past either, the oldest stored goes. Thread-safe.

#include <cstddef>
#include <optional>
#include <vector>

#include "http/LTKHTTPFetcherProtocols.h"
#include "platform/core/Mutex.h"
#include "platform/net/HttpCookie.h"

namespace fv {

class LTKCookieStorage final : public LTKCookieStorageProtocol {
 public:
  static constexpr std::size_t kMaxCookiesPerDomain = 50;
  static constexpr std::size_t kMaxCookies = 3000;

  LTKCookieStorage() = default;
  LTKCookieStorage(const LTKCookieStorage&) = delete;
  LTKCookieStorage& operator=(const LTKCookieStorage&) = delete;

  // Unexpired matching cookies in the order stored; empty when none match.
  std::vector<platform::HttpCookie> cookiesForURL(const platform::Url& url) override;
  // Cookies with an empty name, domain or path are ignored; domains are
  // kept in lower case.
  void setCookies(const std::vector<platform::HttpCookie>& cookies) override EXCLUDES(mutex_);

  // Removes the stored cookie with the same name, domain and path.
  void deleteCookie(const platform::HttpCookie& cookie) EXCLUDES(mutex_);
  std::optional<platform::HttpCookie> cookieMatchingCookie(const platform::HttpCookie& cookie) const EXCLUDES(mutex_);
  void removeExpiredCookies() EXCLUDES(mutex_);
  void removeAllCookies() EXCLUDES(mutex_);
  // Every stored cookie, in the order stored.
  std::vector<platform::HttpCookie> cookies() const;

 private:
  void removeExpiredLocked() REQUIRES(mutex_);
  void enforceLimitsLocked(const platform::HttpCookie& added) REQUIRES(mutex_);

  mutable platform::Mutex mutex_;
  // Oldest first.
  std::vector<platform::HttpCookie> cookies_ GUARDED_BY(mutex_);
};

}  // namespace fv
