/*
 * Parses the values of "Range", "Content-Range" and "Authorization". The range parsers call each
 * Scanner step in turn without checking it: a failed step makes every later step fail and leaves
 * the text alone, so one done() at the end answers for the whole form. Authorization splits off
 * the scheme at the first space and base64-decodes a Basic value.
 */
#include "platform/net/HttpFields.h"

#include <charconv>

#include "platform/core/Strings.h"
#include "platform/security/Encoding.h"

namespace platform {
namespace {

// Reads the text a piece at a time; every step fails once one has failed.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}

  bool literal(std::string_view expected) {
    ok_ = ok_ && rest_.starts_with(expected);
    if (ok_) rest_.remove_prefix(expected.size());
    return ok_;
  }

  // A decimal number of `minDigits` to `maxDigits` digits.
  uint64_t number(size_t minDigits, size_t maxDigits) {
    // Digits past maxDigits stay in the text, so a longer number fails later at done(). With 19
    // digits at most, from_chars cannot overflow.
    size_t digits = 0;
    while (digits < rest_.size() && digits < maxDigits && rest_[digits] >= '0' && rest_[digits] <= '9') ++digits;
    uint64_t value = 0;
    ok_ = ok_ && digits >= minDigits &&
          std::from_chars(rest_.data(), rest_.data() + digits, value).ec == std::errc();
    if (ok_) rest_.remove_prefix(digits);
    return value;
  }

  bool done() const { return ok_ && rest_.empty(); }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

constexpr uint64_t kMaxDigits = 19;  // fits in uint64_t

}  // namespace

std::optional<ByteRange> parseRange(std::string_view text) {
  Scanner in(platform::trimView(text));
  ByteRange range;
  in.literal("bytes=");
  range.first = in.number(1, kMaxDigits);
  in.literal("-");
  // Only the open form "bytes=S-" ends here. A suffix range such as "bytes=-5" has already failed
  // in number(), since '-' is not a digit.
  if (in.done()) return range;
  range.last = in.number(1, kMaxDigits);
  // range.last always holds a value here, 0 after a failed step. Leftover text, such as ",4-5" of
  // several ranges, fails done().
  if (!in.done() || *range.last < range.first) return std::nullopt;
  return range;
}

std::optional<ContentRange> parseContentRange(std::string_view text) {
  Scanner in(platform::trimView(text));
  ContentRange range;
  in.literal("bytes ");
  range.first = in.number(1, kMaxDigits);
  in.literal("-");
  range.last = in.number(1, kMaxDigits);
  in.literal("/");
  range.total = in.number(1, kMaxDigits);
  // The total is not compared with the other numbers, so the clients' "bytes 5-10/10" passes as
  // well as "bytes 0-9/10".
  if (!in.done() || range.last < range.first) return std::nullopt;
  return range;
}

Credentials parseAuthorization(std::string_view value) {
  Credentials credentials;
  value = platform::trimView(value);
  if (value.empty()) return credentials;
  auto space = value.find(' ');
  std::string_view scheme = value.substr(0, space);
  // Without a space the rest is empty, so a lone "Bearer" stays other.
  std::string_view rest = space == std::string_view::npos ? std::string_view() : platform::trimView(value.substr(space));
  credentials.scheme = AuthScheme::other;
  if (platform::equalsIgnoringCase(scheme, "Bearer") && !rest.empty()) {
    credentials.scheme = AuthScheme::bearer;
    credentials.secret = std::string(rest);
  } else if (platform::equalsIgnoringCase(scheme, "Basic")) {
    auto decoded = platform::base64Decode(rest);
    if (!decoded) return credentials;
    std::string pair = platform::toString(*decoded);
    // Only the first colon splits, so the password may itself hold colons.
    auto colon = pair.find(':');
    if (colon == std::string::npos) return credentials;
    credentials.scheme = AuthScheme::basic;
    credentials.user = pair.substr(0, colon);
    credentials.secret = pair.substr(colon + 1);
  }
  return credentials;
}

}  // namespace platform
