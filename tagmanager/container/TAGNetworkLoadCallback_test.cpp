/*
 * Drives whole container loads against a scripted container server through the ContainerLoadWorld
 * fixture, checking the recorded callback events, the request parameters, the saved copy, the
 * armed refresh delays and the log. Each test opens a container, then pumps the main run loop
 * until the recorder holds a given count of events, and advances the fixture's clock to reach
 * later scheduled downloads. In the event lists, type 0 is the load of the saved copy, which
 * succeeds only after saveCopy ran, and type 1 is the download, so every download adds a begin and
 * an outcome. The later tests read the container from other threads while downloads and data-layer
 * pushes run, under a deadlock watchdog.
 */
#include "tagmanager/container/TAGNetworkLoadCallback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Error.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/container/TAGContainer.h"
#include "tagmanager/container/TAGManager.h"
#include "testing/RefusedPort.h"
#include "testing/tagserver/ContainerResourceBuilder.h"

namespace fv {
namespace {

using Events = std::vector<std::string>;

class TAGNetworkLoadTest : public ::testing::Test, protected fvtest::ContainerLoadWorld {};

TEST_F(TAGNetworkLoadTest, AReplyWithoutAResourceKeepsTheSavedCopyMovesTheTimeAndSavesAgain) {
  // Stamped 13 hours back, older than the twelve-hour period that shows in the armed delays.
  const auto stamp = static_cast<std::int64_t>(nowMillis() - 13 * kHourMillis);
  saveCopy("CTR-SAME", stamp, fvtest::supplementedWithMacroValue("saved", "3", "fp-3"));
  // The server holds the same fingerprint, fp-3, as the saved copy, so the request sends it as pv
  // and the reply brings no resource; the container keeps "saved", not "server".
  server.publish("CTR-SAME", fvtest::supplementedWithMacroValue("server", "3", "fp-3"));
  auto container = open("CTR-SAME");
  ASSERT_TRUE(pumpUntilEvents(4));
  EXPECT_EQ(callback->events(), (Events{"begin 0", "success 0", "begin 1", "success 1"}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].parameter("pv"), "fp-3");
  EXPECT_EQ(container->stringForKey("m"), "saved");
  EXPECT_EQ(container->lastRefreshTime(), nowMillis());
  // Delays are in milliseconds: 0 for the download at open, then 43200000, twelve hours, for the
  // next one after a success.
  EXPECT_EQ(armedDelays("CTR-SAME"), (Events{"0.000000", "43200000.000000"}));
  const auto now = static_cast<std::int64_t>(nowMillis());
  // The saved copy is written again off the main loop, so the test waits for its stamp to equal
  // the refresh time instead of reading it at once.
  ASSERT_TRUE(fvtest::waitForBackground([&] {
    auto saved = savedCopy("CTR-SAME");
    return saved && saved->timeStamp() == now;
  }));
  EXPECT_EQ(savedCopy("CTR-SAME")->supplementedResource()->resource()->version(), "3");
}

TEST_F(TAGNetworkLoadTest, AReplyWithoutAResourceWhileOnlyTheDefaultIsInForceIsAServerError) {
  // A reply carrying only a fingerprint, with no resource and no supplementals; with nothing saved
  // only the default container is in force, so the download fails and the retry is armed an hour
  // (3600000 ms) later.
  auto empty = TAGPSupplementedResource::message();
  empty->setFingerprint("fp");
  auto bytes = empty->data();
  server.scriptNextReply(200, std::string(bytes.begin(), bytes.end()));
  auto container = open("CTR-NOTHING");
  ASSERT_TRUE(pumpUntilEvents(4));
  EXPECT_EQ(callback->events(), (Events{"begin 0", "failure 0 0", "begin 1", "failure 1 4"}));
  EXPECT_EQ(armedDelays("CTR-NOTHING"), (Events{"0.000000", "3600000.000000"}));
  EXPECT_TRUE(container->isDefault());
}

TEST_F(TAGNetworkLoadTest, FailedDownloadsReportTheirCodesAndRetryInAnHour) {
  fvtest::RefusedPort refused;
  // Each case sets up its fault before open: an id with nothing published is expected to get a
  // 404, which the loader reports as ServerError; a scripted 500 takes its IoError path; an
  // unreachable address takes NotAvailable. The refused case comes last because nothing in the
  // loop puts the server address back.
  const struct {
    std::string id;
    std::function<void()> fault;
    std::string failure;
  } cases[] = {
      {"CTR-404", [] {}, "failure 1 4"},
      {"CTR-500", [&] { server.route().failNext(1, 500); }, "failure 1 3"},
      {"CTR-REFUSED", [&] { tags->setCtfeServerAddress(refused.url("")); },
       "failure 1 2"},
  };
  for (const auto& c : cases) {
    c.fault();
    // A fresh recorder per case, so each case's event list starts empty.
    callback = std::make_shared<fvtest::RecordingContainerCallback>();
    auto container = open(c.id);
    ASSERT_TRUE(pumpUntilEvents(4)) << c.id;
    EXPECT_EQ(callback->events(), (Events{"begin 0", "failure 0 0", "begin 1", c.failure})) << c.id;
    EXPECT_EQ(armedDelays(c.id), (Events{"0.000000", "3600000.000000"})) << c.id;
    container->close();
  }
}

TEST_F(TAGNetworkLoadTest, WhilePreviewingADownloadIsAppliedButNotSaved) {
  server.publishPreview("CTR-PREVIEW", "s3cret", "4", fvtest::supplementedWithMacroValue("preview", "9", "fp-9"));
  ASSERT_TRUE(tags->previewWithUrl(
      platform::Url::parse("tagmanager.c.com.example.app://preview/p?id=CTR-PREVIEW&ltk_auth=s3cret&ltk_preview=4")));
  auto container = open("CTR-PREVIEW");
  ASSERT_TRUE(pumpUntilEvents(4));
  // Type 0 fails because nothing was saved, and the download is not saved either, as the log and
  // file checks show.
  EXPECT_EQ(callback->events(), (Events{"begin 0", "failure 0 0", "begin 1", "success 1"}));
  EXPECT_EQ(container->stringForKey("m"), "preview");
  for (const auto& line : log.all()) EXPECT_FALSE(line.starts_with("verbose: Saving resource to disk")) << line;
  EXPECT_FALSE(hasSavedFile("CTR-PREVIEW"));
}

TEST_F(TAGNetworkLoadTest, EachDownloadSendsTheFingerprintOrTheVersionAndTheNextFollowsTwelveHoursLater) {
  server.publish("CTR-CYCLE", fvtest::supplementedWithMacroValue("first", "1", "fp-1"));
  auto container = open("CTR-CYCLE");
  ASSERT_TRUE(pumpUntilEvents(4));
  EXPECT_EQ(container->stringForKey("m"), "first");
  // Nothing was saved yet, so the first request carries no pv parameter at all.
  EXPECT_EQ(server.requests().back().count("pv"), 0u);

  // Not a moment before twelve hours.
  server.publish("CTR-CYCLE", fvtest::supplementedWithMacroValue("second", "2", ""));
  // Durations are in seconds: one second short of twelve hours, a turn of the loop must start no
  // download.
  clock->advance(platform::Duration(12 * 3600 - 1));
  platform::RunLoop::main()->runOnce(platform::Duration(0));
  EXPECT_EQ(server.requests().size(), 1u);
  // The last second reaches the twelve-hour mark; that request sends fp-1, the first reply's
  // fingerprint.
  clock->advance(platform::Duration(1));
  ASSERT_TRUE(pumpUntilEvents(6));
  EXPECT_EQ(server.requests().back().parameter("pv"), "fp-1");
  EXPECT_EQ(container->stringForKey("m"), "second");
  // The second reply's fingerprint is empty, so the loaded resource takes its version "2" as
  // fingerprint, and the third request sends that as pv.
  EXPECT_EQ(container->lastLoadedSupplementedResource()->fingerprint(), "2");

  clock->advance(platform::Duration(12 * 3600));
  ASSERT_TRUE(pumpUntilEvents(8));
  EXPECT_EQ(server.requests().back().parameter("pv"), "2");
  EXPECT_EQ(callback->events(),
            (Events{"begin 0", "failure 0 0", "begin 1", "success 1", "begin 1", "success 1", "begin 1", "success 1"}));
}

TEST_F(TAGNetworkLoadTest, TheDefaultContainerModeLoadsNothingAndNeverCallsBack) {
  // In this mode neither opening, an explicit refresh nor a day of clock time starts a load; the
  // loop below is drained until it has nothing left to handle.
  tags->setRefreshMode(TAGRefreshMode::DefaultContainer);
  server.publish("CTR-QUIET", fvtest::supplementedWithMacroValue("server", "1", "fp"));
  auto container = open("CTR-QUIET");
  container->refresh();
  clock->advance(platform::Duration(24 * 3600));
  while (platform::RunLoop::main()->runOnce(platform::Duration(0)) == platform::RunLoop::RunResult::Handled) {
  }
  EXPECT_TRUE(callback->events().empty());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(container->isDefault());
  EXPECT_EQ(log.infos(), Events{"Container is in DEFAULT_CONTAINER mode. Use default container."});
}

// A reply whose macro "m" gives `value` and whose experiment supplemental
// pushes {"exp": value} into the data layer.
std::shared_ptr<TAGPSupplementedResource> replyWithExperiment(const std::string& value, const std::string& version) {
  auto reply = fvtest::supplementedWithMacroValue(value, version, "fp-" + version);
  auto experiment = TAGPGaExperimentSupplemental::message();
  fvtest::append(*experiment->valueToPushArray(),
                 fvtest::mapValue({fvtest::stringValue("exp")}, {fvtest::stringValue(value)}));
  auto supplemental = TAGPSupplemental::message();
  supplemental->setName("gaExperiment:1");
  supplemental->setExperimentSupplemental(experiment);
  reply->supplementalArray()->addObject(platform::Value(std::shared_ptr<platform::Object>(supplemental)));
  return reply;
}

// Four readers call the getters and tag evaluation while ten downloads each replace the runtime;
// odd counts any read of "m" that does not start with "v", so an empty or torn value seen during a
// swap fails the test.
TEST_F(TAGNetworkLoadTest, GettersOnFourThreadsWhileDownloadsReplaceTheRuntime) {
  server.publish("CTR-THREADS", replyWithExperiment("v0", "0"));
  auto container = open("CTR-THREADS");
  ASSERT_TRUE(pumpUntilEvents(4));
  fvtest::DeadlockWatchdog watchdog;
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        if (!container->stringForKey("m").starts_with("v")) ++odd;
        container->int64ForKey("m");
        container->evaluateTags("tick");
      }
    });
  for (int i = 1; i <= 10; ++i) {
    server.publish("CTR-THREADS", replyWithExperiment("v" + std::to_string(i), std::to_string(i)));
    clock->advance(platform::Duration(5));
    container->refresh();
    // Each refresh adds a begin and a success, so after download i the recorder holds 4 + 2i
    // events, 24 after the tenth.
    ASSERT_TRUE(pumpUntilEvents(4 + 2 * static_cast<std::size_t>(i)));
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(odd.load(), 0);
  EXPECT_EQ(container->stringForKey("m"), "v10");
  // The last reply's experiment supplemental pushed "exp" with "v10" into the data layer.
  EXPECT_EQ(tags->dataLayer()->get("exp"), TAGObject("v10"));
}

