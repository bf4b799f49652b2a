#pragma once
// pumpUntil runs the current thread's run loop until a condition holds,
// with a watchdog on real time, for tests whose clock is manual (the loop's
// own deadlines never pass then) but whose awaited work is real: network
// replies, other threads; pumpWithClockUntil moves that clock meanwhile.
// waitForBackground waits without running a loop.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/runtime/RunLoop.h"

namespace fvtest {

// Runs the current loop until `done` holds. A watchdog ends the run, and
// fails the test, when that takes longer than `limit` of real time.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto loop = platform::RunLoop::current();
  std::mutex mutex;
  std::condition_variable over;
  bool finished = false;
  bool expired = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!over.wait_for(lock, limit, [&] { return finished; })) {
      expired = true;
      loop->stop();
    }
  });
  // The result is what the loop saw: `done` is not asked again, since
  // asking may itself move things on (a clock, the loop).
  const bool reached = loop->runUntil(done);
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  over.notify_all();
  watchdog.join();
  if (expired && !reached) ADD_FAILURE() << "the awaited condition did not come about";
  return reached;
}

// Runs the current loop until `done` holds while `moveClock` moves a manual
// clock, for real work (network replies, a worker's result) whose road also
// waits on that clock (a retry's pause). The clock moves after every turn of
// the loop and at least every kClockTick of real time: a loop left to wait
// on a manual clock wakes only for posted work, so a road whose next step
// is a timer would sleep until the watchdog. `done` is asked again after
// each move: the move settles the loop itself, and what ends there posts
// nothing that would wake the next wait.
inline constexpr std::chrono::milliseconds kClockTick{10};
inline bool pumpWithClockUntil(const std::function<bool()>& done, const std::function<void()>& moveClock,
                               std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto loop = platform::RunLoop::current();
  std::mutex mutex;
  std::condition_variable over;
  bool finished = false;
  std::thread ticker([&] {
    std::unique_lock lock(mutex);
    while (!over.wait_for(lock, kClockTick, [&] { return finished; })) loop->post([] {});
  });
  const bool reached = pumpUntil(
      [&] {
        if (done()) return true;
        moveClock();
        return done();
      },
      limit);
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  over.notify_all();
  ticker.join();
  return reached;
}

// Waits in real time (at most 30 s, without sleeping) until `done` holds,
// for effects of background work that posts nothing to a run loop (a file
// written or removed on a global queue). No loop runs meanwhile.
inline bool waitForBackground(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace fvtest
