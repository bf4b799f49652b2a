/*
 * Drives the experiment helper against a data layer backed by a recording store, with a recording
 * listener registered at construction. Each test fills the fixture's experiment part and applies
 * it wrapped in a supplement. It then checks what the listener heard, what the store cleared and
 * saved, and the warnings logged. Through ScopedRandomDraws it also fixes the draws and reads the
 * bounds the helper asked for.
 */
#include "tagmanager/macros/TAGExperimentMacroHelper.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "protobuf/TAGPContainerFormat.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/datalayer/TAGDataLayer.h"

namespace fv {
namespace {

using fvtest::jsonMap;
using fvtest::ScopedRandomDraws;
using fvtest::stringValue;
using platform::Value;
using Bounds = std::vector<std::uint32_t>;
using Lines = std::vector<std::string>;

// This is larger than 2,147,483,647, the highest signed 32-bit number, so a lifetime kept in 32
// bits would lose it.
constexpr std::int64_t kThirtyDays = 2'592'000'000;  // milliseconds, beyond 32 bits

// Only the key is set; the tests below rely on the message defaults of min 0, max 2147483647 and
// no lifetime.
std::shared_ptr<TAGPGaExperimentRandom> randomEntry(std::string key) {
  auto entry = TAGPGaExperimentRandom::message();
  entry->setKey(std::move(key));
  return entry;
}

class TAGExperimentMacroHelperTest : public ::testing::Test {
 protected:
  TAGExperimentMacroHelperTest() { dataLayer->registerListener(listener); }

  // Applies a supplement holding `experiment`.
  void apply() {
    auto supplemental = TAGPSupplemental::message();
    supplemental->setName("gaExperiment:1");
    supplemental->setExperimentSupplemental(experiment);
    TAGExperimentMacroHelper::handleExperimentSupplemental(*dataLayer, *supplemental);
  }
  void add(std::shared_ptr<TAGPGaExperimentRandom> entry) {
    // The array holds platform values, so the entry goes in as an object value, which
    // setRandomValues reads back with asObject.
    experiment->experimentRandomArray()->addObject(Value(std::shared_ptr<platform::Object>(std::move(entry))));
  }
  // What the listener heard, as text.
  std::vector<std::string> heard() const {
    std::vector<std::string> out;
    // Both this and text() render through description(), so expected JSON and heard updates are
    // compared in one form.
    for (const auto& update : listener->heard()) out.push_back(Value(update).description());
    return out;
  }
  static std::string text(const char* json) { return fvtest::json(json).description(); }

