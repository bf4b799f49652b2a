#pragma once
// Names of the exceptions the protocol-buffer runtime raises beside the
// platform's standard ones, and the one helper every part of the runtime uses
// to raise them. Everything the runtime raises is a platform::Exception; the
// runtime catches none of them, so whoever parses stored or downloaded bytes
// must catch them.

#include <string>

#include "platform/core/Error.h"

namespace platform {
class Value;
}

namespace fv {

// Serialising into a fixed data block that is full.
inline constexpr const char* kTAGPBOutOfSpaceException = "OutOfSpace";
// The byte sink behind an output stream accepted fewer bytes than written.
inline constexpr const char* kTAGPBWriteFailedException = "WriteFailed";
inline constexpr const char* kTAGPBArrayTypeMismatchException = "TAGPBArrayTypeMismatchException";
inline constexpr const char* kTAGPBArrayNumberExpectedException = "TAGPBArrayNumberExpectedException";
inline constexpr const char* kTAGPBArrayAllocationFailureException = "TAGPBArrayAllocationFailureException";

[[noreturn]] void TAGPBRaise(const char* name, std::string reason);
// NSInvalidArgumentException for `got` where a value of kind `what` ("string",
// "message", ...) belongs.
[[noreturn]] void TAGPBRaiseExpected(const char* what, const platform::Value& got);

}  // namespace fv
