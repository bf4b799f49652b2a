/*
 * Tests the manager: the shared instance and its replacement, refusing a second open of an open
 * id, pushes evaluating container tags, preview links entering and leaving, the default-container
 * mode, and a race of open and close against links and pushes. Most tests use the
 * ContainerLoadWorld fixture, which provides a fake server, a clock and a recording callback. Each
 * count given to pumpUntilEvents equals the length of the event lists checked afterwards; for
 * example, one container that finds no saved copy and then downloads successfully adds four
 * events.
 */
#include "tagmanager/container/TAGManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Url.h"
#include "platform/device/Bundle.h"
#include "platform/runtime/RunLoop.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/container/TAGContainer.h"
#include "tagmanager/container/TAGPreviewManager.h"
#include "testing/tagserver/ContainerResourceBuilder.h"

namespace fv {
namespace {

using Events = std::vector<std::string>;

// Builds a link on the app's preview scheme; the query carries the id, ltk_auth and ltk_preview
// parameters that the preview manager reads.
std::optional<platform::Url> managerPreviewLink(const std::string& query) {
  return platform::Url::parse("tagmanager.c.com.example.app://preview/p?" + query);
}

// Counts the tag firings it hears, by tag name.
class CountingTagHandler final : public TAGFunctionCallTagHandler {
 public:
  // Counts every call whatever the tag's name. The counter is atomic because pushes may evaluate
  // tags on other threads.
  void execute(const std::string&, const platform::Dictionary&) override { ++fired; }
  std::atomic<int> fired{0};
};

// A resource whose "_func" tag "hit" fires when the event is `event`.
std::shared_ptr<TAGPResource> resourceFiringOn(const std::string& event) {
  fvtest::ContainerResourceBuilder builder;
  builder.macro("event", "_e");
  auto tag = builder.tag("_func", {{"function_call_macro_name", builder.string("hit")}});
  auto isEvent = builder.predicate("_eq", {{"arg0", builder.macroReference("event")}, {"arg1", builder.string(event)}});
  builder.rule({.positivePredicates = {isEvent}, .addTags = {tag}});
  builder.setVersion("1");
  return builder.build();
}

class TAGManagerTest : public ::testing::Test, protected fvtest::ContainerLoadWorld {};

TEST(TAGManagerInstance, InstanceIsSharedUntilANewOneReplacesItOrItIsCleared) {
  platform::ScopedTemporarySandbox sandbox;
  fvtest::TagErrorLog log;
  auto first = TAGManager::instance();
  EXPECT_EQ(TAGManager::instance(), first);
  EXPECT_EQ(TAGManager::initWithSameInstance(TAGManager::Instance::Same), first);
  // New makes a different manager with its own data layer, and it becomes what instance() answers.
  auto fresh = TAGManager::initWithSameInstance(TAGManager::Instance::New);
  EXPECT_NE(fresh, first);
  EXPECT_EQ(TAGManager::instance(), fresh);
  EXPECT_EQ(fresh->refreshMode(), TAGRefreshMode::Standard);
  EXPECT_NE(fresh->dataLayer(), first->dataLayer());
  TAGManager::clearManagerInstance();
  // After the shared slot is cleared, instance() builds a third manager.
  auto third = TAGManager::instance();
  EXPECT_NE(third, fresh);
  TAGManager::clearManagerInstance();
  // Their stores finish with the sandbox before it goes.
  for (const auto& manager : {first, fresh, third})
    std::dynamic_pointer_cast<TAGDataLayerPersistentStoreImpl>(manager->dataLayer()->persistentStore())
        ->operationQueue()
        ->sync([] {});
}

TEST_F(TAGManagerTest, OpeningAnOpenIdAnswersNothingAndLogsOnceWhileTheFirstLoadsOn) {
  server.publish("CTR-ONCE", fvtest::supplementedWithMacroValue("server", "1", "fp"));
  auto first = open("CTR-ONCE");
  auto second = std::make_shared<fvtest::RecordingContainerCallback>();
  // The second open of the same id returns null, and its callback must never be called.
  EXPECT_EQ(tags->openContainerById("CTR-ONCE", second), nullptr);
  auto errors = log.errors();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "Container id: CTR-ONCE has already been opened"), 1);
  ASSERT_TRUE(pumpUntilEvents(4));
  // The first container goes on loading: the disk load fails with no saved copy, then the download
  // succeeds.
  EXPECT_EQ(callback->events(), (Events{"begin 0", "failure 0 0", "begin 1", "success 1"}));
  EXPECT_EQ(first->stringForKey("m"), "server");
  EXPECT_TRUE(second->events().empty());
  EXPECT_EQ(tags->getContainerById("CTR-ONCE"), first);
}

