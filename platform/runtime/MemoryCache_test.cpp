// The memory cache: which entries its limits drop, and that every entry
// leaving it reaches the eviction handler exactly once.

#include "platform/runtime/MemoryCache.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/RunTogether.h"

namespace platform {
namespace {

// The fixture records each eviction as "key=value" under a mutex, since the threaded test makes
// the handler run on several threads at once.
class MemoryCacheTest : public ::testing::Test {
 protected:
  MemoryCacheTest() {
    cache.setEvictionHandler([this](const std::string& key, const int& value) {
      std::lock_guard lock(mutex);
      evicted.push_back(key + "=" + std::to_string(value));
    });
  }
  std::vector<std::string> takeEvicted() {
    std::lock_guard lock(mutex);
    // Returns the record and empties it, so each check sees only the evictions since the previous
    // call.
    return std::exchange(evicted, {});
  }

  MemoryCache<std::string, int> cache;
  std::mutex mutex;
  std::vector<std::string> evicted;
};

TEST_F(MemoryCacheTest, TheLeastRecentlyUsedEntryGoesFirstWhenTheCountLimitIsPassed) {
  cache.setCountLimit(2);
  cache.setObject("a", 1);
  cache.setObject("b", 2);
  EXPECT_EQ(cache.objectForKey("a"), 1);  // "b" is now the oldest
  cache.setObject("c", 3);
  EXPECT_EQ(takeEvicted(), (std::vector<std::string>{"b=2"}));
  EXPECT_FALSE(cache.objectForKey("b"));
  EXPECT_EQ(cache.count(), 2u);
}

// Limit 100: a (40) and b (40) make 80 and fit; c (50) brings the total to 130, and dropping the
// oldest, a, leaves 90.
TEST_F(MemoryCacheTest, TheCostLimitDropsOldestEntriesUntilTheRestFits) {
  cache.setTotalCostLimit(100);
  cache.setObject("a", 1, 40);
  cache.setObject("b", 2, 40);
  cache.setObject("c", 3, 50);
  EXPECT_EQ(takeEvicted(), (std::vector<std::string>{"a=1"}));
  EXPECT_EQ(cache.totalCost(), 90u);

  // One entry dearer than the whole limit is not kept, nor are the others.
  cache.setObject("huge", 4, 101);
  // A cost of 101 is over the limit on its own: dropping b and c leaves 101, still too much, so
  // huge goes as well, in age order b, c, huge.
  EXPECT_EQ(takeEvicted(), (std::vector<std::string>{"b=2", "c=3", "huge=4"}));
  EXPECT_EQ(cache.totalCost(), 0u);

  // Lowering a limit applies at once.
  cache.setObject("d", 5, 30);
  cache.setObject("e", 6, 30);
  // d and e cost 60 in all; under the new limit of 40, dropping the older d leaves 30.
  cache.setTotalCostLimit(40);
  EXPECT_EQ(takeEvicted(), (std::vector<std::string>{"d=5"}));
}

TEST_F(MemoryCacheTest, RemovalAndReplacementReachTheHandlerToo) {
  cache.setObject("a", 1, 10);
  // The replaced value goes to the handler, and the total becomes the new cost of 5, not 10 + 5.
  cache.setObject("a", 2, 5);
  EXPECT_EQ(takeEvicted(), (std::vector<std::string>{"a=1"}));
  EXPECT_EQ(cache.totalCost(), 5u);
  cache.removeObjectForKey("a");
  // A key that is not there produces no handler call.
  cache.removeObjectForKey("missing");
  EXPECT_EQ(takeEvicted(), (std::vector<std::string>{"a=2"}));
  cache.setObject("b", 3);
  cache.setObject("c", 4);
  cache.removeAllObjects();
  EXPECT_EQ(takeEvicted(), (std::vector<std::string>{"b=3", "c=4"}));
  EXPECT_EQ(cache.count(), 0u);
}

// The handler's own setObject runs inside an eviction; storing "kept" pushes the count over 1
// again, so "b" goes too.
TEST_F(MemoryCacheTest, TheHandlerMayUseTheCache) {
  MemoryCache<std::string, int> reentrant;
  reentrant.setCountLimit(1);
  reentrant.setEvictionHandler([&](const std::string& key, const int& value) {
    if (key == "a") reentrant.setObject("kept", value);
  });
  reentrant.setObject("a", 7);
  reentrant.setObject("b", 8);
  EXPECT_EQ(reentrant.objectForKey("kept"), 7);
  EXPECT_EQ(reentrant.count(), 1u);
}

TEST_F(MemoryCacheTest, ThreadsStoringReadingAndRemovingLoseNoEviction) {
  cache.setCountLimit(16);
  std::vector<std::function<void()>> roles;
  for (int t = 0; t < 8; ++t) {
    roles.push_back([this, t] {
      for (int i = 0; i < 500; ++i) {
        // Keys run from 0 to 39 and are shared between threads, so stores, replacements and
        // removals collide on them; the cost i % 5 is sometimes zero.
        const std::string key = std::to_string((t * 7 + i) % 40);
        cache.setObject(key, i, static_cast<std::size_t>(i % 5));
        cache.objectForKey(std::to_string(i % 40));
        if (i % 3 == 0) cache.removeObjectForKey(key);
      }
    });
  }
  fvtest::runTogether(roles);
  // Every store either is still there or went through the handler.
  const std::size_t stored = 8 * 500;
  // 8 × 500 = 4000 stores: each one either is still present or was reported once, by replacement,
  // removal or a limit.
  EXPECT_EQ(takeEvicted().size() + cache.count(), stored);
  EXPECT_LE(cache.count(), 16u);
}

}  // namespace
}  // namespace platform
