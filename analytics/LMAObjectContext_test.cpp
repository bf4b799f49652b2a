/*
 * Tests for LMAObjectContext, each on store files inside a fresh temporary sandbox, against the
 * old and the current object models. They cover four things: values of each attribute kind read
 * back as written; inserts that do not fit are refused and leave nothing behind; changes stay
 * pending until save() while the writer's own counts already follow them; and a context made
 * without a store fails every operation with the error it was given.
 */
#include "analytics/LMAObjectContext.h"

#include <gtest/gtest.h>

#include "platform/storage/Sandbox.h"

namespace fv {
namespace {

using platform::Date;
using platform::Dictionary;
using platform::Value;

// A request naming only the entity, with no sort or limit, so a fetch returns every row of it.
LMAFetchRequest every(const char* entity) {
  LMAFetchRequest request;
  request.entityName = entity;
  return request;
}

class LMAObjectContextTest : public ::testing::Test {
 protected:
  // Each test gets its own fixture and so its own sandbox, which means a name such as
  // "current.sql" starts as a new, empty file in every test.
  std::string file(const char* name) const { return sandbox_.sandbox().libraryDirectory() + "/" + name; }
  std::unique_ptr<LMAObjectContext> open(const LMAObjectModel& model, const char* name) {
    auto context = LMAObjectContext::open(model, file(name));
    // On failure the store's own error description goes into the test output, and nullptr is
    // returned.
    EXPECT_TRUE(context) << context.error().description();
    return context ? std::move(context).value() : nullptr;
  }

