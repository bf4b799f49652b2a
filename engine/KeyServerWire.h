#pragma once
// Small pieces of the key server's wire format shared by the request tasks
// and their records: reading a reply member of the kind it should have, and
// the paths that name a key.
//
// Easy to get wrong: a reply comes from outside. A member of the wrong kind
// counts as absent (texts, booleans) or 0 (numbers), and numbers are kept
// within the width of the field they fill rather than wrapped.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/DefaultValue.h"
#include "platform/core/Value.h"

namespace fv {

OptionalText textMember(const platform::Value& json, std::string_view name);
// False unless the member is a boolean or a number other than 0.
bool boolMember(const platform::Value& json, std::string_view name);
// A number member, truncated toward zero and clamped to the field's range.
int32_t int32Member(const platform::Value& json, std::string_view name);
int64_t int64Member(const platform::Value& json, std::string_view name);

// `prefix` followed by the key percent-escaped as UTF-8, every reserved
// character, '%', '"' and the space included: "key/device/" and "a b/c"
// give "key/device/a%20b%2Fc".
std::string keyPath(std::string_view prefix, std::string_view key);

}  // namespace fv
