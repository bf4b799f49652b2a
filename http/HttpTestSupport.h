#pragma once
// Test support of http/: a server handler with a fixed answer, one that
// answers conditional GETs by ETag, what a fetch delivered to its
// completion handler, the notifications a fetcher posted, a run loop pumped
// until a condition holds, and a page driver that stands in for the sign-in
// screen's web view.
//
// Easy to get wrong: FetchOutcome is written on the thread the fetch calls
// back on; read it there, or after something that orders the two (the
// loop that delivered it, a sync on its queue).

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/LTKHTTPFetcher.h"
#include "http/LTKOAuth2SignIn.h"
#include "platform/net/UrlConnection.h"
#include "platform/core/Data.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/RunLoop.h"
#include "platform/core/Clock.h"
#include "platform/net/Reachability.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/navigation/ViewController.h"
#include "testing/LoopbackServer.h"
#include "testing/oauth/OAuthProvider.h"

namespace fvtest {

// Answers `status` with `body` as plain text (no body when empty).
inline Handler answer(std::string body, int status = 200) {
  return [body, status](ServerRequest&, ServerResponse& out) {
    out.setStatus(status);
    if (!body.empty()) out.setBody(body, "text/plain");
  };
}

// Serves each path's body with the ETag "\"<path>\"", or 304 when asked with
// that ETag.
inline Route& etagRoute(LoopbackServer& server, std::map<std::string, std::string> bodies,
                        PathMatch paths = PathMatch::prefix("/r/")) {
  return server.route("GET", std::move(paths), [bodies](ServerRequest& in, ServerResponse& out) {
    const std::string etag = "\"" + in.path() + "\"";
    if (in.header("If-None-Match") == etag) {
      out.setStatus(304);
      return;
    }
    out.setHeader("ETag", etag);
    out.setBody(bodies.at(in.path()), "text/plain");
  });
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

// Counts the notifications of one name posted by one sender (any sender
// when null), and keeps the user info of the last.
struct NotificationCount {
  NotificationCount(const char* name, const void* sender)
      : subscription(platform::NotificationCenter::defaultCenter().observe(
            name, sender, [this](const platform::Notification& n) {
              std::lock_guard lock(mutex);
              ++count;
              lastUserInfo = n.userInfo;
            })) {}
  int value() const {
    std::lock_guard lock(mutex);
    return count;
  }
  platform::Value userInfo() const {
    std::lock_guard lock(mutex);
    return lastUserInfo;
  }

 private:
  mutable std::mutex mutex;
  int count = 0;
  platform::Value lastUserInfo;

 public:
  platform::Subscription subscription;
};

// Loads a sign-in's pages as the sign-in screen's web view does, without a
// screen: each redirect hop is offered to requestRedirectedToRequest (a
// match stops the load there), a failed load goes to loadFailedWithError,
// and the title of a page that loaded goes to titleChanged. Run the loop
// of the thread that called load() until finished().
class OAuthPageDriver : public platform::UrlConnectionDelegate,
                        public std::enable_shared_from_this<OAuthPageDriver> {
 public:
  explicit OAuthPageDriver(std::shared_ptr<fv::LTKOAuth2SignIn> signIn) : signIn_(std::move(signIn)) {}

  void load(const platform::UrlRequest& request) {
    finished_ = false;
    body_.clear();
    connection_ = platform::UrlConnection::start(request, weak_from_this());
  }
  bool finished() const { return finished_; }
  // The title of each page loaded, and whether a redirect was matched.
  const std::vector<std::string>& titles() const { return titles_; }
  bool redirectMatched() const { return redirectMatched_; }

  std::optional<platform::UrlRequest> willSendRequest(platform::UrlConnection&, platform::UrlRequest request,
                                                      const platform::HttpResponse&) override {
    if (signIn_->requestRedirectedToRequest(request)) {
      redirectMatched_ = true;
      return std::nullopt;
    }
    return request;
  }
  void didReceiveData(platform::UrlConnection&, platform::ByteView data) override {
    body_ += platform::toString(data);
  }
  void didFinishLoading(platform::UrlConnection&) override {
    if (!redirectMatched_) {
      const auto open = body_.find("<title>");
      const auto close = body_.find("</title>");
      if (open != std::string::npos && close != std::string::npos && close > open) {
        titles_.push_back(body_.substr(open + 7, close - open - 7));
        signIn_->titleChanged(titles_.back());
      }
    }
    finished_ = true;
  }
  void didFail(platform::UrlConnection&, const platform::Error& error) override {
    signIn_->loadFailedWithError(error);
    finished_ = true;
  }

 private:
  std::shared_ptr<fv::LTKOAuth2SignIn> signIn_;
  std::shared_ptr<platform::UrlConnection> connection_;
  std::string body_;
  std::vector<std::string> titles_;
  bool redirectMatched_ = false;
  bool finished_ = false;
};

// How many requests the provider stand-in got for `path`.
inline std::size_t requestsTo(OAuthProvider& provider, std::string_view path) {
  std::size_t count = 0;
  for (const auto& r : provider.server().requests().entries()) count += r.path == path;
  return count;
}

// Where sign-in screens are tested: a scoped temporary sandbox, the manual
// clock, a reachable network, the provider stand-in and an application
// whose navigation controller the screens are pushed on. Call launch()
// first.
struct SignInScreenWorld {
  using App = SingleScreenApp<platform::ViewController>;

  SignInScreenWorld() : previousSource(platform::Reachability::setSource(reachability)) {}
  ~SignInScreenWorld() { platform::Reachability::setSource(previousSource); }
  SignInScreenWorld(const SignInScreenWorld&) = delete;
  SignInScreenWorld& operator=(const SignInScreenWorld&) = delete;

  bool launch() {
    const bool launched = driver.launch(app);
    driver.settle();
    return launched;
  }
  void push(const std::shared_ptr<platform::ViewController>& screen) {
    app->screen->navigationController()->pushViewController(screen, true);
    driver.settle();
  }
  std::size_t requestsTo(std::string_view path) { return fvtest::requestsTo(provider, path); }

  platform::ScopedTemporarySandbox sandbox;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scopedClock{clock};
  std::shared_ptr<platform::FakeReachabilitySource> reachability =
      std::make_shared<platform::FakeReachabilitySource>(platform::ReachabilityFlag::Reachable);
  std::shared_ptr<platform::ReachabilitySource> previousSource;
  OAuthProvider provider;
  platform::UiDriver driver;
  std::shared_ptr<App> app = std::make_shared<App>(ScreenWrapping::InNavigation);
};

}  // namespace fvtest
