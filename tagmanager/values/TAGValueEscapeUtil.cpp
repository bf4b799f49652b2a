/*
 * Applies a list of escaping codes to a value-and-static pair, and percent-encodes or decodes text
 * for URLs. applyEscapings passes each code through applyEscaping in array order, so the output of
 * one code is the input of the next. applyEscaping checks that the value is a string and sends
 * only the URI code on to escapeUri, which builds a new value with the input's static flag.
 */
#include "tagmanager/values/TAGValueEscapeUtil.h"

#include "analytics/TAGLog.h"
#include "platform/core/Format.h"
#include "platform/core/Url.h"
#include "protobuf/TAGPContainerFormat.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {

TAGValueEscapeUtil::ValueAndStatic TAGValueEscapeUtil::applyEscapings(const TAGPBArray* escapings,
                                                                      ValueAndStatic value) {
  if (!escapings) return value;
  // Order matters: two URI escapings also encode the "%" that the first one produced, so "a b"
  // becomes "a%2520b".
  for (std::size_t i = 0; i < escapings->count(); ++i) value = applyEscaping(escapings->int32AtIndex(i), value);
  return value;
}

TAGValueEscapeUtil::ValueAndStatic TAGValueEscapeUtil::applyEscaping(std::int32_t escaping, ValueAndStatic value) {
  // A null value, a non-string or a String whose string was never set is logged and returned as
  // the same shared pointer.
  if (!value || !isValidStringType(value->value().get())) {
    TAGLog::error("Escaping can only be applied to strings.");
    return value;
  }
  if (escaping == TAGPValue_EscapingEscapeUri) return escapeUri(value);
  TAGLog::error(platform::format("Unsupported Value Escaping: %d", escaping));
  return value;
}

TAGValueEscapeUtil::ValueAndStatic TAGValueEscapeUtil::escapeUri(const ValueAndStatic& value) {
  // Called directly with a null value, escapeUri encodes the empty string and gives an empty
  // String value that is not static.
  auto escaped = urlEncode(value && value->value() ? value->value()->string() : std::string());
  return TAGPValueAndStatic::valueWithValue(TAGTypes::objectToValue(TAGObject(std::move(escaped))),
                                            value && value->isStatic());
}

bool TAGValueEscapeUtil::isValidStringType(const TAGPValue* value) {
  return value && value->hasType() && value->type() == TAGPValue_TypeString && value->hasString();
}

std::string TAGValueEscapeUtil::urlEncode(std::string_view text) {
  return platform::percentEscape(text, platform::kAllReservedCharacters);
}

std::optional<std::string> TAGValueEscapeUtil::urlDecode(std::string_view text) {
  return platform::percentUnescape(text, platform::Unescaped::Text);
}

}  // namespace fv
