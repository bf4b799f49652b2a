// The tag manager as an application meets it: a packaged default container,
// a container opened through a future, the container server's versions,
// preview links and a server that misbehaves, and a purchase whose tags
// reach the pixel endpoint and the analytics collection endpoint.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytics/AnalyticsTestSupport.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/container/TAGContainer.h"
#include "tagmanager/container/TAGContainerFuture.h"
#include "tagmanager/container/TAGContainerOpener.h"
#include "tagmanager/container/TAGManager.h"
#include "tagmanager/container/TAGResourceLoader.h"
#include "tagmanager/dispatch/TAGDataProvider.h"
#include "tagmanager/dispatch/TAGDispatchUtil.h"
#include "tagmanager/dispatch/TAGDispatcher.h"
#include "tagmanager/tags/TAGArbitraryPixel.h"
#include "tagmanager/tags/TAGPropertyListUtil.h"
#include "testing/tagserver/ContainerResourceBuilder.h"

namespace fv {
namespace {

// The id under which the default container is packaged, the server publishes, and every test opens
// the container.
constexpr const char* kAppContainerId = "CTR-APP";

// The server's resource: typed values under the packaged names.
std::shared_ptr<TAGPSupplementedResource> appResource(const std::string& greeting, std::int64_t limit,
                                                      const std::string& version) {
  fvtest::ContainerResourceBuilder builder;
  builder.macro("greeting", "_c", {{"value", builder.string(greeting)}});
  builder.macro("limit", "_c", {{"value", builder.integer(limit)}});
  builder.macro("enabled", "_c", {{"value", builder.boolean(true)}});
  // The fingerprint follows the version, so each published version has a fingerprint of its own.
  builder.setVersion(version);
  auto reply = TAGPSupplementedResource::message();
  reply->setResource(builder.build());
  reply->setFingerprint("fp-" + version);
  return reply;
}

std::optional<platform::Url> appPreviewLink(const std::string& query) {
  // The query picks the container, the preview's auth key and the preview version; an empty
  // "ltk_preview" leads back to the live version.
  return platform::Url::parse("tagmanager.c.com.example.app://preview/p?" + query);
}

// On the event "purchase": a pixel that carries the transaction's id and
// goes out once per installation, the analytics tag's transaction, and the
// id written with a lifetime of an hour.
std::shared_ptr<TAGPSupplementedResource> purchaseResourceFor(const std::string& pixelUrl) {
  fvtest::ContainerResourceBuilder builder;
  builder.macro("event", "_e");
  // Reads "transactionId" from the data layer, which pushPurchase fills; the pixel's "ti"
  // parameter and the written value both take it from here.
  builder.macro("purchaseId", "_v", {{"name", builder.string("transactionId")}});
  auto isPurchase =
      builder.predicate("_eq", {{"arg0", builder.macroReference("event")}, {"arg1", builder.string("purchase")}});
  auto pixel = builder.tag(
      "_img", {{"url", builder.string(pixelUrl)},
               {"unrepeatable", builder.string("first-purchase")},
               {"additional_params",
                builder.list({builder.map({{builder.string("ti"), builder.macroReference("purchaseId")}})})}});
  // This tag makes the analytics library send a transaction hit under account "UA-42-1", plus an
  // item hit for each entry in "transactionProducts".
  auto transaction =
      builder.tag("_ua", {{"track_transaction", builder.boolean(true)}, {"account", builder.string("UA-42-1")}});
  auto lifetime = builder.map({{builder.string("lifetime"), builder.string("1h")}});
  auto write = builder.tag(
      "_dlw", {{"value", builder.list({builder.map({{builder.string("lastPurchase"), builder.macroReference("purchaseId")},
                                                    {builder.string("ltk"), lifetime}})})}});
  // All three tags are added only when the event macro equals "purchase".
  builder.rule({.positivePredicates = {isPurchase}, .addTags = {pixel, transaction, write}});
  builder.setVersion("6");
  auto reply = TAGPSupplementedResource::message();
  reply->setResource(builder.build());
  reply->setFingerprint("fp-6");
  return reply;
}

void pushPurchase(TAGDataLayer& dataLayer, const std::string& transactionId) {
  // The one product ("Pen" at 2.5) is what produces the item hit that the purchase test expects.
  dataLayer.push(fvtest::jsonMap(R"({"event": "purchase", "transactionId": ")" + transactionId +
                                 R"(", "transactionProducts": [{"name": "Pen", "price": 2.5}]})"));
}

// Lets the data layer's store finish what it was handed.
void syncStore(TAGManager& manager) {
  // Does nothing unless the store is the persistent implementation. Running an empty task
  // synchronously on its operation queue means the call returns only once the queue has reached
  // it.
  if (auto store = std::dynamic_pointer_cast<TAGDataLayerPersistentStoreImpl>(manager.dataLayer()->persistentStore()))
    store->operationQueue()->sync([] {});
}

// The application's world: the container server under the built-in host
// (ContainerLoadWorld), the analytics library sending to the collection
// endpoint on the same clock and sandbox, and the pixel hits going through
// a dispatcher of this sandbox to the pixel endpoint.
class TAGEndToEndTest : public ::testing::Test, protected fvtest::ContainerLoadWorld {
 protected:
  TAGEndToEndTest() {
    // The packaged values are the ones a test sees when no server version is in force: greeting
    // "packaged", limit 3, enabled false.
    packageDefault(kAppContainerId, R"({"greeting": "packaged", "limit": 3, "enabled": false})");
    // The sender holds the dispatcher only weakly, so after the destructor resets pixelDispatcher,
    // late hits are still counted but no longer sent. Its copy of the counter keeps the count
    // alive for as long as the sender exists.
    previousHitSender = TAGArbitraryPixel::setHitSender(
        [dispatcher = std::weak_ptr<TAGDispatcher>(pixelDispatcher), handed = pixelHitsHanded](std::string url) {
          ++*handed;
          if (auto alive = dispatcher.lock()) alive->sendHitToUrl(std::move(url));
        });
  }
  ~TAGEndToEndTest() override {
    // The previous sender is put back first, so no later pixel reaches this fixture's dispatcher.
    TAGArbitraryPixel::setHitSender(std::move(previousHitSender));
    EXPECT_TRUE(TAGPropertyListUtil::waitForPendingWrites(platform::Duration(30)));
    pixelDispatcher.reset();
    fvtest::drainTagThread();
  }

