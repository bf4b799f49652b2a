/*
 * Tests a container's first load from its saved copy on disk. It checks how each source maps load
 * failure codes to refresh failures, and how a saved copy is put in force and arms the first
 * download according to its age. It also checks that a missing or unexpandable copy is reported as
 * a failure followed by an immediate download, and that a result arriving after close is still
 * applied but reported to nobody.
 */
#include "tagmanager/container/TAGDiskLoadCallback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/container/TAGContainer.h"
#include "tagmanager/container/TAGNetworkLoadCallback.h"
#include "testing/tagserver/ContainerResourceBuilder.h"

namespace fv {
namespace {

using Events = std::vector<std::string>;

class TAGDiskLoadTest : public ::testing::Test, protected fvtest::ContainerLoadWorld {};

// The last case casts 9, a value outside the enum, so both mappings reach the UnknownError
// fallback that follows their switch.
TEST(TAGLoadFailureMapping, EachSourceMapsItsCodesToRefreshFailures) {
  const struct {
    TAGLoadFailure load;
    TAGRefreshFailure disk;
    TAGRefreshFailure network;
  } cases[] = {
      {TAGLoadFailure::NotAvailable, TAGRefreshFailure::NoSavedContainer, TAGRefreshFailure::NoNetwork},
      {TAGLoadFailure::IoError, TAGRefreshFailure::IoError, TAGRefreshFailure::NetworkError},
      {TAGLoadFailure::ServerError, TAGRefreshFailure::ServerError, TAGRefreshFailure::ServerError},
      {static_cast<TAGLoadFailure>(9), TAGRefreshFailure::UnknownError, TAGRefreshFailure::UnknownError},
  };
  for (const auto& c : cases) {
    // Streaming c.load uses the operator<< of TAGLoadCallback.h, so a failing case names its code,
    // for example "TAGLoadFailure(9)".
    EXPECT_EQ(TAGDiskLoadCallback::failureToRefreshFailure(c.load), c.disk) << c.load;
    EXPECT_EQ(TAGNetworkLoadCallback::failureToRefreshFailure(c.load), c.network) << c.load;
  }
}

// The expected delays fit a 12-hour period less the copy's age, floored at zero. An 11-hour-old
// copy leaves 1 hour (3,600,000 ms). A 13-hour-old copy leaves 0. A stamp 5 hours in the future
// arms the full 12 hours (43,200,000 ms).
TEST_F(TAGDiskLoadTest, ASavedCopyIsPutInForceAndArmsTheFirstDownloadByItsAge) {
  const struct {
    std::string id;
    double age;  // hours before now
    std::string delay;
  } cases[] = {
      {"CTR-11H", 11, "3600000.000000"},
      {"CTR-13H", 13, "0.000000"},
      {"CTR-FUTURE", -5, "43200000.000000"},
  };
  for (const auto& c : cases) {
    // The stamp is now minus the age in hours, truncated to whole milliseconds; a negative age
    // puts it in the future.
    const auto stamp = static_cast<std::int64_t>(nowMillis() - c.age * kHourMillis);
    saveCopy(c.id, stamp, fvtest::supplementedWithMacroValue("saved", "3", "fp"));
    // Each case gets a fresh recording callback so its events are not mixed with the previous
    // case's.
    callback = std::make_shared<fvtest::RecordingContainerCallback>();
    auto container = open(c.id);
    ASSERT_TRUE(pumpUntilEvents(2)) << c.id;
    EXPECT_EQ(callback->events(), (Events{"begin 0", "success 0"})) << c.id;
    EXPECT_EQ(container->stringForKey("m"), "saved") << c.id;
    // The refresh time is the saved copy's stamp, not the time the copy was read.
    EXPECT_EQ(container->lastRefreshTime(), static_cast<double>(stamp)) << c.id;
    EXPECT_FALSE(container->isDefault());
    EXPECT_EQ(armedDelays(c.id), Events{c.delay}) << c.id;
    container->close();
  }
}

TEST_F(TAGDiskLoadTest, WithoutASavedCopyTheFailureIsReportedAndADownloadStartsAtOnce) {
  auto container = open("CTR-NOCOPY");
  ASSERT_TRUE(pumpUntilEvents(4));
  EXPECT_EQ(callback->events(), (Events{"begin 0", "failure 0 0", "begin 1", "failure 1 4"}));
  // Two downloads are armed in order: delay 0 right after the disk failure, then 3,600,000 ms (1
  // hour) after that download fails, since nothing is published on the server.
  EXPECT_EQ(armedDelays("CTR-NOCOPY"), (Events{"0.000000", "3600000.000000"}));
  EXPECT_TRUE(container->isDefault());
}

TEST_F(TAGDiskLoadTest, AnUnexpandableSavedCopyCountsAsUnreadableDownloadsAtOnceAndIsRemoved) {
  fvtest::ContainerResourceBuilder broken;
  // The macro call carries a raw function property the resource cannot expand, so reading the copy
  // fails with a different code than a missing copy does.
  broken.rawCall(fvtest::ContainerResourceBuilder::CallList::Macros, {broken.rawProperty(broken.key("function"), 999)});
  auto supplemented = TAGPSupplementedResource::message();
  supplemented->setResource(broken.build());
  saveCopy("CTR-BROKEN", static_cast<std::int64_t>(nowMillis()), supplemented);

  auto container = open("CTR-BROKEN");
  ASSERT_TRUE(pumpUntilEvents(4));
  EXPECT_EQ(callback->events(), (Events{"begin 0", "failure 0 1", "begin 1", "failure 1 4"}));
  EXPECT_EQ(armedDelays("CTR-BROKEN"), (Events{"0.000000", "3600000.000000"}));
  EXPECT_TRUE(container->isDefault());
  // The unreadable file is removed on a background queue, so the test waits for it instead of
  // checking at once.
  EXPECT_TRUE(fvtest::waitForBackground([&] { return !hasSavedFile("CTR-BROKEN"); }));
}

TEST_F(TAGDiskLoadTest, AResultAfterCloseIsAppliedButReportedToNobody) {
  const auto stamp = static_cast<std::int64_t>(nowMillis() - 1 * kHourMillis);
  saveCopy("CTR-LATE", stamp, fvtest::supplementedWithMacroValue("saved", "3", "fp"));
  auto container = open("CTR-LATE");
  // Closing before the disk result is pumped makes the result arrive after close.
  container->close();
  // A nonzero refresh time shows that the late result was still applied to the container.
  ASSERT_TRUE(fvtest::pumpUntil([&] { return container->lastRefreshTime() != 0; }));
  // Only "begin 0" may have been reported; a success after close reaches no callback.
  for (const auto& event : callback->events()) EXPECT_EQ(event, "begin 0");
  // No download is armed once the container is closed.
  EXPECT_TRUE(armedDelays("CTR-LATE").empty());
}

}  // namespace
}  // namespace fv
