#pragma once
// runTogether() is how the concurrency tests start their threads: each
// function gets a thread of its own, all are released at the same moment,
// and the call returns once every one has finished. Header-only, so that a
// folder's tests can use it without linking the test servers.
//
// Easy to get wrong: an exception thrown on one of the threads is caught
// there and rethrown by runTogether() (the first one, in the order given),
// never left to terminate the process. GoogleTest's EXPECT_* may be used on
// the threads; ASSERT_* only returns from the function it is in.
//
// Countdown is what such a test waits on: a count that the threads add to,
// waited for with a deadline in real time, never with a sleep.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace fvtest {

inline void runTogether(const std::vector<std::function<void()>>& roles) {
  std::latch start(static_cast<std::ptrdiff_t>(roles.size()));
  std::vector<std::exception_ptr> errors(roles.size());
  std::vector<std::thread> threads;
  threads.reserve(roles.size());
  for (std::size_t i = 0; i < roles.size(); ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        roles[i]();
      } catch (...) {
        errors[i] = std::current_exception();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

// A count that threads add to and a test waits for, with a deadline.
class Countdown {
 public:
  static constexpr std::chrono::seconds kDeadline{30};

  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // True once the count has reached `count`; false when the deadline
  // passes first.
  bool waitFor(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return count_ >= count; });
  }
  int count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

}  // namespace fvtest