TEST_F(TAGManagerTest, PushesWithAnEventEvaluateEveryOpenContainerByTheEventsText) {
  server.publish("CTR-EV5", [] {
    auto reply = TAGPSupplementedResource::message();
    reply->setResource(resourceFiringOn("5"));
    return reply;
  }());
  auto container = open("CTR-EV5");
  ASSERT_TRUE(pumpUntilEvents(4));
  auto handler = std::make_shared<CountingTagHandler>();
  container->registerFunctionCallTagHandler(handler, "hit");

  // An update without an "event" key evaluates nothing.
  tags->dataLayer()->push(fvtest::jsonMap(R"({"other": 5})"));
  EXPECT_EQ(handler->fired.load(), 0);
  // The counts are checked right after each push with no pumping, so evaluation runs during push
  // itself. The number 5 and the string "5" both fire the tag, while "6" does not.
  tags->dataLayer()->push(fvtest::jsonMap(R"({"event": 5})"));
  EXPECT_EQ(handler->fired.load(), 1);
  tags->dataLayer()->push(fvtest::jsonMap(R"({"event": "5"})"));
  EXPECT_EQ(handler->fired.load(), 2);
  tags->dataLayer()->push(fvtest::jsonMap(R"({"event": "6"})"));
  EXPECT_EQ(handler->fired.load(), 2);
  // A closed container is evaluated no more.
  container->close();
  // After close, the container's tag no longer fires for matching events.
  tags->dataLayer()->push(fvtest::jsonMap(R"({"event": 5})"));
  EXPECT_EQ(handler->fired.load(), 2);
}

TEST_F(TAGManagerTest, ALinkThatIsNoPreviewLinkAnswersNoAndTouchesNothing) {
  server.publish("CTR-PLAIN", fvtest::supplementedWithMacroValue("server", "1", "fp"));
  auto container = open("CTR-PLAIN");
  ASSERT_TRUE(pumpUntilEvents(4));
  clock->advance(platform::Duration(10));
  EXPECT_FALSE(tags->previewWithUrl(platform::Url::parse("https://example.com/p?id=CTR-PLAIN&ltk_auth=a&ltk_preview=1")));
  EXPECT_FALSE(tags->previewWithUrl(std::nullopt));
  // Drains every task that is ready on the main run loop.
  while (platform::RunLoop::main()->runOnce(platform::Duration(0)) == platform::RunLoop::RunResult::Handled) {
  }
  // The rejected links made no request, since the server saw only the initial download, and spent
  // no refresh token.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(container->ctfeUrlPathAndQuery(), std::nullopt);
  EXPECT_EQ(container->numTokens(), TAGContainer::maximumTokenCount());
}

