#pragma once
// Url is a parsed URL reference (RFC 3986): absolute ("https://h/p?q#f") or
// relative ("../p", "//h/p", ""). It is a plain value: cheap to copy,
// compared component by component, and rebuilt as text by absoluteString().
// Relative references are resolved against a base with resolve().
//
// Easy to get wrong: the component accessors answer the text as it stands in
// the URL, still percent-escaped ("a%20b", not "a b"), so that a URL rebuilds
// exactly. The one change: a raw '[' or ']' in a query or fragment, which
// servers send ("?to[0]=1"), is kept as "%5B" or "%5D", so that the text
// written out is a valid URL. Only the accessors that name a file (filePath,
// lastPathComponent, pathExtension) answer unescaped bytes; a name taken from
// an outside URL must still be confined before it becomes a local path.
//
// The percent-escaping and query helpers below work on UTF-8 text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Url {
 public:
  // The empty relative reference (the same document).
  Url() = default;

  // nullopt when the text is not a URL reference: characters a URL may not
  // carry (space, quote, <>\^`{|}, controls, non-ASCII; '[' and ']' outside
  // a query, a fragment and an IPv6 host), a '%' not followed by two hex
  // digits, a port that is not a number up to 65535, a malformed bracketed
  // IPv6 host, or a first path segment with ':' and no scheme.
  static std::optional<Url> parse(std::string_view text);
  // Parses `text` and resolves it against `base`.
  static std::optional<Url> parse(std::string_view text, const Url& base);
  static bool isValid(std::string_view text);

  // "file://" URL for a local path; a relative path is taken from the current
  // directory. The path is percent-escaped as needed.
  static Url fileUrl(std::string_view path);

  // The target of `reference` with this URL as base, dot segments removed.
  Url resolve(const Url& reference) const;

  // Empty when absent (a relative reference has no scheme).
  const std::string& scheme() const { return scheme_; }
  const std::optional<std::string>& user() const { return user_; }
  const std::optional<std::string>& password() const { return password_; }
  // Without the brackets of an IPv6 literal; empty when there is no authority.
  const std::string& host() const { return host_; }
  // Whether "//" and an authority (possibly empty, as in "file:///") is there.
  bool hasAuthority() const { return hasAuthority_; }
  std::optional<int> port() const { return port_; }
  const std::string& path() const { return path_; }
  // nullopt when there is no '?'; "" for a '?' with nothing after it.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  std::string absoluteString() const;

  // The last non-empty segment of the path, unescaped ("/" for the root).
  std::string lastPathComponent() const;
  // What follows the last '.' of lastPathComponent(); empty for none and for
  // a name that only starts with a dot.
  std::string pathExtension() const;

  bool isFileUrl() const;
  // The port a connection to this URL uses: its own, else 80 for http and
  // 443 for https (the scheme in any case); 0 when there is neither.
  int effectivePort() const;
  // The path, unescaped.
  std::string filePath() const;

  friend bool operator==(const Url&, const Url&) = default;

 private:
  std::string scheme_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  bool hasAuthority_ = false;
  std::string host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Every reserved character, plus '%', '"' and the space. Escaping with this
// set leaves only the unreserved characters (letters, digits, -._~) as they
// are, which is what a value placed inside a path segment needs.
inline constexpr std::string_view kAllReservedCharacters = "!*'();:@&=+$,/?%#[]\" ";

// Escapes each byte of `text` as %XX (uppercase hex) unless it is unreserved
// or a reserved character not named in `extraReserved`.
std::string percentEscape(std::string_view text, std::string_view extraReserved = {});

enum class Unescaped {
  Text,   // the result must be valid UTF-8
  Bytes,  // any bytes
};

// nullopt for a '%' not followed by two hex digits, and for a Text result
// that is not valid UTF-8. '+' stays '+'.
std::optional<std::string> percentUnescape(std::string_view text, Unescaped as = Unescaped::Text);

enum class QueryEncoding {
  Plain,  // '+' is a plus sign
  Form,   // form encoding: '+' is a space
};

// One name/value pair of a query; the value is absent for "name" with no '='.
struct QueryItem {
  std::string name;
  std::optional<std::string> value;
  friend bool operator==(const QueryItem&, const QueryItem&) = default;
};

// Splits "a=1&b=x%20y" into its pairs in order, unescaped; empty pieces
// ("&&") are skipped. nullopt when a name or value does not unescape.
std::optional<std::vector<QueryItem>> parseQuery(std::string_view query,
                                                 QueryEncoding encoding = QueryEncoding::Plain);
// The inverse: pairs joined with '&', names and values escaped.
std::string buildQuery(const std::vector<QueryItem>& items,
                       QueryEncoding encoding = QueryEncoding::Plain);

}  // namespace platform
