/*
 * Tests the cache against a manual clock installed as the platform clock, each test using a
 * 100-byte cache. They cover rejecting oversized bodies, least-recently-used eviction, lookups
 * renewing the use date, replacement by URL, lowering the capacity, and sparing recent
 * reservations.
 */
#include "http/LTKURLCache.h"

#include <gtest/gtest.h>

namespace fv {
namespace {

using platform::Bytes;
using platform::Duration;
using platform::HttpResponse;
using platform::UrlRequest;

UrlRequest request(const std::string& path) { return UrlRequest(*platform::Url::parse("http://h.test" + path)); }

std::shared_ptr<LTKCachedURLResponse> entry(const std::string& path, std::size_t bytes) {
  HttpResponse response(*platform::Url::parse("http://h.test" + path), 200, {{"ETag", "\"" + path + "\""}});
  return std::make_shared<LTKCachedURLResponse>(response, std::make_shared<const Bytes>(bytes, 'x'));
}

std::vector<std::string> stored(const LTKURLCache& cache) {
  std::vector<std::string> out;
  for (const auto& [url, e] : cache.responses()) out.push_back(url);
  return out;
}

class LTKURLCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  // Declared before the cache, so the manual clock is in place before any date is taken.
  platform::ScopedClock scoped{clock};
  LTKURLCache cache{100};
};

TEST_F(LTKURLCacheTest, KeepsBodiesUnderItsCapacityEvictingTheLeastRecentlyUsed) {
  cache.storeCachedResponse(entry("/full", 100), request("/full"));
  EXPECT_TRUE(stored(cache).empty()) << "a body as large as the capacity is not kept";

  cache.storeCachedResponse(entry("/a", 60), request("/a"));
  clock->advance(Duration(1));
  // The total of 60 + 50 = 110 is over 100, and /a has the older use date, so /a is evicted.
  cache.storeCachedResponse(entry("/b", 50), request("/b"));
  EXPECT_EQ(stored(cache), (std::vector<std::string>{"http://h.test/b"}));
  EXPECT_EQ(cache.totalDataSize(), 50u);

  cache.storeCachedResponse(entry("/c", 30), request("/c"));
  clock->advance(Duration(1));
  ASSERT_TRUE(cache.cachedResponseForRequest(request("/b"))) << "a lookup makes /b the most recent";
  // The total is 30 + 50 + 40 = 120. /c, last used at t1, goes first, leaving 90. /b and /d are
  // both at t2 and keep store order.
  cache.storeCachedResponse(entry("/d", 40), request("/d"));
  EXPECT_EQ(stored(cache), (std::vector<std::string>{"http://h.test/b", "http://h.test/d"}));

  // /b drops from 50 to 10, leaving /d 40 + /b 10. Lowering the capacity to 20 evicts /d, which
  // was stored earlier, at an equal use date.
  cache.storeCachedResponse(entry("/b2", 10), request("/b"));
  EXPECT_EQ(cache.totalDataSize(), 50u) << "a store replaces the entry of its URL";
  cache.setMemoryCapacity(20);
  EXPECT_EQ(stored(cache), (std::vector<std::string>{"http://h.test/b"}));
}

TEST_F(LTKURLCacheTest, SparesReservationsYoungerThanTheInterval) {
  struct Case {
    const char* name;
    double reservedSecondsAgo;  // negative: not reserved
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"not reserved", -1, {"http://h.test/b"}},
      {"reserved 59 s ago: the newer one makes room", 59, {"http://h.test/a"}},
      {"reserved 60 s ago", 60, {"http://h.test/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock keeps advancing across cases, but only relative times matter.
    LTKURLCache fresh(100);
    auto a = entry("/a", 60);
    fresh.storeCachedResponse(a, request("/a"));
    if (c.reservedSecondsAgo >= 0) a->setReservationDate(clock->now());
    // Advancing at least 1 s makes /b newer than /a even when /a is not reserved.
    clock->advance(Duration(std::max(c.reservedSecondsAgo, 1.0)));
    fresh.storeCachedResponse(entry("/b", 50), request("/b"));
    EXPECT_EQ(stored(fresh), c.kept);
  }
  EXPECT_NE(entry("/a", 60)->description().find("bytes:60"), std::string::npos);
}

}  // namespace
}  // namespace fv
