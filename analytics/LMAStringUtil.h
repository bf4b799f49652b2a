#pragma once
// The text rules of the analytics wire format: how keys and values of a hit
// are percent-encoded and decoded, how a query is taken apart, and the
// number texts that hit fields carry. Class operations only.
//
// Easy to get wrong: the escape set is the collection protocol's own, not
// a standard one. Every byte that is not a letter, digit or one of "-._~'"
// is escaped, the ASCII apostrophe passes, and a space becomes "+".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Value.h"

namespace fv {

class LMAStringUtil {
 public:
  LMAStringUtil() = delete;

  // UTF-8 text escaped as %XX (":/?#[]@!$&()*+,;=" and the typographic
  // apostrophe U+2019 among them), spaces as "+".
  static std::string percentEncode(std::string_view text);
  // "+" as a space, then %XX escapes undone; nullopt for a "%" without two
  // hex digits after it, or escapes that do not form UTF-8.
  static std::optional<std::string> percentDecode(std::string_view text);
  // Without one leading "&".
  static std::string stripLeadingAmpersand(std::string_view key);

  // What follows the first "?"; "" when there is none.
  static std::string urlParams(std::string_view url);
  // "a=1&b" as {"a": "1", "b": ""}, decoded, in order; a later duplicate
  // key wins. Empty pieces ("a=1&&b") and pairs whose key or value does not
  // decode are left out.
  static platform::Dictionary decodeParametersFromQuery(std::string_view query);
  // The decoded query of a URL (empty without one); nullopt when the text
  // is not a URL.
  static std::optional<platform::Dictionary> decodeParametersFromUrl(std::string_view url);
  // Without white space and line ends at either end.
  static std::string trim(std::string_view text);

  static std::string intString(std::int64_t value);
  static std::string uintString(std::uint64_t value);
  // The value with `decimals` decimals, trailing zeros and a bare "." after
  // the decimal point dropped: (1.5, 2) gives "1.5", (2.0, 2) gives "2".
  static std::string decimalString(double value, int decimals);
  // An amount in millionths as a decimal text without trailing zeros and
  // without a leading zero: 1500000 gives "1.5", 500000 gives ".5", -3 gives
  // "-.000003". Right over the whole range, INT64_MIN included.
  static std::string currencyMicrosString(std::int64_t micros);
};

}  // namespace fv