  // Opens the application's container as an application does, waiting in
  // get() on the main thread.
  std::shared_ptr<TAGContainer> openAndGet() {
    // The 2.0 passed here is the time-out the slow-server test runs out with advance(2); a server
    // that answers in time gives its own values.
    auto future =
        TAGContainerOpener::openContainerWithId(kAppContainerId, tags.manager(), TAGOpenType::PreferFresh, 2.0);
    EXPECT_NE(future, nullptr);
    return future ? future->get() : nullptr;
  }
  std::shared_ptr<TAGPSupplementedResource> purchaseResource() const {
    // Hits arrive at the collector's path "/bought", which the purchase test checks.
    return purchaseResourceFor(pixels.url(fvtest::PixelScheme::Plain, "/bought"));
  }
  // Runs the main loop until `count` downloads have been armed in all.
  bool pumpUntilArmed(std::size_t count) {
    // The count covers every arming since the container was opened, so callers pass a running
    // total.
    return fvtest::pumpUntil([&] { return armedDelays(kAppContainerId).size() >= count; });
  }
  // The "ltk_auth" of every download, "live" without one.
  std::vector<std::string> downloadKinds() const {
    std::vector<std::string> kinds;
    // Gives the preview test its sequence: "key" for the preview download, "live" for the others.
    for (const auto& request : server.requests()) kinds.push_back(request.parameter("ltk_auth").value_or("live"));
    return kinds;
  }

  // The analytics library runs on the same clock as the container loader.
  fvtest::ScopedAnalytics analytics{clock};
  fvtest::PixelHitCollector pixels;
  std::shared_ptr<TAGDispatcher> pixelDispatcher =
      TAGDispatcher::create(TAGDataProvider::create(), fvtest::CountingNetworking::create());
  TAGArbitraryPixel::HitSender previousHitSender;
  // Pixel hits the tags handed over.
  std::shared_ptr<std::atomic<int>> pixelHitsHanded = std::make_shared<std::atomic<int>>(0);
};

TEST_F(TAGEndToEndTest, GetReturnsOnceTheServersVersionIsInForce) {
  // Version 4 overrides every packaged value, including enabled, which the package sets to false.
  server.publish(kAppContainerId, appResource("server", 7, "4"));
  auto container = openAndGet();
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(container->stringForKey("greeting"), "server");
  EXPECT_EQ(container->int64ForKey("limit"), 7);
  EXPECT_TRUE(container->booleanForKey("enabled"));
  EXPECT_EQ(container->resourceVersion(), "4");
}

TEST_F(TAGEndToEndTest, AServerHoldingItsReplyPastTheTimeOutLeavesThePackagedValues) {
  server.publish(kAppContainerId, appResource("server", 7, "4"));
  server.route().holdReplies();
  fvtest::ContainerFutureThread application(kAppContainerId, tags.manager(), TAGOpenType::PreferFresh, 2.0);
  // The opener waits in get() off the main thread while this thread pumps the main loop and moves
  // the clock.
  ASSERT_TRUE(application.pumpUntilOpened());
  ASSERT_TRUE(pumpUntilDownloadHeld());
  // The clock reaches the opener's 2-second time-out while the download is still held, so get()
  // returns the packaged values.
  advance(2);
  const auto got = application.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->stringForKey("greeting"), "packaged");
  EXPECT_EQ(got->int64ForKey("limit"), 3);
  EXPECT_FALSE(got->booleanForKey("enabled"));

