#pragma once
// LMAObjectContext is the hit store's object store on one SQLite file: the
// tables and indexes of an LMAObjectModel, objects inserted, fetched,
// changed and deleted by entity, and a save that makes the changes durable.
// The first change opens a transaction; "has changes" means that transaction
// is open, and save() commits it. Reads on the context see its own unsaved
// changes.
//
// Each object has an LMAObjectID: which context (a number unique in the
// process) and which row. An id of one context never finds a row of another,
// so a record read from one store cannot delete an object of the other.
//
// Easy to get wrong: a context belongs to one thread (the analytics thread in
// the store); it is not locked. A context "without a store" (its file could
// not be opened) answers every operation with the error that kept the file
// from opening. Counts are kept as objects are inserted and deleted, so a
// count costs nothing per call; another connection writing the same file
// behind the context's back is not seen by it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "analytics/LMACoreDataUtil.h"
#include "platform/core/Result.h"
#include "platform/core/Value.h"
#include "platform/storage/Sqlite.h"

namespace fv {

// Carried in records as the Value under "objectID".
class LMAObjectID final : public platform::Object {
 public:
  LMAObjectID(std::uint64_t store, std::string entityName, std::int64_t row)
      : store_(store), entityName_(std::move(entityName)), row_(row) {}

  std::uint64_t store() const { return store_; }
  const std::string& entityName() const { return entityName_; }
  std::int64_t row() const { return row_; }

  // "x-lmastore://<store>/<entity>/p<row>".
  std::string description() const override;
  bool isEqual(const platform::Object& other) const override;

 private:
  const std::uint64_t store_;
  const std::string entityName_;
  const std::int64_t row_;
};

struct LMAManagedObject {
  std::shared_ptr<LMAObjectID> objectID;
  // The attributes by name, a missing value as null; empty when the fetch
  // asked for no values.
  platform::Dictionary values;
};

// A condition on one attribute of a fetch.
struct LMAPredicate {
  enum class Comparison { Equal, AtOrBefore };
  std::string attribute;
  Comparison comparison = Comparison::Equal;
  platform::Value value;
};

struct LMAFetchRequest {
  std::string entityName;
  std::optional<LMAPredicate> predicate;
  // Sorted ascending by this attribute (then by row); by row when empty.
  std::string sortAttribute;
  // 0: no limit.
  std::size_t fetchLimit = 0;
  bool includesPropertyValues = true;
};

class LMAObjectContext {
 public:
  // Opens (creating when missing) the file at `path` with the model's tables
  // and indexes. The error is SQLite's: kNotADatabase or a corrupt code for
  // a damaged file, others (kBusy, kCantOpen...) for a file that is fine but
  // could not be used now.
  static platform::Result<std::unique_ptr<LMAObjectContext>> open(const LMAObjectModel& model, std::string path);
  // A context whose every operation fails with `why`.
  static std::unique_ptr<LMAObjectContext> withoutStore(const LMAObjectModel& model, platform::Error why);

  ~LMAObjectContext();
  LMAObjectContext(const LMAObjectContext&) = delete;
  LMAObjectContext& operator=(const LMAObjectContext&) = delete;

  // A new object with these attribute values (absent ones null). A key the
  // entity lacks, or a value of the wrong kind, is refused. The id is final
  // at once: it stays valid after the save.
  platform::Result<std::shared_ptr<LMAObjectID>> insert(std::string_view entityName,
                                                        const platform::Dictionary& values);
  platform::Result<std::vector<LMAManagedObject>> fetch(const LMAFetchRequest& request);
  platform::Result<std::int64_t> count(std::string_view entityName);
  // Sets the given attributes of an existing object.
  platform::Status update(const LMAObjectID& id, const platform::Dictionary& values);
  // True when the object existed in this context and is now deleted; false
  // for an id of another context or of an object already gone.
  platform::Result<bool> deleteObject(const LMAObjectID& id);

  bool hasChanges() const;
  // Commits the changes; a failed commit keeps them pending when SQLite
  // kept the transaction, and drops them when SQLite had to roll it back.
  platform::Status save();

  const LMAObjectModel& model() const { return model_; }
  const std::string& path() const { return path_; }

 private:
  LMAObjectContext(const LMAObjectModel& model, std::string path);
  platform::Status createSchema();
  platform::Result<platform::sqlite::Statement*> statement(const std::string& sql);
  platform::Result<const LMAEntityDescription*> entity(std::string_view entityName) const;
  platform::Status beginChange();
  void forgetCounts() { counts_.clear(); }
  void checkThread() const;

  const LMAObjectModel& model_;
  const std::string path_;
  const std::uint64_t store_;
  const std::thread::id owner_;
  std::optional<platform::Error> storeError_;
  std::optional<platform::sqlite::Database> database_;
  std::optional<platform::sqlite::Transaction> transaction_;
  std::map<std::string, platform::sqlite::Statement, std::less<>> statements_;
  std::map<std::string, std::int64_t, std::less<>> counts_;
};

}  // namespace fv
