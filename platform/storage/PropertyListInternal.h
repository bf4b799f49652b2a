#pragma once
// Shared between the two property-list encodings; not for other callers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/Error.h"
#include "platform/core/Result.h"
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

// The binary reader hands a UID object (the references of keyed archives)
// back as the dictionary {"CF$UID": n}, as the XML form writes it.
inline constexpr const char* kUidKey = "CF$UID";
// Whether `value` is such a dictionary: nothing but "CF$UID" with an integer
// from 0 to 2^32 - 1.
bool isUidDictionary(const Value& value);

// How writeBinary stores a dictionary that isUidDictionary: as that
// dictionary, or as the UID object itself (for keyed archives).
enum class UidForm { Dictionary, Uid };

Result<Value> parseBinary(std::span<const std::uint8_t> bytes);
Bytes writeBinary(const Value& value, UidForm uidForm = UidForm::Dictionary);
Result<Value> parseXml(std::span<const std::uint8_t> bytes);
Bytes writeXml(const Value& value);

}  // namespace platform::plist_detail
