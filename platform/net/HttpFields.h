#pragma once
// The few HTTP header values the key servers and file servers (the product
// server and the test stand-in) read and write (dates are HttpDate.h): the
// byte ranges of "Range" and "Content-Range", and the credentials of
// "Authorization".
//
// Easy to get wrong: the clients write the day of a date without a leading
// zero ("Sun, 6 Nov 1994 08:49:37 GMT") and put the total size, not the last
// byte, in the middle of the "Content-Range" of an upload ("bytes 5-10/10");
// the parsers accept both forms and the usual ones.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/HttpDate.h"

namespace platform {

// (formatHttpDate and parseHttpDate come with HttpDate.h.)

// "bytes=S-" (last absent) or "bytes=S-E".
struct ByteRange {
  uint64_t first = 0;
  std::optional<uint64_t> last;
};
// nullopt for other units, several ranges, suffix ranges ("bytes=-5") and E < S.
std::optional<ByteRange> parseRange(std::string_view text);

// "bytes S-E/T".
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t total = 0;
};
// nullopt unless the form is "bytes S-E/T" with numbers and S <= E.
std::optional<ContentRange> parseContentRange(std::string_view text);

enum class AuthScheme { none, basic, bearer, other };

// What an "Authorization" value names. For Basic: `user` and `secret` (the
// password); for Bearer: `secret` (the token). A Basic value that does not
// decode to "user:password" counts as `other`.
struct Credentials {
  AuthScheme scheme = AuthScheme::none;
  std::string user;
  std::string secret;
};
Credentials parseAuthorization(std::string_view value);

}  // namespace platform
