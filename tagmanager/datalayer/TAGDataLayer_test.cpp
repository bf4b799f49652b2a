/*
 * Exercises TAGDataLayer's merge model, its listener notification and push-loop bound, its
 * nesting-depth limit, its parsing of lifetimes, its waiting on the persistent load, concurrent
 * use, and TAGKeyValue's equality and hashing. Most tests use the fixture's layer over a
 * RecordingStore, whose `saves` and `clears` show what the layer asked to persist. Model-only
 * tests create layers with no store. The loading tests hold back the store's delivery, to show
 * pushes waiting until saved values arrive and those values being heard first.
 */
#include "tagmanager/datalayer/TAGDataLayer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Json.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {
namespace {

using fvtest::json;
using fvtest::keysOf;
using fvtest::jsonMap;
using platform::Dictionary;
using platform::Value;
using Lines = std::vector<std::string>;
using Recording = fvtest::RecordingDataLayerListener;

using RecordingStore = fvtest::RecordingDataLayerStore;

// `levels` maps, one inside the other, around a leaf.
Value nestedMaps(int levels) {
  // For example, nestedMaps(2) is {"n": {"n": 1}}, and nestedMaps(0) is the bare 1.
  Value value = 1;
  for (int i = 0; i < levels; ++i) value = Value::dictionary({{"n", value}});
  return value;
}

// A dotted key of `components` components.
std::string dottedKey(int components) {
  // For example, dottedKey(3) is "k.k.k".
  std::string key = "k";
  for (int i = 1; i < components; ++i) key += ".k";
  return key;
}

class TAGDataLayerTest : public ::testing::Test {
 protected:
  fvtest::TagErrorLog log;
  fvtest::ScopedTagLogLevel level{TAGLogLevel::Info};
  // Members are built in order, so the store exists before the layer is created over it.
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  std::shared_ptr<TAGDataLayer> layer = TAGDataLayer::create(store);
};

// ---------------------------------------------------------------- model

TEST_F(TAGDataLayerTest, MergesMapsByKeyAndListsByPosition) {
  // Maps merge key by key, and lists merge index by index, so [1, 2, 3] then [9] gives [9, 2, 3].
  // A longer list extends the old one, and a change of type or a null replaces the value. Nested
  // positions merge recursively: [1, 2] with [9] gives [9, 2], and 5 with a map gives the map.
  struct Case {
    std::vector<const char*> pushes;
    const char* key;
    const char* want;
  } cases[] = {
      {{R"({"a": {"b": 1}})", R"({"a": {"c": 2}})"}, "a", R"({"b": 1, "c": 2})"},
      {{R"({"a": {"b": 1}})", R"({"a": {"c": 2}})", R"({"a": 3})"}, "a", "3"},
      {{R"({"l": [1, 2, 3]})", R"({"l": [9]})"}, "l", "[9, 2, 3]"},
      {{R"({"l": [1]})", R"({"l": [1, 2, 3, 4, 5]})"}, "l", "[1, 2, 3, 4, 5]"},
      {{R"({"l": {"x": 1}})", R"({"l": [7]})"}, "l", "[7]"},
      {{R"({"l": [7]})", R"({"l": {"x": 1}})"}, "l", R"({"x": 1})"},
      {{R"({"l": [[1, 2], {"m": 1}, 5]})", R"({"l": [[9], {"n": 2}, {"o": 3}]})"}, "l",
       R"([[9, 2], {"m": 1, "n": 2}, {"o": 3}])"},
      {{R"({"l": [1, 2]})", R"({"l": [null]})"}, "l", "[null, 2]"},
      {{R"({"a": {"b": 1}})", R"({"a.c": 2})"}, "a", R"({"b": 1, "c": 2})"},
      {{R"({"a": {"b": 1}})", R"({"a": null})"}, "a", "null"},
  };
  for (const auto& c : cases) {
    // Each case runs on its own layer so earlier cases cannot leak into it.
    auto fresh = TAGDataLayer::create();
    for (const char* push : c.pushes) fresh->push(jsonMap(push));
    EXPECT_EQ(fresh->get(c.key), TAGObject(json(c.want))) << c.pushes.back();
  }
}

// Changing the pushed dictionary afterwards leaves the model alone, and a value read earlier keeps
// its content after a later push. Meanwhile the model merges [5] over [1, 2] into [5, 2].
TEST_F(TAGDataLayerTest, TheModelKeepsNoContainerOfTheCallerAndHandsOutCopies) {
  Dictionary pushed = jsonMap(R"({"a": {"list": [1, 2]}})");
  layer->push(pushed);
  pushed.find("a")->mutableDictionary().set("list", 9);
  TAGObject read = layer->get("a");
  EXPECT_EQ(read, TAGObject(json(R"({"list": [1, 2]})")));
  layer->push(jsonMap(R"({"a": {"list": [5]}})"));
  EXPECT_EQ(read, TAGObject(json(R"({"list": [1, 2]})")));
  EXPECT_EQ(layer->get("a.list"), TAGObject(json("[5, 2]")));
}

// Listeners hear the update with its dotted key as pushed, while the model holds the expanded
// nesting that expandKey builds.
TEST_F(TAGDataLayerTest, DottedKeysAreStoredNestedButHeardAsPushed) {
  auto listener = std::make_shared<Recording>();
  layer->registerListener(listener);
  layer->push(jsonMap(R"({"x.y": 5})"));
  EXPECT_EQ(layer->get("x.y"), TAGObject(5));
  EXPECT_EQ(layer->get("x"), TAGObject(json(R"({"y": 5})")));
  ASSERT_EQ(listener->heard().size(), 1u);
  EXPECT_EQ(listener->heard()[0], jsonMap(R"({"x.y": 5})"));

  EXPECT_EQ(TAGDataLayer::expandKey("a.b.c", 1), jsonMap(R"({"a": {"b": {"c": 1}}})"));
  EXPECT_EQ(TAGDataLayer::expandKey("a", 1), jsonMap(R"({"a": 1})"));
}

// get gives no value for a missing path or one that runs through a non-map leaf. It gives null as
// soon as the walk reaches a null, even with path left over.
TEST_F(TAGDataLayerTest, GetGivesNothingNullOrTheValue) {
  layer->push(jsonMap(R"({"s": "text", "m": {"n": null, "v": 1}})"));
  EXPECT_FALSE(layer->get("s.b").hasValue());  // through a leaf
  EXPECT_FALSE(layer->get("missing").hasValue());
  EXPECT_FALSE(layer->get("m.x").hasValue());
  EXPECT_EQ(layer->get("s"), TAGObject("text"));
  EXPECT_EQ(layer->get("m.v"), TAGObject(1));
  const TAGObject null = layer->get("m.n.deeper");  // a null ends the walk
  ASSERT_TRUE(null.hasValue());
  EXPECT_TRUE(null->isNull());

  // Clearing writes null at "a", so "a.b" also reads null. The store is asked to clear only, never
  // to save.
  layer->push(jsonMap(R"({"a": {"b": 1}})"));
  layer->clearPersistentKeysWithPrefix("a");
  for (const char* key : {"a", "a.b"}) {
    const TAGObject cleared = layer->get(key);
    ASSERT_TRUE(cleared.hasValue()) << key;
    EXPECT_TRUE(cleared->isNull()) << key;
  }
  EXPECT_EQ(store->clears, Lines{"a"});
  EXPECT_TRUE(store->saves.empty());
}

TEST_F(TAGDataLayerTest, AListenerThatPushesOnEveryChangeEndsAfterThe501stUpdate) {
  // A listener that pushes 499 times yields 500 updates, which finish without error. An unbounded
  // one raises TAGListenerPushLoop once the 501st update has been heard.
  for (const int pushesByListener : {499, 1'000'000}) {
    auto fresh = TAGDataLayer::create();
    int heard = 0;
    auto looping = std::make_shared<Recording>([&](const Dictionary&) {
      if (++heard <= pushesByListener) fresh->push(jsonMap(R"({"again": 1})"));
    });
    fresh->registerListener(looping);
    if (pushesByListener == 499) {
      fresh->push(jsonMap(R"({"start": 1})"));  // 500 updates in one drain pass
      EXPECT_EQ(heard, 500);
      continue;
    }
    // The exception escapes the outermost push call, after the last update was already merged.
    try {
      fresh->push(jsonMap(R"({"start": 1})"));
      ADD_FAILURE() << "no push-loop exception";
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.name(), "TAGListenerPushLoop");
      EXPECT_EQ(e.reason(), "Seems like an infinite loop of pushing to the data layer?");
    }
    EXPECT_EQ(heard, 501);
    EXPECT_EQ(fresh->get("again"), TAGObject(1));

    // The queue was emptied: the next push is processed once, and works.
    fresh->unregisterListener(looping);
    // A fresh listener confirms that nothing left over from the loop is replayed.
    auto after = std::make_shared<Recording>();
    fresh->registerListener(after);
    fresh->push(jsonMap(R"({"next": 2})"));
    EXPECT_EQ(after->heard(), std::vector<Dictionary>{jsonMap(R"({"next": 2})")});
  }
}

