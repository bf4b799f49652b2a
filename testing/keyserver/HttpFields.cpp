/*
 * Formats and parses HTTP header values: dates of the form "Wkd, DD Mon YYYY HH:MM:SS GMT", Range
 * and Content-Range byte ranges, and Authorization credentials. Each parser drives a Scanner
 * through every step without branching on failure. The Scanner consumes a string_view from left to
 * right and, once a step fails, fails every later one. A single check of done() at the end
 * therefore tells whether the whole text matched.
 */
#include "testing/keyserver/HttpFields.h"

#include <array>
#include <charconv>
#include <ctime>

#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/security/Encoding.h"

namespace fvtest {
namespace {

// Indexes match std::tm: 0 is Sunday in tm_wday and January in tm_mon. formatting indexes these
// arrays directly, and name() returns tm_mon as it is.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the text a piece at a time; every step fails once one has failed.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}

  bool literal(std::string_view expected) {
    // Once ok_ is false, nothing more is consumed and false is returned.
    ok_ = ok_ && rest_.starts_with(expected);
    if (ok_) rest_.remove_prefix(expected.size());
    return ok_;
  }

  // A decimal number of `minDigits` to `maxDigits` digits.
  uint64_t number(size_t minDigits, size_t maxDigits) {
    size_t digits = 0;
    while (digits < rest_.size() && digits < maxDigits && rest_[digits] >= '0' && rest_[digits] <= '9') ++digits;
    uint64_t value = 0;
    // Fewer than minDigits digits fails the scan. On failure 0 is returned, so callers must rely
    // on done() and not on the value.
    ok_ = ok_ && digits >= minDigits &&
          std::from_chars(rest_.data(), rest_.data() + digits, value).ec == std::errc();
    if (ok_) rest_.remove_prefix(digits);
    return value;
  }

  // The index of the three-letter name in `names`.
  template <size_t N>
  size_t name(const std::array<std::string_view, N>& names) {
    // Takes the first name the rest starts with. The names are distinct three-letter words, so
    // their order does not matter.
    for (size_t i = 0; ok_ && i < N; ++i) {
      if (rest_.starts_with(names[i])) {
        rest_.remove_prefix(names[i].size());
        return i;
      }
    }
    ok_ = false;
    return 0;
  }

  // True only if every step succeeded and the whole text was consumed.
  bool done() const { return ok_ && rest_.empty(); }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

// The largest 19-digit number is 9,999,999,999,999,999,999, below the uint64_t maximum of
// 18,446,744,073,709,551,615, so from_chars cannot overflow.
constexpr uint64_t kMaxDigits = 19;  // fits in uint64_t

}  // namespace

std::string formatHttpDate(int64_t secondsSince1970) {
  std::time_t time = static_cast<std::time_t>(secondsSince1970);
  std::tm tm{};
  // gmtime_r fills the fields in UTC. Example: 0 becomes a Thursday, 1 January 1970, 00:00:00.
  gmtime_r(&time, &tm);
  return platform::format("%@, %d %@ %04d %02d:%02d:%02d GMT", kWeekdays[static_cast<size_t>(tm.tm_wday)],
                          tm.tm_mday, kMonths[static_cast<size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                          tm.tm_min, tm.tm_sec);
}

std::optional<int64_t> parseHttpDate(std::string_view text) {
  Scanner in(text);
  // The weekday must be a valid name but is never compared against the date.
  in.name(kWeekdays);
  in.literal(", ");
  std::tm tm{};
  tm.tm_mday = static_cast<int>(in.number(1, 2));
  in.literal(" ");
  tm.tm_mon = static_cast<int>(in.name(kMonths));
  in.literal(" ");
  tm.tm_year = static_cast<int>(in.number(4, 4)) - 1900;
  in.literal(" ");
  tm.tm_hour = static_cast<int>(in.number(2, 2));
  in.literal(":");
  tm.tm_min = static_cast<int>(in.number(2, 2));
  in.literal(":");
  tm.tm_sec = static_cast<int>(in.number(2, 2));
  in.literal(" GMT");
  // Only the field ranges are checked. A seconds value of 60 is let through for a leap second; the
  // month is already bounded by name().
  if (!in.done() || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  return static_cast<int64_t>(timegm(&tm));
}

std::optional<ByteRange> parseRange(std::string_view text) {
  // Leading and trailing whitespace are trimmed first. "bytes=100-" gives first 100 with no last;
  // "bytes=100-199" gives 100 to 199. "bytes=-500" fails because first needs a digit, and
  // "0-1,5-6" fails done().
  Scanner in(platform::trimView(text));
  ByteRange range;
  in.literal("bytes=");
  range.first = in.number(1, kMaxDigits);
  in.literal("-");
  if (in.done()) return range;
  range.last = in.number(1, kMaxDigits);
  // A reversed range such as "bytes=200-100" is rejected.
  if (!in.done() || *range.last < range.first) return std::nullopt;
  return range;
}

std::optional<ContentRange> parseContentRange(std::string_view text) {
  Scanner in(platform::trimView(text));
  ContentRange range;
  // "bytes 0-99/1000" gives 0, 99 and 1000. A total of "*" fails, because number() needs at least
  // one digit.
  in.literal("bytes ");
  range.first = in.number(1, kMaxDigits);
  in.literal("-");
  range.last = in.number(1, kMaxDigits);
  in.literal("/");
  range.total = in.number(1, kMaxDigits);
  if (!in.done() || range.last < range.first) return std::nullopt;
  return range;
}

Credentials parseAuthorization(std::string_view value) {
  Credentials credentials;
  value = platform::trimView(value);
  // Blank input returns Credentials as default-constructed, before the scheme is set to other.
  if (value.empty()) return credentials;
  auto space = value.find(' ');
  std::string_view scheme = value.substr(0, space);
  std::string_view rest = space == std::string_view::npos ? std::string_view() : platform::trimView(value.substr(space));
  // Any scheme that is not recognised stays `other`. So does a Bearer with no token, and a Basic
  // whose value does not decode or has no colon.
  credentials.scheme = AuthScheme::other;
  if (platform::equalsIgnoringCase(scheme, "Bearer") && !rest.empty()) {
    credentials.scheme = AuthScheme::bearer;
    credentials.secret = std::string(rest);
  } else if (platform::equalsIgnoringCase(scheme, "Basic")) {
    auto decoded = platform::base64Decode(rest);
    if (!decoded) return credentials;
    std::string pair = platform::toString(*decoded);
    // The value is split at the first colon, so the secret may contain colons: "dev:a:b" gives
    // user "dev" and secret "a:b".
    auto colon = pair.find(':');
    if (colon == std::string::npos) return credentials;
    credentials.scheme = AuthScheme::basic;
    credentials.user = pair.substr(0, colon);
    credentials.secret = pair.substr(colon + 1);
  }
  return credentials;
}

const char* authSchemeName(AuthScheme scheme) {
  switch (scheme) {
    case AuthScheme::none: return "none";
    case AuthScheme::basic: return "Basic";
    case AuthScheme::bearer: return "Bearer";
    case AuthScheme::other: return "other";
  }
  // Reached only for a value outside the named enumerators.
  return "other";
}

}  // namespace fvtest
