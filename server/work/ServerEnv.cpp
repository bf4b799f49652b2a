/*
 * Implements the two envs. The system env's file calls go straight to the kernel, with open and
 * pread retried on EINTR, and its timers wrap asio's steady_timer. The manual env keeps its clock,
 * its live timers and its injected disk faults in a Core under one mutex, shared by the env and
 * every timer it made, so a timer may outlive the env and advance() may run on another thread. A
 * manual timer only ever posts its handler to its loop, either from asyncWait when the expiry has
 * already passed or from advance() when time reaches it. Each fault override checks its flag under
 * the lock and otherwise falls through to the system call.
 */
#include "server/work/ServerEnv.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "platform/core/Mutex.h"

namespace fvserver {
namespace {

// Forwards each call to one asio steady_timer, which already aborts a wait under way when it is
// set again or cancelled, as TimerCore asks.
class SystemTimer final : public ServerEnv::TimerCore {
 public:
  explicit SystemTimer(boost::asio::io_context& loop) : timer_(loop) {}
  void expiresAt(ServerEnv::TimePoint when) override { timer_.expires_at(when); }
  void expiresAfter(ServerEnv::Duration after) override { timer_.expires_after(after); }
  void cancel() override { timer_.cancel(); }
  void asyncWait(ServerEnv::Handler handler) override { timer_.async_wait(std::move(handler)); }