// A push made inside a listener returns at once. Its update runs only after every listener has
// heard the current one, still inside the outer push.
TEST_F(TAGDataLayerTest, ANestedPushIsHandledAfterTheCurrentUpdateInTheSameDrain) {
  std::vector<std::string> order;
  auto first = std::make_shared<Recording>([&](const Dictionary& u) {
    order.push_back("first hears " + u.keys().front());
    if (u.contains("outer")) {
      layer->push(jsonMap(R"({"nested": 1})"));
      order.push_back("nested push returned");
    }
  });
  auto second = std::make_shared<Recording>(
      [&](const Dictionary& u) { order.push_back("second hears " + u.keys().front()); });
  layer->registerListener(first);
  layer->registerListener(second);
  layer->push(jsonMap(R"({"outer": 1})"));
  order.push_back("push returned");
  EXPECT_EQ(order, (Lines{"first hears outer", "nested push returned", "second hears outer", "first hears nested",
                          "second hears nested", "push returned"}));
}

// Changes made during a notification apply from the next update: "leaving" still hears "one", and
// "late" hears only "two". Registering "changer" twice leaves one registration, so it hears 2
// updates, not 4.
TEST_F(TAGDataLayerTest, AListenerAddedOrRemovedDuringANotificationCountsFromTheNextUpdate) {
  auto late = std::make_shared<Recording>();
  auto leaving = std::make_shared<Recording>();
  auto changer = std::make_shared<Recording>([&](const Dictionary& u) {
    if (u.contains("one")) {
      layer->registerListener(late);
      layer->unregisterListener(leaving);
    }
  });
  layer->registerListener(changer);
  layer->registerListener(leaving);
  layer->registerListener(changer);  // once only
  layer->push(jsonMap(R"({"one": 1})"));
  layer->push(jsonMap(R"({"two": 2})"));
  EXPECT_EQ(changer->heard().size(), 2u);
  EXPECT_EQ(late->heard(), std::vector<Dictionary>{jsonMap(R"({"two": 2})")});
  EXPECT_EQ(leaving->heard(), std::vector<Dictionary>{jsonMap(R"({"one": 1})")});
}

