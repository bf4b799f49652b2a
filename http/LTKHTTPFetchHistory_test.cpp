/*
 * Tests the fetch history against a single URL: when ETags are remembered, what each kind of reply
 * does to the stored entry, how a kept body answers a 304, and how settings and `clearHistory`
 * empty the store. Each test installs a manual clock as the current clock, so reservation dates
 * come from it. `conditionOfNextGet` passes a fresh GET through `updateRequest` and reads back the
 * "If-None-Match" it would carry.
 */
#include "http/LTKHTTPFetchHistory.h"

#include <gtest/gtest.h>

#include "platform/core/Data.h"

namespace fv {
namespace {

using platform::Bytes;
using platform::HttpHeaders;
using platform::HttpResponse;
using platform::UrlCachePolicy;
using platform::UrlRequest;

const char* kUrl = "http://h.test/doc";

// Dereferences the parse result directly, which relies on `kUrl` parsing.
UrlRequest get() { return UrlRequest(*platform::Url::parse(kUrl)); }
// Replies use the same URL as the requests, so stores and lookups meet the same entry.
HttpResponse reply(int status, HttpHeaders headers) { return HttpResponse(*platform::Url::parse(kUrl), status, headers); }
LTKData body(std::string_view text) { return std::make_shared<const Bytes>(platform::toBytes(text)); }

// What the next GET of the URL carries as "If-None-Match" ("" for none).
std::string conditionOfNextGet(LTKHTTPFetchHistory& history, LTKRequestKind kind = LTKRequestKind::Get) {
  // A fresh request each time, so one call never sees the header left by another.
  UrlRequest r = get();
  history.updateRequest(r, kind);
  return r.header("If-None-Match").value_or("");
}

class LTKHTTPFetchHistoryTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  // The scoped clock keeps the manual clock current for the fixture's lifetime, and so for every
  // reservation date stamped during a test.
  platform::ScopedClock scoped{clock};
};

TEST_F(LTKHTTPFetchHistoryTest, RemembersETagsOnlyWhenAsked) {
  // The default history remembers nothing, so this first reply is ignored and the request below
  // gains neither a condition nor a new cache policy.
  LTKHTTPFetchHistory history;
  history.updateFetchHistoryWithRequest(get(), reply(200, {{"ETag", "\"v1\""}}), body("one"));
  UrlRequest r = get();
  history.updateRequest(r, LTKRequestKind::Get);
  EXPECT_FALSE(r.headers().contains("If-None-Match"));
  EXPECT_EQ(r.cachePolicy(), UrlCachePolicy::UseProtocolCachePolicy);

  history.setShouldRememberETags(true);
  // The all-capitals "ETAG" spelling shows that the stored header is found whatever case the
  // server used.
  history.updateFetchHistoryWithRequest(get(), reply(200, {{"ETAG", "\"v1\""}}), body("one"));
  r = get();
  history.updateRequest(r, LTKRequestKind::Get);
  EXPECT_EQ(r.header("If-None-Match"), "\"v1\"") << "found whatever the capitalisation";
  EXPECT_EQ(r.cachePolicy(), UrlCachePolicy::ReloadIgnoringLocalCacheData);
  // The lookup made by `updateRequest` has stamped a reservation date on the only stored entry.
  EXPECT_TRUE(history.etaggedDataCache().responses().front().second->reservationDate());
  // A non-GET kind gets no condition even though an entry is stored.
  EXPECT_EQ(conditionOfNextGet(history, LTKRequestKind::Other), "");
  EXPECT_EQ(history.cachedDataForRequest(get()), nullptr) << "bodies are not kept";
}

TEST_F(LTKHTTPFetchHistoryTest, WhatEachReplyDoesToTheStoredEntry) {
  struct Case {
    const char* name;
    HttpResponse response;
    std::string condition;  // of the next GET
  };
  // Each case starts from a fresh history holding "v1" and then sees its reply; `condition` is
  // what the following GET carries.
  const Case cases[] = {
      {"304 keeps it", reply(304, {{"Date", "x"}}), "\"v1\""},
      {"200 with a new ETag replaces it", reply(200, {{"Etag", "\"v2\""}}), "\"v2\""},
      {"200 without an ETag drops it", reply(200, {{"Content-Type", "text/plain"}}), ""},
      {"404 drops it", reply(404, {{"Etag", "\"v2\""}}), ""},
      {"a reply without header fields changes nothing", reply(500, {}), "\"v1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `Yes` both remembers ETags and keeps bodies, so "two" is stored whenever a reply is stored.
    LTKHTTPFetchHistory history(1000, LTKHTTPFetchHistory::CacheETaggedData::Yes);
    history.updateFetchHistoryWithRequest(get(), reply(200, {{"Etag", "\"v1\""}}), body("one"));
    history.updateFetchHistoryWithRequest(get(), c.response, body("two"));
    EXPECT_EQ(conditionOfNextGet(history), c.condition);
  }

  LTKHTTPFetchHistory history(1000, LTKHTTPFetchHistory::CacheETaggedData::Yes);
  history.updateFetchHistoryWithRequest(get(), reply(200, {{"Etag", "\"v1\""}}), body("one"));
  UrlRequest own = get();
  // The caller's own condition is kept on the request, but the stored entry is dropped, as the
  // next GET shows.
  own.setHeader("If-None-Match", "\"mine\"");
  history.updateRequest(own, LTKRequestKind::Get);
  EXPECT_EQ(own.header("If-None-Match"), "\"mine\"");
  EXPECT_EQ(conditionOfNextGet(history), "") << "a caller's own condition drops the entry";

  history.updateFetchHistoryWithRequest(get(), reply(200, {{"Etag", "\"v1\""}}), body("one"));
  // Stores the entry again, then removes it explicitly.
  history.removeCachedDataForRequest(get());
  EXPECT_EQ(conditionOfNextGet(history), "");
}

TEST_F(LTKHTTPFetchHistoryTest, KeepsBodiesForA304AndReleasesTheReservation) {
  LTKHTTPFetchHistory history(1000, LTKHTTPFetchHistory::CacheETaggedData::Yes);
  history.updateFetchHistoryWithRequest(get(), reply(200, {{"Etag", "\"v1\""}}), body("one"));
  // This lookup reserves the entry, and taking the body below releases the reservation.
  EXPECT_EQ(conditionOfNextGet(history), "\"v1\"");
  auto data = history.cachedDataForRequest(get());
  ASSERT_TRUE(data);
  // The body given with the first reply comes back unchanged.
  EXPECT_EQ(platform::toString(*data), "one");
  EXPECT_FALSE(history.etaggedDataCache().responses().front().second->reservationDate());
}

TEST_F(LTKHTTPFetchHistoryTest, SettingsClearTheStoreWhenTurnedOff) {
  LTKHTTPFetchHistory history;
  // Starting from a default history, turning body caching on alone is enough to turn ETag
  // remembering on.
  history.setShouldCacheETaggedData(true);
  EXPECT_TRUE(history.shouldRememberETags()) << "keeping bodies remembers ETags";
  history.updateFetchHistoryWithRequest(get(), reply(200, {{"Etag", "\"v1\""}}), body("one"));
  // Turning body caching off empties the store while ETags stay remembered, so the next GET has no
  // condition.
  history.setShouldCacheETaggedData(false);
  EXPECT_TRUE(history.shouldRememberETags());
  EXPECT_EQ(conditionOfNextGet(history), "");

  history.updateFetchHistoryWithRequest(get(), reply(200, {{"Etag", "\"v1\""}}), body("one"));
  EXPECT_EQ(conditionOfNextGet(history), "\"v1\"");
  history.setShouldRememberETags(false);
  // An off-then-on round trip of remembering empties the store even though it ends on.
  history.setShouldRememberETags(true);
  EXPECT_EQ(conditionOfNextGet(history), "");

  platform::HttpCookie cookie;
  cookie.name = "a";
  // The domain matches the URL's host, so the cookie is one the history's storage would send with
  // this GET.
  cookie.domain = "h.test";
  history.ownCookieStorage()->setCookies({cookie});
  history.updateFetchHistoryWithRequest(get(), reply(200, {{"Etag", "\"v1\""}}), body("one"));
  // One call empties both the ETag store and the history's own cookie storage.
  history.clearHistory();
  EXPECT_EQ(conditionOfNextGet(history), "");
  EXPECT_TRUE(history.ownCookieStorage()->cookies().empty());
}

}  // namespace
}  // namespace fv
