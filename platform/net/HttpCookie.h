#pragma once
// HttpCookie is one cookie as a value: what a response set with
// "Set-Cookie", or what a caller made. A cookie whose domain starts with a
// dot is sent to that domain and its subdomains; one without (set by a
// response with no Domain attribute) only to the exact host.

#include <optional>
#include <string>
#include <vector>

#include "platform/core/Date.h"
#include "platform/core/Url.h"
#include "platform/net/HttpHeaders.h"

namespace platform {

struct HttpCookie {
  std::string name;
  std::string value;
  // Lower case; ".example.com" for a domain cookie, "example.com" for a
  // host-only one.
  std::string domain;
  std::string path = "/";
  // nullopt for a session cookie.
  std::optional<Date> expiresDate;
  bool secure = false;
  bool httpOnly = false;

  bool isSessionOnly() const { return !expiresDate.has_value(); }
  bool isExpired(Date now) const { return expiresDate && *expiresDate <= now; }
  // Whether a request to `url` carries this cookie: domain, path and, for a
  // secure cookie, the https scheme.
  bool matches(const Url& url) const;
  // Same name, domain and path: the one replaces the other in a store.
  bool sameIdentity(const HttpCookie& other) const {
    return name == other.name && domain == other.domain && path == other.path;
  }

  // The cookies of the "Set-Cookie" fields of a response from `url`, in
  // order. A field that does not parse, or whose Domain does not cover the
  // URL's host, is left out. Expiry comes from Max-Age (before Expires),
  // counted from `now`.
  static std::vector<HttpCookie> fromResponseHeaders(const HttpHeaders& headers, const Url& url, Date now);
  // "a=1; b=2", the value of a "Cookie" field; empty for no cookies.
  static std::string requestHeaderValue(const std::vector<HttpCookie>& cookies);

  friend bool operator==(const HttpCookie&, const HttpCookie&) = default;
};

}  // namespace platform
