/*
 * Reads typed members out of a key server JSON reply and builds key paths. Each reader looks the
 * member up by name and converts it. The 32-bit reader goes through the 64-bit one.
 */
#include "engine/KeyServerWire.h"

#include <algorithm>
#include <limits>

#include "platform/core/Url.h"

namespace fv {

OptionalText textMember(const platform::Value& json, std::string_view name) {
  const platform::Value& v = json[name];
  if (!v.isString()) return std::nullopt;
  return v.asString();
}

bool boolMember(const platform::Value& json, std::string_view name) { return json[name].asBool(); }

int32_t int32Member(const platform::Value& json, std::string_view name) {
  // Clamps the 64-bit value before narrowing, so an out-of-range number saturates instead of
  // wrapping: 3000000000 gives 2147483647 and -3000000000 gives -2147483648.
  return static_cast<int32_t>(std::clamp<int64_t>(int64Member(json, name), std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

int64_t int64Member(const platform::Value& json, std::string_view name) { return json[name].asInt(); }

std::string keyPath(std::string_view prefix, std::string_view key) {
  return std::string(prefix) + platform::percentEscape(key, platform::kAllReservedCharacters);
}

}  // namespace fv
