#pragma once
// ServerEnv is where the server gets its time: monotonic time for deadlines,
// waits and budgets, wall time for what it stores (a key's expiry, a
// token's age), and timers on its event loop (its connections' time-outs
// among them); and the file server's files: their opening, their reads,
// their sync, their removal, what the disk has free. The program runs on the
// system's (SystemServerEnv); a test gives the server a ManualServerEnv,
// whose time stands still until the test advances it, and an advance fires
// the timers that come due, so that a 30 s stall, a budget's minute or the
// sweep's interval take no real time and no test sleeps; it can also fail a
// sync, a read or a removal, as a failing disk would.
//
// What stays outside: a file's writes (a PUT's pwrite, the kernel's splice
// of a pipe into a file) and the kernel's moves of a file or a pipe to a
// socket (sendfile, splice), which read no clock and open nothing; the
// configuration, the certificate and the database's files, read by the
// process and by SQLite, not by the file server.
//
// Easy to get wrong: a time point of one env means nothing to another, nor
// to an asio timer: a deadline read from the env is waited for with the
// env's ServerTimer, or turned into a duration from the env's now. A timer
// is its loop's own (made, set, waited on, cancelled and destroyed on the
// loop's thread); its handler is always posted to the loop, never run inside
// the call that set it, nor inside ManualServerEnv::advance(), which may be
// called from any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "platform/core/Clock.h"
#include "platform/core/Date.h"

namespace fvserver {

class ServerEnv {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  using Handler = std::function<void(const boost::system::error_code&)>;

  // One timer's workings, as the env makes them (ServerTimer is its face).
  class TimerCore {
   public:
    virtual ~TimerCore() = default;
    // Each ends a wait under way with operation_aborted, as asio's do.
    virtual void expiresAt(TimePoint when) = 0;
    virtual void expiresAfter(Duration after) = 0;
    virtual void cancel() = 0;
    // `handler` runs on the loop once the expiry has come (success), or
    // with operation_aborted when the timer is set again, cancelled or
    // destroyed first. One wait at a time.
    virtual void asyncWait(Handler handler) = 0;
  };

  virtual ~ServerEnv() = default;

  // Any thread.
  virtual TimePoint monotonicNow() const = 0;
  virtual platform::Date wallNow() const = 0;
  // A timer on `loop`; the loop's own.
  virtual std::unique_ptr<TimerCore> makeTimer(boost::asio::io_context& loop) = 0;
  // The bytes an unprivileged writer may still take on the file system that
  // holds `path`; nothing when it cannot tell. It asks the kernel: a disk
  // worker's call, never the loop's.
  virtual std::optional<uint64_t> freeBytes(const std::filesystem::path& path) const;
  // `path` opened with open(2)'s `flags` and `mode` (close-on-exec added):
  // a descriptor the caller owns, or -1 with errno set.
  virtual int openFile(const std::filesystem::path& path, int flags, mode_t mode = 0) const;
  // The file's data on the disk (fdatasync): false when they are not known
  // to be there. It blocks: a disk worker's call.
  virtual bool syncData(int fd) const;

    // Up to `length` bytes of `fd` from `offset` (pread, its position
  // untouched): how many, 0 at the file's end, or -1 with errno set. A
  // file's bytes a reply sends are read on the loop, from the page cache
  // as a rule; anything longer is a disk worker's.
  virtual ssize_t readAt(int fd, void* into, size_t length, uint64_t offset) const;
  // Removes the file `path`, or with removeAll the folder `path` and all it
  // holds. A path already gone is no error. They block (a large file takes
  // the file system a while): a disk worker's call, or a small file's.
  virtual std::error_code removeFile(const std::filesystem::path& path) const;
  virtual std::error_code removeAll(const std::filesystem::path& path) const;