// Calls refresh on its container for every tag it fires.
class RefreshingTagHandler final : public TAGFunctionCallTagHandler {
 public:
  void execute(const std::string&, const platform::Dictionary&) override {
    if (auto container = container_.lock()) container->refresh();
    ++fired;
  }
  // Held weakly, so the handler, once registered, does not keep its container alive.
  std::weak_ptr<TAGContainer> container_;
  std::atomic<int> fired{0};
};

TEST_F(TAGNetworkLoadTest, AHandlerThatRefreshesDuringPushesWhileADownloadPushesSupplementals) {
  fvtest::ContainerResourceBuilder builder;
  builder.macro("m", "_c", {{"value", builder.string("v0")}});
  auto tag = builder.tag("_func", {{"function_call_macro_name", builder.string("again")}});
  // The predicate compares "a" with "a"; the test relies on the rule firing the tag, and so the
  // handler, on pushes, as fired > 0 checks.
  auto always = builder.predicate("_eq", {{"arg0", builder.string("a")}, {"arg1", builder.string("a")}});
  builder.rule({.positivePredicates = {always}, .addTags = {tag}});
  builder.setVersion("0");
  auto first = TAGPSupplementedResource::message();
  first->setResource(builder.build());
  server.publish("CTR-PUSH", first);
  auto container = open("CTR-PUSH");
  ASSERT_TRUE(pumpUntilEvents(4));
  auto handler = std::make_shared<RefreshingTagHandler>();
  handler->container_ = container;
  container->registerFunctionCallTagHandler(handler, "again");

  fvtest::DeadlockWatchdog watchdog;
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    while (!stop) tags->dataLayer()->push(fvtest::jsonMap(R"({"event": "go"})"));
  });
  // Every download brings supplementals, pushed on the main loop meanwhile.
  for (int i = 1; i <= 10; ++i) {
    auto reply = replyWithExperiment("v" + std::to_string(i), std::to_string(i));
    // Each reply keeps the first resource but adds new supplementals, so every download pushes to
    // the data layer while the pusher thread pushes too and the handler calls refresh from inside
    // tag firing.
    reply->setResource(first->resource());
    server.publish("CTR-PUSH", reply);
    const std::size_t before = callback->count();
    clock->advance(platform::Duration(5));
    container->refresh();
    // Waits for at least this download's two events and for the recorder to report it has settled,
    // not for a fixed total.
    ASSERT_TRUE(fvtest::pumpUntil([&] { return callback->count() >= before + 2 && callback->settled(); }));
  }
  stop = true;
  pusher.join();
  EXPECT_GT(handler->fired.load(), 0);
  EXPECT_TRUE(tags->dataLayer()->get("exp").hasValue());
}

