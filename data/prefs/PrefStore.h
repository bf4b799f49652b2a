#pragma once
// Shared steps of the settings classes over the standard preferences. Easy
// to get wrong: write() synchronizes at once, so a setter that stores
// several keys together sets them with setObject and synchronizes once.

#include <string_view>

#include "platform/core/OptionalText.h"
#include "platform/core/Value.h"

namespace fv::pref_store {

using platform::OptionalText;

// The text as a preferences value: null (which removes the key) for none.
platform::Value textValue(const OptionalText& text);
// Stores the value (null removes the key) and synchronizes.
void write(std::string_view key, platform::Value value);
// A switch that reads on until it is first written.
bool switchOnByDefault(std::string_view key);

}  // namespace fv::pref_store
