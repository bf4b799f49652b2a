// Connections, the shared cookie store and reachability used from many
// threads at once: loads started on queues of their own, cancelled and read
// from other threads, responses storing cookies while other threads read and
// delete them, and reachability flags changed while they are read and a
// notifier reports them. Run under the race detector by the tsan preset; the
// checks hold in any build.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Format.h"
#include "platform/net/HttpCookieStorage.h"
#include "platform/net/Reachability.h"
#include "platform/net/UrlConnection.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/Thread.h"
#include "testing/LoopbackServer.h"
#include "testing/RunTogether.h"

namespace platform {
namespace {

using fvtest::ServerRequest;
using fvtest::ServerResponse;

constexpr auto kDeadline = std::chrono::seconds(60);

// Results handed over from the queues the loads report on.
class Outcomes {
 public:
  void add(std::string outcome) {
    std::lock_guard lock(mutex_);
    outcomes_.push_back(std::move(outcome));
    changed_.notify_all();
  }
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return outcomes_.size() >= count; });
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> outcomes_;
};

class NetConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpCookieStorage::shared().removeAllCookies();
    server.route("GET", fvtest::PathMatch::prefix("/cookie/"), [](ServerRequest& in, ServerResponse& out) {
      const std::string name = in.path().substr(std::string("/cookie/").size());
      out.addHeader("Set-Cookie", name + "=set; Path=/");
      out.setBody(in.header("Cookie"), "text/plain");
    });
    server.route("GET", "/moved", [](ServerRequest&, ServerResponse& out) {
      out.setStatus(302);
      out.setHeader("Location", "/cookie/redirected");
    });
  }
  void TearDown() override { HttpCookieStorage::shared().removeAllCookies(); }

  UrlRequest request(const std::string& path) const {
    return UrlRequest(*Url::parse(server.url(path)), UrlCachePolicy::ReloadIgnoringLocalCacheData, Duration(30));
  }

  fvtest::LoopbackServer server;
};

TEST_F(NetConcurrencyTest, LoadsCancelsAndCookieReadersOnManyThreadsAtOnce) {
  constexpr int kLoadsPerThread = 25;
  Outcomes outcomes;
  std::vector<std::shared_ptr<UrlConnection>> cancelled;
  std::mutex cancelledMutex;
  std::atomic<int> cancelledReported = 0;

  auto loader = [&](const std::string& prefix) {
    auto queue = DispatchQueue::serial(prefix);
    for (int i = 0; i < kLoadsPerThread; ++i) {
      const std::string path = i % 5 == 0 ? "/moved" : "/cookie/" + prefix + std::to_string(i);
      UrlConnection::sendAsynchronousRequest(request(path), queue, [&outcomes, path](UrlLoadResult result) {
        const bool ok = !result.error && result.response && result.response->statusCode() == 200;
        outcomes.add(ok ? path : path + " failed");
      });
    }
  };
  fvtest::runTogether({
      [&] { loader("a"); },
      [&] { loader("b"); },
      [&] {  // starts loads and cancels them from this thread
        auto queue = DispatchQueue::serial("cancelled");
        for (int i = 0; i < kLoadsPerThread; ++i) {
          auto connection = UrlConnection::sendAsynchronousRequest(
              request("/cookie/c" + std::to_string(i)), queue, [&](UrlLoadResult) { ++cancelledReported; });
          EXPECT_EQ(connection->currentRequest().url().path(), "/cookie/c" + std::to_string(i));
          connection->cancel();
          std::lock_guard lock(cancelledMutex);
          cancelled.push_back(connection);
        }
      },
      [&] {  // reads and changes the store while responses write to it
        auto& store = HttpCookieStorage::shared();
        const Url url = *Url::parse(server.url("/"));
        for (int i = 0; i < 300; ++i) {
          HttpCookie mine{.name = "mine" + std::to_string(i % 7), .value = "v", .domain = url.host(), .expiresDate = {}};
          store.setCookie(mine);
          for (const HttpCookie& cookie : store.cookiesForUrl(url)) EXPECT_FALSE(cookie.name.empty());
          EXPECT_FALSE(store.cookies().empty());
          if (i % 3 == 0) store.deleteCookie(mine);
          (void)store.cookiesForDomain(url.host());
        }
      },
  });

  ASSERT_TRUE(outcomes.waitFor(2 * kLoadsPerThread));
  for (const std::string& outcome : outcomes.all()) EXPECT_FALSE(outcome.ends_with("failed")) << outcome;
  // A cancelled load reports nothing, whenever the cancel came.
  const std::size_t sent = server.requests().size();
  for (const auto& connection : cancelled) connection->cancel();
  EXPECT_EQ(cancelledReported.load(), 0);
  EXPECT_GE(sent, static_cast<std::size_t>(2 * kLoadsPerThread));
  // Every successful load stored its cookie (the store never dropped a write).
  const auto names = [] {
    std::vector<std::string> out;
    for (const auto& cookie : HttpCookieStorage::shared().cookies()) out.push_back(cookie.name);
    return out;
  }();
  for (const char* name : {"a1", "b24", "redirected"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
}

TEST_F(NetConcurrencyTest, ReachabilityFlagsChangeWhileTheyAreReadAndANotifierReportsThem) {
  auto source = std::make_shared<FakeReachabilitySource>(ReachabilityFlag::Reachable);
  const auto previous = Reachability::setSource(source);
  const auto host = Reachability::forHost("files.example");
  const auto internet = Reachability::forInternetConnection();
  Reachability::setSource(previous);

  Thread notifierThread("reachability");
  notifierThread.start();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ReachabilityFlags> reported;  // by the notifier, on its thread
  performOn(notifierThread, [&] {
    EXPECT_TRUE(host->startNotifier([&](ReachabilityFlags flags) {
      std::lock_guard lock(mutex);
      reported.push_back(flags);
      changed.notify_all();
    }));
  }, Wait::Yes);

  constexpr int kChanges = 200;
  fvtest::runTogether({
      [&] {  // flips the flags of the network at large and of the host
        for (int i = 0; i < kChanges; ++i) {
          source->setFlags(i % 2 == 0 ? ReachabilityFlag::Reachable : 0);
          source->setFlags("files.example", i % 2 == 0 ? ReachabilityFlag::Reachable | ReachabilityFlag::IsDirect
                                                       : ReachabilityFlag::ConnectionRequired);
        }
        source->setFlags(ReachabilityFlag::Reachable | ReachabilityFlag::IsWWAN);
        source->setFlags("files.example", ReachabilityFlag::Reachable | ReachabilityFlag::IsWWAN);
      },
      [&] {
        for (int i = 0; i < kChanges; ++i) {
          const auto status = internet->currentStatus();
          EXPECT_TRUE(status == NetworkStatus::NotReachable || status == NetworkStatus::ReachableViaWiFi ||
                      status == NetworkStatus::ReachableViaWWAN);
          (void)host->flags();
          (void)host->connectionRequired();
        }
      },
  });

  {
    // The notifier ends on the last flags it was told about.
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, kDeadline, [&] {
      return !reported.empty() && reported.back() == (ReachabilityFlag::Reachable | ReachabilityFlag::IsWWAN);
    }));
  }
  performOn(notifierThread, [&] { host->stopNotifier(); }, Wait::Yes);
  EXPECT_EQ(internet->currentStatus(), NetworkStatus::ReachableViaWWAN);
}

}  // namespace
}  // namespace platform
