/*
 * Tests the hit store's model and TAGDataProvider against a temporary sandbox and a manual clock.
 * The checks cover hits coming back oldest first up to a limit, failures keeping their first
 * failure time, saves trimming to a count and an age, and the provider running on when the file is
 * unusable, locked or has no Library directory. The fixture's helpers hand each call to
 * "TAGThread" and then drain it, so every check sees finished work. add() drains before it
 * advances the clock, so each hit's timestamp is one second after the one before.
 */
#include "tagmanager/dispatch/TAGDataProvider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/Sqlite.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/dispatch/TAGDispatchUtil.h"
#include "tagmanager/dispatch/TAGModel.h"

namespace fv {
namespace {

// Seconds in a day, for the age limits: 30 * kHitStoreDay is 2,592,000 s.
constexpr double kHitStoreDay = 86400;

TEST(TAGModelTest, TheHitEntityHasItsFourAttributes) {
  const platform::EntityDescription* hit = TAGModel::model().entity("TAGHit");
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->managedObjectClassName, "TAGHit");
  // Expected attributes in declaration order; the loop compares by index, so the entity's
  // properties must keep this order.
  const struct {
    const char* name;
    platform::AttributeType type;
    bool indexed, optional;
  } rows[] = {
      {"dispatchURL", platform::AttributeType::String, true, false},
      {"timestamp", platform::AttributeType::Date, true, false},
      {"dispatchTime", platform::AttributeType::Date, true, true},
      {"retryCount", platform::AttributeType::Integer16, false, true},
  };
  ASSERT_EQ(hit->properties.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& attribute = hit->properties[i];
    EXPECT_EQ(attribute.name, rows[i].name);
    EXPECT_EQ(attribute.attributeType, rows[i].type) << rows[i].name;
    EXPECT_EQ(attribute.indexed, rows[i].indexed) << rows[i].name;
    EXPECT_EQ(attribute.optional, rows[i].optional) << rows[i].name;
  }
  // The serialized description must agree with the entity: its property at index 3 (retryCount) is
  // checked against the raw value 100, not the enum.
  EXPECT_EQ(TAGModel::modelDescription()["entities"][std::size_t{0}]["properties"][std::size_t{3}]["attributeType"],
            platform::Value(100));
  // Sorting by timestamp is what makes every fetch come out oldest first; the limit is carried
  // unchanged.
  const auto request = TAGModel::requestHitsWithLimit(40);
  EXPECT_EQ(request.sortAttribute, "timestamp");
  EXPECT_EQ(request.fetchLimit, 40u);
}

class TAGDataProviderTest : public ::testing::Test {
 protected:
  std::string path() const { return sandbox.sandbox().libraryDirectory() + "/LTK.sql"; }
  // Draining makes the opening, and any warning or error it logs, complete before the test goes
  // on.
  std::shared_ptr<TAGDataProvider> open() {
    auto provider = TAGDataProvider::create(path());
    fvtest::drainTagThread();
    return provider;
  }
  // A limit of 0 fetches every hit, which urls() and the 2005-hit count below rely on.
  std::vector<TAGHit> fetch(TAGDataProvider& provider, std::uint32_t limit = 0) {
    std::vector<TAGHit> hits;  // written on "TAGThread" before the drain returns
    // The callback writes `hits` by reference; this works because the drain below waits for it
    // while `hits` is still alive.
    provider.fetchHitsWithLimit(limit, [&](std::vector<TAGHit> fetched) { hits = std::move(fetched); });
    fvtest::drainTagThread();
    return hits;
  }
  std::vector<std::string> urls(TAGDataProvider& provider) {
    std::vector<std::string> out;
    for (const auto& hit : fetch(provider)) out.push_back(hit.dispatchURL);
    return out;
  }
  // Hits "u<first>" to "u<first + count - 1>", a second apart.
  void add(TAGDataProvider& provider, int first, int count) {
    for (int i = first; i < first + count; ++i) {
      provider.addHitWithURLString("https://pixel.test/p?n=" + std::to_string(i));
      // Stored at this time before the clock moves on.
      fvtest::drainTagThread();
      clock->advance(platform::Duration(1));
    }
  }
  static std::string url(int n) { return "https://pixel.test/p?n=" + std::to_string(n); }

