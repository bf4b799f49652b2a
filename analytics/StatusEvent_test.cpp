/*
 * Tests StatusEvent's call record, its text tables and its reporting through the analytics
 * library. The record and table tests never launch, so their reporters have no tracker and send
 * nothing. The reporting fixture launches before each test, so a hit can be read back either as
 * stored or, after dispatch, as the query pairs that reached the endpoint. fvtest::ScopedAnalytics
 * is made before the reporter in every test, and hits are read through it.
 */
#include "analytics/StatusEvent.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "analytics/AnalyticsTestSupport.h"
#include "analytics/LMA.h"
#include "analytics/LMAFields.h"
#include "analytics/LMAUncaughtExceptionHandler.h"
#include "platform/core/Log.h"
#include "platform/ui/views/Application.h"

namespace fv {
namespace {

using fvtest::hitPair;
using platform::Dictionary;
using platform::Value;

TEST(StatusEventTest, KeepsOnlyTheNewestCallsInOrder) {
  fvtest::ScopedAnalytics analytics;
  StatusEvent events;
  const auto limit = static_cast<std::int32_t>(StatusEvent::kRecordLimit);
  // 257 clicks, codes 0 to 256, go into a 256-call record. Code 0 is dropped, so calls[i] holds
  // code i + 1 and the count reads 257.
  for (std::int32_t code = 0; code <= limit; ++code) events.onClick(code);

  const auto calls = events.recordedCalls();
  ASSERT_EQ(calls.size(), StatusEvent::kRecordLimit);
  for (std::int32_t i = 0; i < limit; ++i) {
    ASSERT_EQ(calls[i].method, "onClick");
    ASSERT_EQ(calls[i].arguments, (platform::Array{platform::Value(i + 1)})) << i;
  }
  EXPECT_EQ(events.recordedCallCount(), StatusEvent::kRecordLimit + 1) << "the count goes on past the record";
  // A mark of 255 out of 257 gives since = 2, so the answer is the last two calls, codes 255 and
  // 256.
  const auto lastTwo = events.recordedCallsSince(events.recordedCallCount() - 2);
  ASSERT_EQ(lastTwo.size(), 2u);
  EXPECT_EQ(lastTwo[1].arguments, (platform::Array{platform::Value(limit)}));
  // since = 257 is more than the 256 calls kept, so it is cut to the whole record.
  EXPECT_EQ(events.recordedCallsSince(0).size(), StatusEvent::kRecordLimit);
  // The clicks went to the main loop; without a tracker they send nothing.
  EXPECT_TRUE(analytics.storedHits().empty());
}

TEST(StatusEventTest, AMarkReadsTheCallsMadeSinceItAlsoOnceTheRecordIsFull) {
  fvtest::ScopedAnalytics analytics;
  StatusEvent events;
  const auto limit = static_cast<std::int32_t>(StatusEvent::kRecordLimit);
  // This fills the record to exactly 256, so the mark is 256. The two later clicks make since =
  // 258 - 256 = 2, while the record's size stays at 256.
  for (std::int32_t code = 0; code < limit; ++code) events.onClick(code);
  const std::uint64_t mark = events.recordedCallCount();
  events.onClick(1000);
  events.onClick(1001);
  const auto since = events.recordedCallsSince(mark);
  ASSERT_EQ(since.size(), 2u);
  EXPECT_EQ(since[0].arguments, (platform::Array{Value(1000)}));
  EXPECT_EQ(since[1].arguments, (platform::Array{Value(1001)}));
  EXPECT_EQ(events.recordedCalls().size(), StatusEvent::kRecordLimit) << "its size no longer tells";
  // More calls since the mark than the record holds: the ones it holds.
  for (std::int32_t code = 0; code < limit; ++code) events.onClick(code);
  // The count is now 514, so since = 258, cut to the 256 calls kept. A mark equal to the count
  // gives since = 0 and an empty answer.
  EXPECT_EQ(events.recordedCallsSince(mark).size(), StatusEvent::kRecordLimit);
  EXPECT_TRUE(events.recordedCallsSince(events.recordedCallCount()).empty());
}

// Counts of ten and above keep only their leading digit times its power of ten, plus "+": 250
// gives "200+" and INT32_MAX gives "2000000000+". Counts below ten, zero and negatives pass
// unchanged.
TEST(StatusEventTableTest, CountsAreCutToTheirLeadingDigit) {
  const struct {
    std::int32_t count;
    const char* text;
  } cases[] = {{0, "0"},
               {7, "7"},
               {9, "9"},
               {10, "10+"},
               {19, "10+"},
               {37, "30+"},
               {99, "90+"},
               {100, "100+"},
               {250, "200+"},
               {1999, "1000+"},
               {-1, "-1"},
               {-250, "-250"},
               {2147483647, "2000000000+"}};
  for (const auto& c : cases) EXPECT_EQ(StatusEvent::getNumberParam(c.count), c.text) << c.count;
}

// The division truncates: 5000000 / 1048576 is about 4.77, so "4 MB", and INT64_MAX / 1024^4 is
// about 8388607.99, so "8388607 TB". Negative sizes stay in bytes.
TEST(StatusEventTableTest, SizesAreInTheLargestUnitNotAboveThemUpToTerabytes) {
  constexpr std::int64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024, TiB = GiB * 1024;
  const struct {
    std::int64_t size;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {500, "500 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1536, "1 KB"},
      {1048575, "1023 KB"},
      {1048576, "1 MB"},
      {5000000, "4 MB"},
      {2147483647, "1 GB"},
      // Sizes past 2 GiB: the whole range, not a wrapped 32-bit number.
      {2 * GiB, "2 GB"},
      {5 * GiB, "5 GB"},
      {TiB - 1, "1023 GB"},
      {TiB, "1 TB"},
      {1024 * TiB, "1024 TB"},
      {std::int64_t{1} << 60, "1048576 TB"},
      {INT64_MAX, "8388607 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusEvent::getSizeParam(c.size), c.text) << c.size;
}

// Codes 1 to 26 have names, spelled as the table has them. 0, 27, negatives and INT32_MIN fall
// back to "RECV_BOX".
TEST(StatusEventTableTest, ClickCodesNameTheirEventAndEveryOtherCodeIsTheReceiveBox) {
  const struct {
    std::int32_t code;
    const char* name;
  } cases[] = {{1, "SENT_FILE"}, {6, "CHNAGED_PROFILE"}, {13, "STOP_WAIT"}, {26, "RECV_KEY_CANCEL"},
               {0, "RECV_BOX"},  {27, "RECV_BOX"},       {-1, "RECV_BOX"},  {INT32_MIN, "RECV_BOX"}};
  for (const auto& c : cases) EXPECT_EQ(StatusEvent::getEventString(c.code), c.name) << c.code;
}

// The labelled states are 4, 5 and 113 to 122. The neighbours 3, 6, 112 and 123 check that each
// range's edges fall to "STATE_UNKNOWN".
TEST(StatusEventTableTest, EveryEngineErrorStateHasItsLabel) {
  const struct {
    std::int32_t state;
    const char* label;
  } cases[] = {
      {4, "occurred_while_communicating"},
      {5, "network_connection_is_unstable"},
      {113, "wrong_key"},
      {114, "ERROR_NO_REQUEST"},
      {115, "ERROR_WRONG_FILE_LIST"},
      {116, "ERROR_FILE_NETWORK"},
      {117, "ERROR_FILE_WRONG_PROTOCOL"},
      {118, "ERROR_FILE_DISK_NOT_MOUNTED"},
      {119, "ERROR_FILE_NO_DOWNLOAD_PATH"},
      {120, "ERROR_FILE_NO_DISK_SPACE"},
      {121, "ERROR_FILE_WRITE_FAILED"},
      {122, "ERROR_FILE_READ_FAILED"},
      {0, "STATE_UNKNOWN"},
      {3, "STATE_UNKNOWN"},
      {6, "STATE_UNKNOWN"},
      {112, "STATE_UNKNOWN"},
      {123, "STATE_UNKNOWN"},
      {-1, "STATE_UNKNOWN"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusEvent::toNetworkErrorString(c.state), c.label) << c.state;
}

// analytics_ is declared before events_, so it already exists when the constructor body launches
// the reporter for every test.
class StatusEventReportingTest : public ::testing::Test {
 protected:
  StatusEventReportingTest() { events_.applicationDidFinishLaunchingWithOptions(); }

  LMA& lma() { return LMA::sharedInstance(); }
  // Dispatches what is stored, then answers each hit as it reached the endpoint, as query pairs in
  // sending order.
  std::vector<std::vector<platform::QueryItem>> sent() {
    analytics_.dispatch();
    return analytics_.collectedHits();
  }

  fvtest::ScopedAnalytics analytics_;
  StatusEvent events_;
};

// Reads the launch settings back from the library. The default tracker is named after, and tracks,
// ScopedAnalytics' tracking id.
TEST_F(StatusEventReportingTest, LaunchSetsTheLibraryUpForTheApplicationsProperty) {
  EXPECT_EQ(lma().dispatchInterval(), 120.0);
  EXPECT_FALSE(lma().dryRun());
  EXPECT_EQ(LMA::sharedLogger()->logLevel(), LMALogLevel::None);
  EXPECT_TRUE(lma().trackUncaughtExceptions());
  EXPECT_EQ(platform::uncaughtExceptionHandler(), &LMAUncaughtExceptionHandler);
  auto tracker = lma().defaultTracker();
  ASSERT_TRUE(tracker);
  EXPECT_EQ(tracker->name(), fvtest::ScopedAnalytics::kTrackingId);
  EXPECT_EQ(tracker->get(kLMATrackingId), fvtest::ScopedAnalytics::kTrackingId);
}

// An empty info dictionary has no LMATrackingId, so the launch makes no default tracker and logs
// that usage is not reported.
TEST(StatusEventLaunchTest, WithoutATrackingIdTheLaunchSaysUsageIsNotReported) {
  fvtest::ScopedAnalytics analytics;
  platform::Bundle::main().setInfoDictionary({});
  platform::LogCapture log;
  StatusEvent events;
  events.applicationDidFinishLaunchingWithOptions();
  EXPECT_FALSE(LMA::sharedInstance().defaultTracker());
  EXPECT_TRUE(log.contains("StatusEvent: LMATrackingId is not set: usage is not reported"));
}

// The click runs on a worker thread and is posted to the main loop. It still carries the "cd" that
// viewWillAppear set on the main thread, because the tracker keeps the screen name for later hits.
// Only "ea" comes from the code (6, lower-cased), and neither a label nor a value is set.
TEST_F(StatusEventReportingTest, AClickFromAWorkerThreadReachesTheEndpointWithTheCurrentScreen) {
  events_.viewWillAppear("ModeSelector");
  std::thread worker([&] { events_.onClick(static_cast<std::int32_t>(StatusEventClickCode::ChangedProfile)); });
  worker.join();

  const auto hits = sent();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hitPair(hits[0], "t"), "appview");
  EXPECT_EQ(hitPair(hits[0], "cd"), "ModeSelector");
  const auto& click = hits[1];
  EXPECT_EQ(hitPair(click, "t"), "event");
  EXPECT_EQ(hitPair(click, "ec"), "click");
  EXPECT_EQ(hitPair(click, "ea"), "chnaged_profile");
  EXPECT_EQ(hitPair(click, "el"), "<absent>");
  EXPECT_EQ(hitPair(click, "ev"), "<absent>");
  EXPECT_EQ(hitPair(click, "cd"), "ModeSelector");
  EXPECT_EQ(hitPair(click, "_u"), ".oyL");
  EXPECT_EQ(hitPair(click, "tid"), fvtest::ScopedAnalytics::kTrackingId);
  EXPECT_EQ(hitPair(click, "cid"), lma().clientId());
  EXPECT_EQ(hitPair(click, "an"), "Ferrovane");
  EXPECT_EQ(hitPair(click, "v"), "1");
  EXPECT_EQ(hitPair(click, "_v"), "mi3.0.6");
}

// 37 files and 5 GiB give "30+" and "5 GB". The local keys are kept on the stored hits, but none
// of them appears in any sent hit.
TEST_F(StatusEventReportingTest, ExtraParametersAreStoredWithTheHitButNeverSent) {
  constexpr std::int64_t kFiveGiB = std::int64_t{5} << 30;
  events_.onStartSendFileWithFileNum(37, kFiveGiB, true);
  events_.onStartRecvFileWithFileNum(3, 1536);
  events_.onNetworkError(116);

  const auto stored = analytics_.storedHits();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].get("&ea"), Value("send_file"));
  EXPECT_EQ(stored[0].get("number"), Value("30+"));
  EXPECT_EQ(stored[0].get("size"), Value("5 GB"));
  EXPECT_EQ(stored[0].get("upload"), Value("true"));
  EXPECT_EQ(stored[1].get("&ea"), Value("recv_file"));
  EXPECT_EQ(stored[1].get("size"), Value("1 KB"));
  EXPECT_EQ(stored[1].find("upload"), nullptr);
  EXPECT_EQ(stored[2].get("&el"), Value("ERROR_FILE_NETWORK"));
  EXPECT_EQ(stored[2].get("error"), Value("ERROR_FILE_NETWORK"));

  const auto hits = sent();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hitPair(hits[0], "ec"), "duration");
  EXPECT_EQ(hitPair(hits[1], "ea"), "recv_file");
  EXPECT_EQ(hitPair(hits[2], "ec"), "error");
  EXPECT_EQ(hitPair(hits[2], "ea"), "network");
  EXPECT_EQ(hitPair(hits[2], "el"), "ERROR_FILE_NETWORK");
  for (const auto& hit : hits)
    for (const char* local : {"number", "size", "upload", "error"}) EXPECT_EQ(hitPair(hit, local), "<absent>");
}

// Four app views are sent. The first comes before any full screen, so its "cd" is absent. The
// modal sends its own name without replacing the current screen, and its end sends "SendFileView"
// again.
TEST_F(StatusEventReportingTest, AModalScreenLeavesTheCurrentScreenAndItsEndShowsTheCurrentOneAgain) {
  events_.modalviewWillDisappear();  // before any full screen
  events_.viewWillAppear("SendFileView");
  events_.modalviewWillAppear("QRCodeView");
  EXPECT_EQ(events_.currentScreen(), "SendFileView");
  events_.modalviewWillDisappear();

  const auto hits = sent();
  ASSERT_EQ(hits.size(), 4u);
  for (const auto& hit : hits) EXPECT_EQ(hitPair(hit, "t"), "appview");
  EXPECT_EQ(hitPair(hits[0], "cd"), "<absent>");
  EXPECT_EQ(hitPair(hits[1], "cd"), "SendFileView");
  EXPECT_EQ(hitPair(hits[2], "cd"), "QRCodeView");
  EXPECT_EQ(hitPair(hits[3], "cd"), "SendFileView");
}

// The fixture's launch and the two transfer ends are in the record too, so only the last two calls
// are checked. A device id is kept as text, and no id as an empty Value.
TEST_F(StatusEventReportingTest, TransferEndsAndTheDeviceIdSendNothing) {
  events_.onEndSendFile();
  events_.onEndRecvFile();
  events_.setDeviceId("dev-1");
  events_.setDeviceId(std::nullopt);
  EXPECT_TRUE(analytics_.storedHits().empty());
  const auto calls = events_.recordedCalls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].arguments, platform::Array{"dev-1"});
  EXPECT_EQ(calls.back().arguments, platform::Array{Value()});
}

// While opted out, neither the click nor the screen is stored. applicationDidBecomeActive clears
// the opt-out, so the hit for code 2, "file_on_server", is the only one stored.
TEST_F(StatusEventReportingTest, OptOutStopsStoringUntilTheApplicationBecomesActive) {
  lma().setOptOut(true);
  events_.onClick(1);
  events_.viewWillAppear("ModeSelector");
  EXPECT_TRUE(analytics_.storedHits().empty());

  events_.applicationDidBecomeActive(platform::Application::sharedApplication());
  EXPECT_FALSE(lma().optOut());
  events_.onClick(2);
  const auto stored = analytics_.storedHits();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].get("&ea"), Value("file_on_server"));
}

}  // namespace
}  // namespace fv
