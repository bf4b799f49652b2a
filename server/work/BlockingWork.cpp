#include "server/work/BlockingWork.h"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "platform/core/Log.h"

namespace fvserver {

BlockingWork::BlockingWork(boost::asio::io_context& loop, std::string name, size_t threads, size_t queueLimit)
    : loop_(loop), name_(std::move(name)), queueLimit_(queueLimit) {
  threads_.reserve(std::max<size_t>(threads, 1));
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
    threads_.emplace_back([this] { workLoop(); });
    // At most 15 characters: the kernel's limit.
    ::pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
  }
}

BlockingWork::~BlockingWork() { stop(); }

bool BlockingWork::submit(std::function<void()> job, Admission admission) {
  {
    platform::MutexLock lock(mutex_);
    if (stopping_ || (admission == Admission::bounded && queue_.size() >= queueLimit_)) {
      // Destroyed here, on the caller's thread (a refused job never ran).
      lock.unlock();
      return false;
    }
    queue_.push_back(std::move(job));
  }
  ready_.notifyOne();
  return true;
}

size_t BlockingWork::waiting() const {
  platform::MutexLock lock(mutex_);
  return queue_.size();
}

void BlockingWork::stop() {
  std::deque<std::function<void()>> dropped;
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
    {
      platform::MutexLock lock(mutex_);
      while (!stopping_ && queue_.empty()) ready_.wait(mutex_);
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& failure) {
      platform::logf("ferrovane-server: %@: %@", name_, std::string(failure.what()));
    } catch (...) {
      platform::logf("ferrovane-server: %@: a job failed", name_);
    }
  }
}

}  // namespace fvserver
