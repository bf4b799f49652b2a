/*
 * Turns errno values into platform errors. posixError wraps the system's message in the POSIX
 * domain. fileError picks a Cocoa code from the errno and the kind of access, then attaches the
 * path and the POSIX error beneath it.
 */
#include "platform/storage/FileError.h"

#include <cerrno>
#include <cstring>

namespace platform {

Error posixError(int errnum) {
  char buf[256];
  // GNU strerror_r answers a pointer that may or may not be `buf`.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // The text is copied into a std::string before `buf` goes out of scope.
  return Error(kPOSIXErrorDomain, errnum, Dictionary{{kLocalizedDescriptionKey, std::string(text)}});
}

Error fileError(int errnum, FileAccess access, const std::string& path) {
  long code = 0;
  // Removing counts as not reading, so it takes the write-side codes: ENOENT on a removal gives 4,
  // while on a read it gives 260.
  const bool reading = access == FileAccess::Reading;
  switch (errnum) {
    case ENOENT:
    case ENOTDIR:
      code = reading ? cocoa_error::kFileReadNoSuchFile : cocoa_error::kFileNoSuchFile;
      break;
    case EACCES:
    case EPERM:
      code = reading ? cocoa_error::kFileReadNoPermission : cocoa_error::kFileWriteNoPermission;
      break;
    case ENAMETOOLONG:
    case EINVAL:
      code = reading ? cocoa_error::kFileReadInvalidFileName : cocoa_error::kFileWriteInvalidFileName;
      break;
    case EEXIST:
    case ENOTEMPTY:
      // Reading has no codes of its own for exists, no space or read-only, so those errors fall
      // back to 256.
      code = reading ? cocoa_error::kFileReadUnknown : cocoa_error::kFileWriteFileExists;
      break;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      code = reading ? cocoa_error::kFileReadUnknown : cocoa_error::kFileWriteOutOfSpace;
      break;
    case EROFS:
      code = reading ? cocoa_error::kFileReadUnknown : cocoa_error::kFileWriteVolumeReadOnly;
      break;
    default:
      code = reading ? cocoa_error::kFileReadUnknown : cocoa_error::kFileWriteUnknown;
  }
  // The Cocoa error carries the path, and the POSIX error it came from goes beneath it as its
  // underlying error.
  Error e(kCocoaErrorDomain, code, Dictionary{{kFilePathErrorKey, path}});
  e.setUnderlying(posixError(errnum));
  return e;
}

}  // namespace platform
