#pragma once
// How media failures are reported. Decoding and encoding failures are
// platform errors in kCocoaErrorDomain, the domain the file layer uses:
// kFileReadCorruptFile for data that is not an image or video this platform
// reads, kFileReadTooLarge for a size refused before anything is allocated,
// kFileWriteUnknown when encoding fails. Failures of the file itself (missing,
// unreadable) come through as the file layer reports them.

#include <string>

#include "platform/core/Error.h"

namespace platform {

// An error of kCocoaErrorDomain with `description` as its localized
// description (and the file path under "NSFilePath" when one is given).
Error mediaError(long code, std::string description, const std::string& path = {});

}  // namespace platform
