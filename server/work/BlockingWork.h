#pragma once
// BlockingWork runs the calls that may block (a database round trip, an
// fdatasync, a statvfs, deleting a folder) on a few threads of its own, so
// that the event loop never waits for them: `run` takes a piece of work and
// a completion, runs the work on a worker and posts the completion, with the
// work's result, back to the loop.
//
// The queue is bounded: `tryRun` refuses work (answers false at once) when
// as many jobs wait as the limit allows, so that a stalled database costs
// quick refusals rather than a queue without end. `run` queues whatever the
// queue holds: for work that something already admitted must finish (a
// file's sync before its PUT is answered, a key's removal), which the
// connection limits bound.
//
// A job may also be given a deadline for its wait: `tryRun` with a `late`
// handler answers it on the loop once the job has waited `longestWait`
// without a worker taking it up, even while every worker is busy, so that a
// request is told "busy" in time rather than when a worker comes free.
//
// Easy to get wrong: the work runs on a worker thread and must touch
// nothing the loop owns (Transfers, exchanges, connections): it gets what it
// needs by value and hands its result to the completion, which runs on the
// loop. A completion may hold loop-owned objects; it is destroyed on the loop
// or, once the pool has stopped, on the thread that stops it. Work must not
// throw: an escaping exception is logged and the completion never runs.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Mutex.h"
#include "server/work/ServerEnv.h"

namespace fvserver {

class BlockingWork {
 public:
  using Duration = ServerEnv::Duration;

  // `threads` workers (at least one), at most `queueLimit` jobs waiting for
  // one through tryRun; a job given a `late` handler waits at most
  // `longestWait` for one (zero: as long as it takes), on `env`'s time.
  BlockingWork(boost::asio::io_context& loop, ServerEnv& env, std::string name, size_t threads, size_t queueLimit,
               Duration longestWait = Duration::zero());
  // Stops (see stop()).
  ~BlockingWork();
  BlockingWork(const BlockingWork&) = delete;
  BlockingWork& operator=(const BlockingWork&) = delete;

  // The env its waits are timed on, and whose files its jobs reach.
  ServerEnv& env() const { return env_; }
  // The loop its completions run on.
  boost::asio::io_context& loop() const { return loop_; }

  // Runs `work` on a worker, then `done(result)` on the loop; false, with
  // nothing run, when the queue is full or the pool has stopped. Any thread.
  template <class Work, class Done>
  bool tryRun(Work work, Done done) {
    return submit(job(std::move(work), std::move(done)), Admission::bounded);
  }
  // The same, and when no worker has taken the job up `longestWait` after
  // it was queued, `late()` runs on the loop then, instead of the work and
  // its completion (which are dropped there). The loop's own (it sets the
  // loop's timer).
  template <class Work, class Done, class Late>
  bool tryRun(Work work, Done done, Late late) {
    return submit(job(std::move(work), std::move(done)), Admission::bounded, std::function<void()>(std::move(late)));
  }
  // The same, queued even past the limit (nothing runs once stopped).
  template <class Work, class Done>
  void run(Work work, Done done) {
    submit(job(std::move(work), std::move(done)), Admission::always);
  }
  // Work without a completion.
  template <class Work>
  void run(Work work) {
    submit(std::function<void()>(std::move(work)), Admission::always);
  }

  // Lets the running jobs finish, drops the waiting ones (their completions
  // never run) and joins the workers. Later submissions are refused. Not
  // from a worker.
  void stop();

  // Jobs waiting for a worker now.
  size_t waiting() const;

 private:
  enum class Admission { bounded, always };

  template <class Work, class Done>
  std::function<void()> job(Work work, Done done) {
    // std::function wants copyable callables: both go in shared_ptrs. The
    // completion is moved into what is posted, so that the worker never
    // holds the last reference to what it captured (an exchange, say).
    auto doWork = std::make_shared<Work>(std::move(work));
    auto then = std::make_shared<Done>(std::move(done));
    return [this, doWork, then]() mutable {
      try {
        if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
          (*doWork)();
          boost::asio::post(loop_, [then = std::move(then)]() { (*then)(); });
        } else {
          auto result = (*doWork)();
          boost::asio::post(loop_, [then = std::move(then), result = std::move(result)]() mutable {
            (*then)(std::move(result));
          });
        }
      } catch (...) {
        if (then) boost::asio::post(loop_, [then = std::move(then)]() {});
        throw;
      }
    };
  }

  struct Queued {
    std::function<void()> job;
    std::function<void()> late;  // empty: waits as long as it takes
    ServerEnv::TimePoint deadline;
  };

  bool submit(std::function<void()> job, Admission admission, std::function<void()> late = {});
  void workLoop();
  // The loop's own: the timer wakes at the first deadline of a queued job.
  void watchDeadline(ServerEnv::TimePoint deadline);
  void answerLateJobs();

  boost::asio::io_context& loop_;
  ServerEnv& env_;
  const std::string name_;
  const size_t queueLimit_;
  const Duration longestWait_;
  mutable platform::Mutex mutex_;
  platform::Condition ready_;
  std::deque<Queued> queue_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
  // The loop's own.
  ServerTimer deadlineTimer_;
  bool watching_ = false;
};

}  // namespace fvserver
