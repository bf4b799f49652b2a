/*
 * Implements "_enc": the text of arg0 is turned into bytes by its input format, then written out
 * in the output format. Reading parameters and decoding share one try block, so an exception from
 * a conversion or a decoder ends up as the invalid-input error. Encoding runs after the block on
 * bytes already known to exist.
 */
#include "tagmanager/macros/TAGEncode.h"

#include <exception>
#include <optional>
#include <string>

#include "analytics/TAGLog.h"
#include "platform/core/Format.h"
#include "tagmanager/values/TAGBase16.h"
#include "tagmanager/values/TAGBase64Encoder.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {

namespace {

using Padding = TAGBase64Encoder::Padding;

// The parameter's text, or `fallback` when the call has none.
std::string textParameter(const std::shared_ptr<TAGPValue>& value, std::string_view fallback) {
  // A given parameter of any kind is converted to its text, so the number 12 becomes "12".
  return value ? TAGTypes::valueToString(value)->asString().str() : std::string(fallback);
}

// Nothing for input the format rejects; base16 raises instead.
std::optional<platform::Bytes> decoded(const std::string& input, const std::string& format, Padding padding) {
  // Text input needs no decoding: its bytes are taken as they are.
  if (format == "text") return platform::Bytes(input.begin(), input.end());
  if (format == "base16") return TAGBase16::decode(input);
  if (format == "base64") return TAGBase64Encoder::decode(input, padding);
  // Reached only for "base64url", since evaluate rejects every other format before calling.
  return TAGBase64Encoder::decodeWebSafe(input, padding);
}

}  // namespace

std::shared_ptr<TAGPValue> TAGEncode::evaluate(const Parameters& parameters) {
  const auto arg0 = parameter(parameters, arg0Key());
  if (!arg0) return TAGTypes::defaultValue();
  const std::string input = TAGTypes::valueToString(arg0)->asString();
  // Checked before any format is read, so an empty arg0 gives the default value without a logged
  // error.
  if (input.empty()) return TAGTypes::defaultValue();

  std::optional<platform::Bytes> bytes;
  std::string outputFormat;
  Padding padding = Padding::With;
  try {
    const std::string inputFormat = textParameter(parameter(parameters, inputFormatKey()), "text");
    outputFormat = textParameter(parameter(parameters, outputFormatKey()), "base16");
    if (const auto noPadding = parameter(parameters, noPaddingKey()); noPadding && TAGTypes::valueToBoolean(noPadding)->asBool())
      padding = Padding::Without;
    // Validated before decoding so that an unknown format gets its own message rather than the
    // invalid-input one.
    if (inputFormat != "text" && inputFormat != "base16" && inputFormat != "base64" && inputFormat != "base64url") {
      TAGLog::error(platform::format("Encode: unknown input format: %@", inputFormat));
      return TAGTypes::defaultValue();
    }
    bytes = decoded(input, inputFormat, padding);
  } catch (const std::exception&) {
    // Reported below, as input that does not decode.
  }
  if (!bytes) {
    TAGLog::error(platform::format("Encode: invalid input: %@", input));
    return TAGTypes::defaultValue();
  }

  std::string output;
  // The output format is checked only after decoding, so a call with both bad input and a bad
  // output format reports the invalid input.
  if (outputFormat == "base16") {
    output = TAGBase16::encode(*bytes);
  } else if (outputFormat == "base64") {
    output = TAGBase64Encoder::encode(*bytes, padding);
  } else if (outputFormat == "base64url") {
    output = TAGBase64Encoder::encodeWebSafe(*bytes, padding);
  } else {
    TAGLog::error(platform::format("Encode: unknown output format: %@", outputFormat));
    return TAGTypes::defaultValue();
  }
  return TAGTypes::objectToValue(TAGObject(std::move(output)));
}

}  // namespace fv
