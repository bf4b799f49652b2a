// "_ua": pass-through and transaction hits, as the tracker receives them
// and, end to end, as the collection endpoint receives them.
#include "tagmanager/tags/TAGUniversalAnalytics.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "analytics/AnalyticsTestSupport.h"
#include "analytics/LMA.h"
#include "analytics/LMATracker.h"
#include "platform/core/Error.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/datalayer/TAGDataLayer.h"

namespace fv {
namespace {

using fvtest::booleanValue;
using fvtest::jsonMap;
using fvtest::mapValue;
using fvtest::stringValue;
using platform::Dictionary;
using Parameters = TAGFunctionCallImplementation::Parameters;
using Lines = std::vector<std::string>;

// The dictionaries every tracker of the test was sent, in order; a tracker
// may be told to raise instead.
struct SentHits {
  // Locked by send() and by hits(), so the fixture reads the hit list as one whole copy.
  std::mutex mutex;
  std::vector<Dictionary> hits;
  // When true, send() throws a generic platform exception before recording anything; the
  // tracker-removal test uses it to make a firing fail part way.
  bool raiseOnSend = false;
};

// A tracker that ignores set() and get() and records every dictionary passed to send() into the
// shared SentHits; the lma_ entry points forward to the same methods, so a hit is recorded
// whichever entry point the tag calls.
class RecordingUaTracker final : public LMATracker {
 public:
  // The SentHits is shared with the fixture, so the recorded hits outlive the tracker after the
  // tag removes it.
  RecordingUaTracker(std::string name, std::shared_ptr<SentHits> sent) : name_(std::move(name)), sent_(std::move(sent)) {}
  void set(std::string_view, const platform::OptionalText&) override {}
  platform::OptionalText get(std::string_view) override { return {}; }
  void send(const Dictionary& hit) override {
    std::lock_guard lock(sent_->mutex);
    if (sent_->raiseOnSend) throw platform::Exception(platform::exception_names::kGeneric, "send failed");
    sent_->hits.push_back(hit);
  }
  std::string name() const override { return name_; }
  void lma_set(std::string_view key, const platform::OptionalText& value) override { set(key, value); }
  platform::OptionalText lma_get(std::string_view key) override { return get(key); }
  void lma_send(const Dictionary& hit) override { send(hit); }

 private:
  const std::string name_;
  const std::shared_ptr<SentHits> sent_;
};

// Builds a map value from parallel key and value arrays: entry i of each array forms one pair, the
// shape the tag reads pairs from by index.
fvtest::ValuePointer stringMap(std::initializer_list<std::pair<const char*, const char*>> entries) {
  auto map = fvtest::makeValue(TAGPValue_TypeMap);
  for (const auto& [key, value] : entries) {
    fvtest::append(*map->mapKeyArray(), stringValue(key));
    fvtest::append(*map->mapValueArray(), stringValue(value));
  }
  return map;
}

class TAGUniversalAnalyticsTest : public ::testing::Test {
 protected:
  TAGUniversalAnalyticsTest() {
    // The constructor body runs after the members are initialised, so `sent` already points at
    // this test's SentHits; every tracker the library makes during the test records into it.
    LMA::sharedInstance().setTrackerImplClass([sent = sent](std::shared_ptr<LMADispatchSender>, std::string name) {
      return std::make_shared<RecordingUaTracker>(std::move(name), sent);
    });
  }

  // Returns a copy taken under the lock, so a caller may index the result after later sends.
  std::vector<Dictionary> hits() {
    std::lock_guard lock(sent->mutex);
    return sent->hits;
  }
  // Used to prove that a firing removed the tag's fixed tracker from the library's registry.
  static bool trackerOpen() { return LMA::sharedInstance().trackers().contains(TAGUniversalAnalytics::trackerName()); }

