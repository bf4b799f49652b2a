#include "platform/core/Url.h"

#include <arpa/inet.h>

#include <filesystem>
#include <system_error>

#include "platform/core/Data.h"
#include "platform/core/Strings.h"

namespace platform {
namespace {

constexpr std::string_view kSubDelims = "!$&'()*+,;=";
constexpr std::string_view kGenDelims = ":/?#[]@";
constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// Extra characters each component may carry besides unreserved, sub-delims
// and percent escapes.
constexpr std::string_view kPasswordExtra = ":";
constexpr std::string_view kPathExtra = ":@/";
// Raw '[' and ']' are taken in a query or fragment too ("to[0]=1"): servers
// send them there and browsers follow such URLs. They are kept escaped
// (escapeBrackets), so that the URL written out and sent is valid.
constexpr std::string_view kQueryExtra = ":@/?[]";
// What a value inside a query pair may not carry as it is.
constexpr std::string_view kQueryValueReserved = "#[]&=+";
// What a file path may not carry as it is inside a URL path.
constexpr std::string_view kFilePathReserved = "?#[]";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isIn(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

bool isPercentEscapeAt(std::string_view s, std::size_t i) {
  return i + 2 < s.size() && s[i] == '%' && hexDigitValue(s[i + 1]) >= 0 && hexDigitValue(s[i + 2]) >= 0;
}

std::string escapeBrackets(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '[') {
      out += "%5B";
    } else if (c == ']') {
      out += "%5D";
    } else {
      out += c;
    }
  }
  return out;
}

// True when every character is unreserved, a sub-delim, one of `extra`, or
// part of a well-formed percent escape.
bool isComponent(std::string_view s, std::string_view extra) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (!isPercentEscapeAt(s, i)) return false;
      i += 2;
    } else if (!isUnreserved(c) && !isIn(kSubDelims, c) && !isIn(extra, c)) {
      return false;
    }
  }
  return true;
}

bool isScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s)
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

bool isIPv6(std::string_view s) {
  in6_addr address;
  return inet_pton(AF_INET6, std::string(s).c_str(), &address) == 1;
}

std::optional<int> parsePort(std::string_view s) {
  int port = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    port = port * 10 + (c - '0');
    if (port > 65535) return std::nullopt;
  }
  return port;
}

// The last segment of `path` is dropped with the '/' before it.
void removeLastSegment(std::string& path) {
  auto slash = path.rfind('/');
  path.erase(slash == std::string::npos ? 0 : slash);
}

// Resolves "." and ".." segments of a path.
std::string removeDotSegments(std::string_view input) {
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../")) {
      input.remove_prefix(3);
      removeLastSegment(output);
    } else if (input == "/..") {
      input = "/";
      removeLastSegment(output);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      auto end = input.find('/', 1);
      if (end == std::string_view::npos) end = input.size();
      output.append(input.substr(0, end));
      input.remove_prefix(end);
    }
  }
  return output;
}

std::string unescapedBytes(std::string_view s) {
  // A Url's parts are either checked by parse() or escaped by this file, so
  // their escapes are well-formed and the fallback is never taken.
  return percentUnescape(s, Unescaped::Bytes).value_or(std::string(s));
}

std::optional<std::string> unescapeQueryPart(std::string_view part, QueryEncoding encoding) {
  if (encoding == QueryEncoding::Plain) return percentUnescape(part);
  std::string spaced(part);
  for (char& c : spaced)
    if (c == '+') c = ' ';
  return percentUnescape(spaced);
}