  platform::ScopedTemporarySandbox sandbox_;
};

TEST_F(LMAObjectContextTest, EveryAttributeKindReadsBackAsWritten) {
  auto old = open(LMACoreDataUtil::oldModel(), "old.sql");
  // 1LL << 40 does not fit in 32 bits, so reading it back checks that numbers are kept at full
  // 64-bit width.
  ASSERT_TRUE(old->insert("LMAProperty", Dictionary{{"name", "n"}, {"number", 1LL << 40}, {"lmaVersion", "3.06"}}));
  // The quarter second in the timestamp checks that dates keep their fractional seconds, and the
  // three bytes check that binary data round-trips.
  ASSERT_TRUE(old->insert("LMAHit", Dictionary{{"timestamp", Date::fromSeconds(1.5e9 + 0.25)},
                                               {"parametersData", platform::Bytes{0, 1, 2}},
                                               {"dispatchUrl", "u"},
                                               {"lmaVersion", "v"}}));
  auto property = old->fetch(every("LMAProperty"));
  ASSERT_TRUE(property);
  ASSERT_EQ(property->size(), 1u);
  // "string" was never set, yet it comes back as a null Value: optional attributes that were left
  // out read as null rather than being absent.
  EXPECT_EQ(property->front().values,
            (Dictionary{{"name", "n"}, {"string", Value()}, {"number", 1LL << 40}, {"lmaVersion", "3.06"}}));
  auto hit = old->fetch(every("LMAHit"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->front().values.get("timestamp"), Value(Date::fromSeconds(1.5e9 + 0.25)));
  EXPECT_EQ(hit->front().values.get("parametersData"), Value(platform::Bytes{0, 1, 2}));

  auto current = open(LMACoreDataUtil::model(), "current.sql");
  const Value parameters =
      Value::dictionary({{"&t", "event"}, {"&cd", Value()}, {"n", 3}, {"list", Value::array({1.5})}});
  // A nested dictionary mixing text, null, integer and an array of doubles, stored as the single
  // "parameters" attribute.
  ASSERT_TRUE(current->insert("LMAHit", Dictionary{{"parameters", parameters}}));
  auto stored = current->fetch(every("LMAHit"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->front().values.get("parameters"), parameters);
  // Comparing the key lists besides the whole values checks that the keys come back in the order
  // they were written.
  EXPECT_EQ(stored->front().values.get("parameters").asDictionary().keys(), parameters.asDictionary().keys());
  // The timestamp was not given, so it reads back as null.
  EXPECT_TRUE(stored->front().values.get("timestamp").isNull());
}

TEST_F(LMAObjectContextTest, ValuesThatDoNotFitAreRefusedAndNothingIsStored) {
  auto old = open(LMACoreDataUtil::oldModel(), "old.sql");
  const Dictionary refused[] = {
      {{"name", 5}, {"lmaVersion", "v"}},                       // a number for text
      {{"name", "n"}, {"lmaVersion", "v"}, {"colour", "red"}},  // no such attribute
      {{"string", "s"}, {"lmaVersion", "v"}},                   // a required attribute missing
  };
  // Each dictionary breaks one rule, as marked, and is refused on its own.
  for (const auto& values : refused) EXPECT_FALSE(old->insert("LMAProperty", values)) << Value(values).description();
  EXPECT_FALSE(old->insert("LMANothing", Dictionary{}));
  auto current = open(LMACoreDataUtil::model(), "current.sql");
  // A date nested inside "parameters" cannot be stored, so the whole insert is refused.
  EXPECT_FALSE(current->insert("LMAHit", Dictionary{{"parameters", Value::dictionary({{"d", Date::fromSeconds(1)}})}}));
  // Both counts are zero, so refused inserts leave nothing pending.
  EXPECT_EQ(*old->count("LMAProperty"), 0);
  EXPECT_EQ(*current->count("LMAHit"), 0);
}

TEST_F(LMAObjectContextTest, ChangesArePendingUntilSavedAndCountsFollowThem) {
  auto writer = open(LMACoreDataUtil::model(), "current.sql");
  std::vector<std::shared_ptr<LMAObjectID>> ids;
  for (int i = 0; i < 3; ++i) {
    // Timestamps 100, 99 and 98 seconds: later inserts get earlier times.
    auto id = writer->insert("LMAHit", Dictionary{{"timestamp", Date::fromSeconds(100 - i)}});
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  EXPECT_TRUE(writer->hasChanges());
  // The writer counts its own unsaved inserts.
  EXPECT_EQ(*writer->count("LMAHit"), 3);
  // A second context on the same file sees only what has been saved, so it counts 0 here and 3
  // after the save.
  EXPECT_EQ(*open(LMACoreDataUtil::model(), "current.sql")->count("LMAHit"), 0);

  ASSERT_TRUE(writer->save());
  EXPECT_FALSE(writer->hasChanges());
  EXPECT_EQ(*open(LMACoreDataUtil::model(), "current.sql")->count("LMAHit"), 3);

  // Ids stay valid after the save; a deleted or foreign id finds nothing.
  EXPECT_TRUE(*writer->deleteObject(*ids[0]));
  EXPECT_FALSE(*writer->deleteObject(*ids[0]));
  // The same entity and row but a store number 1000 higher, so it names another store and finds
  // nothing.
  EXPECT_FALSE(*writer->deleteObject(LMAObjectID(ids[1]->store() + 1000, "LMAHit", ids[1]->row())));
  EXPECT_EQ(*writer->count("LMAHit"), 2);

  LMAFetchRequest oldest = every("LMAHit");
  oldest.sortAttribute = "timestamp";
  oldest.fetchLimit = 1;
  auto first = writer->fetch(oldest);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  // With an ascending sort and a limit of 1, the earliest timestamp wins: 98 s, the third insert.
  EXPECT_TRUE(first->front().objectID->isEqual(*ids[2]));
}

TEST_F(LMAObjectContextTest, AContextWithoutAStoreAnswersEveryOperationWithItsError) {
  const platform::Error why(platform::sqlite::kErrorDomain, platform::sqlite::kBusy);
  // Every operation of this context fails with `why`, here a busy SQLite error.
  auto context = LMAObjectContext::withoutStore(LMACoreDataUtil::model(), why);
  auto inserted = context->insert("LMAHit", Dictionary{});
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error(), why);
  EXPECT_FALSE(context->fetch(every("LMAHit")));
  EXPECT_FALSE(context->count("LMAHit"));
  EXPECT_FALSE(context->deleteObject(LMAObjectID(1, "LMAHit", 1)));
  EXPECT_FALSE(context->save());
}

}  // namespace
}  // namespace fv
