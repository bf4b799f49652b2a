/*
 * Builds the analytics library's errors: each factory makes an Error in kLMAErrorDomain with the
 * caller's code, and the forms differ only in which user-info entries they add (none, a
 * description, a description and a file path, or a description and an underlying error).
 */
#include "analytics/LMAError.h"

#include "platform/storage/FileError.h"

namespace fv {

using platform::Dictionary;
using platform::Error;

// Builds the error without any dictionary, so its user info stays empty, as the tests expect for
// the bare-code form.
Error LMAError::errorWithCode(long code) { return Error(kLMAErrorDomain, code); }

Error LMAError::errorWithCode(long code, std::string description) {
  return Error(kLMAErrorDomain, code, Dictionary{{platform::kLocalizedDescriptionKey, std::move(description)}});
}

Error LMAError::errorWithFailedFilePath(long code, std::string path, std::string description) {
  return Error(kLMAErrorDomain, code,
               Dictionary{{platform::kLocalizedDescriptionKey, std::move(description)},
                          {platform::kFilePathErrorKey, std::move(path)}});
}

Error LMAError::errorWithUnderlyingError(long code, Error underlying, std::string description) {
  Error error(kLMAErrorDomain, code,
              Dictionary{{platform::kLocalizedDescriptionKey, std::move(description)},
                         {platform::kUnderlyingErrorKey, platform::errorValue(underlying)}});
  // This runs after the dictionary has been built from `underlying`, so the move cannot empty it
  // before errorValue reads it; the cause then sits both in user info and as the error's own
  // underlying.
  error.setUnderlying(std::move(underlying));
  return error;
}

}  // namespace fv
