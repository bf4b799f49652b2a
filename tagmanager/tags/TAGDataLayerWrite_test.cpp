// "_dlw": maps pushed into the data layer, persistent keys cleared after.
#include "tagmanager/tags/TAGDataLayerWrite.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/datalayer/TAGDataLayer.h"

namespace fv {
namespace {

using fvtest::integerValue;
using fvtest::jsonMap;
using fvtest::listValue;
using fvtest::mapValue;
using fvtest::stringValue;

// Each test owns a fresh store, data layer and recording listener. The listener is registered in
// the constructor, so every push made through `write` is heard in order.
class TAGDataLayerWriteTest : public ::testing::Test {
 protected:
  TAGDataLayerWriteTest() { dataLayer->registerListener(listener); }

  std::shared_ptr<fvtest::RecordingDataLayerStore> store = std::make_shared<fvtest::RecordingDataLayerStore>();
  std::shared_ptr<TAGDataLayer> dataLayer = TAGDataLayer::create(store);
  std::shared_ptr<fvtest::RecordingDataLayerListener> listener =
      std::make_shared<fvtest::RecordingDataLayerListener>();
  TAGDataLayerWrite write{dataLayer};
};

TEST_F(TAGDataLayerWriteTest, PushesEachMapOfTheListAndSkipsTheRest) {
  const auto a = mapValue({stringValue("a")}, {integerValue(1)});
  const auto b = mapValue({stringValue("b")}, {integerValue(2)});
  // The integer in the middle is skipped. Evaluate still answers the default value, as every
  // tracking tag does.
  EXPECT_EQ(write.evaluate({{"value", listValue({a, integerValue(5), b})}}), TAGTypes::defaultValue());
  EXPECT_EQ(listener->heard(), (std::vector<platform::Dictionary>{jsonMap(R"({"a": 1})"), jsonMap(R"({"b": 2})")}));
}

TEST_F(TAGDataLayerWriteTest, ValueThatIsNoListPushesNothing) {
  // A lone map, text that only looks like a map, and a number: none of them is a list, so nothing
  // reaches the listener or the store.
  for (const auto& value : {mapValue({stringValue("a")}, {integerValue(1)}), stringValue("{a=1}"), integerValue(3)})
    write.evaluate({{"value", value}});
  EXPECT_TRUE(listener->heard().empty());
  EXPECT_TRUE(store->clears.empty());
}

TEST_F(TAGDataLayerWriteTest, PushesBeforeClearingSoTheClearedPrefixStaysCleared) {
  // The "lifetime" entry makes this push persistent, which is why the store records exactly one
  // save before the clear.
  const auto saved = mapValue({stringValue("p"), stringValue("ltk")},
                              {mapValue({stringValue("x")}, {integerValue(1)}),
                               mapValue({stringValue("lifetime")}, {stringValue("1h")})});
  write.evaluate({{"value", listValue({saved})}, {"clear_data_layer_prefix", stringValue("p")}});
  ASSERT_EQ(store->saves.size(), 1u);
  EXPECT_EQ(store->clears, std::vector<std::string>{"p"});
  // Reading back null shows that the clear ran after the push; the opposite order would leave the
  // pushed value in place.
  EXPECT_TRUE(dataLayer->get("p.x")->isNull());
}

TEST_F(TAGDataLayerWriteTest, PrefixWithoutTextClearsNothing) {
  // A list holding a macro reference has no text, so no clear reaches the store.
  write.evaluate({{"value", listValue({})}, {"clear_data_layer_prefix", listValue({fvtest::macroReferenceValue("m")})}});
  EXPECT_TRUE(store->clears.empty());
}

}  // namespace
}  // namespace fv
