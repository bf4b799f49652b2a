/*
 * Tests a container's network load cycle against the container server, on a manual clock. Each
 * test publishes or scripts a server reply, opens a container with the recording callback and
 * pumps the main loop until enough callback events arrive. It then checks those events, the
 * requests the server saw, the download delays logged when each download is armed, and the copy
 * saved on disk. A failure event reads "failure <refresh type> <failure code>".
 */
#include "tagmanager/TAGNetworkLoadCallback.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tagmanager/TAGContainer.h"
#include "tagmanager/TAGManager.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "testing/RefusedPort.h"

namespace fv {
namespace {

using Events = std::vector<std::string>;

// Each test gets its own clock, sandbox, server, tag manager, verbose log and callback from
// ContainerLoadWorld.
class TAGNetworkLoadTest : public ::testing::Test, protected fvtest::ContainerLoadWorld {};

TEST_F(TAGNetworkLoadTest, AReplyWithoutAResourceKeepsTheSavedCopyMovesTheTimeAndSavesAgain) {
  // The saved copy is thirteen hours old, so a download is armed at once (delay 0). Its request
  // carries the saved fingerprint "fp-3" as "pv".
  const auto stamp = static_cast<std::int64_t>(nowMillis() - 13 * kHourMillis);
  saveCopy("GTM-SAME", stamp, fvtest::supplementedWithMacroValue("saved", "3", "fp-3"));
  server.publish("GTM-SAME", fvtest::supplementedWithMacroValue("server", "3", "fp-3"));
  auto container = open("GTM-SAME");
  ASSERT_TRUE(pumpUntilEvents(4));
  EXPECT_EQ(callback->events(), (Events{"begin 0", "success 0", "begin 1", "success 1"}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].parameter("pv"), "fp-3");
  EXPECT_EQ(container->stringForKey("m"), "saved");
  EXPECT_EQ(container->lastRefreshTime(), nowMillis());
  // 43,200,000 ms is twelve hours: after the success, the next download is armed that far ahead.
  EXPECT_EQ(armedDelays("GTM-SAME"), (Events{"0.000000", "43200000.000000"}));
  const auto now = static_cast<std::int64_t>(nowMillis());
  // The new copy is written on a background queue, so this waits until its time stamp is the
  // current clock time.
  ASSERT_TRUE(fvtest::waitForBackground([&] {
    auto saved = savedCopy("GTM-SAME");
    return saved && saved->timeStamp() == now;
  }));
  EXPECT_EQ(savedCopy("GTM-SAME")->supplementedResource()->resource()->version(), "3");
}

// A reply holding only a fingerprint. With no saved copy, the saved load fails ("failure 0 0") and
// the network load fails with code 4.
TEST_F(TAGNetworkLoadTest, AReplyWithoutAResourceWhileOnlyTheDefaultIsInForceIsAServerError) {
  auto empty = TAGPSupplementedResource::message();
  empty->setFingerprint("fp");
  auto bytes = empty->data();
  server.scriptNextReply(200, std::string(bytes.begin(), bytes.end()));
  auto container = open("GTM-NOTHING");
  ASSERT_TRUE(pumpUntilEvents(4));
  EXPECT_EQ(callback->events(), (Events{"begin 0", "failure 0 0", "begin 1", "failure 1 4"}));
  // 3,600,000 ms is one hour: the retry delay after the failure.
  EXPECT_EQ(armedDelays("GTM-NOTHING"), (Events{"0.000000", "3600000.000000"}));
  EXPECT_TRUE(container->isDefault());
}

// Each row sets up one fault before opening and gives the network failure line it should produce.
TEST_F(TAGNetworkLoadTest, FailedDownloadsReportTheirCodesAndRetryInAnHour) {
  fvtest::RefusedPort refused;
  const struct {
    std::string id;
    std::function<void()> fault;
    std::string failure;
  } cases[] = {
      {"GTM-404", [] {}, "failure 1 4"},
      {"GTM-500", [&] { server.route().failNext(1, 500); }, "failure 1 3"},
      {"GTM-REFUSED", [&] { tags->setCtfeServerAddress(refused.url("")); },
       "failure 1 2"},
  };
  for (const auto& c : cases) {
    c.fault();
    // A fresh callback for each case, so pumpUntilEvents(4) counts only this container's events.
    callback = std::make_shared<fvtest::RecordingContainerCallback>();
    auto container = open(c.id);
    ASSERT_TRUE(pumpUntilEvents(4)) << c.id;
    EXPECT_EQ(callback->events(), (Events{"begin 0", "failure 0 0", "begin 1", c.failure})) << c.id;
    EXPECT_EQ(armedDelays(c.id), (Events{"0.000000", "3600000.000000"})) << c.id;
    container->close();
  }
}

TEST_F(TAGNetworkLoadTest, WhilePreviewingADownloadIsAppliedButNotSaved) {
  server.publishPreview("GTM-PREVIEW", "s3cret", "4", fvtest::supplementedWithMacroValue("preview", "9", "fp-9"));
  ASSERT_TRUE(tags->previewWithUrl(
      platform::Url::parse("tagmanager.c.com.example.app://preview/p?id=GTM-PREVIEW&ltk_auth=s3cret&ltk_preview=4")));
  auto container = open("GTM-PREVIEW");
  ASSERT_TRUE(pumpUntilEvents(4));
  EXPECT_EQ(callback->events(), (Events{"begin 0", "failure 0 0", "begin 1", "success 1"}));
  EXPECT_EQ(container->stringForKey("m"), "preview");
  // No verbose save line and no file on disk: a preview download is never written.
  for (const auto& line : log.all()) EXPECT_FALSE(line.starts_with("verbose: Saving resource to disk")) << line;
  EXPECT_FALSE(hasSavedFile("GTM-PREVIEW"));
}

TEST_F(TAGNetworkLoadTest, EachDownloadSendsTheFingerprintOrTheVersionAndTheNextFollowsTwelveHoursLater) {
  server.publish("GTM-CYCLE", fvtest::supplementedWithMacroValue("first", "1", "fp-1"));
  auto container = open("GTM-CYCLE");
  ASSERT_TRUE(pumpUntilEvents(4));
  EXPECT_EQ(container->stringForKey("m"), "first");
  // The first download sends no "pv", since nothing was saved before it.
  EXPECT_EQ(server.requests().back().count("pv"), 0u);

  // Not a moment before twelve hours.
  server.publish("GTM-CYCLE", fvtest::supplementedWithMacroValue("second", "2", ""));
  // One second short of twelve hours, no second request has gone out yet.
  clock->advance(platform::Duration(12 * 3600 - 1));
  platform::RunLoop::main()->runOnce(platform::Duration(0));
  EXPECT_EQ(server.requests().size(), 1u);
  clock->advance(platform::Duration(1));
  ASSERT_TRUE(pumpUntilEvents(6));
  EXPECT_EQ(server.requests().back().parameter("pv"), "fp-1");
  EXPECT_EQ(container->stringForKey("m"), "second");
  // The second reply's fingerprint is empty and its version is "2". The container reports "2", and
  // the next request sends that as "pv".
  EXPECT_EQ(container->lastLoadedSupplementedResource()->fingerprint(), "2");

  clock->advance(platform::Duration(12 * 3600));
  ASSERT_TRUE(pumpUntilEvents(8));
  EXPECT_EQ(server.requests().back().parameter("pv"), "2");
  EXPECT_EQ(callback->events(),
            (Events{"begin 0", "failure 0 0", "begin 1", "success 1", "begin 1", "success 1", "begin 1", "success 1"}));
}

TEST_F(TAGNetworkLoadTest, TheDefaultContainerModeLoadsNothingAndNeverCallsBack) {
  // Set before opening, so the container keeps its default and does no load at all.
  tags->setRefreshMode(TAGRefreshMode::DefaultContainer);
  server.publish("GTM-QUIET", fvtest::supplementedWithMacroValue("server", "1", "fp"));
  auto container = open("GTM-QUIET");
  container->refresh();
  clock->advance(platform::Duration(24 * 3600));
  // Runs everything due after a day has passed, to show that no download was ever armed.
  while (platform::RunLoop::main()->runOnce(platform::Duration(0)) == platform::RunLoop::RunResult::Handled) {
  }
  EXPECT_TRUE(callback->events().empty());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(container->isDefault());
  EXPECT_EQ(log.infos(), Events{"Container is in DEFAULT_CONTAINER mode. Use default container."});
}

}  // namespace
}  // namespace fv
