#pragma once
// Wall time as the server stores it: whole seconds since 1970 (key expiry,
// presence), read from the platform clock.

#include <cstdint>

#include "platform/core/Clock.h"

namespace fvserver {

inline int64_t unixNow() { return static_cast<int64_t>(platform::Clock::current()->now().secondsSince1970); }

}  // namespace fvserver
