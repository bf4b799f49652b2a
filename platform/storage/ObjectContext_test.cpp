/*
 * Tests the object store that an ObjectModel describes. Each case opens an ObjectContext on a file
 * in a temporary sandbox, inserts dictionaries of attribute values and then checks, through fetch,
 * count, deleteObject and save, what is written, refused, pending or kept. Two models are built
 * once as function-local statics: one uses every plain attribute kind, and in the other a hit's
 * parameters are a Transformable value. Further cases cover a context that has no store, a file
 * whose table has another layout, and an open that replaces a file only when the error marks it
 * unusable, never when it is just busy.
 */
#include "platform/storage/ObjectContext.h"

#include <gtest/gtest.h>

#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"

namespace platform {
namespace {

namespace md = model_description;

// A store of properties and raw hits, with every plain kind of attribute.
const ObjectModel& recordsModel() {
  // The static is built on the first call and then shared by every test. fromOwnDescription throws
  // std::logic_error for a description it refuses, so a broken model fails the first test that
  // asks for it.
  static const ObjectModel model = ObjectModel::fromOwnDescription(md::model(Value::array({
      md::entity("LMAProperty", Value::array({
                                    md::attribute("name", AttributeType::String, md::kIndexed),
                                    md::attribute("string", AttributeType::String, md::kOptional),
                                    md::attribute("number", AttributeType::Integer64, md::kOptional),
                                    md::attribute("lmaVersion", AttributeType::String, md::kIndexed),
                                })),
      md::entity("LMAHit", Value::array({
                               md::attribute("timestamp", AttributeType::Date, md::kIndexed),
                               md::attribute("parametersData", AttributeType::BinaryData, md::kRequired),
                               md::attribute("dispatchUrl", AttributeType::String, md::kIndexed),
                               md::attribute("lmaVersion", AttributeType::String, md::kIndexed),
                               md::attribute("retryCount", AttributeType::Integer16, md::kOptional),
                           })),
  })));
  return model;
}

// A store of hits whose parameters are any value.
const ObjectModel& valuesModel() {
  // Unlike in recordsModel, timestamp here is both indexed and optional. An insert that gives only
  // parameters, or an empty dictionary, is therefore accepted, and the later tests depend on that.
  static const ObjectModel model = ObjectModel::fromOwnDescription(md::model(Value::array(
      {md::entity("LMAHit", Value::array({
                                md::attribute("timestamp", AttributeType::Date, md::kIndexed | md::kOptional),
                                md::attribute("parameters", AttributeType::Transformable, md::kOptional),
                            }))})));
  return model;
}

// Only the entity is set; callers add a sort attribute or a fetch limit to the returned request
// when they need one.
FetchRequest every(const char* entity) {
  FetchRequest request;
  request.entityName = entity;
  return request;
}

class ObjectContextTest : public ::testing::Test {
 protected:
  // Each test gets a fresh sandbox, so files never carry over between tests. Within one test,
  // opening the same name again reaches the same file, and that is how the tests look at what was
  // saved.
  std::string file(const char* name) const { return sandbox_.sandbox().libraryDirectory() + "/" + name; }
  // On failure this records the error's description as a test failure and returns nullptr, rather
  // than aborting the test itself.
  std::unique_ptr<ObjectContext> open(const ObjectModel& model, const char* name) {
    auto context = ObjectContext::open(model, file(name));
    EXPECT_TRUE(context) << context.error().description();
    return context ? std::move(context).value() : nullptr;
  }

