// Click referrers: the listener that hears the opening URL, the map of
// referrers by conversion id and its file.
#include "tagmanager/tags/TAGClickReferrerUtil.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/storage/Sandbox.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/datalayer/TAGDataLayer.h"
#include "tagmanager/tags/TAGAdsClickReferrerListener.h"
#include "tagmanager/tags/TAGPropertyListUtil.h"
#include "testing/RunTogether.h"

namespace fv {
namespace {

using platform::Value;
using Lines = std::vector<std::string>;
using Util = TAGClickReferrerUtil;

// How long a test waits for the background property-list writes before it counts them as stuck.
const platform::Duration kReferrerPatience{10.0};

class TAGClickReferrerTest : public ::testing::Test {
 protected:
  // The map in memory is process-wide; clearing it on both sides keeps one test's referrers out of
  // the next.
  TAGClickReferrerTest() { Util::clearCache(); }
  ~TAGClickReferrerTest() override {
    // The destructor body runs before the members are destroyed, so queued writes land while the
    // sandbox still exists.
    EXPECT_TRUE(TAGPropertyListUtil::waitForPendingWrites(kReferrerPatience));
    Util::clearCache();
  }

  // The referrers in the file once every write has run, by id.
  static std::map<std::string, std::string> stored() {
    EXPECT_TRUE(TAGPropertyListUtil::waitForPendingWrites(kReferrerPatience));
    std::map<std::string, std::string> out;
    if (auto list = TAGPropertyListUtil::readPropertyList(Util::propertyListName()))
      for (const auto& [id, referrer] : list->asDictionary()) out[id] = referrer.description();
    return out;
  }

