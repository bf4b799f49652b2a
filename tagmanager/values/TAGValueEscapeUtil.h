#pragma once
// TAGValueEscapeUtil applies a macro reference's escapings to the value the
// macro gave, and percent-encodes and decodes plain text for URLs. Of the
// escaping codes (TAGPValue_Escaping) only EscapeUri (12) is carried out;
// any other code, and any escaping of a value that is not a string, logs an
// error and leaves the value as it was, so a container with an escaping we
// do not support still yields the unescaped text. The static flag of a
// value never changes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tagmanager/values/TAGObjectAndStatic.h"

namespace fv {

class TAGPBArray;
class TAGPValue;

class TAGValueEscapeUtil {
 public:
  TAGValueEscapeUtil() = delete;

  using ValueAndStatic = std::shared_ptr<const TAGPValueAndStatic>;

  // The codes (an Int32 array, as a value's escapingArray) one after the
  // other; none (null or empty) gives the input itself.
  static ValueAndStatic applyEscapings(const TAGPBArray* escapings, ValueAndStatic value);
  // The input itself, unless it is a string and the code is EscapeUri.
  static ValueAndStatic applyEscaping(std::int32_t escaping, ValueAndStatic value);
  // A new String value of the value's string, percent-encoded.
  static ValueAndStatic escapeUri(const ValueAndStatic& value);
  // A value of type String that has a string.
  static bool isValidStringType(const TAGPValue* value);

  // The UTF-8 bytes with everything but letters, digits and "-_.~" written
  // as "%" and two upper-case hexadecimal digits.
  static std::string urlEncode(std::string_view text);
  // Every escape replaced; nothing when an escape is malformed or the
  // result is not UTF-8.
  static std::optional<std::string> urlDecode(std::string_view text);
};

}  // namespace fv
