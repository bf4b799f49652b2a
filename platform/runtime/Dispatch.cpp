#include "platform/runtime/Dispatch.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "platform/core/Mutex.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"

namespace platform {

namespace {

// Queues whose tasks the calling thread is running, innermost last.
thread_local std::vector<const DispatchQueue*> tRunningQueues;

// The shared workers. Made on first use and never destroyed: its threads
// live as long as the process.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      std::thread([this, i] { work("dispatch." + std::to_string(i)); }).detach();
    }
  }

  void submit(Priority priority, std::function<void()> task) {
    {
      MutexLock lock(mutex_);
      queues_[static_cast<std::size_t>(priority)].push_back(std::move(task));
    }
    ready_.notifyOne();
  }

 private:
  void work(std::string name) {
    Thread::setCurrentName(std::move(name));
    for (;;) {
      std::function<void()> task;
      {
        MutexLock lock(mutex_);
        while (std::none_of(queues_.begin(), queues_.end(), [](auto& q) { return !q.empty(); })) ready_.wait(mutex_);
        auto& q = *std::find_if(queues_.begin(), queues_.end(), [](auto& q) { return !q.empty(); });
        task = std::move(q.front());
        q.pop_front();
      }
      task();
    }
  }

  Mutex mutex_;
  Condition ready_;
  std::array<std::deque<std::function<void()>>, 4> queues_ GUARDED_BY(mutex_);  // by Priority, highest first
};

WorkerPool& pool() {
  static auto* const p = new WorkerPool(std::clamp(std::thread::hardware_concurrency(), 4u, 8u));
  return *p;
}

// Holds the timers of `after` for queues other than the main queue.
RunLoop& timerLoop() {
  static auto* const thread = [] {
    auto* t = new Thread("dispatch.timers");
    t->start();
    return t;
  }();
  return *thread->runLoop();
}

class MainQueue final : public DispatchQueue {
 public:
  MainQueue() : DispatchQueue("main") {}
  void async(Task task) override { RunLoop::main()->post(std::move(task)); }
  void sync(const Task& task) override { performOn(*RunLoop::main(), task, Wait::Yes); }
  void after(Duration delay, Task task) override { RunLoop::main()->schedule(delay, std::move(task)); }
  bool isCurrent() const override { return RunLoop::isMainThread(); }
};

class GlobalQueue final : public DispatchQueue {
 public:
  GlobalQueue(std::string label, Priority priority) : DispatchQueue(std::move(label)), priority_(priority) {}
  void async(Task task) override {
    pool().submit(priority_, [self = shared_from_this(), task = std::move(task)] {
      static_cast<const GlobalQueue&>(*self).runAsCurrent(task);
    });
  }
  // No order to keep: the caller runs it.
  void sync(const Task& task) override { runAsCurrent(task); }

 private:
  const Priority priority_;
};

class SerialQueue final : public DispatchQueue {
 public:
  SerialQueue(std::string label, Priority priority) : DispatchQueue(std::move(label)), priority_(priority) {}

  void async(Task task) override {
    {
      MutexLock lock(mutex_);
      items_.push_back({std::move(task), nullptr});
      if (owned_) return;
      owned_ = true;
    }
    scheduleDrain();
  }

  void sync(const Task& task) override {
    if (isCurrent()) {
      task();
      return;
    }
    Turn turn;
    bool mine = false;
    {
      MutexLock lock(mutex_);
      if (!owned_) {
        owned_ = mine = true;
      } else {
        items_.push_back({nullptr, &turn});
      }
    }
    if (!mine) {
      MutexLock lock(turn.mutex);
      while (!turn.granted) turn.cv.wait(turn.mutex);
    }
    struct Release {
      SerialQueue& queue;
      ~Release() { queue.release(); }
    } release{*this};
    runAsCurrent(task);
  }

 private:
  // A `sync` caller waiting for its place in the queue.
  struct Turn {
    Mutex mutex;
    Condition cv;
    bool granted GUARDED_BY(mutex) = false;
  };
  struct Item {
    Task task;
    Turn* turn;
  };
  // Tasks a worker runs before giving its thread back to the pool.
  static constexpr int kBatch = 32;

  void scheduleDrain() {
    pool().submit(priority_, [self = std::static_pointer_cast<SerialQueue>(shared_from_this())] { self->drain(); });
  }

  // Runs queued tasks in order. The queue stays owned (no other drain, no
  // inline sync) from the moment work is queued until it is empty again.
  void drain() {
    for (int n = 0;; ++n) {
      Item item;
      {
        MutexLock lock(mutex_);
        if (items_.empty()) {
          owned_ = false;
          return;
        }
        if (n == kBatch) break;
        item = std::move(items_.front());
        items_.pop_front();
      }
      if (item.turn) {
        // Ownership passes to the waiting sync caller, which hands the rest
        // back to the pool when it is done.
        MutexLock lock(item.turn->mutex);
        item.turn->granted = true;
        item.turn->cv.notifyOne();
        return;
      }
      runAsCurrent(item.task);
    }
    scheduleDrain();
  }

  void release() {
    {
      MutexLock lock(mutex_);
      if (items_.empty()) {
        owned_ = false;
        return;
      }
    }
    scheduleDrain();
  }

  const Priority priority_;
  Mutex mutex_;
  std::deque<Item> items_ GUARDED_BY(mutex_);
  bool owned_ GUARDED_BY(mutex_) = false;
};

}  // namespace

DispatchQueue::~DispatchQueue() = default;

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
  // Never destroyed, like the worker pool: threads still reach it at exit.
  static const auto* queue = new std::shared_ptr<DispatchQueue>(new MainQueue());
  return *queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::global(Priority priority) {
  static const auto* queues = new std::array<std::shared_ptr<DispatchQueue>, 4>{
      std::make_shared<GlobalQueue>("global.high", Priority::High),
      std::make_shared<GlobalQueue>("global.default", Priority::Default),
      std::make_shared<GlobalQueue>("global.low", Priority::Low),
      std::make_shared<GlobalQueue>("global.background", Priority::Background),
  };
  return (*queues)[static_cast<std::size_t>(priority)];
}

std::shared_ptr<DispatchQueue> DispatchQueue::serial(std::string label, Priority priority) {
  return std::make_shared<SerialQueue>(std::move(label), priority);
}

void DispatchQueue::after(Duration delay, Task task) {
  timerLoop().schedule(delay, [self = shared_from_this(), task = std::move(task)]() mutable {
    self->async(std::move(task));
  });
}

bool DispatchQueue::isCurrent() const {
  return std::find(tRunningQueues.begin(), tRunningQueues.end(), this) != tRunningQueues.end();
}

void DispatchQueue::runAsCurrent(const Task& task) const {
  struct Mark {
    explicit Mark(const DispatchQueue* q) { tRunningQueues.push_back(q); }
    ~Mark() { tRunningQueues.pop_back(); }
  } mark(this);
  task();
}

}  // namespace platform