  // The system's, with its wall time from the system clock: one for the
  // process.
  static std::shared_ptr<ServerEnv> system();
};

// The real one: steady_clock, asio's steady_timer, and the wall time of the
// platform clock it is given (null: the system's), which a test of the
// clients may set apart from the server's waits.
class SystemServerEnv final : public ServerEnv {
 public:
  explicit SystemServerEnv(std::shared_ptr<platform::Clock> wallClock = nullptr);
  TimePoint monotonicNow() const override { return std::chrono::steady_clock::now(); }
  platform::Date wallNow() const override { return wallClock_->now(); }
  std::unique_ptr<TimerCore> makeTimer(boost::asio::io_context& loop) override;

 private:
  std::shared_ptr<platform::Clock> wallClock_;
};

// Time that moves only when told. Wall and monotonic time move together.
// Thread-safe: a test advances it from its own thread while the server's
// loop runs on another.
class ManualServerEnv final : public ServerEnv {
 public:
  // Wall time starts at `start` (null: the system's wall time now).
  explicit ManualServerEnv(std::optional<platform::Date> start = std::nullopt);
  ~ManualServerEnv() override;

  TimePoint monotonicNow() const override;
  platform::Date wallNow() const override;
  std::unique_ptr<TimerCore> makeTimer(boost::asio::io_context& loop) override;

  // Moves time forward (a step of zero or less does nothing) and posts the
  // handler of every timer that has come due to its loop, earliest first.
  // A timer its handler sets again from then on counts from the new time.
  void advance(Duration step);
  // Waits in real time (at most `realTimeout`) until `count` timers wait
  // to fire `after` from now (to the millisecond): a test advances only
  // once the wait it means to end has begun, or the advance is lost on a
  // timer not yet set. Any timer counts: a test looks for a wait apart from
  // the server's own (the store's probe, 1 s; a queue's longest wait, 5 s,
  // whose timer stays set after the request it was set for is taken up).
  bool awaitTimers(Duration after, size_t count = 1,
                   std::chrono::milliseconds realTimeout = std::chrono::seconds(10)) const;
  // The timers waiting now.
  size_t waitingTimers() const;

  // The free bytes every path answers from now on (nothing: the disk's own
  // again), so that a test runs the disk out without filling one.
  void setFreeBytes(std::optional<uint64_t> bytes);
  std::optional<uint64_t> freeBytes(const std::filesystem::path& path) const override;
  // While set, every sync fails, as a disk that lost the bytes would
  // answer; the bytes themselves stay where they were written.
  void failSyncs(bool fail);
  bool syncData(int fd) const override;
  // While set, a read that reaches `offset` of any file or beyond fails
  // (EIO), as a disk with a bad sector there would answer; nothing: reads
  // work again. Bytes before it still read.
  void failReadsFrom(std::optional<uint64_t> offset);
  ssize_t readAt(int fd, void* into, size_t length, uint64_t offset) const override;
  // While set, every removal fails (EACCES) and removes nothing.
  void failRemovals(bool fail);
  std::error_code removeFile(const std::filesystem::path& path) const override;
  std::error_code removeAll(const std::filesystem::path& path) const override;

 private:
  struct Core;
  class Timer;
  std::shared_ptr<Core> core_;
};

// A timer of the env on its loop, shaped as asio's steady_timer; the loop's
// own. Destroying it ends a wait under way (operation_aborted).
class ServerTimer {
 public:
  ServerTimer(ServerEnv& env, boost::asio::io_context& loop) : core_(env.makeTimer(loop)) {}
  ServerTimer(const ServerTimer&) = delete;
  ServerTimer& operator=(const ServerTimer&) = delete;

  void expiresAt(ServerEnv::TimePoint when) { core_->expiresAt(when); }
  void expiresAfter(ServerEnv::Duration after) { core_->expiresAfter(after); }
  void asyncWait(ServerEnv::Handler handler) { core_->asyncWait(std::move(handler)); }
  void cancel() { core_->cancel(); }

 private:
  std::unique_ptr<ServerEnv::TimerCore> core_;
};

// Seconds as the settings give them, in the env's durations.
inline ServerEnv::Duration envSeconds(double seconds) {
  return std::chrono::duration_cast<ServerEnv::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace fvserver
