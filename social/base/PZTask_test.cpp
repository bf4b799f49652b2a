/*
 * Tests that a PZTask completes once and only once, through a PZTaskCompletionSource or a factory,
 * with a result, an error, an exception or a cancellation. They also test that continuations from
 * dependentTaskWithBlock and completionTaskWithBlock run later on their queue and take on what the
 * block returns or throws. Joins, waits, racing completions and delays are covered too. Some tests
 * install a ManualClock through ScopedClock, so waits and timers move only when the test advances
 * time. Others use awaitCompletion, or pump the current RunLoop for main-queue blocks. outcomeOf
 * turns each task into one string that is compared against table rows.
 */
#include "social/base/PZTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Log.h"
#include "platform/runtime/RunLoop.h"
#include "social/SocialTestSupport.h"

namespace fv {
namespace {

using namespace std::chrono_literals;
using platform::Value;
using fvtest::awaitCompletion;
using fvtest::raised;

// The exact text that waitForResult logs on the main thread; the captured log lines are compared
// against it whole.
constexpr const char* kMainThreadWarning =
    "Warning: A long-running PZTask operation is being executed on the main thread. \n"
    " Break on logOperationOnMainThread() to debug.";

// The outcome of a completed task in one line, for comparing in tables.
std::string outcomeOf(const PZTask& task) {
  // The checks run in this order: cancelled, exception, error, result. A task is reported by the
  // first of these it holds.
  if (!task.isCompleted()) return "pending";
  if (task.isCancelled()) return "cancelled";
  if (auto exception = task.exception()) {
    try {
      // Rethrowing is the only way to learn the stored exception's type. A platform::Exception
      // yields its name and reason; anything else yields a fixed text.
      std::rethrow_exception(exception);
    } catch (const platform::Exception& e) {
      return "exception " + e.name() + ": " + e.reason();
    } catch (...) {
      return "exception of another kind";
    }
  }
  // Only the domain and the code are printed, so two errors that differ in other details give the
  // same string.
  if (auto error = task.error()) return "error " + error->domain() + " " + std::to_string(error->code());
  return "result " + task.result().description();
}

// One error reused across the tables; outcomeOf prints it as its domain followed by code 5.
const platform::Error kFailure("com.plaza.sdk", 5);

TEST(PZTaskCompletion, CompletesOnceAndTheSecondCompletionRaisesOrAnswersFalse) {
  auto source = PZTaskCompletionSource::taskCompletionSource();
  // Cancelling completes the task first, so each later call below hits a task that is already
  // complete.
  source->cancel();
  // raised() reports an exception as "name: reason", so every expected message starts with the
  // exception name and this separator.
  const std::string kCompleted = "NSInternalInconsistencyException: ";
  EXPECT_EQ(raised([&] { source->setResult(1); }), kCompleted + "Cannot set the result on a completed task.");
  EXPECT_EQ(raised([&] { source->setError(kFailure); }), kCompleted + "Cannot set the error on a completed task.");
  EXPECT_EQ(raised([&] { source->setException(platform::Exception("X", "y")); }),
            kCompleted + "Cannot set the exception on a completed task.");
  EXPECT_EQ(raised([&] { source->cancel(); }), kCompleted + "Cannot cancel a completed task.");
  // The try variants answer false where the plain setters raise, and they leave the cancellation
  // in place.
  EXPECT_FALSE(source->trySetResult(1));
  EXPECT_FALSE(source->trySetError(kFailure));
  EXPECT_FALSE(source->trySetException(platform::Exception("X", "y")));
  EXPECT_FALSE(source->trySetCancelled());
  EXPECT_EQ(outcomeOf(*source->task()), "cancelled");
  // A cancelled task's result reads as null.
  EXPECT_TRUE(source->task()->result().isNull());

  // Each factory returns a task that is already complete, so no await is needed before reading it.
  EXPECT_EQ(outcomeOf(*PZTask::taskWithResult("r")), "result r");
  EXPECT_EQ(outcomeOf(*PZTask::taskWithError(kFailure)), "error com.plaza.sdk 5");
  EXPECT_EQ(outcomeOf(*PZTask::taskWithException(platform::Exception("Named", "why"))), "exception Named: why");
  EXPECT_EQ(outcomeOf(*PZTask::cancelledTask()), "cancelled");
}

TEST(PZTaskContinuation, FollowerMirrorsWhatTheBlockAnswersOrThrows) {
  struct Row {
    const char* name;
    PZTask::Block block;
    std::string expected;
  };
  // A plain Value becomes the follower's result, and a Value holding a task makes the follower
  // adopt that task's outcome. A throw becomes an exception: a platform::Exception keeps its name,
  // a std::exception becomes NSGenericException with its message, and anything else gets a fixed
  // NSGenericException reason.
  const Row rows[] = {
      {"a value", [](auto&) { return Value("v"); }, "result v"},
      {"null", [](auto&) { return Value(); }, "result <null>"},
      {"the antecedent's result", [](const std::shared_ptr<PZTask>& t) { return Value(t->result().asInt() + 1); },
       "result 2"},
      {"a cancelled task", [](auto&) { return Value(PZTask::cancelledTask()); }, "cancelled"},
      {"a task failed with an error", [](auto&) { return Value(PZTask::taskWithError(kFailure)); },
       "error com.plaza.sdk 5"},
      {"a task with an exception",
       [](auto&) { return Value(PZTask::taskWithException(platform::Exception("Named", "inner"))); },
       "exception Named: inner"},
      {"a task with a result", [](auto&) { return Value(PZTask::taskWithResult(9)); }, "result 9"},
      {"a named exception",
       [](auto&) -> Value { throw platform::Exception("NSInvalidArgumentException", "bad"); },
       "exception NSInvalidArgumentException: bad"},
      {"a standard exception", [](auto&) -> Value { throw std::runtime_error("boom"); },
       "exception NSGenericException: boom"},
      {"something else", [](auto&) -> Value { throw 42; },
       "exception NSGenericException: A PZTask continuation threw a non-standard exception"},
  };
  auto queue = platform::DispatchQueue::serial("test.pztask.outcomes");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto source = PZTaskCompletionSource::taskCompletionSource();
    // This follower is registered before completion on an explicit serial queue. onGlobal is
    // registered on a task that is already complete, on the default queue. Both paths must give
    // the same outcome.
    auto follower = source->task()->dependentTaskWithBlock(row.block, queue);
    auto onGlobal = PZTask::taskWithResult(1)->dependentTaskWithBlock(row.block);
    source->setResult(1);
    ASSERT_TRUE(awaitCompletion(follower));
    ASSERT_TRUE(awaitCompletion(onGlobal));
    EXPECT_EQ(outcomeOf(*follower), row.expected);
    EXPECT_EQ(outcomeOf(*onGlobal), row.expected);
  }
}

TEST(PZTaskContinuation, RegisteredOnACompletedTaskRunsLaterOnItsQueue) {
  auto loop = platform::RunLoop::current();
  bool ran = false;
  // Registering on a completed task must not run the block inline; ran stays false until the run
  // loop is pumped.
  auto follower = PZTask::taskWithResult(1)->dependentTaskWithBlock(
      [&](auto&) {
        ran = true;
        return Value();
      },
      platform::DispatchQueue::main());
  EXPECT_FALSE(ran);
  EXPECT_FALSE(follower->isCompleted());
  // runUntil pumps this thread's run loop, which serves the main queue, until the follower
  // completes or kSocialPatience runs out.
  EXPECT_TRUE(loop->runUntil([&] { return follower->isCompleted(); }, fvtest::kSocialPatience));
  EXPECT_TRUE(ran);
}

TEST(PZTaskContinuation, CompletingDoesNotRunTheBlocksInsideTheCall) {
  auto loop = platform::RunLoop::current();
  auto source = PZTaskCompletionSource::taskCompletionSource();
  bool ran = false;
  auto follower = source->task()->dependentTaskWithBlock(
      [&](auto&) {
        ran = true;
        return Value();
      },
      platform::DispatchQueue::main());
  // setResult returns before any continuation runs; the main-queue block waits for the loop pumped
  // below.
  source->setResult(1);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(loop->runUntil([&] { return follower->isCompleted(); }, fvtest::kSocialPatience));
  EXPECT_TRUE(ran);
}

TEST(PZTaskContinuation, BlocksOnOneSerialQueueRunInRegistrationOrder) {
  auto queue = platform::DispatchQueue::serial("test.pztask.order");
  auto source = PZTaskCompletionSource::taskCompletionSource();
  std::mutex mutex;
  std::vector<int> order;
  std::shared_ptr<PZTask> last;
  const auto recordAs = [&](int index) {
    return [&, index](auto&) {
      std::lock_guard lock(mutex);
      order.push_back(index);
      return Value();
    };
  };
  // Twenty blocks are registered before completion and ten after. The expected order 0..29 shows
  // that late registrations queue behind the pending ones.
  for (int i = 0; i < 20; ++i) last = source->task()->dependentTaskWithBlock(recordAs(i), queue);
  source->setResult(1);
  for (int i = 20; i < 30; ++i) last = source->task()->dependentTaskWithBlock(recordAs(i), queue);
  // Awaiting only the last follower is enough, because the serial queue runs the blocks in order.
  ASSERT_TRUE(awaitCompletion(last));
  std::vector<int> expected;
  for (int i = 0; i < 30; ++i) expected.push_back(i);
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, expected);
}