TEST_F(TAGManagerTest, EnterAndLeaveLinksRefreshTheContainersTheyConcern) {
  for (const std::string id : {"CTR-A", "CTR-B", "CTR-C"})
    server.publish(id, fvtest::supplementedWithMacroValue("live", "1", "fp"));
  server.publishPreview("CTR-A", "ka", "1", fvtest::supplementedWithMacroValue("preview A", "2", "fp-a"));
  server.publishPreview("CTR-B", "kb", "1", fvtest::supplementedWithMacroValue("preview B", "2", "fp-b"));
  auto a = open("CTR-A");
  auto b = open("CTR-B");
  auto c = open("CTR-C");
  // Twelve events means four for each of the three containers: a failed disk load, then a
  // successful download.
  ASSERT_TRUE(pumpUntilEvents(12));
  auto requestsFor = [&](const std::string& id) {
    std::vector<std::string> targets;
    for (const auto& request : server.requests())
      if (request.parameter("id") == id) targets.push_back(request.parameter("ltk_auth").value_or("live"));
    return targets;
  };

  clock->advance(platform::Duration(10));
  ASSERT_TRUE(tags->previewWithUrl(managerPreviewLink("id=CTR-A&ltk_auth=ka&ltk_preview=1")));
  ASSERT_TRUE(pumpUntilEvents(14));
  EXPECT_EQ(a->stringForKey("m"), "preview A");
  EXPECT_EQ(requestsFor("CTR-A"), (Events{"live", "ka"}));

  // Previewing B ends A's preview path and refreshes both; C is left alone.
  clock->advance(platform::Duration(10));
  ASSERT_TRUE(tags->previewWithUrl(managerPreviewLink("id=CTR-B&ltk_auth=kb&ltk_preview=1")));
  // Eighteen events means fourteen plus a begin and a success for each of A and B.
  ASSERT_TRUE(pumpUntilEvents(18));
  EXPECT_EQ(a->ctfeUrlPathAndQuery(), std::nullopt);
  EXPECT_EQ(a->stringForKey("m"), "live");
  EXPECT_EQ(b->stringForKey("m"), "preview B");
  EXPECT_EQ(requestsFor("CTR-A"), (Events{"live", "ka", "live"}));
  EXPECT_EQ(requestsFor("CTR-B"), (Events{"live", "kb"}));
  EXPECT_EQ(requestsFor("CTR-C"), Events{"live"});

  // Leaving B's preview refreshes B alone, back to the live version.
  clock->advance(platform::Duration(10));
  ASSERT_TRUE(tags->previewWithUrl(managerPreviewLink("id=CTR-B&ltk_preview=")));
  // Twenty events means only B was refreshed by the leave link.
  ASSERT_TRUE(pumpUntilEvents(20));
  EXPECT_EQ(b->ctfeUrlPathAndQuery(), std::nullopt);
  EXPECT_EQ(b->stringForKey("m"), "live");
  EXPECT_EQ(requestsFor("CTR-B"), (Events{"live", "kb", "live"}));
  EXPECT_EQ(requestsFor("CTR-A").size(), 3u);
  EXPECT_EQ(requestsFor("CTR-C").size(), 1u);
}

TEST_F(TAGManagerTest, InTheDefaultContainerModeAContainerAnswersItsDefaultValues) {
  const std::string directory = sandbox.sandbox().temporaryDirectory() + "/bundle";
  std::filesystem::create_directories(directory);
  platform::Bundle::main().setResourceDirectory(directory);
  // The packaged default resource is written into the bundle directory under the container's id.
  std::ofstream(directory + "/CTR-DEF.json") << R"({"m": "packaged"})";
  tags->setRefreshMode(TAGRefreshMode::DefaultContainer);
  server.publish("CTR-DEF", fvtest::supplementedWithMacroValue("server", "1", "fp"));
  auto container = open("CTR-DEF");
  // Advancing past the 12-hour period would arm a download in the standard mode; here nothing is
  // loaded and no callback is heard.
  clock->advance(platform::Duration(13 * 3600));
  while (platform::RunLoop::main()->runOnce(platform::Duration(0)) == platform::RunLoop::RunResult::Handled) {
  }
  EXPECT_EQ(container->stringForKey("m"), "packaged");
  EXPECT_TRUE(callback->events().empty());
  // The bundle directory is reset so later tests do not read the packaged file.
  platform::Bundle::main().setResourceDirectory("");
}

TEST_F(TAGManagerTest, CloseRacingPreviewLinksAndPushesEndsWithinADeadline) {
  {
    // The inner block ends the watchdog and joins every thread before the final check.
    fvtest::DeadlockWatchdog watchdog;
    std::atomic<bool> stop{false};
    std::thread closer([&] {
      for (int i = 0; i < 200; ++i) {
        // A null callback is accepted. open answers null while the id is still entered, so only a
        // container that did open is closed.
        auto container = tags->openContainerById("CTR-RACE", nullptr);
        if (container) container->close();
      }
      stop = true;
    });
    std::thread previewer([&] {
      bool enter = true;
      while (!stop) {
        tags->previewWithUrl(managerPreviewLink(enter ? "id=CTR-RACE&ltk_auth=k&ltk_preview=1" : "id=CTR-RACE&ltk_preview="));
        enter = !enter;
      }
    });
    // Tag evaluation walks the table while containers come and go.
    std::thread pusher([&] {
      while (!stop) tags->dataLayer()->push(fvtest::jsonMap(R"({"event": "tick"})"));
    });
    closer.join();
    previewer.join();
    pusher.join();
  }
  // Each successful open was closed, so by the end the id is no longer in the table.
  EXPECT_EQ(tags->getContainerById("CTR-RACE"), nullptr);
}

}  // namespace
}  // namespace fv