  // emplace leaves any key already in `more` unchanged, so a caller's own value for these keys
  // wins.
  static Parameters transactionTag(Parameters more = {}) {
    more.emplace("track_transaction", booleanValue(true));
    more.emplace("account", stringValue("UA-1"));
    return more;
  }
  // Pushes id "T-7", total 30.5 and tax 2; the expected hits show them sent as "&ti", "&tr" "30.5"
  // and "&tt" "2". An empty productsJson pushes no "transactionProducts" key.
  void pushTransaction(std::string_view productsJson) {
    dataLayer->push(jsonMap(R"({"transactionId": "T-7", "transactionTotal": 30.5, "transactionTax": 2})"));
    if (!productsJson.empty()) dataLayer->push(jsonMap(std::string(R"({"transactionProducts": )") + std::string(productsJson) + "}"));
  }

  // Members are built in order, so the tag (last) is made with the data layer already created.
  fvtest::ScopedAnalytics analytics;
  fvtest::TagErrorLog log;
  std::shared_ptr<SentHits> sent = std::make_shared<SentHits>();
  std::shared_ptr<TAGDataLayer> dataLayer = TAGDataLayer::create();
  TAGUniversalAnalytics tag{dataLayer};
};

// Pass-through wins: its hit is exactly the field map, with no transaction fields, even with
// track_transaction true. In the loop, the text "true", Boolean false and integer 1 each fail the
// Boolean check, so only the warning comes and the hit count stays at one.
TEST_F(TAGUniversalAnalyticsTest, PassThroughWinsOverTransactionAndOnlyBooleanTrueCounts) {
  const auto fields = stringMap({{"&t", "screenview"}, {"&cd", "Home"}});
  tag.evaluate({{"analytics_pass_through", booleanValue(true)},
                {"track_transaction", booleanValue(true)},
                {"analytics_fields", fields}});
  EXPECT_EQ(hits(), std::vector<Dictionary>{jsonMap(R"({"&t": "screenview", "&cd": "Home"})")});

  for (const auto& notTrue : {stringValue("true"), booleanValue(false), fvtest::integerValue(1)}) {
    log.clear();
    tag.evaluate({{"analytics_pass_through", notTrue}, {"track_transaction", notTrue}, {"analytics_fields", fields}});
    EXPECT_EQ(log.warnings(), Lines{"Ignoring unknown tag."});
  }
  EXPECT_EQ(hits().size(), 1u);
}

// Each case sends exactly one hit, so back() is that case's hit. "FALSE", "false", "0" and "" turn
// anonymising off and drop "&aip"; "1" and "true" keep it.
TEST_F(TAGUniversalAnalyticsTest, AnonymizeIpIsDroppedOnlyWhenItTurnsAnonymizingOff) {
  const struct {
    const char* aip;
    bool kept;
  } cases[] = {{"FALSE", false}, {"false", false}, {"0", false}, {"", false}, {"1", true}, {"true", true}};
  for (const auto& c : cases) {
    tag.evaluate({{"analytics_pass_through", booleanValue(true)},
                  {"analytics_fields", stringMap({{"&t", "event"}, {"&aip", c.aip}})}});
    EXPECT_EQ(hits().back().contains("&aip"), c.kept) << '"' << c.aip << '"';
  }
}

// With no products, the tag's analytics_fields ("&cd") are merged with "&tid" from the account,
// "&t" "transaction", and the data-layer values written as text.
TEST_F(TAGUniversalAnalyticsTest, TransactionWithoutProductsSendsOneTransactionHit) {
  pushTransaction("");
  tag.evaluate(transactionTag({{"analytics_fields", stringMap({{"&cd", "Shop"}})}}));
  EXPECT_EQ(hits(), std::vector<Dictionary>{jsonMap(
                        R"({"&cd": "Shop", "&tid": "UA-1", "&t": "transaction", "&ti": "T-7", "&tt": "2", "&tr": "30.5"})")});
}

// "&tid" appears only on the transaction hit; item hits carry "&ti" from transactionId. Default
// item fields absent from a product (sku, price and quantity of "Ink") are left out, and category
// goes as "&iv".
TEST_F(TAGUniversalAnalyticsTest, ItemHitsCarryTheTransactionIdAndNoAccount) {
  pushTransaction(R"([{"name": "Pen", "sku": "P1", "price": 1.5, "quantity": 2}, {"name": "Ink", "category": "C"}])");
  tag.evaluate(transactionTag());
  const auto sentHits = hits();
  ASSERT_EQ(sentHits.size(), 3u);
  EXPECT_EQ(sentHits[0].get("&tid").asString(), "UA-1");
  EXPECT_EQ(sentHits[1], jsonMap(R"({"&t": "item", "&ti": "T-7", "&in": "Pen", "&ic": "P1", "&ip": "1.5", "&iq": "2"})"));
  EXPECT_EQ(sentHits[2], jsonMap(R"({"&t": "item", "&ti": "T-7", "&in": "Ink", "&iv": "C"})"));
}

// A custom map replaces the default one entirely: transactionTotal 30 and the product's price are
// not sent, and the transaction hit has no "&ti", yet the item hit still gets "&ti" "T-7".
TEST_F(TAGUniversalAnalyticsTest, CustomDataLayerMapsReplaceTheDefaults) {
  dataLayer->push(jsonMap(R"({"transactionId": "T-7", "orderTotal": 9, "transactionTotal": 30,
                              "transactionProducts": [{"name": "Pen", "label": "Blue", "price": 3}]})"));
  tag.evaluate(transactionTag({{"transaction_datalayer_map", stringMap({{"orderTotal", "&tr"}})},
                               {"transaction_item_datalayer_map", stringMap({{"label", "&in"}})}}));
  EXPECT_EQ(hits(), (std::vector<Dictionary>{jsonMap(R"({"&tid": "UA-1", "&t": "transaction", "&tr": "9"})"),
                                             jsonMap(R"({"&t": "item", "&ti": "T-7", "&in": "Blue"})")}));
}

// Each case must log exactly one error and leave no tracker; the second case shows that one
// product without "name" drops the valid "Pen" product and the transaction hit as well.
TEST_F(TAGUniversalAnalyticsTest, MalformedTransactionsSendNothingAndSayWhy) {
  const struct {
    const char* products;  // "" for none; the data layer lacks "transactionId" then
    std::string error;
  } cases[] = {
      {"", "Cannot find transactionId in data layer."},
      {R"([{"name": "Pen"}, {"sku": "P2"}])", "Unable to send transaction item hit due to missing 'name' field."},
      {R"({"name": "Pen"})", "Unable to send transaction: transactionProducts should be of type NSArray"},
      {R"([{"name": "Pen"}, 4])",
       "Unable to send transaction: Each element of transactionProducts should be of type NSDictionary"},
  };
  for (const auto& c : cases) {
    // A fresh data layer per case, handed to the tag, so that no key pushed for an earlier case
    // remains.
    dataLayer = TAGDataLayer::create();
    tag.setDataLayer(dataLayer);
    // The first character is non-zero only for a non-empty products text.
    if (*c.products) pushTransaction(c.products);
    log.clear();
    tag.evaluate(transactionTag());
    EXPECT_EQ(log.errors(), Lines{c.error}) << c.products;
    EXPECT_FALSE(trackerOpen()) << c.products;
  }
  EXPECT_TRUE(hits().empty());
}

// The tracker is removed after a pass-through firing and after an empty tag that only warns. A
// raising send() is no IllegalArgumentException, so the exception reaches the caller, yet the
// tracker is still removed.
TEST_F(TAGUniversalAnalyticsTest, TrackerIsRemovedAfterEveryFiringEvenWhenSendRaises) {
  tag.evaluate({{"analytics_pass_through", booleanValue(true)}, {"analytics_fields", stringMap({{"&t", "event"}})}});
  EXPECT_FALSE(trackerOpen());
  tag.evaluate({});
  EXPECT_FALSE(trackerOpen());

  sent->raiseOnSend = true;
  pushTransaction("");
  EXPECT_THROW(tag.evaluate(transactionTag()), platform::Exception);
  EXPECT_FALSE(trackerOpen());
}

// A factory returning null gives the tag no tracker: one error is logged and nothing is sent.
TEST_F(TAGUniversalAnalyticsTest, NoTrackerMeansAnErrorAndNoHit) {
  LMA::sharedInstance().setTrackerImplClass([](std::shared_ptr<LMADispatchSender>, std::string) { return nullptr; });
  tag.evaluate({{"analytics_pass_through", booleanValue(true)}, {"analytics_fields", stringMap({{"&t", "event"}})}});
  EXPECT_EQ(log.errors(), Lines{"Unable to send hit: the analytics library gave no tracker."});
  EXPECT_TRUE(hits().empty());
}

// The logger is null until the first firing; even an empty tag installs it as the library's shared
// logger. After the library's logger is replaced, a second firing neither makes a new logger nor
// installs its own again.
TEST_F(TAGUniversalAnalyticsTest, InstallsItsForwardingLoggerOnce) {
  EXPECT_EQ(tag.logger(), nullptr);
  tag.evaluate({});
  const auto installed = tag.logger();
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(LMA::sharedLogger(), installed);

  const auto other = std::make_shared<fvtest::RecordingLMALogger>();
  LMA::setLogger(other);
  tag.evaluate({});
  EXPECT_EQ(tag.logger(), installed);
  EXPECT_EQ(LMA::sharedLogger(), other);
}

// The real library: one transaction with two products reaches the
// collection endpoint as three hits with their fields.
TEST(TAGUniversalAnalyticsEndToEndTest, TransactionAndItemsReachTheCollectionEndpoint) {
  // Uses the real library: dispatch() flushes the queued hits, and collectedHits() returns them as
  // the endpoint received them, with parameter names lacking the "&".
  fvtest::ScopedAnalytics analytics;
  const auto dataLayer = TAGDataLayer::create();
  dataLayer->push(jsonMap(R"({"transactionId": "T-9", "transactionTotal": 12.5, "transactionCurrency": "EUR",
                              "transactionProducts": [{"name": "Pen", "sku": "P1", "price": 2.5, "quantity": 3},
                                                      {"name": "Ink", "price": 5}]})"));
  TAGUniversalAnalytics tag(dataLayer);
  tag.evaluate({{"track_transaction", booleanValue(true)}, {"account", stringValue("UA-42-1")}});
  analytics.dispatch();

  const auto collected = analytics.collectedHits();
  ASSERT_EQ(collected.size(), 3u);
  using fvtest::hitPair;
  EXPECT_EQ(hitPair(collected[0], "t"), "transaction");
  EXPECT_EQ(hitPair(collected[0], "tid"), "UA-42-1");
  EXPECT_EQ(hitPair(collected[0], "ti"), "T-9");
  EXPECT_EQ(hitPair(collected[0], "tr"), "12.5");
  // transactionCurrency goes out as "cu", although the fixture tests never set it.
  EXPECT_EQ(hitPair(collected[0], "cu"), "EUR");
  const struct {
    const char* name;
    const char* sku;
    const char* price;
    const char* quantity;
  } items[] = {{"Pen", "P1", "2.5", "3"}, {"Ink", "<absent>", "5", "<absent>"}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& hit = collected[i + 1];
    EXPECT_EQ(hitPair(hit, "t"), "item");
    EXPECT_EQ(hitPair(hit, "ti"), "T-9");
    EXPECT_EQ(hitPair(hit, "in"), items[i].name);
    EXPECT_EQ(hitPair(hit, "ic"), items[i].sku);
    EXPECT_EQ(hitPair(hit, "ip"), items[i].price);
    EXPECT_EQ(hitPair(hit, "iq"), items[i].quantity);
  }
  // With the real library too, the tracker is removed once the firing ends.
  EXPECT_FALSE(LMA::sharedInstance().trackers().contains(TAGUniversalAnalytics::trackerName()));
}

}  // namespace
}  // namespace fv