TEST(PZTaskContinuation, CompletionTaskRunsTheBlockOnlyAfterSuccess) {
  struct Row {
    const char* name;
    std::shared_ptr<PZTask> antecedent;
    bool runs;
    std::string expected;
  };
  // On an error, an exception or a cancellation, the follower copies the antecedent's outcome
  // without calling the block.
  const Row rows[] = {
      {"success", PZTask::taskWithResult(1), true, "result block"},
      {"error", PZTask::taskWithError(kFailure), false, "error com.plaza.sdk 5"},
      {"exception", PZTask::taskWithException(platform::Exception("Named", "why")), false, "exception Named: why"},
      {"cancelled", PZTask::cancelledTask(), false, "cancelled"},
  };
  auto queue = platform::DispatchQueue::serial("test.pztask.completion");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<int> calls{0};
    const PZTask::Block block = [&](auto&) {
      ++calls;
      return Value("block");
    };
    // Two followers per row, one on the default queue and one on the explicit queue; hence two
    // calls on success and zero otherwise.
    auto followers = {row.antecedent->completionTaskWithBlock(block),
                      row.antecedent->completionTaskWithQueue(queue, block)};
    for (const auto& follower : followers) {
      ASSERT_TRUE(awaitCompletion(follower));
      EXPECT_EQ(outcomeOf(*follower), row.expected);
    }
    EXPECT_EQ(calls.load(), row.runs ? 2 : 0);
  }
}

