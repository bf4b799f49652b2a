#pragma once
// JSON text to and from Value. The kinds stay apart both ways: true/false are
// bools, numbers written without a fraction or exponent are integers (an
// unsigned one beyond the int64 range becomes a double), the rest are doubles,
// and a double is written so that it reads back as a double ("2.0"). Object
// members keep their order in both directions.
//
// Easy to get wrong: decoding refuses a top-level scalar unless
// JsonRead::AllowFragments is given, and encoding likewise unless
// JsonWrite::AllowFragments is given. Nesting deeper than `maxDepth` arrays
// and objects fails with an error rather than recursing without bound.
// Failures carry kCocoaErrorDomain, code kJsonErrorCode and a description.

#include <string>
#include <string_view>

#include "platform/core/Error.h"
#include "platform/core/Result.h"
#include "platform/core/Value.h"

namespace platform {

inline constexpr long kJsonErrorCode = kDataFormatErrorCode;
inline constexpr std::size_t kJsonDefaultMaxDepth = 512;

enum class JsonRead : unsigned {
  Default = 0,
  AllowFragments = 1u << 2,  // a bare string, number, bool or null at the top
};

enum class JsonWrite : unsigned {
  Compact = 0,
  Pretty = 1u << 0,          // two-space indentation, one member per line
  SortedKeys = 1u << 1,      // members by byte order of their keys
  AllowFragments = 1u << 2,  // a top-level value that is not an array or object
};

constexpr JsonRead operator|(JsonRead a, JsonRead b) {
  return static_cast<JsonRead>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr JsonWrite operator|(JsonWrite a, JsonWrite b) {
  return static_cast<JsonWrite>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has(JsonRead set, JsonRead flag) { return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0; }
constexpr bool has(JsonWrite set, JsonWrite flag) { return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0; }

// A platform object that JSON carries as another value (typically the
// dictionary or array it wraps): jsonEncode writes jsonValue() in its place,
// and at the top level it counts as that value's kind.
class JsonRepresentable {
 public:
  virtual ~JsonRepresentable() = default;
  virtual Value jsonValue() const = 0;
};

struct JsonReadOptions {
  JsonReadOptions(JsonRead flags = JsonRead::Default, std::size_t maxDepth = kJsonDefaultMaxDepth)
      : flags(flags), maxDepth(maxDepth) {}
  JsonRead flags;
  std::size_t maxDepth;
};

struct JsonWriteOptions {
  JsonWriteOptions(JsonWrite flags = JsonWrite::Compact, std::size_t maxDepth = kJsonDefaultMaxDepth)
      : flags(flags), maxDepth(maxDepth) {}
  JsonWrite flags;
  std::size_t maxDepth;
};

// The value, or the error that stopped the read. The text must be UTF-8; a
// leading byte-order mark is skipped. A repeated key keeps its first
// position and its last value.
Result<Value> jsonDecode(std::string_view text, JsonReadOptions options = {});

// UTF-8 JSON text, or an error for NaN or infinite numbers, strings that are
// not UTF-8, and kinds JSON has no form for (data, date, an object that is
// not JsonRepresentable).
Result<std::string> jsonEncode(const Value& value, JsonWriteOptions options = {});

}  // namespace platform