  // The held reply now comes through. The second arming follows it, and the same container object
  // then shows the server's values.
  server.route().release();
  ASSERT_TRUE(pumpUntilArmed(2));
  EXPECT_EQ(got->stringForKey("greeting"), "server");
}

TEST_F(TAGEndToEndTest, PreviewLinksSwitchTheDownloadsToThePreviewVersionAndBack) {
  server.publish(kAppContainerId, appResource("live", 1, "4"));
  server.publishPreview(kAppContainerId, "key", "1", appResource("preview", 2, "5"));
  auto container = openAndGet();
  ASSERT_EQ(container->stringForKey("greeting"), "live");
  ASSERT_TRUE(pumpUntilArmed(2));

  clock->advance(platform::Duration(10));
  // With the key "key" and preview "1", the next download fetches the preview's version 5.
  ASSERT_TRUE(tags->previewWithUrl(appPreviewLink(std::string("id=") + kAppContainerId + "&ltk_auth=key&ltk_preview=1")));
  ASSERT_TRUE(fvtest::pumpUntil([&] { return container->stringForKey("greeting") == "preview"; }));
  EXPECT_EQ(container->int64ForKey("limit"), 2);

  clock->advance(platform::Duration(10));
  ASSERT_TRUE(tags->previewWithUrl(appPreviewLink(std::string("id=") + kAppContainerId + "&ltk_preview=")));
  ASSERT_TRUE(fvtest::pumpUntil([&] { return container->stringForKey("greeting") == "live"; }));
  // Three downloads: the first live one, the preview one with its key, and the live one after the
  // empty preview.
  EXPECT_EQ(downloadKinds(), (std::vector<std::string>{"live", "key", "live"}));
}

TEST_F(TAGEndToEndTest, AFailingServerKeepsTheLastGoodVersionAndIsAskedAgainAfterAnHour) {
  server.publish(kAppContainerId, appResource("server", 7, "4"));
  auto container = openAndGet();
  ASSERT_EQ(container->stringForKey("greeting"), "server");
  ASSERT_TRUE(pumpUntilArmed(2));
  // After a good download, the next one is armed 12 hours out (43200000 ms).
  ASSERT_EQ(armedDelays(kAppContainerId).back(), "43200000.000000");
  // The new version only shows once a download succeeds, and that happens only after the three
  // faults.
  server.publish(kAppContainerId, appResource("server-2", 8, "5"));

  const auto noWait = [] {};
  const struct {
    const char* name;
    std::function<void()> fault;
    // Once the download went out: what the application lives through
    // before the download fails.
    std::function<void()> outlast;
  } faults[] = {
      {"500", [&] { server.route().failNext(1, 500); }, noWait},
      {"truncated", [&] { server.route().cutNext(4); }, noWait},
      {"slow", [&] { server.route().holdReplies(); },
       [&] {
         ASSERT_TRUE(pumpUntilDownloadHeld());
         // Stops half a second short of the request time-out: the two failures before this one
         // have made four armings, and the held download must not have added a fifth.
         advance(TAGResourceLoader::kRequestTimeout.count() - 0.5);
         EXPECT_EQ(armedDelays(kAppContainerId).size(), 4u) << "failed before the time-out";
         advance(0.5);
         server.route().release();
       }},
  };
  // The first fault must wait out the 12-hour delay; each failure then re-arms after an hour,
  // hence the 3600 that follows.
  double wait = 12 * 3600;
  std::size_t armed = 2;
  for (const auto& f : faults) {
    f.fault();
    advance(wait);
    f.outlast();
    // Each failure arms exactly one further download.
    ASSERT_TRUE(pumpUntilArmed(++armed)) << f.name;
    EXPECT_EQ(container->stringForKey("greeting"), "server") << f.name;
    EXPECT_EQ(armedDelays(kAppContainerId).back(), "3600000.000000") << f.name;
    wait = 3600;
  }
  // The retry after the last fault succeeds, brings in version 5 and goes back to the 12-hour
  // delay.
  advance(wait);
  ASSERT_TRUE(pumpUntilArmed(++armed));
  EXPECT_EQ(container->stringForKey("greeting"), "server-2");
  EXPECT_EQ(container->int64ForKey("limit"), 8);
  // In order: the download at opening, the 12 hours after it, the three one-hour retries, and 12
  // hours after the success.
  EXPECT_EQ(armedDelays(kAppContainerId),
            (std::vector<std::string>{"0.000000", "43200000.000000", "3600000.000000", "3600000.000000",
                                      "3600000.000000", "43200000.000000"}));
}

