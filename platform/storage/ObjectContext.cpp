/*
 * Implements ObjectContext on SQLite. open() builds the context and then the database, and
 * createSchema() sets the lock wait and journal mode, checks each entity's existing table with
 * checkTables() and creates what is missing. Every operation resolves its entity through entity(),
 * which returns storeError_ first for a context without a store. It then builds SQL from quoted
 * names, takes a cached prepared statement from statement() and binds values with bindValue().
 * Writes call beginChange() after binding and before stepping, so the first change opens the
 * immediate transaction that save() commits. counts_ caches per-entity row counts that insert and
 * delete adjust, and it is cleared whenever a failure may have rolled the transaction back.
 */
#include "platform/storage/ObjectContext.h"

#include <atomic>
#include <cassert>

#include "platform/core/Format.h"
#include "platform/core/Json.h"
#include "platform/core/Strings.h"
#include "platform/core/Try.h"
#include "platform/storage/FileManager.h"

namespace platform {

namespace {

// A store waits this long for a lock another connection holds before the
// operation fails.
constexpr std::chrono::milliseconds kBusyTimeout{250};
// The column that numbers each object; attribute descriptions may not use it.
constexpr std::string_view kRowColumn = "rowId";

// The platform's code for a value that does not fit its attribute.
constexpr long kValidationErrorCode = 1550;

// Used both for unknown attribute names and for values that do not fit; the description reads
// "Entity.attribute: why", e.g. "Hit.count: no such attribute".
Error invalidValue(std::string_view entity, std::string_view attribute, std::string_view why) {
  Dictionary info;
  info.set(kLocalizedDescriptionKey, format("%@.%@: %@", entity, attribute, why));
  return Error(kCocoaErrorDomain, kValidationErrorCode, std::move(info));
}

// Names come from the model descriptions, which accept plain identifiers
// only; quoting keeps them identifiers whatever they are.
std::string quotedIdentifier(std::string_view identifier) {
  std::string out;
  out.reserve(identifier.size() + 2);
  out.append(1, '"').append(identifier).append(1, '"');
  return out;
}

// These declared types are also what checkTables compares against an existing file, so changing
// one makes every file made before incompatible. Transformable values are stored as JSON text. The
// final return covers an enum value outside the listed ones.
const char* columnType(AttributeType type) {
  switch (type) {
    case AttributeType::Integer16:
    case AttributeType::Integer64: return "INTEGER";
    case AttributeType::String: return "TEXT";
    case AttributeType::Date: return "REAL";
    case AttributeType::BinaryData: return "BLOB";
    case AttributeType::Transformable: return "TEXT";
  }
  return "BLOB";
}

// Null binds NULL for every type, so a missing value for a non-optional attribute fails only when
// the statement steps, on the NOT NULL constraint. A value of the wrong kind breaks out of the
// switch to the common validation error, which names the value's type.
Status bindValue(sqlite::Statement& statement, int index, const EntityDescription& entity,
                 const AttributeDescription& attribute, const Value& value) {
  if (value.isNull()) return statement.bindNull(index);
  switch (attribute.attributeType) {
    case AttributeType::Integer16:
      // Booleans are accepted alongside integers. Integer16 also checks the range, so 70000 or
      // -40000 is refused here rather than stored.
      if ((value.isInt() || value.isBool()) && value.asInt() >= INT16_MIN && value.asInt() <= INT16_MAX) {
        return statement.bindInt64(index, value.asInt());
      }
      break;
    case AttributeType::Integer64:
      if (value.isInt() || value.isBool()) return statement.bindInt64(index, value.asInt());
      break;
    case AttributeType::String:
      if (value.isString()) return statement.bindText(index, value.asString());
      break;
    case AttributeType::Date:
      // Dates are stored as seconds since 1970 in a REAL column.
      if (value.isDate()) return statement.bindDouble(index, value.asDate().secondsSince1970);
      break;
    case AttributeType::BinaryData:
      if (value.isData()) return statement.bindBlob(index, value.asData());
      break;
    case AttributeType::Transformable: {
      // With fragments allowed, a bare number or string is accepted as well as a container; any
      // encoding failure becomes a validation error.
      auto json = jsonEncode(value, JsonWrite::AllowFragments);
      if (!json) return invalidValue(entity.name, attribute.name, json.error().localizedDescription());
      return statement.bindText(index, *json);
    }
  }
  return invalidValue(entity.name, attribute.name, format("a %s value does not fit", typeName(value.type())));
}

// Decodes by the attribute's type, not by what SQLite holds in the column. Integer16 is read back
// as a full int64 without a range check, and a NULL column reads as null for every type.
Value columnValue(const sqlite::Statement& statement, int column, const AttributeDescription& attribute) {
  if (statement.columnIsNull(column)) return Value();
  switch (attribute.attributeType) {
    case AttributeType::Integer16:
    case AttributeType::Integer64: return Value(statement.columnInt64(column));
    case AttributeType::String: return Value(statement.columnText(column));
    case AttributeType::Date: return Value(Date::fromSeconds(statement.columnDouble(column)));
    case AttributeType::BinaryData: return Value(statement.columnBlob(column));
    case AttributeType::Transformable:
      // Text that no longer reads as JSON stands for no value.
      return jsonDecode(statement.columnText(column), JsonRead::AllowFragments).value_or(Value());
  }
  return Value();
}

// Starts at 1 and is shared by the whole process; the atomic gives contexts made on different
// threads distinct numbers, which keeps their ObjectIDs from ever being equal.
std::uint64_t nextStoreNumber() {
  static std::atomic<std::uint64_t> next{1};
  // Post-increment hands out the current number and moves the counter on.
  return next++;
}

}  // namespace

// ---------------------------------------------------------------- ObjectID

std::string ObjectID::description() const {
  return format("x-objectstore://%llu/%@/p%lld", static_cast<unsigned long long>(store_), entityName_,
                static_cast<long long>(row_));
}

bool ObjectID::isEqual(const Object& other) const {
  // Any other kind of Object compares unequal.
  const auto* id = dynamic_cast<const ObjectID*>(&other);
  return id && id->store_ == store_ && id->entityName_ == entityName_ && id->row_ == row_;
}

// ---------------------------------------------------------------- ObjectContext

ObjectContext::ObjectContext(const ObjectModel& model, std::string path)
    : model_(model), path_(std::move(path)), store_(nextStoreNumber()), owner_(std::this_thread::get_id()) {}

// Members go in reverse order of declaration, so cached statements and the transaction are
// destroyed before database_.
ObjectContext::~ObjectContext() = default;

// The constructor is private, hence the plain new. The database is opened on the context's own
// path_, since `path` has already been moved into it. If opening or the schema fails, the error is
// returned and the context is destroyed.
Result<std::unique_ptr<ObjectContext>> ObjectContext::open(const ObjectModel& model, std::string path) {
  std::unique_ptr<ObjectContext> context(new ObjectContext(model, std::move(path)));
  auto database = FERRO_TRY(sqlite::Database::open(context->path_));
  context->database_ = std::move(database);
  FERRO_TRY(context->createSchema());
  return context;
}

// `path` is copied into the first open because it is needed again for removal and the retry. Only
// one retry is made, and its result is returned whatever it is.
Result<std::unique_ptr<ObjectContext>> ObjectContext::openReplacingUnusable(
    const ObjectModel& model, std::string path, const std::function<void(const Error&)>& replacing) {
  auto opened = open(model, path);
  if (opened || !isUnusableStore(opened.error())) return opened;
  if (replacing) replacing(opened.error());
  removeStoreFiles(path);
  return open(model, std::move(path));
}

// database_ stays empty; every operation checks storeError_ before touching the database.
std::unique_ptr<ObjectContext> ObjectContext::withoutStore(const ObjectModel& model, Error why) {
  std::unique_ptr<ObjectContext> context(new ObjectContext(model, std::string()));
  context->storeError_ = std::move(why);
  return context;
}

// Busy, cannot-open and other SQLite codes return false, so those files are kept.
bool ObjectContext::isUnusableStore(const Error& error) {
  if (error.domain() == sqlite::kErrorDomain) {
    return error.code() == sqlite::kNotADatabase || error.code() == sqlite::kCorrupt;
  }
  return error.domain() == kCocoaErrorDomain && error.code() == kIncompatibleStoreErrorCode;
}

void ObjectContext::removeStoreFiles(const std::string& path) {
  // The store file itself, then its write-ahead log, shared memory and rollback journal; only
  // files that exist are removed, and removal results are dropped.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = path + suffix;
    if (FileManager::fileExists(file)) (void)FileManager::removeItem(file);
  }
}