  platform::ScopedTemporarySandbox sandbox;
  fvtest::TagErrorLog log;
};

// The referrer is a percent-encoded query parameter of the opening URL: "conv%3D123%26gclid%3Dabc"
// decodes to "conv=123&gclid=abc", stored under "123".
TEST_F(TAGClickReferrerTest, TheOpeningUrlsReferrerIsStoredUnderItsConversionId) {
  struct Case {
    const char* update;
    std::map<std::string, std::string> stored;
  } cases[] = {
      {R"({"ltk.url": "app://open?x=1&referrer=conv%3D123%26gclid%3Dabc"})", {{"123", "conv=123&gclid=abc"}}},
      {R"({"ltk": {"url": "app://open?referrer=gclid%3Dg%26conv%3D456"}})", {{"456", "gclid=g&conv=456"}}},
      {R"({"ltk.url": "app://open?other=1"})", {}},
      {R"({"ltk.url": "app://open?referrer=gclid%3Dabc"})", {}},  // no conversion id
      {R"({"ltk.url": "app://open?referrer=conv%3D"})", {}},      // an empty one
      {R"({"ltk.url": "app://open"})", {}},
      {R"({"ltk.url": "not a url?referrer=conv%3D1"})", {}},
      {R"({"ltk.url": 5})", {}},
      {R"({"ltk": "app://open?referrer=conv%3D1"})", {}},
  };
  for (const auto& c : cases) {
    // Each case has its own sandbox and an empty map, so a referrer stored by an earlier case
    // cannot show up in this case's file.
    platform::ScopedTemporarySandbox fresh;
    Util::clearCache();
    const auto dataLayer = TAGDataLayer::create();
    dataLayer->registerListener(std::make_shared<TAGAdsClickReferrerListener>());
    // The listener runs on this pushing thread, and stored() then waits for the write it queued.
    dataLayer->push(fvtest::jsonMap(c.update));
    EXPECT_EQ(stored(), c.stored) << c.update;
  }
}

// The second referrer has "conv" last and is still keyed by it.
TEST_F(TAGClickReferrerTest, AStoredReferrerAnswersAComponentOrTheWholeText) {
  Util::addClickReferrer("conv=123&gclid=abc");
  EXPECT_EQ(Util::clickReferrerForConversionId("123", "gclid"), "abc");
  EXPECT_EQ(Util::clickReferrerForConversionId("123", std::nullopt), "conv=123&gclid=abc");
  EXPECT_EQ(Util::clickReferrerForConversionId("123", "missing"), std::nullopt);
  // A later referrer of the same id replaces it.
  Util::addClickReferrer("gclid=new&conv=123");
  EXPECT_EQ(Util::clickReferrerForConversionId("123", "gclid"), "new");
  EXPECT_TRUE(log.warnings().empty());
}

// The map is not loaded and the file is empty, so the lookup yields empty text; parsing it for
// "gclid" logs one empty-component warning, while asking for the whole referrer returns nothing
// without parsing.
TEST_F(TAGClickReferrerTest, AnIdNeverStoredAnswersNothingAfterOneEmptyComponentWarning) {
  EXPECT_EQ(Util::clickReferrerForConversionId("999", "gclid"), std::nullopt);
  EXPECT_EQ(log.warnings(), Lines{"Invalid component: "});
  log.clear();
  EXPECT_EQ(Util::clickReferrerForConversionId("999", std::nullopt), std::nullopt);
  EXPECT_TRUE(log.warnings().empty());
  // The same once the map is in memory.
  Util::addClickReferrer("conv=1");
  // The addition loaded the map; the miss now reads the file, still finds nothing and keeps an
  // empty entry, yet the same single warning appears.
  EXPECT_EQ(Util::clickReferrerForConversionId("999", "gclid"), std::nullopt);
  EXPECT_EQ(log.warnings(), Lines{"Invalid component: "});
}

// Each row starts with an empty log, so the warnings compared belong to that row alone.
TEST_F(TAGClickReferrerTest, QueryPiecesThatAreNotOneNameAndOneDecodableValueAreSkipped) {
  struct Case {
    const char* query;
    Value components;
    Lines warnings;
  } cases[] = {
      {"a=1&b=2", fvtest::json(R"({"a": "1", "b": "2"})"), {}},
      {"a=1&a=2", fvtest::json(R"({"a": "2"})"), {}},
      {"n%20m=v%2Bw%26x", fvtest::json(R"({"n m": "v+w&x"})"), {}},
      {"k=", fvtest::json(R"({"k": ""})"), {}},
      {"a=b=c&plain&k=v", fvtest::json(R"({"k": "v"})"), {"Invalid component: a=b=c", "Invalid component: plain"}},
      {"referrer=%FF&k=v", fvtest::json(R"({"k": "v"})"), {"Invalid component: referrer=%FF"}},
      {"%C3=x", Value::dictionary(), {"Invalid component: %C3=x"}},
      {"bad%zz=1", Value::dictionary(), {"Invalid component: bad%zz=1"}},
      {"", Value::dictionary(), {"Invalid component: "}},
      {"a=1&", fvtest::json(R"({"a": "1"})"), {"Invalid component: "}},
  };
  // A duplicate name keeps the last value: "a=1&a=2" gives a: "2".
  for (const auto& c : cases) {
    log.clear();
    EXPECT_EQ(Value(Util::parseComponentsFromQueryParameters(c.query)), c.components) << c.query;
    EXPECT_EQ(log.warnings(), c.warnings) << c.query;
  }
}

// With no component, the referrer is returned as it stands and never parsed, so "a=1&b" passes
// through whole.
TEST_F(TAGClickReferrerTest, ExtractComponent) {
  using Text = std::optional<std::string_view>;
  struct Case {
    Text component;
    Text referrer;
    std::optional<std::string> want;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt}, {"a", std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt},           {std::nullopt, "a=1&b", "a=1&b"},
      {"b", "a=1&b=2", "2"},                      {"c", "a=1&b=2", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Util::extractComponent(c.component, c.referrer), c.want)
        << c.component.value_or("none") << " of " << c.referrer.value_or("none");
}

// The file is rewritten directly, and memory keeps answering "v" until clearCache; the next miss
// then reads "file".
TEST_F(TAGClickReferrerTest, AfterClearCacheAnswersComeFromTheFileAndAdditionsKeepItsReferrers) {
  Util::addClickReferrer("conv=7&k=v");
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"7", "conv=7&k=v"}}));
  // Memory answers until the cache is cleared, whatever the file says.
  ASSERT_TRUE(TAGPropertyListUtil::writePropertyList(Util::propertyListName(),
                                                     Value::dictionary({{"7", "conv=7&k=file"}})));
  EXPECT_EQ(Util::clickReferrerForConversionId("7", "k"), "v");
  Util::clearCache();
  EXPECT_EQ(Util::clickReferrerForConversionId("7", "k"), "file");

  // The next addition loads the file first, as a new process does.
  Util::clearCache();
  // This addition finds the map unloaded, reads the file first, and so writes back "7" along with
  // "8".
  Util::addClickReferrer("conv=8");
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"7", "conv=7&k=file"}, {"8", "conv=8"}}));
}

// Eight pushers store ids 0 to 199 while four askers poll them, and afterwards the file must hold
// all 200 entries.
TEST_F(TAGClickReferrerTest, PushesOnManyThreadsWhileOthersAskLoseNothing) {
  constexpr int kPushers = 8;
  constexpr int kPerPusher = 25;
  constexpr int kAskers = 4;
  // Example: referrerOf(5) is "conv=5&gclid=g5", so id 5's "gclid" component is "g5".
  auto referrerOf = [](int id) { return "conv=" + std::to_string(id) + "&gclid=g" + std::to_string(id); };

  std::vector<std::function<void()>> roles;
  for (int pusher = 0; pusher < kPushers; ++pusher)
    roles.push_back([=] {
      // Pusher p stores ids p*25 through p*25+24, for example 50 to 74 for pusher 2.
      for (int i = 0; i < kPerPusher; ++i) Util::addClickReferrer(referrerOf(pusher * kPerPusher + i));
    });
  for (int asker = 0; asker < kAskers; ++asker)
    roles.push_back([=] {
      for (int round = 0; round < 3; ++round)
        for (int id = asker; id < kPushers * kPerPusher; id += kAskers) {
          const auto answer = Util::clickReferrerForConversionId(std::to_string(id), "gclid");
          // Asked before its push: nothing; after: its own click id.
          if (answer) {
            EXPECT_EQ(*answer, "g" + std::to_string(id));
          }
        }
    });
  fvtest::runTogether(roles);

  std::map<std::string, std::string> want;
  for (int id = 0; id < kPushers * kPerPusher; ++id) want[std::to_string(id)] = referrerOf(id);
  // Each snapshot is taken under the lock, so the last write holds every addition.
  EXPECT_EQ(stored(), want);
  Util::clearCache();
  // Once memory is cleared, every answer must come from the file alone.
  for (int id = 0; id < kPushers * kPerPusher; ++id)
    EXPECT_EQ(Util::clickReferrerForConversionId(std::to_string(id), "gclid"), "g" + std::to_string(id));
}

}  // namespace
}  // namespace fv
