#pragma once
// The exact decimal numbers of the JSON reader and writer: platform's
// Decimal (platform/core/Decimal.h), which a Value keeps inline.

#include "platform/core/Decimal.h"

namespace fv {

using platform::Decimal;

}  // namespace fv
