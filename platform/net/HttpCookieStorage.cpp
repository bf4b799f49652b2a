/*
 * Keeps the cookie list behind one mutex. Each reader first drops expired cookies under the lock,
 * so none is ever answered, and returns copies. Only setCookies checks the accept policy and
 * expiry; the delete methods and removeAllCookies act whatever the policy.
 */
#include "platform/net/HttpCookieStorage.h"

#include <algorithm>

#include "platform/core/Clock.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"

namespace platform {

namespace {

std::string_view withoutLeadingDot(std::string_view domain) {
  if (domain.starts_with('.')) domain.remove_prefix(1);
  return domain;
}

bool isWithinDomain(std::string_view cookieDomain, std::string_view domain) {
  std::string_view c = withoutLeadingDot(cookieDomain);
  if (equalsIgnoringCase(c, domain)) return true;
  return c.size() > domain.size() && equalsIgnoringCase(c.substr(c.size() - domain.size()), domain) &&
         c[c.size() - domain.size() - 1] == '.';
}

}  // namespace

HttpCookieStorage& HttpCookieStorage::shared() {
  // Never destroyed: the network thread stores cookies until the process is gone.
  static auto* storage = new HttpCookieStorage;
  return *storage;
}

void HttpCookieStorage::removeExpiredLocked(Date now) const {
  // The method is const so readers can call it. It can still erase because cookies_ is mutable and
  // the caller holds mutex_.
  std::erase_if(cookies_, [&](const HttpCookie& c) { return c.isExpired(now); });
}

std::vector<HttpCookie> HttpCookieStorage::cookies() const {
  MutexLock lock(mutex_);
  removeExpiredLocked(Clock::current()->now());
  return cookies_;
}

std::vector<HttpCookie> HttpCookieStorage::cookiesForUrl(const Url& url) const {
  std::vector<HttpCookie> found;
  {
    MutexLock lock(mutex_);
    removeExpiredLocked(Clock::current()->now());
    for (const auto& cookie : cookies_) {
      if (cookie.matches(url)) found.push_back(cookie);
    }
  }
  // Sorting happens on the copy after the lock is released. The stable sort keeps stored order
  // among paths of equal length.
  std::stable_sort(found.begin(), found.end(),
                   [](const HttpCookie& a, const HttpCookie& b) { return a.path.size() > b.path.size(); });
  return found;
}

std::vector<HttpCookie> HttpCookieStorage::cookiesForDomain(std::string_view domain) const {
  domain = withoutLeadingDot(domain);
  std::vector<HttpCookie> found;
  MutexLock lock(mutex_);
  removeExpiredLocked(Clock::current()->now());
  for (const auto& cookie : cookies_) {
    if (isWithinDomain(cookie.domain, domain)) found.push_back(cookie);
  }
  return found;
}

void HttpCookieStorage::setCookie(const HttpCookie& cookie) { setCookies({cookie}); }

void HttpCookieStorage::setCookies(const std::vector<HttpCookie>& cookies) {
  // The time is read once before locking, so one instant decides expiry for the whole batch.
  Date now = Clock::current()->now();
  MutexLock lock(mutex_);
  if (policy_ == AcceptPolicy::Never) return;
  removeExpiredLocked(now);
  for (const auto& cookie : cookies) {
    // A cookie with no name, domain or path is skipped silently.
    if (cookie.name.empty() || cookie.domain.empty() || cookie.path.empty()) continue;
    auto same = std::find_if(cookies_.begin(), cookies_.end(),
                             [&](const HttpCookie& c) { return c.sameIdentity(cookie); });
    // An expired cookie only removes its namesake. A live one either replaces the namesake in
    // place, keeping its position, or is appended.
    if (cookie.isExpired(now)) {
      if (same != cookies_.end()) cookies_.erase(same);
    } else if (same != cookies_.end()) {
      *same = cookie;
    } else {
      cookies_.push_back(cookie);
    }
  }
}

void HttpCookieStorage::deleteCookie(const HttpCookie& cookie) {
  MutexLock lock(mutex_);
  // Only name, domain and path are compared; the value and expiry of `cookie` play no part.
  std::erase_if(cookies_, [&](const HttpCookie& c) { return c.sameIdentity(cookie); });
}

void HttpCookieStorage::deleteCookiesForDomain(std::string_view domain) {
  domain = withoutLeadingDot(domain);
  MutexLock lock(mutex_);
  std::erase_if(cookies_, [&](const HttpCookie& c) { return isWithinDomain(c.domain, domain); });
}

void HttpCookieStorage::removeAllCookies() {
  MutexLock lock(mutex_);
  cookies_.clear();
}

HttpCookieStorage::AcceptPolicy HttpCookieStorage::acceptPolicy() const {
  MutexLock lock(mutex_);
  return policy_;
}

void HttpCookieStorage::setAcceptPolicy(AcceptPolicy policy) {
  MutexLock lock(mutex_);
  policy_ = policy;
}

}  // namespace platform
