#pragma once
// pumpUntil runs the current thread's run loop until a condition holds,
// with a watchdog on real time, for tests whose clock is manual (the loop's
// own deadlines never pass then) but whose awaited work is real: network
// replies, other threads. waitForBackground waits without running a loop.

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
  loop->runUntil(done);
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  over.notify_all();
  watchdog.join();
  if (expired) ADD_FAILURE() << "the awaited condition did not come about";
  return done();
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
