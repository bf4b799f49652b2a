/*
 * Tests downloads through TAGResourceLoaderScheduler against a local ContainerServer. A manual
 * clock held by the fixture means timers and request timeouts move only when the test advances it.
 * Pumping RunLoop::main then lets due work run. A recording callback turns each download's reports
 * into strings that the tests compare, and the server's request log shows what was actually sent.
 */
#include "tagmanager/container/TAGResourceLoader.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Error.h"
#include "platform/runtime/RunLoop.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/container/TAGPreviewManager.h"
#include "tagmanager/container/TAGResourceLoaderScheduler.h"
#include "testing/PumpUntil.h"
#include "testing/RefusedPort.h"
#include "testing/tagserver/ContainerResourceBuilder.h"
#include "testing/tagserver/ContainerServer.h"

namespace fv {
namespace {

using platform::RunLoop;

using fvtest::pumpUntil;

// What a download told its callback: "start", "success <version>" (the
// version of the resource, "-" without one) or "failure <code>".
class RecordingNetworkCallback final : public TAGNetworkLoadCallbackBase {
 public:
  void startLoad() override { record("start"); }
  void onSuccess(std::shared_ptr<TAGPSupplementedResource> loaded) override {
    record("success " + (loaded->hasResource() ? loaded->resource()->version() : std::string("-")));
  }
  void onFailure(TAGLoadFailure failure) override {
    record("failure " + std::to_string(static_cast<int>(failure)));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The result is true once the last event is an outcome. For example, {"start"} gives false and
  // {"start", "failure 1"} gives true; an empty list gives false.
  bool hasOutcome() const {
    std::lock_guard lock(mutex_);
    return !events_.empty() && events_.back() != "start";
  }

 private:
  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// The fingerprint is "fp-" plus the version, so "fp-v1" matches the resource the fixture
// publishes.
std::shared_ptr<TAGPSupplementedResource> publishedReply(const std::string& version) {
  fvtest::ContainerResourceBuilder builder;
  builder.macro("m", "_c", {{"value", builder.string(version)}});
  builder.setVersion(version);
  auto reply = TAGPSupplementedResource::message();
  reply->setResource(builder.build());
  reply->setFingerprint("fp-" + version);
  return reply;
}

// These raw bytes let a test script a reply body that holds a valid resource.
std::string replyBytes(const std::shared_ptr<TAGPSupplementedResource>& reply) {
  auto bytes = reply->data();
  return std::string(bytes.begin(), bytes.end());
}

class TAGResourceLoaderTest : public ::testing::Test {
 protected:
  // Members are built first in declaration order, so the clock, server and log exist before the
  // scheduler is made.
  TAGResourceLoaderTest() {
    server.publish("CTR-1", publishedReply("v1"));
    scheduler->setLoadCallback(callback);
  }
  ~TAGResourceLoaderTest() override {
    // Closing first stops any timer or download from running into the destruction of the server or
    // callback.
    scheduler->close();
    TAGPreviewManager::instance().clear();
  }

  // Arms with no delay and no previous version, then pumps until the recorded events end in an
  // outcome.
  std::vector<std::string> downloadNow() {
    scheduler->loadAfterDelay(0, std::nullopt);
    pumpUntil([&] { return callback->hasOutcome(); });
    return callback->events();
  }

  // scopedClock holds this clock for the fixture's lifetime, so every advance() in a test moves
  // the time seen by timers and timeouts.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scopedClock{clock};
  fvtest::ContainerServer server;
  fvtest::TagErrorLog log;
  std::shared_ptr<RecordingNetworkCallback> callback = std::make_shared<RecordingNetworkCallback>();
  std::shared_ptr<TAGResourceLoaderScheduler> scheduler = TAGResourceLoaderScheduler::create("CTR-1");
};

TEST(TAGResourceLoaderUrl, TheUrlJoinsServerPathVersionAndAnEscapedPreviousVersion) {
  // A previous version is appended as pv only when it has non-blank characters. Blanks around
  // other text are kept and escaped, so " 12 " becomes %2012%20.
  const std::string base = std::string(kTAGContainerServerAddress) + "/r?id=CTR-1&v=i62749027";
  const struct {
    std::string name;
    std::optional<std::string> previousVersion;
    std::string want;
  } cases[] = {
      {"none", std::nullopt, base},
      {"plain", "1234", base + "&pv=1234"},
      {"blank", " \t\r\n", base},
      {"surrounding blanks", " 12 ", base + "&pv=%2012%20"},
      {"query characters", "x&v=1#y", base + "&pv=x%26v%3D1%23y"},
  };
  for (const auto& c : cases) {
    auto loader = TAGResourceLoader::create("CTR-1");
    loader->setPreviousVersion(c.previousVersion);
    EXPECT_EQ(loader->ctfeUrl(), c.want) << c.name;
  }
  // The container id is escaped inside the id parameter.
  auto odd = TAGResourceLoader::create("a&b=c d");
  EXPECT_EQ(odd->ctfeUrl(), std::string(kTAGContainerServerAddress) + "/r?id=a%26b%3Dc%20d&v=i62749027");
  // A custom path and query replaces the default one, and v is still appended.
  odd->setCtfeUrlPathAndQuery("/r?id=CTR-2&ltk_auth=k&ltk_preview=3");
  EXPECT_EQ(odd->ctfeUrl(),
            std::string(kTAGContainerServerAddress) + "/r?id=CTR-2&ltk_auth=k&ltk_preview=3&v=i62749027");
  // Clearing it brings back the default path built from the escaped id.
  odd->setCtfeUrlPathAndQuery(std::nullopt);
  EXPECT_EQ(odd->ctfeUrlPathAndQuery(), "/r?id=a%26b%3Dc%20d");
  EXPECT_EQ(std::string(fvtest::kContainerServerHost), kTAGContainerHost);
}

TEST_F(TAGResourceLoaderTest, ArmingTwiceWithinTheDelaySendsOneRequestWithTheSecondVersion) {
  // Arming at time 0 for 5 s and again at 4 s moves the deadline to 9 s. At 8 s the zero-wait turn
  // fires nothing, and the advance to 9 s fires one request.
  scheduler->loadAfterDelay(5000, "old");
  clock->advance(platform::Duration(4.0));
  scheduler->loadAfterDelay(5000, "x&v=1#y");
  clock->advance(platform::Duration(4.0));
  RunLoop::main()->runOnce(platform::Duration(0));
  EXPECT_TRUE(callback->events().empty());
  clock->advance(platform::Duration(1.0));
  pumpUntil([&] { return callback->hasOutcome(); });
  EXPECT_EQ(callback->events(), (std::vector<std::string>{"start", "success v1"}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].count("pv"), 1u);
  // The server decodes pv, so the escaped second version arrives as it was given.
  EXPECT_EQ(requests[0].parameter("pv"), "x&v=1#y");
  EXPECT_EQ(requests[0].count("v"), 1u);
  EXPECT_EQ(requests[0].parameter("v"), "i62749027");
}

TEST_F(TAGResourceLoaderTest, ADelayOfZeroFiresOnTheNextTurnNotWithinTheCall) {
  scheduler->loadAfterDelay(0, std::nullopt);
  // Nothing is recorded yet: even a zero delay runs on a later loop turn.
  EXPECT_TRUE(callback->events().empty());
  pumpUntil([&] { return callback->hasOutcome(); });
  EXPECT_EQ(callback->events(), (std::vector<std::string>{"start", "success v1"}));
}

TEST_F(TAGResourceLoaderTest, TheCurrentFingerprintGetsAReplyWithoutAResource) {
  scheduler->loadAfterDelay(0, "fp-v1");
  pumpUntil([&] { return callback->hasOutcome(); });
  // The previous version equals the published fingerprint, so the reply holds no resource and is
  // recorded as "success -".
  EXPECT_EQ(callback->events(), (std::vector<std::string>{"start", "success -"}));
}

TEST_F(TAGResourceLoaderTest, RepliesThatAreNoResourceFailWithTheirCodes) {
  // This body is one byte over the loader's reply limit.
  const std::string oversized(TAGResourceLoader::kMaxReplyBytes + 1, 'x');
  const struct {
    std::string name;
    std::function<void(fvtest::ContainerServer&)> fault;
    std::string outcome;
    std::string warning;
  } cases[] = {
      {"404 with a resource as its body", [](auto& s) { s.scriptNextReply(404, replyBytes(publishedReply("v9"))); },
       "failure 3", "No data was retrieved from the given url:"},
      {"server error", [](auto& s) { s.route().failNext(1, 500); }, "failure 2",
       "Error when loading resources from url: "},
      {"unparseable bytes", [](auto& s) { s.scriptNextReply(200, "\xff\xff\xff\xff"); }, "failure 3",
       "Error when parsing downloaded resources from url: "},
      {"truncated body", [](auto& s) { s.route().cutNext(5); }, "failure 1",
       "Error when loading resources from url: "},
      {"oversized body", [&](auto& s) { s.scriptNextReply(200, oversized); }, "failure 3",
       "Error when loading resources from url: "},
  };
  for (const auto& c : cases) {
    // Each case gets a new recorder and a cleared log, so exactly one outcome and one warning
    // belong to that case.
    auto recorder = std::make_shared<RecordingNetworkCallback>();
    scheduler->setLoadCallback(recorder);
    log.clear();
    // Each fault affects only the next request.
    c.fault(server);
    scheduler->loadAfterDelay(0, std::nullopt);
    pumpUntil([&] { return recorder->hasOutcome(); });
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{"start", c.outcome})) << c.name;
    auto warnings = log.warnings();
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_TRUE(warnings[0].starts_with(c.warning)) << c.name << ": " << warnings[0];
  }
}

TEST_F(TAGResourceLoaderTest, ARedirectToPlainHttpIsRefused) {
  fvtest::LoopbackServer plain;
  plain.route("GET", "/r", [](fvtest::ServerRequest&, fvtest::ServerResponse& response) {
    response.setBody(replyBytes(publishedReply("plain")));
  });
  server.redirectNextTo(plain.url("/r?id=CTR-1"));
  EXPECT_EQ(downloadNow(), (std::vector<std::string>{"start", "failure 1"}));
  // The plain-http server never receives the redirected request.
  EXPECT_EQ(plain.requests().size(), 0u);
  ASSERT_EQ(log.warnings().size(), 1u);
  EXPECT_TRUE(log.warnings()[0].ends_with(" redirected to plain http")) << log.warnings()[0];
}

TEST_F(TAGResourceLoaderTest, AServerThatCannotBeReachedIsNotAvailable) {
  fvtest::RefusedPort closed;
  // Nothing listens on this port, so the connection is refused.
  scheduler->setCtfeServerAddress("http://127.0.0.1:" + std::to_string(closed.port()));
  EXPECT_EQ(downloadNow(), (std::vector<std::string>{"start", "failure 1"}));
}

TEST_F(TAGResourceLoaderTest, AHeldReplyFailsAsNotAvailableOnceTheTimeOutPassesOnThePlatformClock) {
  server.route().holdReplies();
  scheduler->loadAfterDelay(0, std::nullopt);
  // This pumps the main loop until the server holds the request. Time must not move before that
  // point, or the timeout would start late.
  ASSERT_TRUE(fvtest::waitForBackground([&] {
    RunLoop::main()->runOnce(platform::Duration(0));
    return server.route().waitUntilHeld(1, std::chrono::milliseconds(0));
  }));
  // Half a second short of the timeout, the download has only started.
  clock->advance(TAGResourceLoader::kRequestTimeout - platform::Duration(0.5));
  RunLoop::main()->runOnce(platform::Duration(0));
  EXPECT_EQ(callback->events(), std::vector<std::string>{"start"});

  // This reaches the timeout exactly and ends the download.
  clock->advance(platform::Duration(0.5));
  pumpUntil([&] { return callback->hasOutcome(); });
  EXPECT_EQ(callback->events(), (std::vector<std::string>{"start", "failure 1"}));
  ASSERT_EQ(log.warnings().size(), 1u);
  EXPECT_NE(log.warnings()[0].find("The request timed out."), std::string::npos) << log.warnings()[0];
  // The held reply is let go so the server can shut down.
  server.route().release();
}

TEST_F(TAGResourceLoaderTest, APreviewDownloadGetsThePreviewVersionAndLogsNoCredential) {
  // Only preview 7 is published with this credential. Preview 8 below gets the scripted 404.
  server.publishPreview("CTR-1", "s3cret-auth", "7", publishedReply("preview"));
  scheduler->setCtfeUrlPathAndQuery("/r?id=CTR-1&ltk_auth=s3cret-auth&ltk_preview=7");
  // Verbose logging makes every log line subject to the credential check.
  fvtest::ScopedTagLogLevel everything(TAGLogLevel::Verbose);
  EXPECT_EQ(downloadNow(), (std::vector<std::string>{"start", "success preview"}));
  EXPECT_EQ(server.requests().back().target, "/r?id=CTR-1&ltk_auth=s3cret-auth&ltk_preview=7&v=i62749027");

  auto wrong = std::make_shared<RecordingNetworkCallback>();
  scheduler->setLoadCallback(wrong);
  scheduler->setCtfeUrlPathAndQuery("/r?id=CTR-1&ltk_auth=s3cret-auth&ltk_preview=8");
  server.scriptNextReply(404, "");
  scheduler->loadAfterDelay(0, std::nullopt);
  pumpUntil([&] { return wrong->hasOutcome(); });
  // No log line at any level may contain the credential, including the failure warnings.
  for (const auto& line : log.all()) EXPECT_EQ(line.find("s3cret-auth"), std::string::npos) << line;
  EXPECT_FALSE(log.warnings().empty());
}

TEST_F(TAGResourceLoaderTest, ASchedulerArmedFromAWorkerThreadFires) {
  // The thread is joined before time moves, so the timer is already armed on the main loop when
  // the clock advances.
  std::thread([&] { scheduler->loadAfterDelay(1000, std::nullopt); }).join();
  clock->advance(platform::Duration(1.0));
  pumpUntil([&] { return callback->hasOutcome(); });
  EXPECT_EQ(callback->events(), (std::vector<std::string>{"start", "success v1"}));
}

TEST_F(TAGResourceLoaderTest, CloseCancelsTheTimerAndTheDownload) {
  scheduler->loadAfterDelay(1000, std::nullopt);
  scheduler->close();
  // Two seconds passes the 1 s deadline; nothing fires because close() invalidated the timer.
  clock->advance(platform::Duration(2.0));
  RunLoop::main()->runOnce(platform::Duration(0));
  EXPECT_TRUE(callback->events().empty());

  server.route().holdReplies();
  scheduler->loadAfterDelay(0, std::nullopt);
  pumpUntil([&] { return !callback->events().empty(); });
  // The download is now waiting on the server, which lets close() cancel it mid-flight.
  ASSERT_TRUE(server.route().waitUntilHeld(1, std::chrono::seconds(30)));
  scheduler->close();
  server.route().release();
  // A later download on the same loop ends after the held reply went out.
  auto later = std::make_shared<RecordingNetworkCallback>();
  scheduler->setLoadCallback(later);
  scheduler->loadAfterDelay(0, std::nullopt);
  // Waiting for this later outcome means the held reply has gone out. The first callback still
  // hearing only "start" shows that the cancelled download reported nothing.
  pumpUntil([&] { return later->hasOutcome(); });
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(callback->events(), std::vector<std::string>{"start"});
}

TEST_F(TAGResourceLoaderTest, FiringWithoutACallbackIsAnIllegalState) {
  auto bare = TAGResourceLoaderScheduler::create("CTR-1");
  try {
    // A direct call skips the timer's catch, so the exception reaches the test.
    bare->requestResource();
    FAIL() << "no exception";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), "IllegalStateException");
    EXPECT_EQ(e.reason(), "Callback must be set before scheduleTaskWithDelay is called.");
  }
}

}  // namespace
}  // namespace fv
