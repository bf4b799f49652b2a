/*
 * Turns "Set-Cookie" field values into HttpCookie values and decides which cookies a request
 * carries. fromResponseHeaders hands each field to parseSetCookie, which splits name=value from
 * the attributes, reads Expires through parseCookieDate and checks Domain with domainMatches.
 * matches then uses domainMatches and pathMatches on the request side. Hosts are lowered before
 * any comparison, and parsed cookies carry a lower-case domain.
 */
#include "platform/net/HttpCookie.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include "platform/core/Strings.h"

namespace platform {

namespace {

bool isIpLiteral(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;  // IPv6
  return !host.empty() && std::all_of(host.begin(), host.end(),
                                      [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
}

// `host` is `domain` or a name below it.
bool domainMatches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  // The character before the suffix must be a dot: "api.example.com" is below "example.com", but
  // "badexample.com" is not.
  return !isIpLiteral(host) && host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool pathMatches(std::string_view requestPath, std::string_view cookiePath) {
  if (requestPath.empty()) requestPath = "/";
  if (!requestPath.starts_with(cookiePath)) return false;
  // A prefix counts only at a path boundary. Cookie path "/docs" matches "/docs" and "/docs/x" but
  // not "/docsother"; a cookie path ending in '/' matches anything that starts with it.
  return requestPath.size() == cookiePath.size() || cookiePath.ends_with('/') ||
         requestPath[cookiePath.size()] == '/';
}

std::string defaultPath(std::string_view requestPath) {
  if (requestPath.empty() || requestPath.front() != '/') return "/";
  // This is the directory of the request path: "/docs/page" gives "/docs". Both "/page" (last
  // slash at 0) and a path not starting with '/' give "/".
  auto last = requestPath.rfind('/');
  if (last == 0) return "/";
  return std::string(requestPath.substr(0, last));
}

bool isDateDelimiter(char c) {
  auto u = static_cast<unsigned char>(c);
  // The set is tab plus ranges of ASCII punctuation. Digits, letters and ':' are not delimiters,
  // so "10:18:14" stays one token while "09-Jun-21" splits into three.
  return u == 0x09 || (u >= 0x20 && u <= 0x2F) || (u >= 0x3B && u <= 0x40) || (u >= 0x5B && u <= 0x60) ||
         (u >= 0x7B && u <= 0x7E);
}

// Leading digits of `token`, between `minDigits` and `maxDigits` of them.
std::optional<int> leadingNumber(std::string_view token, std::size_t minDigits, std::size_t maxDigits,
                                 std::string_view* rest = nullptr) {
  std::size_t n = 0;
  while (n < token.size() && n < maxDigits + 1 && std::isdigit(static_cast<unsigned char>(token[n]))) ++n;
  if (n < minDigits || n > maxDigits) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) value = value * 10 + (token[i] - '0');
  if (rest) *rest = token.substr(n);
  return value;
}

// The lenient cookie-date reading of RFC 6265 (section 5.1.1): accepts the
// usual "Wdy, DD Mon YYYY HH:MM:SS GMT" and its historical variants.
std::optional<Date> parseCookieDate(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  std::optional<int> hour, minute, second, day, month, year;
  std::size_t i = 0;
  // Each token fills the first empty field it fits, tried as time, day, month, year, and a filled
  // field is never overwritten. For "Wed, 09 Jun 2021 10:18:14 GMT": "Wed" fits nothing, "09" is
  // day 9, "Jun" is month 6, "2021" is the year, "10:18:14" is the time, and "GMT" is dropped.
  while (i < text.size()) {
    while (i < text.size() && isDateDelimiter(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !isDateDelimiter(text[i])) ++i;
    std::string_view token = text.substr(start, i - start);
    if (token.empty()) continue;
    if (!hour) {
      std::string_view rest;
      auto h = leadingNumber(token, 1, 2, &rest);
      if (h && rest.starts_with(':')) {
        auto m = leadingNumber(rest.substr(1), 1, 2, &rest);
        if (m && rest.starts_with(':')) {
          if (auto s = leadingNumber(rest.substr(1), 1, 2)) {
            hour = h, minute = m, second = s;
            continue;
          }
        }
      }
    }
    if (!day) {
      if (auto d = leadingNumber(token, 1, 2)) {
        day = d;
        continue;
      }
    }
    if (!month && token.size() >= 3) {
      // Only the first three letters count, case-insensitively, so "June" and "JUN" both give
      // month 6.
      auto it = std::find(kMonths.begin(), kMonths.end(), toLowerAscii(token.substr(0, 3)));
      if (it != kMonths.end()) {
        month = static_cast<int>(it - kMonths.begin()) + 1;
        continue;
      }
    }
    if (!year) {
      if (auto y = leadingNumber(token, 2, 4)) {
        // Two-digit years below 70 land in the 2000s ("21" gives 2021); other values below 100 get
        // 1900 added ("99" gives 1999).
        year = *y < 70 && token.size() <= 2 ? *y + 2000 : (*y < 100 ? *y + 1900 : *y);
        continue;
      }
    }
  }
  if (!hour || !day || !month || !year) return std::nullopt;
  if (*day < 1 || *day > 31 || *year < 1601 || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  auto days = daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  return Date::fromSeconds(static_cast<double>(days * 86400 + *hour * 3600 + *minute * 60 + *second));
}

std::optional<HttpCookie> parseSetCookie(std::string_view field, const Url& url, Date now) {
  auto parts = split(field, ";");
  std::string_view pair = trimView(parts[0]);
  auto eq = pair.find('=');
  // A first part with no '=', such as "noequals", rejects the whole field, and so does an empty
  // name ("=novalue"). An empty value is kept.
  if (eq == std::string_view::npos) return std::nullopt;
  HttpCookie cookie;
  cookie.name = std::string(trimView(pair.substr(0, eq)));
  cookie.value = std::string(trimView(pair.substr(eq + 1)));
  if (cookie.name.empty()) return std::nullopt;

  const std::string host = toLowerAscii(url.host());
  std::optional<Date> expires;
  std::optional<Date> maxAgeExpiry;
  std::string domainAttribute;
  std::optional<std::string> pathAttribute;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string_view attribute = trimView(parts[i]);
    auto aeq = attribute.find('=');
    // Attribute names are case-insensitive. Secure and HttpOnly have no '=' and get an empty
    // value; a repeated attribute overwrites the earlier one, and unknown ones are skipped.
    std::string key = toLowerAscii(trimView(attribute.substr(0, aeq)));
    std::string_view value = aeq == std::string_view::npos ? std::string_view() : trimView(attribute.substr(aeq + 1));
    if (key == "expires") {
      if (auto date = parseCookieDate(value)) expires = date;
    } else if (key == "max-age") {
      if (auto seconds = parseInt64(value)) {
        // A Max-Age of zero or below gives the 1970 epoch, which is already past, so storing the
        // cookie deletes its namesake.
        maxAgeExpiry = *seconds <= 0 ? Date::fromSeconds(0) : now.addingSeconds(static_cast<double>(*seconds));
      }
    } else if (key == "domain") {
      std::string_view d = value;
      if (d.starts_with('.')) d.remove_prefix(1);
      domainAttribute = toLowerAscii(d);
    } else if (key == "path") {
      // A Path not starting with '/' is ignored, and the default path is used instead.
      if (value.starts_with('/')) pathAttribute = std::string(value);
    } else if (key == "secure") {
      cookie.secure = true;
    } else if (key == "httponly") {
      cookie.httpOnly = true;
    }
  }
  // Max-Age wins over Expires wherever it stands in the field; with neither, the cookie is a
  // session cookie.
  cookie.expiresDate = maxAgeExpiry ? maxAgeExpiry : expires;
  // An absent or empty Domain, including "Domain=." once its dot is stripped, makes a host-only
  // cookie for the exact host.
  if (domainAttribute.empty()) {
    cookie.domain = host;
  } else {
    // A response may only set cookies for its own host or a domain above it,
    // and never for a bare top-level name that is not its own host.
    if (!domainMatches(host, domainAttribute)) return std::nullopt;
    if (domainAttribute != host && domainAttribute.find('.') == std::string::npos) return std::nullopt;
    cookie.domain = "." + domainAttribute;
  }
  cookie.path = pathAttribute ? *pathAttribute : defaultPath(url.path());
  return cookie;
}

}  // namespace

bool HttpCookie::matches(const Url& url) const {
  const std::string host = toLowerAscii(url.host());
  const bool domainCookie = domain.starts_with('.');
  if (domainCookie ? !domainMatches(host, std::string_view(domain).substr(1)) : host != domain) return false;
  if (!pathMatches(url.path(), path)) return false;
  return !secure || equalsIgnoringCase(url.scheme(), "https");
}

std::vector<HttpCookie> HttpCookie::fromResponseHeaders(const HttpHeaders& headers, const Url& url, Date now) {
  std::vector<HttpCookie> cookies;
  // A URL without a host yields no cookies, whatever its headers hold.
  if (url.host().empty()) return cookies;
  for (const auto& field : headers.values("Set-Cookie")) {
    if (auto cookie = parseSetCookie(field, url, now)) cookies.push_back(std::move(*cookie));
  }
  return cookies;
}

std::string HttpCookie::requestHeaderValue(const std::vector<HttpCookie>& cookies) {
  std::string text;
  for (const auto& cookie : cookies) {
    // Cookies are joined in the order given, with "; " and no quoting. For example, the store's
    // cookiesForUrl hands them over longest path first.
    if (!text.empty()) text += "; ";
    text += cookie.name;
    text += '=';
    text += cookie.value;
  }
  return text;
}

}  // namespace platform