  // It is a fixture member, so it outlives every context that a test body opens as a local.
  ScopedTemporarySandbox sandbox_;
};

TEST_F(ObjectContextTest, EveryAttributeKindReadsBackAsWritten) {
  auto old = open(recordsModel(), "old.sql");
  // 1LL << 40 is 1099511627776, which is too large for 32 bits, so it checks that Integer64 keeps
  // its full width. The optional "string" attribute is left out on purpose.
  ASSERT_TRUE(old->insert("LMAProperty", Dictionary{{"name", "n"}, {"number", 1LL << 40}, {"lmaVersion", "3.06"}}));
  // The 0.25 s fraction checks that dates keep sub-second precision. -32768 is the lowest
  // Integer16 value and must be accepted.
  ASSERT_TRUE(old->insert("LMAHit", Dictionary{{"timestamp", Date::fromSeconds(1.5e9 + 0.25)},
                                               {"parametersData", Bytes{0, 1, 2}},
                                               {"dispatchUrl", "u"},
                                               {"lmaVersion", "v"},
                                               {"retryCount", -32768}}));
  auto property = old->fetch(every("LMAProperty"));
  ASSERT_TRUE(property);
  ASSERT_EQ(property->size(), 1u);
  // The optional "string" that was never given comes back as an explicit null Value, so the
  // fetched dictionary has one key for every attribute.
  EXPECT_EQ(property->front().values,
            (Dictionary{{"name", "n"}, {"string", Value()}, {"number", 1LL << 40}, {"lmaVersion", "3.06"}}));
  auto hit = old->fetch(every("LMAHit"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->front().values.get("timestamp"), Value(Date::fromSeconds(1.5e9 + 0.25)));
  EXPECT_EQ(hit->front().values.get("parametersData"), Value(Bytes{0, 1, 2}));
  EXPECT_EQ(hit->front().values.get("retryCount"), Value(-32768));

  auto current = open(valuesModel(), "current.sql");
  // The Transformable value mixes keys containing "&", a null entry, an integer and a nested array
  // holding a double.
  const Value parameters =
      Value::dictionary({{"&t", "event"}, {"&cd", Value()}, {"n", 3}, {"list", Value::array({1.5})}});
  ASSERT_TRUE(current->insert("LMAHit", Dictionary{{"parameters", parameters}}));
  auto stored = current->fetch(every("LMAHit"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->front().values.get("parameters"), parameters);
  // This checks key order on its own, in addition to the equality check above.
  EXPECT_EQ(stored->front().values.get("parameters").asDictionary().keys(), parameters.asDictionary().keys());
  // The optional timestamp was not given, so it reads back as null.
  EXPECT_TRUE(stored->front().values.get("timestamp").isNull());
}

TEST_F(ObjectContextTest, ValuesThatDoNotFitAreRefusedAndNothingIsStored) {
  auto old = open(recordsModel(), "old.sql");
  // The third entry lacks "name". recordsModel marks "name" kIndexed without kOptional, which
  // makes it required.
  const Dictionary refused[] = {
      {{"name", 5}, {"lmaVersion", "v"}},                       // a number for text
      {{"name", "n"}, {"lmaVersion", "v"}, {"colour", "red"}},  // no such attribute
      {{"string", "s"}, {"lmaVersion", "v"}},                   // a required attribute missing
  };
  for (const auto& values : refused) EXPECT_FALSE(old->insert("LMAProperty", values)) << Value(values).description();
  // 32768 and -32769 lie one step outside each end of the Integer16 range [-32768, 32767].
  for (std::int64_t outOfRange : {32768LL, -32769LL}) {
    EXPECT_FALSE(old->insert("LMAHit", Dictionary{{"timestamp", Date::fromSeconds(1)},
                                                  {"parametersData", Bytes{}},
                                                  {"dispatchUrl", "u"},
                                                  {"lmaVersion", "v"},
                                                  {"retryCount", outOfRange}}))
        << outOfRange;
  }
  // An entity that the model does not have is refused.
  EXPECT_FALSE(old->insert("LMANothing", Dictionary{}));
  auto current = open(valuesModel(), "current.sql");
  // A Date nested inside a Transformable value is expected to be refused.
  EXPECT_FALSE(current->insert("LMAHit", Dictionary{{"parameters", Value::dictionary({{"d", Date::fromSeconds(1)}})}}));
  // All counts are zero after the refusals, which shows that a failed insert leaves nothing
  // pending.
  EXPECT_EQ(*old->count("LMAProperty"), 0);
  EXPECT_EQ(*old->count("LMAHit"), 0);
  EXPECT_EQ(*current->count("LMAHit"), 0);
}

TEST_F(ObjectContextTest, ChangesArePendingUntilSavedAndCountsFollowThem) {
  auto writer = open(valuesModel(), "current.sql");
  std::vector<std::shared_ptr<ObjectID>> ids;
  for (int i = 0; i < 3; ++i) {
    // The timestamps are 100, 99 and 98, so ids[2] holds the oldest one.
    auto id = writer->insert("LMAHit", Dictionary{{"timestamp", Date::fromSeconds(100 - i)}});
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  EXPECT_TRUE(writer->hasChanges());
  // The count includes inserts that are not yet saved.
  EXPECT_EQ(*writer->count("LMAHit"), 3);
  // A second context on the same file sees 0, because nothing has been saved yet.
  EXPECT_EQ(*open(valuesModel(), "current.sql")->count("LMAHit"), 0);

  ASSERT_TRUE(writer->save());
  EXPECT_FALSE(writer->hasChanges());
  // After save, a freshly opened context sees all three rows.
  EXPECT_EQ(*open(valuesModel(), "current.sql")->count("LMAHit"), 3);

  // Ids stay valid after the save; a deleted or foreign id finds nothing.
  EXPECT_TRUE(*writer->deleteObject(*ids[0]));
  EXPECT_FALSE(*writer->deleteObject(*ids[0]));
  // This id has the same entity and row but a store number shifted by 1000, so it names another
  // store and matches no object here.
  EXPECT_FALSE(*writer->deleteObject(ObjectID(ids[1]->store() + 1000, "LMAHit", ids[1]->row())));
  // 2 shows that the deletion is counted before any save.
  EXPECT_EQ(*writer->count("LMAHit"), 2);

  FetchRequest oldest = every("LMAHit");
  oldest.sortAttribute = "timestamp";
  oldest.fetchLimit = 1;
  // With the limit of 1, the expected ids[2] (timestamp 98) means the sort is ascending.
  auto first = writer->fetch(oldest);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_TRUE(first->front().objectID->isEqual(*ids[2]));
}

TEST_F(ObjectContextTest, AContextWithoutAStoreAnswersEveryOperationWithItsError) {
  const Error why(sqlite::kErrorDomain, sqlite::kBusy);
  // The context is given only the error that stands in for a store. Every operation is expected to
  // fail, and insert must return exactly `why`.
  auto context = ObjectContext::withoutStore(valuesModel(), why);
  auto inserted = context->insert("LMAHit", Dictionary{});
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error(), why);
  EXPECT_FALSE(context->fetch(every("LMAHit")));
  EXPECT_FALSE(context->count("LMAHit"));
  EXPECT_FALSE(context->deleteObject(ObjectID(1, "LMAHit", 1)));
  EXPECT_FALSE(context->save());
}

TEST_F(ObjectContextTest, AFileWhoseTableHasAnotherLayoutIsRefusedAsIncompatible) {
  {
    auto other = sqlite::Database::open(file("store.sql"));
    ASSERT_TRUE(other);
    // The table has the entity's name but the columns rowId, timestamp and url, where the model
    // has timestamp and parameters.
    ASSERT_TRUE(other->exec(R"(CREATE TABLE "LMAHit" ("rowId" INTEGER PRIMARY KEY, "timestamp" REAL, "url" TEXT))"));
  }
  auto opened = ObjectContext::open(valuesModel(), file("store.sql"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().domain(), kCocoaErrorDomain);
  EXPECT_EQ(opened.error().code(), ObjectContext::kIncompatibleStoreErrorCode);
  EXPECT_TRUE(ObjectContext::isUnusableStore(opened.error()));

  // Unrelated tables are no obstacle: the model's are added beside them.
  {
    auto other = sqlite::Database::open(file("shared.sql"));
    ASSERT_TRUE(other);
    // A table whose name matches no entity in the model.
    ASSERT_TRUE(other->exec(R"(CREATE TABLE "Other" ("x" TEXT))"));
  }
  auto beside = open(valuesModel(), "shared.sql");
  ASSERT_TRUE(beside);
  EXPECT_TRUE(beside->insert("LMAHit", Dictionary{}));
}

TEST_F(ObjectContextTest, OnlyAnUnusableFileIsReplaced) {
  const std::string garbage = file("garbage.sql");
  // 4096 bytes of 'x' are not an SQLite database, so opening the file fails with kNotADatabase.
  ASSERT_TRUE(FileManager::writeAtomically(garbage, toBytes(std::string(4096, 'x'))));
  std::vector<long> replaced;
  // The callback records the code of each replacement. Both calls share `replaced`, so its final
  // size shows whether the second call replaced anything.
  auto fresh = ObjectContext::openReplacingUnusable(valuesModel(), garbage,
                                                    [&](const Error& why) { replaced.push_back(why.code()); });
  ASSERT_TRUE(fresh) << fresh.error().description();
  EXPECT_EQ(replaced, std::vector<long>{sqlite::kNotADatabase});
  EXPECT_EQ(*(*fresh)->count("LMAHit"), 0);

  // A store another connection holds locked is fine, only busy now: kept.
  {
    auto store = open(valuesModel(), "locked.sql");
    ASSERT_TRUE(store->insert("LMAHit", Dictionary{{"timestamp", Date::fromSeconds(1)}}));
    ASSERT_TRUE(store->save());
  }
  auto locker = sqlite::Database::open(file("locked.sql"));
  ASSERT_TRUE(locker);
  // Exclusive locking mode together with an open exclusive transaction keeps other connections out
  // until COMMIT. The DELETE matches no row, so the saved row stays.
  ASSERT_TRUE(locker->exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; DELETE FROM LMAHit WHERE 0;"));
  auto blocked = ObjectContext::openReplacingUnusable(valuesModel(), file("locked.sql"),
                                                      [&](const Error& why) { replaced.push_back(why.code()); });
  ASSERT_FALSE(blocked);
  // The store is busy rather than unusable, so openReplacingUnusable fails without calling the
  // callback.
  EXPECT_EQ(blocked.error().code(), sqlite::kBusy);
  EXPECT_FALSE(ObjectContext::isUnusableStore(blocked.error()));
  ASSERT_TRUE(locker->exec("COMMIT"));
  locker->close();
  // Still one entry, so the locked file was never replaced, and the row saved earlier can be read
  // again.
  EXPECT_EQ(replaced.size(), 1u);
  EXPECT_EQ(*open(valuesModel(), "locked.sql")->count("LMAHit"), 1);
}

}  // namespace
}  // namespace platform