TEST(PZTaskJoin, CompletesWithNullOnceEveryTaskHasWhateverTheOutcome) {
  auto failing = PZTaskCompletionSource::taskCompletionSource();
  auto succeeding = PZTaskCompletionSource::taskCompletionSource();
  // The joined task waits for every member, including one that fails.
  auto joined = PZTask::taskDependentOnTasks({failing->task(), succeeding->task()});
  failing->setError(kFailure);
  ASSERT_TRUE(awaitCompletion(failing->task()));
  // One completed member out of two is not enough to complete the join.
  EXPECT_FALSE(joined->isCompleted());
  succeeding->setResult("ok");
  ASSERT_TRUE(awaitCompletion(joined));
  // The join's result is null even though one member failed with an error.
  EXPECT_EQ(outcomeOf(*joined), "result <null>");

  // An empty list yields a task that is complete at once; it is read without awaiting.
  auto none = PZTask::taskDependentOnTasks({});
  EXPECT_EQ(outcomeOf(*none), "result <null>");

  // A null entry raises an exception. Only the fact that one is raised is checked, not its
  // message.
  EXPECT_NE(raised([] { PZTask::taskDependentOnTasks({PZTask::cancelledTask(), nullptr}); }), "");
}

TEST(PZTaskWait, WaitForResultAnswersByOutcome) {
  platform::LogCapture capture;
  // A cancelled task answers a present but null value rather than a failure.
  auto cancelled = PZTask::cancelledTask()->waitForResult();
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->isNull());

  // An error answers a failed result that carries the same error.
  auto errored = PZTask::taskWithError(kFailure)->waitForResult();
  ASSERT_FALSE(errored);
  EXPECT_EQ(errored.error(), kFailure);
  EXPECT_EQ(*PZTask::taskWithResult("r")->waitForResult(), Value("r"));

  // A stored exception is raised again on the thread that waits.
  auto failed = PZTask::taskWithException(platform::Exception("Named", "why"));
  std::string raisedOnWaiter;
  // The wait runs on a second thread, and raised() catches the rethrown exception there.
  std::thread waiter([&] { raisedOnWaiter = raised([&] { (void)failed->waitForResult(); }); });
  waiter.join();
  EXPECT_EQ(raisedOnWaiter, "Named: why");
}

