#pragma once
// Errors of the analytics library: domain "com.lumo.analytics.error" with a
// code of the caller's choosing, a description, and optionally the file
// that failed (under the platform's "NSFilePath") or the error underneath
// (under "NSUnderlyingError", and as the error's underlying one). Class
// operations only; the format forms take "%@"-style formats (Format.h).

#include <string>
#include <string_view>

#include "platform/core/Error.h"
#include "platform/core/Format.h"

namespace fv {

inline constexpr const char* kLMAErrorDomain = "com.lumo.analytics.error";

class LMAError {
 public:
  LMAError() = delete;

  // No user info.
  static platform::Error errorWithCode(long code);
  static platform::Error errorWithCode(long code, std::string description);
  template <class... Args>
  static platform::Error errorWithFormat(long code, std::string_view format, const Args&... args) {
    return errorWithCode(code, platform::format(format, args...));
  }

  static platform::Error errorWithFailedFilePath(long code, std::string path, std::string description);
  template <class... Args>
  static platform::Error errorWithFailedFilePathAndFormat(long code, std::string path, std::string_view format,
                                                          const Args&... args) {
    return errorWithFailedFilePath(code, std::move(path), platform::format(format, args...));
  }

  static platform::Error errorWithUnderlyingError(long code, platform::Error underlying, std::string description);
  template <class... Args>
  static platform::Error errorWithUnderlyingErrorAndFormat(long code, platform::Error underlying,
                                                           std::string_view format, const Args&... args) {
    return errorWithUnderlyingError(code, std::move(underlying), platform::format(format, args...));
  }
};

}  // namespace fv