// Depth counts key components and value nesting together, against a bound of 256. "deep" over 255
// maps is 256 levels and accepted, while 256 maps is 257 and refused. 200 components plus 57 maps
// is also 257. Lists count too, and a refused push with an ltk lifetime saves nothing.
TEST_F(TAGDataLayerTest, UpdatesNestedDeeperThanTheBoundAreRefusedWhole) {
  auto listener = std::make_shared<Recording>();
  layer->registerListener(listener);
  struct Case {
    const char* name;
    std::function<void()> push;
    bool accepted;
  } cases[] = {
      {"256 maps", [&] { layer->push(Dictionary{{"deep", nestedMaps(255)}}); }, true},
      {"257 maps", [&] { layer->push(Dictionary{{"deep", nestedMaps(256)}}); }, false},
      {"a key of 256 components", [&] { layer->pushValue(1, dottedKey(256)); }, true},
      {"a key of 257 components", [&] { layer->pushValue(1, dottedKey(257)); }, false},
      {"key and value together", [&] { layer->push(Dictionary{{dottedKey(200), nestedMaps(57)}}); }, false},
      {"a list of lists", [&] {
         Value lists = Value::array();
         for (int i = 0; i < 300; ++i) lists = Value::array({lists});
         layer->push(Dictionary{{"deep", lists}, {"ltk", json(R"({"lifetime": "1d"})")}});
       }, false},
  };
  for (const auto& c : cases) {
    log.clear();
    const std::size_t heardBefore = listener->heard().size();
    // Each case first pushes "before", so the heard count grows by 2 if the case is accepted and
    // by 1 if refused. A refusal leaves "deep" unchanged.
    layer->push(jsonMap(R"({"deep": "before"})"));
    c.push();
    EXPECT_EQ(listener->heard().size(), heardBefore + (c.accepted ? 2 : 1)) << c.name;
    if (c.accepted) {
      EXPECT_TRUE(log.errors().empty()) << c.name;
    } else {
      EXPECT_EQ(log.errors(), Lines{"Data layer update nested deeper than 256 levels; ignored."}) << c.name;
      EXPECT_EQ(layer->get("deep"), TAGObject("before")) << c.name;
    }
  }
  EXPECT_TRUE(store->saves.empty());
  // expandKey gives an empty dictionary for a key past the bound.
  EXPECT_EQ(TAGDataLayer::expandKey(dottedKey(257), 1), Dictionary());
}