TEST_F(TAGEndToEndTest, APurchaseFiresThePixelTheAnalyticsHitsAndAValueWithALifetime) {
  server.publish(kAppContainerId, purchaseResource());
  ASSERT_NE(openAndGet(), nullptr);

  pushPurchase(*tags->dataLayer(), "T-1");
  // The data-layer write tag has already run by the time push returns.
  EXPECT_EQ(tags->dataLayer()->get("lastPurchase")->description(), "T-1");

  // The pixel waits in the dispatcher's store for the next dispatch tick.
  fvtest::drainTagThread();
  EXPECT_EQ(pixelHitsHanded->load(), 1);
  EXPECT_TRUE(pixels.hits().empty());
  // Moving the clock by one dispatch interval lets the dispatcher send the stored pixel.
  clock->advance(platform::Duration(TAGDispatcher::kDefaultDispatchInterval));
  ASSERT_TRUE(pixels.waitForHits(1, std::chrono::seconds(30)));
  const auto hit = pixels.hits().front();
  EXPECT_EQ(hit.path, "/bought");
  EXPECT_EQ(hit.query, "ti=T-1");
  EXPECT_EQ(hit.userAgent, TAGDispatchUtil::userAgentString());

  analytics.dispatch();
  const auto collected = analytics.collectedHits();
  // One transaction hit and one item hit, made from the single entry in "transactionProducts".
  ASSERT_EQ(collected.size(), 2u);
  using fvtest::hitPair;
  EXPECT_EQ(hitPair(collected[0], "t"), "transaction");
  EXPECT_EQ(hitPair(collected[0], "tid"), "UA-42-1");
  EXPECT_EQ(hitPair(collected[0], "ti"), "T-1");
  EXPECT_EQ(hitPair(collected[1], "t"), "item");
  EXPECT_EQ(hitPair(collected[1], "ti"), "T-1");
  EXPECT_EQ(hitPair(collected[1], "in"), "Pen");
  EXPECT_EQ(hitPair(collected[1], "ip"), "2.5");
}

TEST_F(TAGEndToEndTest, ANewManagerRestoresTheValueAndSendsTheUnrepeatablePixelNoMore) {
  server.publish(kAppContainerId, purchaseResource());
  ASSERT_NE(openAndGet(), nullptr);
  pushPurchase(*tags->dataLayer(), "T-1");
  ASSERT_EQ(pixelHitsHanded->load(), 1);
  // The pending property-list writes, the data-layer store and the saved container file must all
  // be on disk before a new manager reads the same sandbox.
  ASSERT_TRUE(TAGPropertyListUtil::waitForPendingWrites(platform::Duration(30)));
  syncStore(*tags.manager());
  ASSERT_TRUE(fvtest::waitForBackground([&] { return hasSavedFile(kAppContainerId); }));

  // The next process's manager, on the same sandbox: nothing in memory.
  TAGArbitraryPixel::clearCache();
  auto next = TAGManager::initWithSameInstance(TAGManager::Instance::New);
  next->dataLayer()->push(fvtest::jsonMap(R"({"started": true})"));
  ASSERT_TRUE(next->dataLayer()->get("lastPurchase").hasValue());
  EXPECT_EQ(next->dataLayer()->get("lastPurchase")->description(), "T-1");

  auto reopenedEvents = std::make_shared<fvtest::RecordingContainerCallback>();
  auto reopened = next->openContainerById(kAppContainerId, reopenedEvents);
  ASSERT_NE(reopened, nullptr);
  // Waits until the callback has recorded a "success 0" event.
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    const auto events = reopenedEvents->events();
    return std::find(events.begin(), events.end(), "success 0") != events.end();
  }));
  pushPurchase(*next->dataLayer(), "T-2");
  // The rule does fire for T-2, yet the count stays at 1 because the unrepeatable pixel's record
  // outlived the first manager.
  EXPECT_EQ(next->dataLayer()->get("lastPurchase")->description(), "T-2") << "the rule fired";
  EXPECT_EQ(pixelHitsHanded->load(), 1);

  // Closes the container and lets the store finish before the fixture tears down.
  reopened->close();
  syncStore(*next);
}

}  // namespace
}  // namespace fv
