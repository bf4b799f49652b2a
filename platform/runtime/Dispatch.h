#pragma once
// Dispatch queues hand tasks to threads without owning one: the main queue
// (run by the main thread's RunLoop), four global concurrent queues by
// priority, and serial queues (strict FIFO, one task at a time). Global and
// serial queues share a small pool of worker threads.
//
// `sync` never deadlocks on the queue the caller is already running on: it
// runs the task inline then (also for the main queue from the main thread).
// Otherwise it blocks the caller until the task has run, on the calling
// thread for serial and global queues (once it is the serial queue's turn),
// on the main thread for the main queue. Tasks must not let exceptions
// escape from `async` (they end the process); `sync` passes them to the
// caller.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/core/Clock.h"

namespace platform {

enum class Priority { High, Default, Low, Background };

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  using Task = std::function<void()>;

  static std::shared_ptr<DispatchQueue> main();
  static std::shared_ptr<DispatchQueue> global(Priority priority = Priority::Default);
  // A new serial queue whose turns run at `priority` on the shared pool.
  static std::shared_ptr<DispatchQueue> serial(std::string label, Priority priority = Priority::Default);

  virtual ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  virtual void async(Task task) = 0;
  virtual void sync(const Task& task) = 0;
  // Queues `task` once `delay` has passed on the current clock.
  virtual void after(Duration delay, Task task);
  // True while the calling thread runs a task of this queue (also inside a
  // `sync` to another queue from such a task); for the main queue, on the
  // main thread.
  virtual bool isCurrent() const;
  const std::string& label() const { return label_; }

 protected:
  explicit DispatchQueue(std::string label) : label_(std::move(label)) {}
  // Runs `task` with this queue marked as current on the calling thread.
  void runAsCurrent(const Task& task) const;

 private:
  const std::string label_;
};

// Runs a callable once per flag, however many threads call at once; the
// others wait until that first call has finished.
class OnceFlag {
 public:
  template <class F>
  void call(F&& fn) {
    std::call_once(flag_, std::forward<F>(fn));
  }

 private:
  std::once_flag flag_;
};

}  // namespace platform