TEST(PZTaskWait, OnTheMainThreadTheWarningIsLoggedBeforeWaiting) {
  ASSERT_TRUE(platform::RunLoop::isMainThread());
  auto source = PZTaskCompletionSource::taskCompletionSource();
  struct Seen {
    std::mutex mutex;
    platform::Condition condition;
    std::vector<std::string> lines;
    bool completedAtWarning = true;
  };
  auto seen = std::make_shared<Seen>();
  // The sink records every line and whether the task was already complete when the first line
  // arrived. It then wakes the completer.
  auto previous = platform::setLogSink([seen, task = source->task()](std::string_view line) {
    std::lock_guard lock(seen->mutex);
    if (seen->lines.empty()) seen->completedAtWarning = task->isCompleted();
    seen->lines.emplace_back(line);
    seen->condition.notifyAll();
  });
  // Completes the task once the warning is out (or, were it never logged,
  // after the patience), so that the wait below ends either way.
  std::thread completer([&] {
    std::unique_lock lock(seen->mutex);
    // The wait uses the system clock and gives up after kSocialPatience, so the completer cannot
    // hang the test.
    seen->condition.waitFor(lock, fvtest::kSocialPatience, [&] { return !seen->lines.empty(); }, *platform::Clock::system());
    lock.unlock();
    source->setResult("done");
  });
  // The main thread blocks here. completedAtWarning being false below proves the warning was
  // logged before the task completed.
  EXPECT_EQ(*source->task()->waitForResult(), Value("done"));
  completer.join();
  // Restoring the previous sink keeps later tests' log lines out of seen.
  platform::setLogSink(previous);

  {
    std::lock_guard lock(seen->mutex);
    // Exactly one line, the warning, is logged.
    EXPECT_EQ(seen->lines, std::vector<std::string>{kMainThreadWarning});
    EXPECT_FALSE(seen->completedAtWarning);
  }

  // Elsewhere nothing is logged.
  platform::LogCapture capture;
  // Waiting on another thread logs nothing, not even for a task that is already complete.
  std::thread([] { PZTask::taskWithResult(1)->waitUntilFinished(); }).join();
  EXPECT_TRUE(capture.lines().empty());
}

TEST(PZTaskWait, AWakeUpBeforeCompletionSendsTheWaiterBackToSleep) {
  auto clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock useClock(clock);
  auto source = PZTaskCompletionSource::taskCompletionSource();
  std::atomic<bool> returned{false};
  Value got;
  std::thread waiter([&] {
    got = *source->task()->waitForResult();
    returned = true;
  });
  // Moving the manual clock wakes every thread waiting on it: to the waiter
  // it is a wake-up without completion.
  // Its wait has no deadline: counted among the clock's waiters.
  ASSERT_TRUE(clock->awaitWaiters(1));
  // Every thread waiting on the manual clock wakes, but the task is still incomplete.
  clock->advance(1s);
  // Counting one waiter again shows that the waiter rechecked the task and slept again instead of
  // returning.
  const bool backAsleep = clock->awaitWaiters(1);
  EXPECT_TRUE(backAsleep);
  EXPECT_FALSE(returned);
  source->setResult("done");
  waiter.join();
  EXPECT_EQ(got, Value("done"));
}

// Runs with real threads; clean under the sanitizers.
TEST(PZTaskConcurrency, RacingCompletionsLetExactlyOneWinAndEveryWaiterReturns) {
  // Twenty rounds give the threads several chances to interleave differently.
  for (int round = 0; round < 20; ++round) {
    auto source = PZTaskCompletionSource::taskCompletionSource();
    auto task = source->task();
    constexpr int kCompleters = 8, kWaiters = 4;
    // The latch releases all twelve threads together, so completers and waiters start at the same
    // moment.
    std::latch start(kCompleters + kWaiters);
    std::atomic<int> wins{0};
    std::vector<Value> seen(kWaiters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        seen[i] = *task->waitForResult();
      });
    for (int i = 0; i < kCompleters; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // Even threads try to set their index as the result and odd threads try to cancel. Only
        // one attempt per round may succeed.
        if (i % 2 == 0 ? source->trySetResult(i) : source->trySetCancelled()) ++wins;
      });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wins.load(), 1);
    // Every waiter sees null if cancellation won, otherwise the winning thread's integer.
    const Value expected = task->isCancelled() ? Value() : task->result();
    EXPECT_TRUE(task->isCancelled() || task->result().isInt());
    for (const Value& value : seen) EXPECT_EQ(value, expected);
  }
}

TEST(PZTaskDelay, CompletesOnlyOnceTheClockPassesItsPoint) {
  auto clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock useClock(clock);
  // The deadline is five seconds past the manual clock's current monotonic time.
  auto task = PZTask::taskWithDelay(clock->monotonicNow() + 5s);
  // The timer thread sleeps on the clock; once it has looked at 4.9 s and
  // gone back to sleep, nothing has fired.
  ASSERT_TRUE(clock->awaitSleepers(1));
  clock->advance(4.9s);
  ASSERT_TRUE(clock->awaitSleepers(1));
  EXPECT_FALSE(task->isCompleted());
  // 4.9 s plus 0.1 s reaches the five-second deadline, so the timer fires.
  clock->advance(0.1s);
  ASSERT_TRUE(awaitCompletion(task));
  EXPECT_EQ(outcomeOf(*task), "result <null>");

  // A deadline already in the past completes without the clock moving.
  auto past = PZTask::taskWithDelay(clock->monotonicNow() - 1s);
  ASSERT_TRUE(awaitCompletion(past));
}

}  // namespace
}  // namespace fv
