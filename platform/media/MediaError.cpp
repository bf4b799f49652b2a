/*
 * Builds a kCocoaErrorDomain error carrying the given localized description and, when the path is
 * non-empty, the file path too.
 */
#include "platform/media/MediaError.h"

#include "platform/storage/FileError.h"

namespace platform {

Error mediaError(long code, std::string description, const std::string& path) {
  Dictionary info{{kLocalizedDescriptionKey, Value(std::move(description))}};
  if (!path.empty()) info.set(kFilePathErrorKey, Value(path));
  return Error(kCocoaErrorDomain, code, std::move(info));
}

}  // namespace platform