// ---------------------------------------------------------------- lifetimes

TEST_F(TAGDataLayerTest, LifetimesAreReadFromTheNestedLtkMap) {
  // The int64 maximum, held as uint64: saturated lifetimes clamp to it.
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    Value lifetime;
    std::optional<std::uint64_t> saved;
    const char* info;
    const char* warning;
  } cases[] = {
      {"1d", 86'400'000, nullptr, nullptr},
      {"15 m", 900'000, nullptr, nullptr},
      {"3h", 10'800'000, nullptr, nullptr},
      {"45s", 45'000, nullptr, nullptr},
      {2500, 2'500, nullptr, nullptr},
      {"1D", std::nullopt, "unknown lifetime: 1D", nullptr},
      {"1w", std::nullopt, "unknown lifetime: 1w", nullptr},
      {-5, std::nullopt, "unknown lifetime: -5", nullptr},
      {"1.5h", std::nullopt, "unknown lifetime: 1.5h", nullptr},
      {"", std::nullopt, "unknown lifetime: ", nullptr},
      {0, std::nullopt, nullptr, "non-positive lifetime: 0"},
      {"0s", std::nullopt, nullptr, "non-positive lifetime: 0s"},
      // Digits of another script match the pattern but are no number.
      {"\xd9\xa1\xd9\xa2", std::nullopt, nullptr, "illegal number in lifetime value: \xd9\xa1\xd9\xa2"},
      // Counts beyond 64 bits saturate instead of overflowing.
      {"99999999999999999999d", kMax, nullptr, nullptr},
      {"9223372036854775807s", kMax, nullptr, nullptr},
      {"9223372036854775807", kMax, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const std::string name = c.lifetime.description();
    // Resetting saves and log per case makes each case's counts stand alone.
    store->saves.clear();
    log.clear();
    layer->push(Dictionary{{"ltk", Value::dictionary({{"lifetime", c.lifetime}})}, {"k", 1}});
    EXPECT_EQ(layer->get("k"), TAGObject(1)) << name;  // merged whatever the lifetime
    EXPECT_EQ(log.infos(), c.info ? Lines{c.info} : Lines{}) << name;
    EXPECT_EQ(log.warnings(), c.warning ? Lines{c.warning} : Lines{}) << name;
    if (!c.saved) {
      EXPECT_TRUE(store->saves.empty()) << name;
      continue;
    }
    ASSERT_EQ(store->saves.size(), 1u) << name;
    EXPECT_EQ(store->saves[0].lifetime, *c.saved) << name;
    EXPECT_EQ(keysOf(store->saves[0].keyValues), Lines{"k"}) << name;
  }
}

// Only a top-level "ltk" map holding "lifetime" triggers a save. A dotted "ltk.lifetime" key, a
// string ltk, or an ltk under "a" do not.
TEST_F(TAGDataLayerTest, OnlyTheNestedLtkFormSavesAndEveryOtherLeafIsSavedByItsPath) {
  layer->push(jsonMap(R"({"ltk.lifetime": "1d", "a": 1})"));
  layer->push(jsonMap(R"({"ltk": "1d", "a": 1})"));
  layer->push(jsonMap(R"({"a": {"ltk": {"lifetime": "1d"}}})"));
  EXPECT_TRUE(store->saves.empty());

  // Each leaf path except ltk.lifetime is saved, in push order. Lists are leaves and go whole, as
  // "a.c". Other ltk members are saved as well, and dotted keys go as written.
  layer->push(jsonMap(R"({"a": {"b": 1, "c": [1, {"x": 2}]}, "ltk": {"lifetime": "1h", "other": 2}, "d.e": "f"})"));
  ASSERT_EQ(store->saves.size(), 1u);
  EXPECT_EQ(store->saves[0].lifetime, 3'600'000u);
  EXPECT_EQ(store->saves[0].keyValues,
            (std::vector<TAGKeyValue>{{"a.b", 1}, {"a.c", json(R"([1, {"x": 2}])")}, {"ltk.other", 2}, {"d.e", "f"}}));
  // The lifetime itself stays in the model.
  EXPECT_EQ(layer->get("ltk.lifetime"), TAGObject("1h"));

  // pushValue with this key saves 2'000 ms and no key-values, since the lifetime is the update's
  // only leaf.
  layer->pushValue("2s", "ltk.lifetime");
  ASSERT_EQ(store->saves.size(), 2u);
  EXPECT_EQ(store->saves[1].lifetime, 2'000u);
  EXPECT_TRUE(store->saves[1].keyValues.empty());
}

// ---------------------------------------------------------------- loading

TEST(TAGDataLayerLoading, PushesWaitForTheSavedValuesWhichAreHeardFirst) {
  fvtest::TagErrorLog log;
  // The Held mode withholds the load until deliver(), so the layer starts unloaded.
  auto store = std::make_shared<RecordingStore>(RecordingStore::Load::Held);
  auto layer = TAGDataLayer::create(store);
  auto listener = std::make_shared<Recording>();
  layer->registerListener(listener);
  EXPECT_FALSE(layer->persistentStoreLoaded());

  std::atomic<bool> pushed = false;
  // Whether this thread pushes before or after deliver(), its update is heard only after all three
  // restored values.
  std::thread pusher([&] {
    layer->push(jsonMap(R"({"later": 1})"));
    pushed = true;
  });
  store->deliver({{"a.b", 1}, {"a.b", 2}, {"c", "x"}});
  pusher.join();
  EXPECT_TRUE(pushed);
  EXPECT_TRUE(layer->persistentStoreLoaded());
  // Restored rows are heard one by one, each expanded, and duplicates of "a.b" are kept in their
  // stored order.
  EXPECT_EQ(listener->heard(), (std::vector<Dictionary>{jsonMap(R"({"a": {"b": 1}})"), jsonMap(R"({"a": {"b": 2}})"),
                                                        jsonMap(R"({"c": "x"})"), jsonMap(R"({"later": 1})")}));
  EXPECT_EQ(layer->get("a.b"), TAGObject(2));  // the later write wins
  EXPECT_TRUE(store->saves.empty());           // restored values are not saved again
}

TEST(TAGDataLayerLoading, ARestoreThatRaisesStillLetsLaterPushesThrough) {
  fvtest::TagErrorLog log;
  auto store = std::make_shared<RecordingStore>(RecordingStore::Load::Held);
  auto layer = TAGDataLayer::create(store);
  // The throw on "bad" is logged and the restore continues with "event" and "good". The push on
  // the delivering thread completes during the restore.
  auto raising = std::make_shared<Recording>([&](const Dictionary& u) {
    if (u.contains("bad")) throw platform::Exception("ListenerFailure", "cannot take it");
    // A listener on the delivering thread may push: it does not wait for
    // the load it is part of.
    if (u.contains("event")) layer->push(jsonMap(R"({"fired": true})"));
  });
  layer->registerListener(raising);
  store->deliver({{"bad", 1}, {"event", "e"}, {"good", 2}});
  EXPECT_TRUE(layer->persistentStoreLoaded());
  EXPECT_EQ(log.errors(), Lines{"Failed to restore the saved value of bad: ListenerFailure: cannot take it"});
  EXPECT_EQ(layer->get("fired"), TAGObject(true));
  EXPECT_EQ(layer->get("good"), TAGObject(2));
  layer->push(jsonMap(R"({"after": 3})"));
  EXPECT_EQ(layer->get("after"), TAGObject(3));
}

// ---------------------------------------------------------------- threads

// Eight threads push while two read; a reader sees each update whole (a
// counter and its twin always equal) or not at all.
TEST(TAGDataLayerConcurrency, PushesFromEightThreadsWhileTwoRead) {
  // No store is given, so pushes never wait on a load.
  auto layer = TAGDataLayer::create();
  std::atomic<int> notified = 0;
  layer->registerListener(std::make_shared<Recording>([&](const Dictionary&) { ++notified; }));
  constexpr int kWriters = 8;
  constexpr int kPushes = 300;
  std::atomic<bool> writing = true;
  std::atomic<int> tornReads = 0;
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (writing) {
        const TAGObject pair = layer->get("pair");
        // A torn read is a pair whose "a" and "b" differ, meaning a reader saw half of one push.
        if (pair.hasValue() && pair->isDictionary() && pair.value()["a"] != pair.value()["b"]) ++tornReads;
        (void)layer->get("w3.n");
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPushes; ++i) {
        // n is unique across writers: w × 300 + i, so "a" and "b" agree within each push.
        const int n = w * kPushes + i;
        layer->push(Dictionary{{"pair", Value::dictionary({{"a", n}, {"b", n}})},
                               {"w" + std::to_string(w), Value::dictionary({{"n", i}})}});
      }
    });
  }
  for (auto& writer : writers) writer.join();
  writing = false;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(tornReads, 0);
  // Each push notifies exactly once: 8 × 300 = 2'400.
  EXPECT_EQ(notified, kWriters * kPushes);
  // A writer's pushes happen in order, so each "wN.n" ends at that writer's last i, 299.
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(layer->get("w" + std::to_string(w) + ".n"), TAGObject(kPushes - 1));
}

// ---------------------------------------------------------------- key-values

TEST(TAGKeyValue, EqualityHashCopyAndDescription) {
  // Equality ignores map key order and whether a number was written as an int or a double. Equal
  // values hash alike, so the set keeps one element.
  const TAGKeyValue a("k", json(R"({"x": [1, 2], "y": "z"})"));
  const TAGKeyValue reordered("k", json(R"({"y": "z", "x": [1.0, 2]})"));
  const TAGKeyValue copy = a;
  EXPECT_EQ(copy, a);
  EXPECT_EQ(reordered, a);
  EXPECT_EQ(reordered.hash(), a.hash());
  EXPECT_EQ(TAGKeyValue("n", 1).hash(), TAGKeyValue("n", 1.0).hash());
  EXPECT_NE(TAGKeyValue("k", 1), TAGKeyValue("k", 2));
  EXPECT_NE(TAGKeyValue("k", 1), TAGKeyValue("j", 1));
  // For a number, the hash is 31 × hash(key) + 7 × hash(value as double).
  EXPECT_EQ(TAGKeyValue("n", 1).hash(), 31 * std::hash<std::string>{}("n") + 7 * std::hash<double>{}(1.0));
  EXPECT_EQ(std::unordered_set<TAGKeyValue>({a, copy, reordered}).size(), 1u);
  EXPECT_EQ(TAGKeyValue("a.b", "v").description(), "TAGKeyValue(a.b, v)");
  EXPECT_EQ(TAGKeyAndSerialized("a.b", {1, 2}).description().rfind("KeyAndSerialized: key = a.b serialized hash = ", 0),
            0u);
}

}  // namespace
}  // namespace fv
