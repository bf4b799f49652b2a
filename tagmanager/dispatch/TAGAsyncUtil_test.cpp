/*
 * Tests TAGAsyncUtil against the real global and main queues, pumping the main run loop until a
 * condition holds or kPatience passes. One test makes the works finish in reverse order to check
 * result order and thread. The other checks that throwing works of every kind are logged and never
 * deliver.
 */
#include "tagmanager/dispatch/TAGAsyncUtil.h"

#include <gtest/gtest.h>

#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Error.h"
#include "platform/runtime/RunLoop.h"
#include "tagmanager/TagmanagerTestSupport.h"

namespace fv {
namespace {

using platform::RunLoop;

// Upper bound for every wait here, so a broken dispatch fails a test instead of hanging it.
const platform::Duration kPatience{10.0};

// A flag that one thread raises and another waits for, in real time.
struct Flag {
  std::mutex mutex;
  platform::Condition condition;
  bool raised = false;

  void raise() {
    std::lock_guard lock(mutex);
    raised = true;
    condition.notifyAll();
  }
  bool await() {
    std::unique_lock lock(mutex);
    // Waits in real time on the system clock, and gives false if kPatience passes without raise().
    return condition.waitFor(lock, kPatience, [&] { return raised; }, *platform::Clock::system());
  }
};

TEST(TAGAsyncUtil, ResultsRunOnTheMainThreadInTheOrderTheWorksFinish) {
  // Shared through shared_ptr so the flag outlives the test body even if the first work is still
  // waiting when an assertion ends the test.
  auto secondDelivered = std::make_shared<Flag>();
  std::vector<std::string> delivered;  // main thread only
  auto deliver = [&delivered](std::string result) {
    EXPECT_TRUE(RunLoop::isMainThread());
    delivered.push_back(std::move(result));
  };

  // The first work finishes only after the second one's result has arrived.
  TAGAsyncUtil::invokeAsync(
      [secondDelivered] {
        EXPECT_FALSE(RunLoop::isMainThread());
        // Blocks this worker until the second result has run on the main thread. This shows that
        // the works run at the same time and that the first result is delivered last. A timeout
        // still returns, with a label that makes the order check fail visibly.
        return std::string(secondDelivered->await() ? "first" : "first, tired of waiting");
      },
      deliver);
  TAGAsyncUtil::invokeAsync([] { return std::string("second"); },
                            [&, secondDelivered](std::string result) {
                              deliver(std::move(result));
                              secondDelivered->raise();
                            });

  // Result blocks run only while the main run loop is pumped; without this, delivered would stay
  // empty.
  ASSERT_TRUE(RunLoop::main()->runUntil([&] { return delivered.size() == 2; }, kPatience));
  EXPECT_EQ(delivered, (std::vector<std::string>{"second", "first"}));
}

TEST(TAGAsyncUtil, AWorkThatThrowsAnythingIsLoggedAndItsResultBlockNeverRuns) {
  fvtest::TagErrorLog log;
  int calledForThrowers = 0;
  auto neverCalled = [&](int) { ++calledForThrowers; };
  // Four kinds of thrown object, plus a thrower with no result block; each must yield exactly one
  // log line.
  TAGAsyncUtil::invokeAsync([]() -> int { throw platform::Exception("NamedException", "boom"); }, neverCalled);
  TAGAsyncUtil::invokeAsync([]() -> int { throw std::bad_alloc(); }, neverCalled);
  TAGAsyncUtil::invokeAsync([]() -> int { throw std::runtime_error("broken"); }, neverCalled);
  TAGAsyncUtil::invokeAsync([]() -> int { throw 7; }, neverCalled);
  TAGAsyncUtil::invokeAsync([]() -> int { throw 7; });  // no result block at all

  ASSERT_TRUE(RunLoop::main()->runUntil([&] { return log.errors().size() == 5; }, kPatience));
  // One more round trip through both queues: a stray result block would have
  // been queued on the main queue before this one.
  bool pumped = false;
  TAGAsyncUtil::invokeAsync([] { return true; }, [&](bool) { pumped = true; });
  ASSERT_TRUE(RunLoop::main()->runUntil([&] { return pumped; }, kPatience));

  EXPECT_EQ(calledForThrowers, 0);
  // Sorted because works that run at the same time log in no fixed order. Both thrown ints read as
  // a non-exception object, and the platform Exception shows its message rather than its name.
  EXPECT_EQ(log.sortedErrors(), (std::vector<std::string>{
                                    "Caught exception: an object that is not an exception",
                                    "Caught exception: an object that is not an exception",
                                    "Caught exception: boom",
                                    "Caught exception: broken",
                                    "Caught exception: std::bad_alloc",
                                }));
}

}  // namespace
}  // namespace fv
