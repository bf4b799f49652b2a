#include "server/work/BlockingWork.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <optional>

#include "server/work/Faults.h"

namespace fvserver {

BlockingWork::BlockingWork(boost::asio::io_context& loop, ServerEnv& env, std::string name, size_t threads,
                           size_t queueLimit, Duration longestWait)
    : loop_(loop),
      env_(env),
      name_(std::move(name)),
      queueLimit_(queueLimit),
      longestWait_(longestWait),
      deadlineTimer_(env, loop) {
  threads_.reserve(std::max<size_t>(threads, 1));
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
    threads_.emplace_back([this] { workLoop(); });
    // At most 15 characters: the kernel's limit.
    ::pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
  }
}

BlockingWork::~BlockingWork() { stop(); }

bool BlockingWork::submit(std::function<void()> job, Admission admission, std::function<void()> late) {
  if (longestWait_ <= Duration::zero()) late = nullptr;
  const auto deadline = env_.monotonicNow() + longestWait_;
  {
    platform::MutexLock lock(mutex_);
    if (stopping_ || (admission == Admission::bounded && queue_.size() >= queueLimit_)) {
      // Destroyed here, on the caller's thread (a refused job never ran).
      lock.unlock();
      return false;
    }
    queue_.push_back(Queued{std::move(job), late, deadline});
  }
  ready_.notifyOne();
  // On the loop (the form with `late` is the loop's own).
  if (late) watchDeadline(deadline);
  return true;
}

void BlockingWork::watchDeadline(ServerEnv::TimePoint deadline) {
  // Jobs are queued in order and wait alike: a timer already set wakes for
  // an earlier deadline, and looks further then.
  if (watching_) return;
  watching_ = true;
  deadlineTimer_.expiresAt(deadline);
  deadlineTimer_.asyncWait([this](const boost::system::error_code& error) {
    // Cancelled: the pool may be gone.
    if (error) return;
    watching_ = false;
    answerLateJobs();
  });
}

void BlockingWork::answerLateJobs() {
  std::vector<Queued> late;
  std::optional<ServerEnv::TimePoint> next;
  {
    platform::MutexLock lock(mutex_);
    const auto now = env_.monotonicNow();
    for (auto at = queue_.begin(); at != queue_.end();) {
      if (at->late && at->deadline <= now) {
        late.push_back(std::move(*at));
        at = queue_.erase(at);
        continue;
      }
      if (at->late && !next) next = at->deadline;
      ++at;
    }
  }
  if (next) watchDeadline(*next);
  // Taken from the queue under the lock, so no worker runs them; answered
  // (and what they hold let go) here, on the loop.
  for (auto& queued : late) {
    queued.job = nullptr;
    queued.late();
  }
}

size_t BlockingWork::waiting() const {
  platform::MutexLock lock(mutex_);
  return queue_.size();
}

void BlockingWork::stop() {
  std::deque<Queued> dropped;
  {
    platform::MutexLock lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    dropped.swap(queue_);
  }
  ready_.notifyAll();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  // `dropped` goes here, on the stopping thread, with what its jobs held.
}

void BlockingWork::workLoop() {
  for (;;) {
    std::function<void()> job;
    std::function<void()> late;
    {
      platform::MutexLock lock(mutex_);
      while (!stopping_ && queue_.empty()) ready_.wait(mutex_);
      if (stopping_) return;
      job = std::move(queue_.front().job);
      late = std::move(queue_.front().late);
      queue_.pop_front();
    }
    // Taken up in time: the late answer is not needed, and what it holds is
    // let go on the loop, as a completion's is.
    if (late) boost::asio::post(loop_, [late = std::move(late)] {});
    try {
      job();
    } catch (const std::exception& failure) {
      noteFault(name_, failure.what());
    } catch (...) {
      noteFault(name_, "a job failed");
    }
  }
}

}  // namespace fvserver
