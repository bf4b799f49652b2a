#pragma once
// Error domains and codes of the file layer, and the one place that turns an
// errno into the platform's file errors. A failed file operation answers an
// Error in the "NSCocoaErrorDomain" whose code says what kind of failure it
// was (no such file, no permission, out of space, ...), with the POSIX error
// as its underlying error and the path under "NSFilePath".
//
// Easy to get wrong: the Cocoa code depends on whether the operation was
// reading or writing (a missing file is 260 when read, 4 when removed or
// moved), so callers say which with FileAccess.

#include <string>

#include "platform/core/Error.h"

namespace platform {

inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kFilePathErrorKey = "NSFilePath";

namespace cocoa_error {
inline constexpr long kFileNoSuchFile = 4;
inline constexpr long kFileLocking = 255;
inline constexpr long kFileReadUnknown = 256;
inline constexpr long kFileReadNoPermission = 257;
inline constexpr long kFileReadInvalidFileName = 258;
inline constexpr long kFileReadCorruptFile = 259;
inline constexpr long kFileReadNoSuchFile = 260;
inline constexpr long kFileReadTooLarge = 263;
inline constexpr long kFileWriteUnknown = 512;
inline constexpr long kFileWriteNoPermission = 513;
inline constexpr long kFileWriteInvalidFileName = 514;
inline constexpr long kFileWriteFileExists = 516;
inline constexpr long kFileWriteOutOfSpace = 640;
inline constexpr long kFileWriteVolumeReadOnly = 642;
inline constexpr long kPropertyListReadCorrupt = kDataFormatErrorCode;
inline constexpr long kPropertyListWriteInvalid = 3851;
}  // namespace cocoa_error

enum class FileAccess { Reading, Writing, Removing };

// "NSPOSIXErrorDomain" error for `errnum`, described by the system's text.
Error posixError(int errnum);

// The file error for a failed system call on `path`.
Error fileError(int errnum, FileAccess access, const std::string& path);

}  // namespace platform
