#pragma once
// "_enc": re-encodes the text "arg0". It is read as "input_format" ("text",
// its UTF-8 bytes, by default; "base16", "base64", "base64url") and written
// as "output_format" ("base16" by default, "base64", "base64url"), base64
// without padding when "no_padding" converts to true.
//
// Failures give the default value: an empty "arg0" silently; an unknown
// input or output format with the error "Encode: unknown input format: %@"
// or "Encode: unknown output format: %@"; an input its format cannot decode
// (base16 or base64 alike) with the error "Encode: invalid input: %@". No
// exception leaves the macro.

#include <string_view>

#include "tagmanager/runtime/TAGFunctionCallImplementation.h"

namespace fv {

class TAGEncode final : public TAGFunctionCallImplementation {
 public:
  static constexpr std::string_view functionId() { return "_enc"; }
  static constexpr std::string_view arg0Key() { return "arg0"; }
  static constexpr std::string_view inputFormatKey() { return "input_format"; }
  static constexpr std::string_view outputFormatKey() { return "output_format"; }
  static constexpr std::string_view noPaddingKey() { return "no_padding"; }

  TAGEncode() : TAGFunctionCallImplementation(functionId()) {}

  bool isCacheable() const override { return true; }
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) override;
};

}  // namespace fv
