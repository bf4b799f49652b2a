#pragma once
// Thread is a named thread that runs its own RunLoop until stopped: the home
// of work that must stay on one thread (a connection's callbacks, a store).
// Hand work to it with `performOn`, which runs the task at once when the
// caller already is on that thread.
//
// Easy to get wrong: `performOn(..., Wait::Yes)` blocks the caller until the
// task has run; two threads waiting on each other that way deadlock.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/runtime/RunLoop.h"

namespace platform {

class Thread {
 public:
  explicit Thread(std::string name);
  // Stops and joins the thread.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts the thread; returns once its run loop exists. Only once.
  void start();
  // Asks the thread to end once the task or timer under way has finished;
  // pending tasks are dropped. Any thread.
  void stop();
  void join();

  const std::string& name() const { return name_; }
  // Null before start().
  std::shared_ptr<RunLoop> runLoop() const;
  bool isCurrent() const;

  // The name of the calling thread as given to a Thread (or to a dispatch
  // worker); empty for other threads.
  static const std::string& currentName();
  // Names the calling thread (also for debuggers, cut to 15 bytes).
  static void setCurrentName(std::string name);

 private:
  struct State;
  const std::string name_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

enum class Wait { No, Yes };

// Runs `task` on the loop's thread: inline when already there, otherwise
// posted. With Wait::Yes the caller blocks until it has run (or was dropped
// because the loop's thread has ended); an exception it throws is rethrown
// in the caller.
void performOn(RunLoop& loop, std::function<void()> task, Wait wait);
void performOn(Thread& thread, std::function<void()> task, Wait wait);

}  // namespace platform
