// The tag manager as an application meets it: a packaged default container,
// a container opened through a future, the container server's versions,
// preview links and a server that misbehaves.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tagmanager/TAGContainer.h"
#include "tagmanager/TAGContainerFuture.h"
#include "tagmanager/TAGContainerOpener.h"
#include "tagmanager/TAGManager.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "testing/tagserver/ContainerResourceBuilder.h"

namespace fv {
namespace {

constexpr const char* kAppContainerId = "GTM-APP";

// The server's resource: typed values under the packaged names.
std::shared_ptr<TAGPSupplementedResource> appResource(const std::string& greeting, std::int64_t limit,
                                                      const std::string& version) {
  fvtest::ContainerResourceBuilder builder;
  builder.macro("greeting", "_c", {{"value", builder.string(greeting)}});
  builder.macro("limit", "_c", {{"value", builder.integer(limit)}});
  builder.macro("enabled", "_c", {{"value", builder.boolean(true)}});
  builder.setVersion(version);
  auto reply = TAGPSupplementedResource::message();
  reply->setResource(builder.build());
  reply->setFingerprint("fp-" + version);
  return reply;
}

std::optional<platform::Url> appPreviewLink(const std::string& query) {
  return platform::Url::parse("tagmanager.c.com.example.app://preview/p?" + query);
}

class TAGEndToEndTest : public ::testing::Test, protected fvtest::ContainerLoadWorld {
 protected:
  TAGEndToEndTest() {
    packageDefault(kAppContainerId, R"({"greeting": "packaged", "limit": 3, "enabled": false})");
  }

  // Opens the application's container as an application does, waiting in
  // get() on the main thread.
  std::shared_ptr<TAGContainer> openAndGet() {
    auto future =
        TAGContainerOpener::openContainerWithId(kAppContainerId, tags.manager(), TAGOpenType::PreferFresh, 2.0);
    EXPECT_NE(future, nullptr);
    return future ? future->get() : nullptr;
  }
  // Runs the main loop until `count` downloads have been armed in all.
  bool pumpUntilArmed(std::size_t count) {
    return fvtest::pumpUntil([&] { return armedDelays(kAppContainerId).size() >= count; });
  }
  // The "ltk_auth" of every download, "live" without one.
  std::vector<std::string> downloadKinds() const {
    std::vector<std::string> kinds;
    for (const auto& request : server.requests()) kinds.push_back(request.parameter("ltk_auth").value_or("live"));
    return kinds;
  }
};

TEST_F(TAGEndToEndTest, GetReturnsOnceTheServersVersionIsInForce) {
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
  ASSERT_TRUE(application.pumpUntilOpened());
  ASSERT_TRUE(pumpUntilDownloadHeld());
  advance(2);
  const auto got = application.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->stringForKey("greeting"), "packaged");
  EXPECT_EQ(got->int64ForKey("limit"), 3);
  EXPECT_FALSE(got->booleanForKey("enabled"));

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
  ASSERT_TRUE(tags->previewWithUrl(appPreviewLink(std::string("id=") + kAppContainerId + "&ltk_auth=key&ltk_preview=1")));
  ASSERT_TRUE(fvtest::pumpUntil([&] { return container->stringForKey("greeting") == "preview"; }));
  EXPECT_EQ(container->int64ForKey("limit"), 2);

  clock->advance(platform::Duration(10));
  ASSERT_TRUE(tags->previewWithUrl(appPreviewLink(std::string("id=") + kAppContainerId + "&ltk_preview=")));
  ASSERT_TRUE(fvtest::pumpUntil([&] { return container->stringForKey("greeting") == "live"; }));
  EXPECT_EQ(downloadKinds(), (std::vector<std::string>{"live", "key", "live"}));
}

TEST_F(TAGEndToEndTest, AFailingServerKeepsTheLastGoodVersionAndIsAskedAgainAfterAnHour) {
  server.publish(kAppContainerId, appResource("server", 7, "4"));
  auto container = openAndGet();
  ASSERT_EQ(container->stringForKey("greeting"), "server");
  ASSERT_TRUE(pumpUntilArmed(2));
  ASSERT_EQ(armedDelays(kAppContainerId).back(), "43200000.000000");
  server.publish(kAppContainerId, appResource("server-2", 8, "5"));

  const struct {
    const char* name;
    std::function<void()> fault;
  } faults[] = {
      {"500", [&] { server.route().failNext(1, 500); }},
      {"truncated", [&] { server.route().cutNext(4); }},
  };
  double wait = 12 * 3600;
  std::size_t armed = 2;
  for (const auto& f : faults) {
    f.fault();
    advance(wait);
    ASSERT_TRUE(pumpUntilArmed(++armed)) << f.name;
    EXPECT_EQ(container->stringForKey("greeting"), "server") << f.name;
    EXPECT_EQ(armedDelays(kAppContainerId).back(), "3600000.000000") << f.name;
    wait = 3600;
  }
  advance(wait);
  ASSERT_TRUE(pumpUntilArmed(++armed));
  EXPECT_EQ(container->stringForKey("greeting"), "server-2");
  EXPECT_EQ(container->int64ForKey("limit"), 8);
  EXPECT_EQ(armedDelays(kAppContainerId),
            (std::vector<std::string>{"0.000000", "43200000.000000", "3600000.000000", "3600000.000000",
                                      "43200000.000000"}));
}

TEST_F(TAGEndToEndTest, APurchaseWritesAValueWithALifetimeThatTheNextManagerRestores) {
  fvtest::ContainerResourceBuilder builder;
  builder.macro("event", "_e");
  builder.macro("purchaseId", "_v", {{"name", builder.string("transactionId")}});
  auto isPurchase =
      builder.predicate("_eq", {{"arg0", builder.macroReference("event")}, {"arg1", builder.string("purchase")}});
  auto lifetime = builder.map({{builder.string("lifetime"), builder.string("1h")}});
  auto write = builder.tag(
      "_dlw", {{"value", builder.list({builder.map({{builder.string("lastPurchase"), builder.macroReference("purchaseId")},
                                                    {builder.string("ltk"), lifetime}})})}});
  builder.rule({.positivePredicates = {isPurchase}, .addTags = {write}});
  builder.setVersion("6");
  auto reply = TAGPSupplementedResource::message();
  reply->setResource(builder.build());
  reply->setFingerprint("fp-6");
  server.publish(kAppContainerId, reply);
  ASSERT_NE(openAndGet(), nullptr);

  tags->dataLayer()->push(fvtest::jsonMap(
      R"({"event": "purchase", "transactionId": "T-1", "transactionProducts": [{"name": "Pen", "price": 2.5}]})"));
  EXPECT_EQ(tags->dataLayer()->get("lastPurchase")->description(), "T-1");
  auto store = std::dynamic_pointer_cast<TAGDataLayerPersistentStoreImpl>(tags->dataLayer()->persistentStore());
  ASSERT_NE(store, nullptr);
  store->operationQueue()->sync([] {});

  // The next process's manager, on the same sandbox.
  auto next = TAGManager::initWithSameInstance(TAGManager::Instance::New);
  next->dataLayer()->push(fvtest::jsonMap(R"({"started": true})"));
  ASSERT_TRUE(next->dataLayer()->get("lastPurchase").hasValue());
  EXPECT_EQ(next->dataLayer()->get("lastPurchase")->description(), "T-1");
  if (auto nextStore = std::dynamic_pointer_cast<TAGDataLayerPersistentStoreImpl>(next->dataLayer()->persistentStore()))
    nextStore->operationQueue()->sync([] {});
}

}  // namespace
}  // namespace fv
