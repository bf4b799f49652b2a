/*
 * Gives the two shared booleans as function-local statics, parses "true" and "false" ignoring
 * case, and archives the value under the key "value".
 */
#include "tagmanager/values/TAGBoolean.h"

#include "platform/core/Strings.h"

namespace fv {

namespace {

constexpr const char* kValueKey = "value";

}  // namespace

const TAGBoolean& TAGBoolean::yes() {
  // A function-local static is built on the first call, and C++ makes that initialisation
  // thread-safe.
  static const TAGBoolean shared(true);
  return shared;
}

const TAGBoolean& TAGBoolean::no() {
  static const TAGBoolean shared(false);
  return shared;
}

std::optional<TAGBoolean> TAGBoolean::booleanWithString(std::string_view text) {
  if (platform::equalsIgnoringCase(text, "true")) return booleanWithBool(true);
  if (platform::equalsIgnoringCase(text, "false")) return booleanWithBool(false);
  return std::nullopt;
}

void TAGBoolean::encodeWithCoder(platform::Dictionary& coder) const { coder.set(kValueKey, value_); }

TAGBoolean TAGBoolean::decodeWithCoder(const platform::Dictionary& coder) {
  const platform::Value& value = coder.get(kValueKey);
  // Anything but a stored bool true decodes as false, including a missing key or the text "true".
  return TAGBoolean(value.isBool() && value.asBool());
}

}  // namespace fv