// The busy timeout is set first so that the later statements wait for locks. All the CREATE
// statements are collected and run in one exec at the end, so if any entity's table fails
// checkTables, nothing at all is created.
Status ObjectContext::createSchema() {
  auto& db = *database_;
  FERRO_TRY(db.setBusyTimeout(kBusyTimeout));
  // One commit per hit is the common case: write-ahead logging makes it an
  // append, and NORMAL synchronisation syncs at checkpoints only, which
  // keeps the database consistent across a crash (a power cut may lose the
  // last commits, never the file).
  FERRO_TRY(db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"));
  std::string sql;
  for (const auto& entity : model_.entities) {
    FERRO_TRY(checkTables(entity));
    // rowId is declared INTEGER PRIMARY KEY, which makes it SQLite's row id, the value
    // lastInsertRowId() reports. IF NOT EXISTS keeps an existing table and its rows.
    sql += "CREATE TABLE IF NOT EXISTS " + quotedIdentifier(entity.name) + " (" + quotedIdentifier(kRowColumn) + " INTEGER PRIMARY KEY";
    for (const auto& attribute : entity.properties) {
      sql += ", " + quotedIdentifier(attribute.name) + " " + columnType(attribute.attributeType);
      // Columns follow the order of entity.properties, which is the order checkTables expects.
      if (!attribute.optional) sql += " NOT NULL";
    }
    sql += ");";
    for (const auto& attribute : entity.properties) {
      if (!attribute.indexed) continue;
      // Indexes are named "<entity>_<attribute>".
      sql += "CREATE INDEX IF NOT EXISTS " + quotedIdentifier(entity.name + "_" + attribute.name) + " ON " + quotedIdentifier(entity.name) +
             " (" + quotedIdentifier(attribute.name) + ");";
    }
  }
  return db.exec(sql);
}

// A table the file already has for `entity` must have the columns the model
// makes, in order: rows of another layout would be misread or refused one by
// one.
Status ObjectContext::checkTables(const EntityDescription& entity) {
  auto columns = FERRO_TRY(database_->prepare(R"(SELECT name, type, "notnull" FROM pragma_table_info(?1))"));
  FERRO_TRY(columns.bindText(1, entity.name));
  struct Column {
    std::string name, type;
    bool notNull;
    bool operator==(const Column&) const = default;
  };
  // rowId has no NOT NULL in its declaration, so its expected notnull flag is false.
  std::vector<Column> expected{{std::string(kRowColumn), "INTEGER", false}};
  for (const auto& attribute : entity.properties) {
    expected.push_back({attribute.name, columnType(attribute.attributeType), !attribute.optional});
  }
  std::vector<Column> found;
  for (;;) {
    if (FERRO_TRY(columns.step()) == sqlite::Step::Done) break;
    // The type is compared as the declared text, e.g. "INTEGER", and the flag as a bool.
    found.push_back({columns.columnText(0), columns.columnText(1), columns.columnInt64(2) != 0});
  }
  // No rows means the table will be created. Any difference in column order, name, type or
  // optionality, or a column more or fewer, makes the file incompatible.
  if (found.empty() || found == expected) return {};
  Dictionary info;
  info.set(kLocalizedDescriptionKey, format("the table %@ in %@ was made for another model", entity.name, path_));
  return Error(kCocoaErrorDomain, kIncompatibleStoreErrorCode, std::move(info));
}

void ObjectContext::checkThread() const {
  // assert checks only in builds without NDEBUG; otherwise use from another thread goes unchecked.
  assert(std::this_thread::get_id() == owner_ && "an ObjectContext is used on the thread that made it");
}

// Prepared statements are cached by their SQL text, one entry per distinct string. The returned
// pointer stays valid because std::map nodes do not move. Resetting and clearing bindings here
// keeps one use's state and values from reaching the next.
Result<sqlite::Statement*> ObjectContext::statement(const std::string& sql) {
  if (storeError_) return *storeError_;
  auto found = statements_.find(sql);
  if (found == statements_.end()) {
    auto prepared = FERRO_TRY(database_->prepare(sql));
    found = statements_.emplace(sql, std::move(prepared)).first;
  }
  found->second.reset();
  found->second.clearBindings();
  return &found->second;
}

Result<const EntityDescription*> ObjectContext::entity(std::string_view entityName) const {
  if (storeError_) return *storeError_;
  if (const auto* e = model_.entity(entityName)) return e;
  // An unknown entity is reported in SQLite's domain with kError, not as a validation error.
  return Error(sqlite::kErrorDomain, sqlite::kError,
               Dictionary{{kLocalizedDescriptionKey, format("no entity named %@", entityName)}});
}

// The held transaction is reused only while SQLite still has one open. If SQLite ended it (rolled
// back after an error), the stale object is dropped first and a new IMMEDIATE transaction takes
// the write lock at once.
Status ObjectContext::beginChange() {
  if (storeError_) return *storeError_;
  if (transaction_ && database_->inTransaction()) return {};
  transaction_.reset();
  auto begun = FERRO_TRY(database_->beginTransaction(sqlite::TransactionMode::Immediate));
  transaction_.emplace(std::move(begun));
  return {};
}

Result<std::shared_ptr<ObjectID>> ObjectContext::insert(std::string_view entityName, const Dictionary& values) {
  checkThread();
  auto e = FERRO_TRY(entity(entityName));
  const EntityDescription& description = *e;
  // Every key is checked before any SQL is built, so an unknown key changes nothing.
  for (const auto& [key, value] : values) {
    if (!description.attribute(key)) return invalidValue(description.name, key, "no such attribute");
  }
  std::string columns, placeholders;
  // Every attribute is in the statement, so each insert into an entity uses the same SQL and the
  // same cached statement; absent values bind as null.
  for (const auto& attribute : description.properties) {
    columns += (columns.empty() ? "" : ", ") + quotedIdentifier(attribute.name);
    placeholders += placeholders.empty() ? "?" : ", ?";
  }
  sqlite::Statement* insert = FERRO_TRY(statement("INSERT INTO " + quotedIdentifier(description.name) + " (" + columns +
                                                  ") VALUES (" + placeholders + ")"));
  int index = 1;
  for (const auto& attribute : description.properties) {
    FERRO_TRY(bindValue(*insert, index++, description, attribute, values.get(attribute.name)));
  }
  // Called after binding, so a value refused by bindValue never opens a transaction.
  FERRO_TRY(beginChange());
  auto step = insert->step();
  insert->reset();
  if (!step) {
    // A failed step may have rolled back the transaction, so the kept counts can no longer be
    // trusted.
    forgetCounts();
    return step.error();
  }
  // Only a count already cached is adjusted; an uncached one is computed on the next count().
  if (auto kept = counts_.find(description.name); kept != counts_.end()) kept->second += 1;
  return std::make_shared<ObjectID>(store_, description.name, database_->lastInsertRowId());
}

Result<std::vector<ManagedObject>> ObjectContext::fetch(const FetchRequest& request) {
  checkThread();
  auto e = FERRO_TRY(entity(request.entityName));
  const EntityDescription& description = *e;

  // Column 0 is always the row; attribute columns follow in properties order when values are
  // requested.
  std::string sql = "SELECT " + quotedIdentifier(kRowColumn);
  if (request.includesPropertyValues) {
    for (const auto& attribute : description.properties) sql += ", " + quotedIdentifier(attribute.name);
  }
  sql += " FROM " + quotedIdentifier(description.name);
  const AttributeDescription* condition = nullptr;
  if (request.predicate) {
    condition = description.attribute(request.predicate->attribute);
    if (!condition) return invalidValue(description.name, request.predicate->attribute, "no such attribute");
    const bool equal = request.predicate->comparison == FetchPredicate::Comparison::Equal;
    // The value is bound through bindValue with the attribute's type, so a value of the wrong kind
    // is refused. A null value binds NULL, and "= NULL" matches no row in SQL.
    sql += " WHERE " + quotedIdentifier(condition->name) + (equal ? " = ?1" : " <= ?1");
  }
  if (!request.sortAttribute.empty()) {
    if (!description.attribute(request.sortAttribute)) {
      return invalidValue(description.name, request.sortAttribute, "no such attribute");
    }
    // Rows with equal sort values are ordered by row, so the order is stable.
    sql += " ORDER BY " + quotedIdentifier(request.sortAttribute) + ", " + quotedIdentifier(kRowColumn);
  } else {
    sql += " ORDER BY " + quotedIdentifier(kRowColumn);
  }
  sql += " LIMIT ?2";

  auto select = FERRO_TRY(statement(sql));
  if (condition) {
    FERRO_TRY(bindValue(*select, 1, description, *condition, request.predicate->value));
  }
  // SQLite treats a negative LIMIT as no limit, so 0 becomes -1 and the SQL text stays the same.
  const std::int64_t limit = request.fetchLimit == 0 ? -1 : static_cast<std::int64_t>(request.fetchLimit);
  FERRO_TRY(select->bindInt64(2, limit));

  std::vector<ManagedObject> objects;
  for (;;) {
    auto step = select->step();
    if (!step) {
      select->reset();
      return step.error();
    }
    if (*step == sqlite::Step::Done) break;
    ManagedObject object;
    object.objectID = std::make_shared<ObjectID>(store_, description.name, select->columnInt64(0));
    if (request.includesPropertyValues) {
      // Starts at 1 to skip the row column, and stays in step with the SELECT list built above.
      int column = 1;
      object.values.reserve(description.properties.size());
      for (const auto& attribute : description.properties) {
        object.values.append(attribute.name, columnValue(*select, column++, attribute));
      }
    }
    objects.push_back(std::move(object));
  }
  select->reset();
  return objects;
}

Result<std::int64_t> ObjectContext::count(std::string_view entityName) {
  checkThread();
  auto e = FERRO_TRY(entity(entityName));
  // A cached count is returned without a query; the first call for an entity runs COUNT(*) and
  // keeps the result.
  if (auto kept = counts_.find(entityName); kept != counts_.end()) return kept->second;
  auto select = FERRO_TRY(statement("SELECT COUNT(*) FROM " + quotedIdentifier(e->name)));
  auto step = select->step();
  // The column is read only after a successful step, and the statement is reset before the error
  // is returned.
  const std::int64_t n = step ? select->columnInt64(0) : 0;
  select->reset();
  if (!step) return step.error();
  counts_.emplace(e->name, n);
  return n;
}

Status ObjectContext::update(const ObjectID& id, const Dictionary& values) {
  checkThread();
  auto e = FERRO_TRY(entity(id.entityName()));
  const EntityDescription& description = *e;
  // The entity is resolved first so that the error names it; an id of another context is refused
  // rather than ignored.
  if (id.store() != store_) return invalidValue(description.name, "objectID", "an object of another store");
  // Nothing to set: success, and no transaction is opened.
  if (values.empty()) return {};
  std::string assignments;
  for (const auto& [key, value] : values) {
    if (!description.attribute(key)) return invalidValue(description.name, key, "no such attribute");
    // Assignments and bindings walk `values` in the same order, so placeholder n gets the nth
    // value. With two keys, the values bind to 1 and 2 and the row binds to 3.
    assignments += (assignments.empty() ? "" : ", ") + quotedIdentifier(key) + " = ?";
  }
  sqlite::Statement* change = FERRO_TRY(statement("UPDATE " + quotedIdentifier(description.name) + " SET " +
                                                  assignments + " WHERE " + quotedIdentifier(kRowColumn) + " = ?"));
  int index = 1;
  for (const auto& [key, value] : values) {
    FERRO_TRY(bindValue(*change, index++, description, *description.attribute(key), value));
  }
  FERRO_TRY(change->bindInt64(index, id.row()));
  FERRO_TRY(beginChange());
  auto step = change->step();
  change->reset();
  // An id whose row is gone updates nothing and still succeeds.
  if (!step) return step.error();
  return {};
}

Result<bool> ObjectContext::deleteObject(const ObjectID& id) {
  checkThread();
  if (storeError_) return *storeError_;
  const EntityDescription* description = model_.entity(id.entityName());
  // Unlike update(), an id of another context or of an unknown entity gives false, not an error.
  if (id.store() != store_ || !description) return false;
  auto remove = FERRO_TRY(statement("DELETE FROM " + quotedIdentifier(description->name) + " WHERE " +
                                    quotedIdentifier(kRowColumn) + " = ?"));
  FERRO_TRY(remove->bindInt64(1, id.row()));
  FERRO_TRY(beginChange());
  auto step = remove->step();
  remove->reset();
  if (!step) {
    forgetCounts();
    return step.error();
  }
  // changes() reports rows the last statement deleted, so 0 means the object was already gone.
  const bool deleted = database_->changes() > 0;
  if (auto kept = counts_.find(description->name); deleted && kept != counts_.end()) kept->second -= 1;
  return deleted;
}

bool ObjectContext::hasChanges() const { return transaction_.has_value(); }

// With no open transaction there is nothing to commit. After a failed commit, transaction_ is kept
// when SQLite still holds the transaction, so a later save() can try again; otherwise it is
// dropped along with the counts.
Status ObjectContext::save() {
  checkThread();
  if (storeError_) return *storeError_;
  if (!transaction_) return {};
  auto committed = transaction_->commit();
  if (committed || !database_->inTransaction()) {
    transaction_.reset();
    // Rolled back by SQLite: what the counts assumed is gone.
    if (!committed) forgetCounts();
  }
  return committed;
}

}  // namespace platform
