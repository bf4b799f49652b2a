#pragma once
// Shared between the two property-list encodings; not for other callers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/storage/FileError.h"

namespace platform::plist_detail {

// Dates are stored as seconds since 2001-01-01 00:00:00 UTC.
inline constexpr double kSecondsFrom1970To2001 = 978307200.0;

// "NSCocoaErrorDomain" 3851 (not writable) with the reason under
// "NSDebugDescription". Unreadable data answers readFormatError (Error.h).
Error writeError(const std::string& reason);

// Whether `value` is writable, with the reason when it is not.
bool checkWritable(const Value& value, int depth, std::string& reason);

std::optional<Value> parseBinary(std::span<const std::uint8_t> bytes, Error* error);
Bytes writeBinary(const Value& value);
std::optional<Value> parseXml(std::span<const std::uint8_t> bytes, Error* error);
Bytes writeXml(const Value& value);

}  // namespace platform::plist_detail
