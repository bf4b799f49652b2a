#pragma once
// ObjectContext is an object store on one SQLite file: the tables and
// indexes of an ObjectModel (ObjectModel.h), objects inserted, fetched,
// changed and deleted by entity, and a save that makes the changes durable.
// The first change opens a transaction; "has changes" means that transaction
// is open, and save() commits it. Reads on the context see its own unsaved
// changes.
//
// Each object has an ObjectID: which context (a number unique in the
// process) and which row. An id of one context never finds a row of another,
// so a record read from one store cannot delete an object of the other.
//
// Easy to get wrong: a context belongs to one thread (the thread that opened
// it); it is not locked. A context "without a store" (its file could not be
// opened) answers every operation with the error that kept the file from
// opening. Counts are kept as objects are inserted and deleted, so a count
// costs nothing per call; another connection writing the same file behind
// the context's back is not seen by it. Only a file that cannot serve the
// model at all (isUnusableStore) should ever be deleted: a lock, a
// permission or a full disk leaves a file that is still good.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/Result.h"
#include "platform/core/Value.h"
#include "platform/storage/ObjectModel.h"
#include "platform/storage/Sqlite.h"

namespace platform {

// Carried in records as the Value under "objectID".
class ObjectID final : public Object {
 public:
  ObjectID(std::uint64_t store, std::string entityName, std::int64_t row)
      : store_(store), entityName_(std::move(entityName)), row_(row) {}

  std::uint64_t store() const { return store_; }
  const std::string& entityName() const { return entityName_; }
  std::int64_t row() const { return row_; }

  // "x-objectstore://<store>/<entity>/p<row>".
  std::string description() const override;
  bool isEqual(const Object& other) const override;

 private:
  const std::uint64_t store_;
  const std::string entityName_;
  const std::int64_t row_;
};

struct ManagedObject {
  std::shared_ptr<ObjectID> objectID;
  // The attributes by name, a missing value as null; empty when the fetch
  // asked for no values.
  Dictionary values;
};

// A condition on one attribute of a fetch.
struct FetchPredicate {
  enum class Comparison { Equal, AtOrBefore };
  std::string attribute;
  Comparison comparison = Comparison::Equal;
  Value value;
};

struct FetchRequest {
  std::string entityName;
  std::optional<FetchPredicate> predicate;
  // Sorted ascending by this attribute (then by row); by row when empty.
  std::string sortAttribute;
  // 0: no limit.
  std::size_t fetchLimit = 0;
  bool includesPropertyValues = true;
};

class ObjectContext {
 public:
  // The platform's error code, in kCocoaErrorDomain, for a store file whose
  // tables were made for another model.
  static constexpr long kIncompatibleStoreErrorCode = 134100;

  // Opens (creating when missing) the file at `path` with the model's tables
  // and indexes. The error is SQLite's for a file SQLite cannot use
  // (kNotADatabase or kCorrupt for a damaged one, kBusy, kCantOpen... for a
  // file that is fine but cannot be used now), or kIncompatibleStoreErrorCode
  // when a table of the model's entities exists with other columns.
  static Result<std::unique_ptr<ObjectContext>> open(const ObjectModel& model, std::string path);
  // open(), and when the file turns out unusable (isUnusableStore), calls
  // `replacing` with the error, deletes the file with its journals and opens
  // afresh once. Any other failure keeps the file.
  static Result<std::unique_ptr<ObjectContext>> openReplacingUnusable(
      const ObjectModel& model, std::string path, const std::function<void(const Error&)>& replacing = nullptr);
  // A context whose every operation fails with `why`.
  static std::unique_ptr<ObjectContext> withoutStore(const ObjectModel& model, Error why);

  // A file that can never serve the model: not a database, corrupt, or of
  // another model's schema.
  static bool isUnusableStore(const Error& error);
  // Deletes the store file at `path` with its journal files (write-ahead
  // log, shared memory, rollback journal), so that a store made there later
  // starts empty; failures are ignored.
  static void removeStoreFiles(const std::string& path);

  ~ObjectContext();
  ObjectContext(const ObjectContext&) = delete;
  ObjectContext& operator=(const ObjectContext&) = delete;

  // A new object with these attribute values (absent ones null). A key the
  // entity lacks, or a value of the wrong kind, is refused. The id is final
  // at once: it stays valid after the save.
  Result<std::shared_ptr<ObjectID>> insert(std::string_view entityName, const Dictionary& values);
  Result<std::vector<ManagedObject>> fetch(const FetchRequest& request);
  Result<std::int64_t> count(std::string_view entityName);
  // Sets the given attributes of an existing object.
  Status update(const ObjectID& id, const Dictionary& values);
  // True when the object existed in this context and is now deleted; false
  // for an id of another context or of an object already gone.
  Result<bool> deleteObject(const ObjectID& id);

  bool hasChanges() const;
  // Commits the changes; a failed commit keeps them pending when SQLite
  // kept the transaction, and drops them when SQLite had to roll it back.
  Status save();

  const ObjectModel& model() const { return model_; }
  const std::string& path() const { return path_; }

 private:
  ObjectContext(const ObjectModel& model, std::string path);
  Status createSchema();
  Status checkTables(const EntityDescription& entity);
  Result<sqlite::Statement*> statement(const std::string& sql);
  Result<const EntityDescription*> entity(std::string_view entityName) const;
  Status beginChange();
  void forgetCounts() { counts_.clear(); }
  void checkThread() const;

  const ObjectModel& model_;
  const std::string path_;
  const std::uint64_t store_;
  const std::thread::id owner_;
  std::optional<Error> storeError_;
  std::optional<sqlite::Database> database_;
  std::optional<sqlite::Transaction> transaction_;
  std::map<std::string, sqlite::Statement, std::less<>> statements_;
  std::map<std::string, std::int64_t, std::less<>> counts_;
};

}  // namespace platform
