#pragma once
// PZErrorUtility reads and classifies the social network's request errors.
// For now it makes the synthetic error that reports a changed device
// password: callers treat it like a graph error whose token was refused
// (code 190) with the subcode that says the system account needs its
// credentials confirmed (65001), so the usual reconnect path handles it.

#include <optional>

#include "platform/core/Error.h"

namespace fv {

// User-info key of the parsed response body an HTTP error carries.
inline constexpr const char* kPZErrorParsedJSONResponseKey = "com.plaza.sdk:ParsedJSONResponseKey";

class PZErrorUtility {
 public:
  PZErrorUtility() = delete;

  // Domain "com.plaza.sdk", code 5; the parsed response
  // {"body": {"error": {"code": 190, "error_subcode": 65001}}}; `innerError`
  // under "com.plaza.sdk:ErrorInnerErrorKey" when given.
  static platform::Error pzerrorForSystemPasswordChange(const std::optional<platform::Error>& innerError);
};

}  // namespace fv