TEST_F(TAGNetworkLoadTest, APushLoopRaisedBySupplementalsIsLoggedAndTheDownloadStillSucceeds) {
  server.publish("CTR-LOOP", replyWithExperiment("v1", "1"));
  // Pushes again for every update that carries "exp": a loop.
  std::weak_ptr<TAGDataLayer> weakLayer = tags->dataLayer();
  // The listener holds the layer weakly, so registering it on that layer does not keep the layer
  // alive.
  tags->dataLayer()->registerListener(std::make_shared<fvtest::RecordingDataLayerListener>(
      [weakLayer](const platform::Dictionary& update) {
        if (!update.contains("exp")) return;
        if (auto layer = weakLayer.lock()) layer->push(update);
      }));
  auto container = open("CTR-LOOP");
  ASSERT_TRUE(pumpUntilEvents(4));
  // The loop raised by the supplementals is caught and logged once, and the download still reports
  // success with "m" as "v1".
  EXPECT_EQ(callback->events(), (Events{"begin 0", "failure 0 0", "begin 1", "success 1"}));
  EXPECT_EQ(container->stringForKey("m"), "v1");
  auto errors = log.errors();
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [](const std::string& line) {
                            return line.starts_with("Applying the loaded supplementals threw an exception: ");
                          }),
            1);
  // The application's own push still hears the loop.
  try {
    // An application push with "exp" meets the same listener and surfaces the loop as a
    // platform::Exception named kListenerPushLoopException.
    tags->dataLayer()->push(fvtest::jsonMap(R"({"exp": "mine"})"));
    ADD_FAILURE() << "no exception";
  } catch (const platform::Exception& exception) {
    EXPECT_EQ(exception.name(), TAGDataLayer::kListenerPushLoopException);
  }
}

}  // namespace
}  // namespace fv
