#pragma once
// One-line descriptions of exceptions and errors for analytics hits and
// diagnostics. Class operations only.

#include <optional>

#include "platform/core/Error.h"
#include "platform/core/OptionalText.h"

namespace fv {

class LMAUtil {
 public:
  LMAUtil() = delete;

  // The exception's name and call-stack symbols, at most 150 characters
  // (LMAExceptionParser); nothing without an exception.
  static platform::OptionalText descriptionFromException(const platform::Exception* exception);
  // "<domain> <code>: <localized description>"; nothing without an error.
  static platform::OptionalText descriptionFromError(const std::optional<platform::Error>& error);
};

}  // namespace fv