  // A fixed start of 1.6e9 s since 1970 makes stored timestamps exact; scopedClock makes this the
  // current clock for the test's lifetime.
  std::shared_ptr<platform::ManualClock> clock =
      std::make_shared<platform::ManualClock>(platform::Date::fromSeconds(1.6e9));
  platform::ScopedClock scopedClock{clock};
  // Each test gets its own Library directory, so the store file is private to it.
  platform::ScopedTemporarySandbox sandbox;
  // Collects warnings and errors so tests can assert on exactly what was logged.
  fvtest::TagErrorLog log;
};

TEST_F(TAGDataProviderTest, HitsComeOutOldestFirstUpToTheLimitAndSetHasHits) {
  auto provider = open();
  EXPECT_TRUE(provider->hasContext());
  EXPECT_TRUE(provider->hasHits().get()) << "a fresh store is looked at once";
  EXPECT_TRUE(fetch(*provider, 40).empty());
  // The first fetch finding nothing turns hasHits false.
  EXPECT_FALSE(provider->hasHits().get());

  const platform::Date first = clock->now();
  add(*provider, 0, 3);
  EXPECT_TRUE(provider->hasHits().get());
  auto hits = fetch(*provider, 40);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].dispatchURL, url(0));
  EXPECT_EQ(hits[0].timestamp, first);
  EXPECT_FALSE(hits[0].dispatchTime);
  EXPECT_EQ(hits[2].dispatchURL, url(2));
  EXPECT_TRUE(provider->hasHits().get());
  // A smaller limit caps the batch at the two oldest of the three hits.
  EXPECT_EQ(fetch(*provider, 2).size(), 2u);

  // Deleting the first and third hit by value leaves only u1.
  provider->deleteHits({hits[0], hits[2]});
  fvtest::drainTagThread();
  EXPECT_EQ(urls(*provider), std::vector<std::string>{url(1)});
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(TAGDataProviderTest, AFailedHitKeepsTheTimeOfItsFirstFailure) {
  auto provider = open();
  add(*provider, 0, 1);
  const platform::Date failed = clock->now();
  provider->updateFailedHits(fetch(*provider));
  fvtest::drainTagThread();
  // A second failure ten minutes later must not move dispatchTime; it stays at `failed`, the time
  // of the first updateFailedHits.
  clock->advance(platform::Duration(600));
  provider->updateFailedHits(fetch(*provider));
  fvtest::drainTagThread();
  auto hits = fetch(*provider);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].dispatchTime, failed);
}

// With trimming off, 2005 hits accumulate. With the default restored, adding u2005 (2006 in all)
// trims to the newest 2000, so u0 to u5 go and u6 to u2005 remain.
TEST_F(TAGDataProviderTest, ASaveWithChangesKeepsTheNewest2000) {
  auto provider = open();
  provider->setMaxHitCount(0);
  add(*provider, 0, 2005);
  EXPECT_EQ(fetch(*provider).size(), 2005u);
  provider->setMaxHitCount(TAGDataProvider::kDefaultMaxHitCount);
  add(*provider, 2005, 1);
  auto left = urls(*provider);
  ASSERT_EQ(left.size(), 2000u);
  EXPECT_EQ(left.front(), url(6));
  EXPECT_EQ(left.back(), url(2005));
}

TEST_F(TAGDataProviderTest, HitsOf30DaysGoAtTheNextSaveWithChangesNotOnARead) {
  auto provider = open();
  add(*provider, 0, 2);  // u0 at t, u1 at t + 1
  // add() left the clock at t + 2, so it is now exactly t + 30 days: u0 is 30 days old and u1 one
  // second younger.
  clock->advance(platform::Duration(30 * kHitStoreDay - 2));
  // u0 is exactly 30 days old now; a store that is only read keeps it.
  EXPECT_EQ(urls(*provider).size(), 2u);
  // The save that adds u2 drops u0, so a hit exactly 30 days old counts as expired, while u1
  // stays.
  provider->addHitWithURLString(url(2));
  fvtest::drainTagThread();
  EXPECT_EQ(urls(*provider), (std::vector<std::string>{url(1), url(2)}));
}

