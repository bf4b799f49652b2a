#include "analytics/StatusEvent.h"

#include <gtest/gtest.h>

namespace fv {
namespace {

TEST(StatusEventTest, KeepsOnlyTheNewestCallsInOrder) {
  StatusEvent events;
  const auto limit = static_cast<std::int32_t>(StatusEvent::kRecordLimit);
  for (std::int32_t code = 0; code <= limit; ++code) events.onClick(code);

  const auto calls = events.recordedCalls();
  ASSERT_EQ(calls.size(), StatusEvent::kRecordLimit);
  for (std::int32_t i = 0; i < limit; ++i) {
    ASSERT_EQ(calls[i].method, "onClick");
    ASSERT_EQ(calls[i].arguments, (platform::Array{platform::Value(i + 1)})) << i;
  }
}

}  // namespace
}  // namespace fv