  fvtest::TagErrorLog log;
  std::shared_ptr<fvtest::RecordingDataLayerStore> store = std::make_shared<fvtest::RecordingDataLayerStore>();
  std::shared_ptr<TAGDataLayer> dataLayer = TAGDataLayer::create(store);
  std::shared_ptr<fvtest::RecordingDataLayerListener> listener = std::make_shared<fvtest::RecordingDataLayerListener>();
  std::shared_ptr<TAGPGaExperimentSupplemental> experiment = TAGPGaExperimentSupplemental::message();
};

TEST_F(TAGExperimentMacroHelperTest, ASupplementWithoutItsExperimentPartChangesNothing) {
  TAGExperimentMacroHelper::handleExperimentSupplemental(*dataLayer, *TAGPSupplemental::message());
  EXPECT_EQ(log.warnings(), Lines{"supplemental missing experimentSupplemental"});
  EXPECT_TRUE(listener->heard().empty());
}

TEST_F(TAGExperimentMacroHelperTest, ClearsThenPushesItsMaps) {
  fvtest::append(*experiment->valueToClearArray(), stringValue("exp"));
  fvtest::append(*experiment->valueToPushArray(),
                 fvtest::mapValue({stringValue("exp")}, {fvtest::mapValue({stringValue("a")}, {fvtest::integerValue(1)})}));
  fvtest::append(*experiment->valueToPushArray(), stringValue("not a map"));
  apply();
  EXPECT_EQ(store->clears, Lines{"exp"});
  // The clear of "exp" reaches the listener first, as {"exp": null}. The string entry is not a
  // map, so it only logs a warning.
  EXPECT_EQ(heard(), (Lines{text(R"({"exp": null})"), text(R"({"exp": {"a": 1}})")}));
  EXPECT_EQ(dataLayer->get("exp.a"), TAGObject(1));
  EXPECT_EQ(log.warnings(), Lines{"value: not a map is not a map value, ignored."});
}

TEST_F(TAGExperimentMacroHelperTest, ARandomEntryWithTheDefaultsGetsAFreshValueEachTime) {
  add(randomEntry("exp.v"));  // min 0, max 2147483647
  {
    ScopedRandomDraws draws(ScopedRandomDraws::highest());
    apply();
    // The bound is max - min, 2147483647, and the highest draw is one below it, so max itself is
    // never drawn.
    EXPECT_EQ(draws.bounds(), Bounds{2147483647});
  }
  EXPECT_EQ(dataLayer->get("exp.v"), TAGObject(2147483646));
  {
    ScopedRandomDraws draws(ScopedRandomDraws::lowest());
    apply();
  }
  EXPECT_EQ(dataLayer->get("exp.v"), TAGObject(0));
  EXPECT_EQ(store->clears, (Lines{"exp.v", "exp.v"}));  // cleared before each push
  EXPECT_TRUE(store->saves.empty());                     // no lifetime, nothing saved
}

TEST_F(TAGExperimentMacroHelperTest, RetainsANumberInRangeOnly) {
  // With range 0 to 10 and the highest draw, a fresh value is always 9, so any other answer is a
  // retained one. The string "5" and null are not numbers, so they are not retained.
  struct Case {
    const char* current;
    bool retain;
    const char* want;
  } cases[] = {
      {"5", true, "5"},        // kept
      {"10", true, "10"},      // max itself is in range
      {"5.5", true, "5.5"},
      {"5", false, "9"},       // not asked to keep it
      {"11", true, "9"},       // out of range
      {R"("5")", true, "9"},   // a string is no number
      {"null", true, "9"},
  };
  ScopedRandomDraws draws(ScopedRandomDraws::highest());
  for (const auto& c : cases) {
    // Each round pushes the current value anew and builds a fresh supplement, so each apply sees
    // exactly one entry.
    dataLayer->pushValue(fvtest::json(c.current), "exp");
    auto entry = randomEntry("exp");
    entry->setMinRandom(0);
    entry->setMaxRandom(10);
    entry->setRetainOriginalValue(c.retain);
    experiment = TAGPGaExperimentSupplemental::message();
    add(entry);
    apply();
    EXPECT_EQ(dataLayer->get("exp").value().description(), c.want) << c.current;
  }
}

TEST_F(TAGExperimentMacroHelperTest, ALifetimeBeyond32BitsIsPushedAndSaved) {
  auto entry = randomEntry("exp.v");
  // A range of 3 to 4 leaves bound 1, so the value is 3 whatever the random source gives.
  entry->setMinRandom(3);
  entry->setMaxRandom(4);
  entry->setLifetimeInMilliseconds(kThirtyDays);
  add(entry);
  apply();
  EXPECT_EQ(heard().back(), text(R"({"exp": {"v": 3}, "ltk": {"lifetime": 2592000000}})"));
  ASSERT_EQ(store->saves.size(), 1u);
  // The full lifetime reaches the store, and only the expanded key is saved, not the "ltk" map.
  EXPECT_EQ(store->saves[0].lifetime, 2'592'000'000u);
  EXPECT_EQ(fvtest::keysOf(store->saves[0].keyValues), Lines{"exp.v"});
}

TEST_F(TAGExperimentMacroHelperTest, TheLifetimeGoesIntoAnLtkMapAndNothingElse) {
  auto inside = randomEntry("ltk.v");
  inside->setMaxRandom(1);
  inside->setLifetimeInMilliseconds(1000);
  add(inside);
  auto onLeaf = randomEntry("ltk");
  onLeaf->setMaxRandom(1);
  onLeaf->setLifetimeInMilliseconds(1000);
  add(onLeaf);
  apply();
  // Indexes 0 and 2 are the updates from the two clears, and 1 and 3 are the two pushes. The
  // second push carries no lifetime.
  EXPECT_EQ(heard()[1], text(R"({"ltk": {"v": 0, "lifetime": 1000}})"));
  EXPECT_EQ(heard()[3], text(R"({"ltk": 0})"));
  EXPECT_EQ(log.warnings(), Lines{"GaExperimentRandom: ltk not a map"});
}

TEST_F(TAGExperimentMacroHelperTest, SkipsEntriesWithoutAKeyOrWithAnInvalidRange) {
  add(TAGPGaExperimentRandom::message());
  auto backwards = randomEntry("b");
  backwards->setMinRandom(5);
  backwards->setMaxRandom(4);
  add(backwards);
  auto wide = randomEntry("w");  // 2^32 + 7 and 2^32 + 9 read as 7 and 9
  wide->setMinRandom((std::int64_t{1} << 32) + 7);
  wide->setMaxRandom((std::int64_t{1} << 32) + 9);
  add(wide);
  ScopedRandomDraws draws(ScopedRandomDraws::highest());
  apply();
  EXPECT_EQ(log.warnings(), (Lines{"GaExperimentRandom: No key", "GaExperimentRandom: random range invalid"}));
  // Only the wide entry reaches the draw, with bound 9 - 7 = 2, and the highest draw of 1 gives 8.
  EXPECT_EQ(draws.bounds(), Bounds{2});
  EXPECT_EQ(dataLayer->get("w"), TAGObject(8));
  EXPECT_FALSE(dataLayer->get("b").hasValue());
}

TEST_F(TAGExperimentMacroHelperTest, AFailedDrawSkipsTheEntry) {
  add(randomEntry("exp"));
  ScopedRandomDraws draws([](std::uint32_t) { return std::nullopt; });
  apply();
  EXPECT_EQ(log.warnings(), Lines{"GaExperimentRandom: no random number could be drawn"});
  // The draw comes before the clear, so a failed draw leaves both the listener and the store
  // untouched.
  EXPECT_TRUE(listener->heard().empty());
  EXPECT_TRUE(store->clears.empty());
}

}  // namespace
}  // namespace fv
