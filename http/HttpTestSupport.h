#pragma once
// Test support of http/: a server handler with a fixed answer, what a
// fetch delivered to its completion handler, the notifications a fetcher
// posted, and a run loop pumped until a condition holds.
//
// Easy to get wrong: FetchOutcome is written on the thread the fetch calls
// back on; read it there, or after something that orders the two (the
// loop that delivered it, a sync on its queue).

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/LTKHTTPFetcher.h"
#include "platform/core/Data.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/RunLoop.h"
#include "testing/LoopbackServer.h"

namespace fvtest {

// Answers `status` with `body` as plain text (no body when empty).
inline Handler answer(std::string body, int status = 200) {
  return [body, status](ServerRequest&, ServerResponse& out) {
    out.setStatus(status);
    if (!body.empty()) out.setBody(body, "text/plain");
  };
}

// What a fetch's completion handler received.
struct FetchOutcome {
  int calls = 0;
  fv::LTKData data;
  std::optional<platform::Error> error;
  bool onQueue = false;

  std::string body() const { return data ? platform::toString(*data) : "(null)"; }
  long code() const { return error ? error->code() : 0; }
  std::string domain() const { return error ? error->domain() : ""; }
};

// Begins `fetcher` with a handler that records what it receives.
inline std::shared_ptr<FetchOutcome> beginRecording(fv::LTKHTTPFetcher& fetcher, bool* begun = nullptr) {
  auto outcome = std::make_shared<FetchOutcome>();
  auto queue = fetcher.delegateQueue();
  const bool ok = fetcher.beginFetchWithCompletionHandler([outcome, queue](const fv::LTKData& data, const auto& error) {
    outcome->calls += 1;
    outcome->data = data;
    outcome->error = error;
    outcome->onQueue = queue && queue->isCurrent();
  });
  if (begun) *begun = ok;
  return outcome;
}

// Counts what a fetcher announces: its starts and stops, and the starts
// and stops of its retry delays.
struct FetcherNotifications {
  explicit FetcherNotifications(const fv::LTKHTTPFetcher& fetcher)
      : started(observe(fetcher, fv::kLTKHTTPFetcherStartedNotification, starts)),
        stopped(observe(fetcher, fv::kLTKHTTPFetcherStoppedNotification, stops)),
        delayStarted(observe(fetcher, fv::kLTKHTTPFetcherRetryDelayStartedNotification, delayStarts)),
        delayStopped(observe(fetcher, fv::kLTKHTTPFetcherRetryDelayStoppedNotification, delayStops)) {}

  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<int> delayStarts{0};
  std::atomic<int> delayStops{0};

 private:
  static platform::Subscription observe(const fv::LTKHTTPFetcher& fetcher, const char* name, std::atomic<int>& count) {
    return platform::NotificationCenter::defaultCenter().observe(name, &fetcher, [&count](auto&) { ++count; });
  }

 public:
  platform::Subscription started;
  platform::Subscription stopped;
  platform::Subscription delayStarted;
  platform::Subscription delayStopped;
};

// Runs `loop` (the calling thread's) until `done` holds; a test failure
// when nothing is left that could make it hold.
inline void runLoopUntil(platform::RunLoop& loop, const std::function<bool()>& done) {
  while (!done()) {
    if (loop.runOnce(platform::Duration(1)) == platform::RunLoop::RunResult::NoSources && !done()) {
      ADD_FAILURE() << "the run loop has nothing left to do";
      return;
    }
  }
}

}  // namespace fvtest