std::string escapeQueryPart(std::string_view part, QueryEncoding encoding) {
  if (encoding == QueryEncoding::Plain) return percentEscape(part, kQueryValueReserved);
  std::string out;
  std::size_t start = 0;
  for (auto space = part.find(' '); space != std::string_view::npos; space = part.find(' ', start)) {
    out += percentEscape(part.substr(start, space - start), kQueryValueReserved);
    out += '+';
    start = space + 1;
  }
  out += percentEscape(part.substr(start), kQueryValueReserved);
  return out;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  Url url;
  std::string_view rest = text;

  auto delimiter = rest.find_first_of(":/?#");
  if (delimiter != std::string_view::npos && rest[delimiter] == ':') {
    // Either a scheme, or a relative path whose first segment has a colon,
    // which a reference cannot have since it would read as a scheme.
    if (!isScheme(rest.substr(0, delimiter))) return std::nullopt;
    url.scheme_ = rest.substr(0, delimiter);
    rest.remove_prefix(delimiter + 1);
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(authority.size());
    url.hasAuthority_ = true;

    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userInfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      auto colon = userInfo.find(':');
      std::string_view user = userInfo.substr(0, colon);
      if (!isComponent(user, {})) return std::nullopt;
      url.user_ = std::string(user);
      if (colon != std::string_view::npos) {
        std::string_view password = userInfo.substr(colon + 1);
        if (!isComponent(password, kPasswordExtra)) return std::nullopt;
        url.password_ = std::string(password);
      }
    }

    std::string_view portText;
    if (authority.starts_with('[')) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view literal = authority.substr(1, close - 1);
      if (!isIPv6(literal)) return std::nullopt;
      url.host_ = literal;
      std::string_view after = authority.substr(close + 1);
      if (!after.empty() && after[0] != ':') return std::nullopt;
      if (!after.empty()) portText = after.substr(1);
    } else {
      auto colon = authority.find(':');
      std::string_view host = authority.substr(0, colon);
      if (!isComponent(host, {})) return std::nullopt;
      url.host_ = host;
      if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    }
    // An empty port ("host:") is the same as none.
    if (!portText.empty()) {
      url.port_ = parsePort(portText);
      if (!url.port_) return std::nullopt;
    }
  }

  auto pathEnd = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, pathEnd);
  if (!isComponent(path, kPathExtra)) return std::nullopt;
  url.path_ = path;
  rest.remove_prefix(path.size());

  if (rest.starts_with('?')) {
    std::string_view query = rest.substr(1, rest.find('#') - 1);
    if (!isComponent(query, kQueryExtra)) return std::nullopt;
    url.query_ = escapeBrackets(query);
    rest.remove_prefix(query.size() + 1);
  }
  if (rest.starts_with('#')) {
    std::string_view fragment = rest.substr(1);
    if (!isComponent(fragment, kQueryExtra)) return std::nullopt;
    url.fragment_ = escapeBrackets(fragment);
  }
  return url;
}

std::optional<Url> Url::parse(std::string_view text, const Url& base) {
  auto reference = parse(text);
  if (!reference) return std::nullopt;
  return base.resolve(*reference);
}

bool Url::isValid(std::string_view text) { return parse(text).has_value(); }

Url Url::fileUrl(std::string_view path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), error);
  Url url;
  url.scheme_ = "file";
  url.hasAuthority_ = true;
  url.path_ = percentEscape(error ? std::string(path) : absolute.string(), kFilePathReserved);
  return url;
}

Url Url::resolve(const Url& reference) const {
  Url target;
  auto takeAuthority = [&target](const Url& from) {
    target.hasAuthority_ = from.hasAuthority_;
    target.user_ = from.user_;
    target.password_ = from.password_;
    target.host_ = from.host_;
    target.port_ = from.port_;
  };

  if (!reference.scheme_.empty()) {
    target.scheme_ = reference.scheme_;
    takeAuthority(reference);
    target.path_ = removeDotSegments(reference.path_);
    target.query_ = reference.query_;
  } else {
    if (reference.hasAuthority_) {
      takeAuthority(reference);
      target.path_ = removeDotSegments(reference.path_);
      target.query_ = reference.query_;
    } else {
      if (reference.path_.empty()) {
        target.path_ = path_;
        target.query_ = reference.query_ ? reference.query_ : query_;
      } else {
        if (reference.path_.starts_with('/')) {
          target.path_ = removeDotSegments(reference.path_);
        } else if (hasAuthority_ && path_.empty()) {
          target.path_ = removeDotSegments("/" + reference.path_);
        } else {
          auto slash = path_.rfind('/');
          std::string merged = slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
          target.path_ = removeDotSegments(merged + reference.path_);
        }
        target.query_ = reference.query_;
      }
      takeAuthority(*this);
    }
    target.scheme_ = scheme_;
  }
  target.fragment_ = reference.fragment_;
  return target;
}

