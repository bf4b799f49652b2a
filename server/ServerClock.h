#pragma once
// Wall time as the server stores it: whole seconds since 1970 (key expiry,
// presence, token lifetimes), read from the platform clock.
//
// Tests of lifetimes move it forward across a restart with the setting
// "test_clock_offset_seconds" (0 in production, where nothing sets it).

#include <atomic>
#include <cstdint>

#include "platform/core/Clock.h"

namespace fvserver {

namespace detail {
inline std::atomic<int64_t> testClockOffsetSeconds{0};
}  // namespace detail

inline void setTestClockOffset(int64_t seconds) { detail::testClockOffsetSeconds.store(seconds); }

inline int64_t unixNow() {
  return static_cast<int64_t>(platform::Clock::current()->now().secondsSince1970) +
         detail::testClockOffsetSeconds.load(std::memory_order_relaxed);
}

}  // namespace fvserver