 private:
  boost::asio::steady_timer timer_;
};

// Far from the clock's zero, so that a time point left at its default
// (a "never") is never mistaken for a manual env's now.
constexpr ServerEnv::TimePoint kManualStart{std::chrono::hours(24 * 365)};

}  // namespace

std::optional<uint64_t> ServerEnv::freeBytes(const std::filesystem::path& path) const {
  struct statvfs disk {};
  if (::statvfs(path.c_str(), &disk) != 0) return std::nullopt;
  // f_bavail counts the blocks an unprivileged writer may take, in units of f_frsize: for example,
  // 1000 blocks of 4096 bytes give 4096000. The cast to 64 bits comes first, so the product is
  // computed in 64 bits.
  return static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
}

int ServerEnv::openFile(const std::filesystem::path& path, int flags, mode_t mode) const {
  int fd;
  do {
    // Retried only while a signal interrupts the call; any other failure returns -1 with errno as
    // open set it. O_CLOEXEC is always added, so the descriptor does not stay open across an exec.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool ServerEnv::syncData(int fd) const { return ::fdatasync(fd) == 0; }

ssize_t ServerEnv::readAt(int fd, void* into, size_t length, uint64_t offset) const {
  ssize_t got;
  do {
    // Same EINTR retry as openFile; a short count or 0 at the end of the file is returned as it
    // comes.
    got = ::pread(fd, into, length, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;
}

std::error_code ServerEnv::removeFile(const std::filesystem::path& path) const {
  std::error_code error;
  // With the error_code overload, failures come back as a code instead of an exception, and a path
  // that does not exist is no error.
  std::filesystem::remove(path, error);
  return error;
}

std::error_code ServerEnv::removeAll(const std::filesystem::path& path) const {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  return error;
}

std::shared_ptr<ServerEnv> ServerEnv::system() {
  // A function-local static is built once, even when first calls race, and is shared by every
  // caller for the life of the process.
  static const std::shared_ptr<ServerEnv> env = std::make_shared<SystemServerEnv>();
  return env;
}

SystemServerEnv::SystemServerEnv(std::shared_ptr<platform::Clock> wallClock)
    : wallClock_(wallClock ? std::move(wallClock) : platform::Clock::system()) {}

std::unique_ptr<ServerEnv::TimerCore> SystemServerEnv::makeTimer(boost::asio::io_context& loop) {
  return std::make_unique<SystemTimer>(loop);
}

// What the env and its timers share: a timer may outlive the env (the
// server's objects hold theirs), and advance() runs on the test's thread
// while the timers are set on the loop's.
struct ManualServerEnv::Core {
  mutable platform::Mutex mutex;
  mutable platform::Condition changed;
  ServerEnv::TimePoint now GUARDED_BY(mutex) = kManualStart;
  // The wall time at which now equals kManualStart. It is set once in the constructor and only
  // read after that, so it carries no guard.
  platform::Date start;
  // Every live timer: its constructor adds it and its destructor removes it, and advance(),
  // awaitTimers and waitingTimers walk this set.
  std::set<Timer*> timers GUARDED_BY(mutex);
  std::optional<uint64_t> freeBytes GUARDED_BY(mutex);
  bool failSyncs GUARDED_BY(mutex) = false;
  // The offset from which reads fail; nullopt lets every read through.
  std::optional<uint64_t> failReadsFrom GUARDED_BY(mutex);
  bool failRemovals GUARDED_BY(mutex) = false;
};

// Each method takes the Core's mutex, and each one that changes the timer first aborts any wait
// under way, so at most one handler is pending per timer.
class ManualServerEnv::Timer final : public ServerEnv::TimerCore {
 public:
  Timer(std::shared_ptr<Core> core, boost::asio::io_context& loop) : core_(std::move(core)), loop_(loop) {
    platform::MutexLock lock(core_->mutex);
    // Registered under the lock, so an advance() on another thread sees either no timer or a whole
    // one.
    core_->timers.insert(this);
  }
  ~Timer() override {
    platform::MutexLock lock(core_->mutex);
    core_->timers.erase(this);
    abort();
  }

  void expiresAt(ServerEnv::TimePoint when) override {
    platform::MutexLock lock(core_->mutex);
    abort();
    expiry_ = when;
  }
  void expiresAfter(ServerEnv::Duration after) override {
    platform::MutexLock lock(core_->mutex);
    abort();
    // Measured from the manual now: set for 30 s at now, a later advance of 29 s leaves it
    // unfired.
    expiry_ = core_->now + after;
  }
  void cancel() override {
    platform::MutexLock lock(core_->mutex);
    abort();
  }
  void asyncWait(ServerEnv::Handler handler) override {
    platform::MutexLock lock(core_->mutex);
    abort();
    handler_ = std::move(handler);
    // An expiry at or before now is posted at once. A timer never given an expiry holds the
    // clock's zero, which lies before every manual now, so its wait fires immediately.
    if (expiry_ <= core_->now) fire(boost::system::error_code());
    // Wakes awaitTimers, which must count again once a new wait has begun.
    core_->changed.notifyAll();
  }

  // The env's lock held, from here on.
  bool waiting() const { return static_cast<bool>(handler_); }
  ServerEnv::TimePoint expiry() const { return expiry_; }
  // Posts the waiting handler with `result` (posted, never run here: the
  // lock is held, and the caller may not be the loop).
  void fire(boost::system::error_code result) {
    // With nothing waiting there is nothing to post, so a second abort or fire does nothing.
    if (!handler_) return;
    boost::asio::post(loop_, [handler = std::move(handler_), result] { handler(result); });
    // A moved-from std::function is left in an unspecified state, so it is cleared here to make
    // waiting() false.
    handler_ = nullptr;
  }

 private:
  void abort() { fire(boost::asio::error::operation_aborted); }

  // Shared ownership keeps the Core, with its mutex and timer set, alive after the env is
  // destroyed.
  const std::shared_ptr<Core> core_;
  boost::asio::io_context& loop_;
  ServerEnv::TimePoint expiry_{};
  ServerEnv::Handler handler_;
};

ManualServerEnv::ManualServerEnv(std::optional<platform::Date> start) : core_(std::make_shared<Core>()) {
  core_->start = start ? *start : platform::Clock::system()->now();
}

ManualServerEnv::~ManualServerEnv() = default;

ServerEnv::TimePoint ManualServerEnv::monotonicNow() const {
  platform::MutexLock lock(core_->mutex);
  return core_->now;
}

platform::Date ManualServerEnv::wallNow() const {
  platform::MutexLock lock(core_->mutex);
  // Wall time is start plus the monotonic time since kManualStart, so after advance(90 s) wallNow
  // reads start + 90 s.
  return core_->start.addingSeconds(std::chrono::duration<double>(core_->now - kManualStart).count());
}

std::unique_ptr<ServerEnv::TimerCore> ManualServerEnv::makeTimer(boost::asio::io_context& loop) {
  return std::make_unique<Timer>(core_, loop);
}

void ManualServerEnv::advance(Duration step) {
  // Returns before taking the lock, so time never moves back and no timer fires.
  if (step <= Duration::zero()) return;
  platform::MutexLock lock(core_->mutex);
  core_->now += step;
  // Due timers are collected first and sorted afterwards, because the set orders timers by
  // address, not by expiry.
  std::vector<Timer*> due;
  for (Timer* timer : core_->timers) {
    if (timer->waiting() && timer->expiry() <= core_->now) due.push_back(timer);
  }
  // Stable: timers with the same expiry keep the set's order. With timers at 10 s and 30 s and an
  // advance of 30 s, the 10 s timer is posted first.
  std::stable_sort(due.begin(), due.end(), [](Timer* a, Timer* b) { return a->expiry() < b->expiry(); });
  for (Timer* timer : due) timer->fire(boost::system::error_code());
  // Wakes any awaitTimers blocked in another thread.
  core_->changed.notifyAll();
}

bool ManualServerEnv::awaitTimers(Duration after, size_t count, std::chrono::milliseconds realTimeout) const {
  auto& real = *platform::Clock::system();
  // The deadline is taken on the real clock, because manual time stands still while the test
  // waits.
  const platform::MonoTime deadline = real.monotonicNow() + platform::Duration(realTimeout);
  platform::MutexLock lock(core_->mutex);
  for (;;) {
    const TimePoint now = core_->now;
    size_t found = 0;
    for (Timer* timer : core_->timers) {
      const Duration left = timer->expiry() - now;
      // Counts a waiting timer when its time left lies in (after − 1 ms, after]. With after at 30
      // s, a timer 30 s out counts, while timers 31 s or 29.5 s out do not.
      if (timer->waiting() && left <= after && left > after - std::chrono::milliseconds(1)) ++found;
    }
    if (found >= count) return true;
    // Each wake from asyncWait or advance() loops back to count again under the lock; reaching the
    // real deadline returns false.
    if (!core_->changed.waitUntil(core_->mutex, deadline, real)) return false;
  }
}

void ManualServerEnv::setFreeBytes(std::optional<uint64_t> bytes) {
  platform::MutexLock lock(core_->mutex);
  core_->freeBytes = bytes;
}

std::optional<uint64_t> ManualServerEnv::freeBytes(const std::filesystem::path& path) const {
  {
    platform::MutexLock lock(core_->mutex);
    // The lock is scoped so that it is released before the real statvfs call, and a slow disk
    // never holds the env's mutex.
    if (core_->freeBytes) return core_->freeBytes;
  }
  return ServerEnv::freeBytes(path);
}

void ManualServerEnv::failSyncs(bool fail) {
  platform::MutexLock lock(core_->mutex);
  core_->failSyncs = fail;
}

bool ManualServerEnv::syncData(int fd) const {
  {
    platform::MutexLock lock(core_->mutex);
    if (core_->failSyncs) return false;
  }
  return ServerEnv::syncData(fd);
}

void ManualServerEnv::failReadsFrom(std::optional<uint64_t> offset) {
  platform::MutexLock lock(core_->mutex);
  core_->failReadsFrom = offset;
}

ssize_t ManualServerEnv::readAt(int fd, void* into, size_t length, uint64_t offset) const {
  {
    platform::MutexLock lock(core_->mutex);
    // A zero-length read is passed through even past the bad offset.
    if (const auto from = core_->failReadsFrom; from && length > 0) {
      if (offset >= *from) {
        errno = EIO;
        return -1;
      }
      // The bytes before the bad stretch read, as a short read.
      length = static_cast<size_t>(std::min<uint64_t>(length, *from - offset));
    }
  }
  return ServerEnv::readAt(fd, into, length, offset);
}

void ManualServerEnv::failRemovals(bool fail) {
  platform::MutexLock lock(core_->mutex);
  core_->failRemovals = fail;
}

std::error_code ManualServerEnv::removeFile(const std::filesystem::path& path) const {
  {
    platform::MutexLock lock(core_->mutex);
    // Returned before the real call, so nothing is removed.
    if (core_->failRemovals) return std::make_error_code(std::errc::permission_denied);
  }
  return ServerEnv::removeFile(path);
}

std::error_code ManualServerEnv::removeAll(const std::filesystem::path& path) const {
  {
    platform::MutexLock lock(core_->mutex);
    if (core_->failRemovals) return std::make_error_code(std::errc::permission_denied);
  }
  return ServerEnv::removeAll(path);
}

size_t ManualServerEnv::waitingTimers() const {
  platform::MutexLock lock(core_->mutex);
  size_t waiting = 0;
  for (Timer* timer : core_->timers) waiting += timer->waiting() ? 1 : 0;
  return waiting;
}

}  // namespace fvserver
