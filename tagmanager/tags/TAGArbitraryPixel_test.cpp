// "_img": the hit URL it builds, its warnings, and hits sent once per id.
#include "tagmanager/tags/TAGArbitraryPixel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/storage/Sandbox.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/tags/TAGPropertyListUtil.h"
#include "testing/RunTogether.h"

namespace fv {
namespace {

using fvtest::integerValue;
using fvtest::listValue;
using fvtest::mapValue;
using fvtest::stringValue;
using Parameters = TAGFunctionCallImplementation::Parameters;
using Strings = std::vector<std::string>;

// How long the fixture waits for background property-list writes before it counts them as stuck.
const platform::Duration kPixelWritePatience{10.0};

class TAGArbitraryPixelTest : public ::testing::Test {
 protected:
  // The destructor body runs before the members are destroyed, so a write queued by the test
  // finishes inside the test's sandbox.
  ~TAGArbitraryPixelTest() override { EXPECT_TRUE(TAGPropertyListUtil::waitForPendingWrites(kPixelWritePatience)); }

  // An empty id adds no "unrepeatable" parameter, so the hit fires without the once-only rule.
  static Parameters hit(std::string url, std::string id = {}) {
    Parameters parameters = {{"url", stringValue(std::move(url))}};
    if (!id.empty()) parameters.emplace("unrepeatable", stringValue(std::move(id)));
    return parameters;
  }
  static Parameters withParams(Parameters parameters, fvtest::ValuePointer additional) {
    parameters.emplace("additional_params", std::move(additional));
    return parameters;
  }
  // The ids in the file once every write has run.
  static Strings storedIds() {
    EXPECT_TRUE(TAGPropertyListUtil::waitForPendingWrites(kPixelWritePatience));
    Strings ids;
    if (auto list = TAGPropertyListUtil::readPropertyList(TAGArbitraryPixel::unrepeatablePropertyListName()))
      for (const auto& [id, mark] : list->asDictionary()) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Declared first so it is destroyed last, after the hit recorder and the pixel.
  platform::ScopedTemporarySandbox sandbox;
  fvtest::TagErrorLog log;
  fvtest::ScopedPixelHitRecorder hits;
  TAGArbitraryPixel pixel;
};

// Example: "empty list keeps separator" has a base without "?", so "?" is appended, followed by
// the empty joined string.
TEST_F(TAGArbitraryPixelTest, BuildsTheHitUrlFromBaseAndAdditionalParams) {
  const auto aIs1 = mapValue({stringValue("a")}, {integerValue(1)});
  struct Case {
    const char* name;
    std::string base;
    fvtest::ValuePointer additional;  // null: no "additional_params"
    std::string want;
  } cases[] = {
      {"no params", "https://p.test/x", nullptr, "https://p.test/x"},
      {"first query", "https://p.test/x", listValue({aIs1}), "https://p.test/x?a=1"},
      {"base has query", "https://p.test/x?k=v", listValue({aIs1}), "https://p.test/x?k=v&a=1"},
      {"empty list keeps separator", "https://p.test/x", listValue({}), "https://p.test/x?"},
      {"value escaped", "https://p.test/x", listValue({mapValue({stringValue("v")}, {stringValue("b c&d=e")})}),
       "https://p.test/x?v=b%20c%26d%3De"},
      {"key escaped", "https://p.test/x", listValue({mapValue({stringValue("k y&")}, {integerValue(2)})}),
       "https://p.test/x?k%20y%26=2"},
      {"maps in order, pairs in map order", "https://p.test/x",
       listValue({mapValue({stringValue("z"), stringValue("a")}, {integerValue(1), stringValue("x")}),
                  mapValue({stringValue("m")}, {fvtest::booleanValue(true)})}),
       "https://p.test/x?z=1&a=x&m=true"},
  };
  Strings want;
  for (const auto& c : cases) {
    auto parameters = hit(c.base);
    if (c.additional) parameters = withParams(parameters, c.additional);
    // A tracking tag answers the default value whatever it sent.
    EXPECT_EQ(pixel.evaluate(parameters), TAGTypes::defaultValue()) << c.name;
    want.push_back(c.want);
  }
  // All cases share one recorder, so the hits must appear in case order; the case without params
  // sends the base unchanged.
  EXPECT_EQ(hits.urls(), want);
  EXPECT_TRUE(log.warnings().empty());
}

// Every case fires with the id "once"; each cancellation must free it.
TEST_F(TAGArbitraryPixelTest, MalformedAdditionalParamsSendNothingAndRecordNoId) {
  const auto aIs1 = mapValue({stringValue("a")}, {integerValue(1)});
  struct Case {
    fvtest::ValuePointer additional;
    std::string warning;
  } cases[] = {
      {aIs1, "ArbitraryPixel: additional params not a list: not sending partial hit: https://p.test/x"},
      {stringValue("a=1"), "ArbitraryPixel: additional params not a list: not sending partial hit: https://p.test/x"},
      {listValue({aIs1, integerValue(5)}),
       "ArbitraryPixel: additional params contains non-map: not sending partial hit: https://p.test/x"},
  };
  for (const auto& c : cases) {
    // Reusing one id works only because each cancelled firing released its claim; had one been
    // kept, later cases would stop at the claim without a warning.
    pixel.evaluate(withParams(hit("https://p.test/x", "once"), c.additional));
    EXPECT_EQ(log.warnings(), Strings{c.warning});
    log.clear();
  }
  EXPECT_TRUE(hits.urls().empty());
  EXPECT_FALSE(TAGArbitraryPixel::idProcessed("once"));
  EXPECT_TRUE(storedIds().empty());
}

// The sender checks memory for "u1" while the hit is handed over; it is not there yet because
// recording follows the hand-over, and the second firing never reaches the sender, so only one
// value is collected.
TEST_F(TAGArbitraryPixelTest, UnrepeatableIdIsRecordedOnceItsHitWasHandedOver) {
  std::vector<bool> knownWhileSending;
  TAGArbitraryPixel::setHitSender([&](std::string) { knownWhileSending.push_back(TAGArbitraryPixel::idInCache("u1")); });
  pixel.evaluate(hit("https://p.test/a", "u1"));
  pixel.evaluate(hit("https://p.test/b", "u1"));
  EXPECT_EQ(knownWhileSending, std::vector<bool>{false});
  EXPECT_TRUE(TAGArbitraryPixel::idInCache("u1"));
  EXPECT_EQ(storedIds(), Strings{"u1"});
}

TEST_F(TAGArbitraryPixelTest, StoredIdSendsNothingInAFreshProcess) {
  pixel.evaluate(hit("https://p.test/a", "u1"));
  ASSERT_EQ(storedIds(), Strings{"u1"});

  // Clearing memory stands in for a new process; the file still holds "u1".
  TAGArbitraryPixel::clearCache();
  EXPECT_FALSE(TAGArbitraryPixel::idInCache("u1"));
  EXPECT_TRUE(TAGArbitraryPixel::idInPlist("u1"));
  // Memory misses, the file read finds "u1", and the firing is refused.
  pixel.evaluate(hit("https://p.test/again", "u1"));
  EXPECT_EQ(hits.urls(), Strings{"https://p.test/a"});
  // Asking remembered it.
  EXPECT_TRUE(TAGArbitraryPixel::idInCache("u1"));
}

// The second write must still carry "first", because memory is seeded from the file before
// "second" is added.
TEST_F(TAGArbitraryPixelTest, RewritingTheFileKeepsIdsOfEarlierProcesses) {
  pixel.evaluate(hit("https://p.test/a", "first"));
  ASSERT_EQ(storedIds(), Strings{"first"});
  TAGArbitraryPixel::clearCache();
  pixel.evaluate(hit("https://p.test/b", "second"));
  EXPECT_EQ(storedIds(), (Strings{"first", "second"}));
  TAGArbitraryPixel::clearCache();
  // "first" is in the file, so this third firing sends nothing.
  pixel.evaluate(hit("https://p.test/a", "first"));
  EXPECT_EQ(hits.urls(), (Strings{"https://p.test/a", "https://p.test/b"}));
}

TEST_F(TAGArbitraryPixelTest, OverlappingFiringsOfOneIdSendOneHit) {
  // Eight firings of one id run together; the claim taken under the lock lets only one of them
  // send.
  std::vector<std::function<void()>> roles(8, [&] { pixel.evaluate(hit("https://p.test/once", "shared")); });
  fvtest::runTogether(roles);
  EXPECT_EQ(hits.urls(), Strings{"https://p.test/once"});
  EXPECT_EQ(storedIds(), Strings{"shared"});
}

// The sender re-enters evaluate while the first hit is being sent; the nested firing finds
// "overlap" claimed and returns.
TEST_F(TAGArbitraryPixelTest, FiringThatStartsWhileTheFirstIsSendingSendsNothing) {
  std::vector<std::string> urls;
  TAGArbitraryPixel::setHitSender([&](std::string url) {
    urls.push_back(url);
    if (urls.size() == 1) pixel.evaluate(hit("https://p.test/second", "overlap"));
  });
  pixel.evaluate(hit("https://p.test/first", "overlap"));
  EXPECT_EQ(urls, Strings{"https://p.test/first"});
}

TEST_F(TAGArbitraryPixelTest, CancelledFiringLeavesItsIdFreeForACorrectedContainer) {
  // An integer is not a list, so the hit is cancelled and "later" is freed.
  pixel.evaluate(withParams(hit("https://p.test/x", "later"), integerValue(3)));
  EXPECT_TRUE(hits.urls().empty());
  const auto fixed = listValue({mapValue({stringValue("a")}, {integerValue(1)})});
  pixel.evaluate(withParams(hit("https://p.test/x", "later"), fixed));
  // The repeat is refused because the corrected firing recorded "later".
  pixel.evaluate(withParams(hit("https://p.test/x", "later"), fixed));
  EXPECT_EQ(hits.urls(), Strings{"https://p.test/x?a=1"});
}

}  // namespace
}  // namespace fv