TEST_F(TAGDataProviderTest, LimitsOfZeroSwitchTrimmingOff) {
  auto provider = open();
  provider->setMaxHitCount(0);
  provider->setMaxHitAge(0);
  add(*provider, 0, 3);
  // Forty days on, u0 to u2 are past the 30-day default, yet they survive the save of u3 because
  // an age limit of 0 disables the check.
  clock->advance(platform::Duration(40 * kHitStoreDay));
  add(*provider, 3, 1);
  EXPECT_EQ(urls(*provider).size(), 4u);
  // The same store trims again once limits are set.
  provider->setMaxHitCount(2);
  provider->setMaxHitAge(TAGDataProvider::kDefaultMaxHitAge);
  // This save drops u0 to u2 by age, and the count of 2 then leaves u3 and u4.
  add(*provider, 4, 1);
  EXPECT_EQ(urls(*provider), (std::vector<std::string>{url(3), url(4)}));
}

TEST_F(TAGDataProviderTest, HitsSurviveANewProviderAndTheApplicationLeaving) {
  {
    auto provider = open();
    add(*provider, 0, 2);
    // Resigning active and terminating, followed by dropping the provider, must not lose the saved
    // hits.
    platform::NotificationCenter::defaultCenter().post("UIApplicationWillResignActiveNotification");
    platform::NotificationCenter::defaultCenter().post("UIApplicationWillTerminateNotification");
  }
  auto later = open();
  EXPECT_EQ(urls(*later), (std::vector<std::string>{url(0), url(1)}));
}

TEST_F(TAGDataProviderTest, AFileOfAnotherSchemaIsReplaced) {
  {
    auto other = platform::sqlite::Database::open(path());
    ASSERT_TRUE(other);
    // A TAGHit table with other columns makes the file unusable. open() must then log one warning
    // and start a fresh store, and the old row is gone.
    ASSERT_TRUE(other->exec(R"(CREATE TABLE "TAGHit" ("rowId" INTEGER PRIMARY KEY, "url" TEXT);
                               INSERT INTO "TAGHit" ("url") VALUES ('https://old.test/'))"));
  }
  auto provider = open();
  EXPECT_TRUE(provider->hasContext());
  ASSERT_EQ(log.warnings().size(), 1u);
  EXPECT_TRUE(log.warnings()[0].starts_with("Replacing the unusable hit store " + path())) << log.warnings()[0];
  add(*provider, 0, 1);
  EXPECT_EQ(urls(*provider), std::vector<std::string>{url(0)});
}

TEST_F(TAGDataProviderTest, ALockedFileIsKeptAndTheProviderRunsWithoutAStore) {
  // u0 is saved through a provider that is dropped at once.
  add(*open(), 0, 1);
  auto locker = platform::sqlite::Database::open(path());
  ASSERT_TRUE(locker);
  // The exclusive transaction keeps any other connection out of the file until COMMIT.
  ASSERT_TRUE(locker->exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; DELETE FROM TAGHit WHERE 0;"));

  auto blocked = open();
  EXPECT_FALSE(blocked->hasContext());
  // A locked file must not be mistaken for an unusable one and replaced, which would lose u0; only
  // an error is logged.
  EXPECT_TRUE(log.warnings().empty()) << "taken for unusable";
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_TRUE(log.errors()[0].starts_with("Hit store: failed to open the store")) << log.errors()[0];
  // Without a store, adds are dropped, fetches return empty and hasHits stays false.
  add(*blocked, 1, 1);
  EXPECT_TRUE(fetch(*blocked).empty());
  EXPECT_FALSE(blocked->hasHits().get());

  // Once the lock is released, a new provider finds u0 intact, and u1 was never kept.
  ASSERT_TRUE(locker->exec("COMMIT"));
  locker->close();
  EXPECT_EQ(urls(*open()), std::vector<std::string>{url(0)});
}

// With no path, create() keeps no store, yet the fetch callback must still run with an empty
// vector.
TEST(TAGDataProviderWithoutLibraryTest, WithoutAPathThereIsNoStore) {
  fvtest::TagErrorLog log;
  auto provider = TAGDataProvider::create(std::nullopt);
  provider->addHitWithURLString("https://pixel.test/");
  bool called = false;
  provider->fetchHitsWithLimit(0, [&](std::vector<TAGHit> hits) { called = hits.empty(); });
  fvtest::drainTagThread();
  EXPECT_TRUE(called);
  EXPECT_FALSE(provider->hasContext());
  EXPECT_EQ(log.errors(), std::vector<std::string>{"Hit store: no Library directory; hits are not kept."});
}

}  // namespace
}  // namespace fv
