/*
 * Keeps cookies in one mutex-guarded vector, oldest first. setCookies lowercases each domain,
 * drops any stored cookie of the same identity, appends the new one and then trims to the
 * per-domain and total limits. cookiesForURL purges expired cookies on the platform clock before
 * filtering them with sendsTo. Lookups and deletions pass their argument through stored(), so a
 * mixed-case domain finds its lowercased entry. Each public method takes the lock itself; the
 * Locked helpers expect it already held.
 */
#include "http/LTKCookieStorage.h"

#include <algorithm>

#include "platform/core/Clock.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"

namespace fv {

using platform::HttpCookie;

namespace {

std::string_view withoutLeadingDot(std::string_view domain) {
  return domain.starts_with('.') ? domain.substr(1) : domain;
}

// The dot is stripped first, so ".localhost" and ".localhost.local" are local as well.
bool isLocalDomain(std::string_view domain) {
  domain = withoutLeadingDot(domain);
  return domain == "localhost" || domain == "localhost.local";
}

// The cookie as stored: its domain in lower case.
HttpCookie stored(HttpCookie cookie) {
  cookie.domain = platform::toLowerAscii(cookie.domain);
  return cookie;
}

// For a request to localhost, only cookies of the two local domains qualify; a copy is given the
// domain "localhost" so that matches() still checks the path and the secure scheme against the
// request.
bool sendsTo(const HttpCookie& cookie, const platform::Url& url, bool local) {
  if (!local) return cookie.matches(url);
  if (!isLocalDomain(cookie.domain)) return false;
  // Path and scheme rules still hold; the domain is the local host itself.
  HttpCookie asLocal = cookie;
  asLocal.domain = "localhost";
  return asLocal.matches(url);
}

}  // namespace

std::vector<HttpCookie> LTKCookieStorage::cookiesForURL(const platform::Url& url) {
  std::vector<HttpCookie> matching;
  // A URL with no host, such as a file URL, receives nothing.
  if (url.host().empty()) return matching;
  // Lowercased so that "LOCALHOST" takes the local branch too; every other host, an IP address
  // included, goes through the cookie's own matching.
  const bool local = platform::toLowerAscii(url.host()) == "localhost";
  platform::MutexLock lock(mutex_);
  // This purges rather than only skipping, so after a lookup cookies() no longer lists cookies
  // that have expired.
  removeExpiredLocked();
  for (const auto& cookie : cookies_) {
    if (sendsTo(cookie, url, local)) matching.push_back(cookie);
  }
  return matching;
}

void LTKCookieStorage::setCookies(const std::vector<HttpCookie>& cookies) {
  // The time is read once, before locking, and every given cookie is judged against it.
  const platform::Date now = platform::Clock::current()->now();
  platform::MutexLock lock(mutex_);
  removeExpiredLocked();
  for (const auto& given : cookies) {
    if (given.name.empty() || given.domain.empty() || given.path.empty()) continue;
    HttpCookie cookie = stored(given);
    // The erase runs before the expiry check, so a cookie given already expired still removes the
    // stored cookie with the same identity.
    std::erase_if(cookies_, [&](const HttpCookie& c) { return c.sameIdentity(cookie); });
    if (cookie.isExpired(now)) continue;  // it only deletes its namesake
    cookies_.push_back(std::move(cookie));
    // This runs after each single append, so each limit removes at most one cookie per call.
    // Neither count can pass its limit by more than one, and the oldest cookie is the one removed.
    enforceLimitsLocked(cookies_.back());
  }
}

void LTKCookieStorage::enforceLimitsLocked(const HttpCookie& added) {
  const std::string domain(withoutLeadingDot(added.domain));
  // The dot is stripped on both sides, so ".example.com" and "example.com" share one count against
  // kMaxCookiesPerDomain.
  auto sameDomain = [&](const HttpCookie& c) { return withoutLeadingDot(c.domain) == domain; };
  if (static_cast<std::size_t>(std::count_if(cookies_.begin(), cookies_.end(), sameDomain)) > kMaxCookiesPerDomain) {
    // find_if returns the earliest match, which is the oldest cookie of the domain. With 51
    // cookies of one domain, the first one stored is dropped.
    cookies_.erase(std::find_if(cookies_.begin(), cookies_.end(), sameDomain));
  }
  if (cookies_.size() > kMaxCookies) cookies_.erase(cookies_.begin());
}

void LTKCookieStorage::deleteCookie(const HttpCookie& cookie) {
  // Lowercasing the probe's domain lets "EXAMPLE.com" find the cookie stored as "example.com".
  const HttpCookie probe = stored(cookie);
  platform::MutexLock lock(mutex_);
  std::erase_if(cookies_, [&](const HttpCookie& c) { return c.sameIdentity(probe); });
}

std::optional<HttpCookie> LTKCookieStorage::cookieMatchingCookie(const HttpCookie& cookie) const {
  const HttpCookie probe = stored(cookie);
  platform::MutexLock lock(mutex_);
  auto it = std::find_if(cookies_.begin(), cookies_.end(), [&](const HttpCookie& c) { return c.sameIdentity(probe); });
  if (it == cookies_.end()) return std::nullopt;
  return *it;
}

void LTKCookieStorage::removeExpiredCookies() {
  platform::MutexLock lock(mutex_);
  removeExpiredLocked();
}

void LTKCookieStorage::removeExpiredLocked() {
  const platform::Date now = platform::Clock::current()->now();
  std::erase_if(cookies_, [&](const HttpCookie& c) { return c.isExpired(now); });
}

void LTKCookieStorage::removeAllCookies() {
  platform::MutexLock lock(mutex_);
  cookies_.clear();
}

// Returns a copy of the cookies as stored, expired ones included, until a lookup or
// removeExpiredCookies purges them.
std::vector<HttpCookie> LTKCookieStorage::cookies() const {
  platform::MutexLock lock(mutex_);
  return cookies_;
}

}  // namespace fv