std::string Url::absoluteString() const {
  std::string text;
  if (!scheme_.empty()) text += scheme_ + ':';
  if (hasAuthority_) {
    text += "//";
    if (user_) {
      text += *user_;
      if (password_) text += ':' + *password_;
      text += '@';
    }
    text += host_.find(':') == std::string::npos ? host_ : '[' + host_ + ']';
    if (port_) text += ':' + std::to_string(*port_);
  } else if (path_.starts_with("//")) {
    // Without this the path's first segment would read back as a host.
    text += "/.";
  }
  text += path_;
  if (query_) text += '?' + *query_;
  if (fragment_) text += '#' + *fragment_;
  return text;
}

std::string Url::lastPathComponent() const {
  auto end = path_.find_last_not_of('/');
  if (end == std::string::npos) return path_.empty() ? std::string() : std::string("/");
  auto start = path_.rfind('/', end);
  start = start == std::string::npos ? 0 : start + 1;
  return unescapedBytes(std::string_view(path_).substr(start, end + 1 - start));
}

std::string Url::pathExtension() const {
  std::string name = lastPathComponent();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

namespace {

// `scheme` is `lowerName` in any case (both ASCII letters only).
bool schemeIs(std::string_view scheme, std::string_view lowerName) {
  if (scheme.size() != lowerName.size()) return false;
  for (std::size_t i = 0; i < lowerName.size(); ++i)
    if ((scheme[i] | 0x20) != lowerName[i]) return false;
  return true;
}

}  // namespace

bool Url::isFileUrl() const { return schemeIs(scheme_, "file"); }

int Url::effectivePort() const {
  if (port_) return *port_;
  if (schemeIs(scheme_, "http")) return 80;
  if (schemeIs(scheme_, "https")) return 443;
  return 0;
}

std::string Url::filePath() const { return unescapedBytes(path_); }

std::string percentEscape(std::string_view text, std::string_view extraReserved) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    bool reserved = isIn(kGenDelims, c) || isIn(kSubDelims, c);
    if (isUnreserved(c) || (reserved && !isIn(extraReserved, c))) {
      out += c;
    } else {
      auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0x0F];
    }
  }
  return out;
}

std::optional<std::string> percentUnescape(std::string_view text, Unescaped as) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (!isPercentEscapeAt(text, i)) return std::nullopt;
    out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
    i += 2;
  }
  if (as == Unescaped::Text && !isValidUtf8(out)) return std::nullopt;
  return out;
}

std::optional<std::vector<QueryItem>> parseQuery(std::string_view query, QueryEncoding encoding) {
  std::vector<QueryItem> items;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    if (piece.empty()) continue;

    auto equals = piece.find('=');
    QueryItem item;
    auto name = unescapeQueryPart(piece.substr(0, equals), encoding);
    if (!name) return std::nullopt;
    item.name = std::move(*name);
    if (equals != std::string_view::npos) {
      item.value = unescapeQueryPart(piece.substr(equals + 1), encoding);
      if (!item.value) return std::nullopt;
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::string buildQuery(const std::vector<QueryItem>& items, QueryEncoding encoding) {
  std::string query;
  for (const auto& item : items) {
    if (!query.empty()) query += '&';
    query += escapeQueryPart(item.name, encoding);
    if (item.value) query += '=' + escapeQueryPart(*item.value, encoding);
  }
  return query;
}

}  // namespace platform
