/*
 * Maps an LMAObjectModel onto SQLite tables and runs insert, fetch, count, update and delete on
 * them through cached prepared statements. Every change first calls beginChange, which opens one
 * immediate transaction that stays open until save() commits it; hasChanges() only reports whether
 * that transaction exists. Values are checked against their attribute types when bound and
 * converted back when read, with Transformable values kept as JSON text. Per-entity row counts are
 * cached after the first count query, adjusted by insert and delete, and cleared whenever a step
 * or commit fails in a way that may have discarded work.
 */
#include "analytics/LMAObjectContext.h"

#include <atomic>
#include <cassert>

#include "platform/core/Format.h"
#include "platform/core/Json.h"
#include "platform/core/Strings.h"

namespace fv {

namespace sqlite = platform::sqlite;
using platform::Dictionary;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::Value;

namespace {

// A store waits this long for a lock another connection holds before the
// operation fails.
constexpr std::chrono::milliseconds kBusyTimeout{250};
// The column that numbers each object; attribute descriptions may not use it.
constexpr std::string_view kRowColumn = "rowId";

// The platform's code for a value that does not fit its attribute.
constexpr long kValidationErrorCode = 1550;

// Builds the validation error every refusal in this file uses, with text of the form
// "<entity>.<attribute>: <why>".
Error invalidValue(std::string_view entity, std::string_view attribute, std::string_view why) {
  Dictionary info;
  info.set(platform::kLocalizedDescriptionKey, platform::format("%@.%@: %@", entity, attribute, why));
  return Error(platform::kCocoaErrorDomain, kValidationErrorCode, std::move(info));
}

// Names come from the model descriptions, which accept plain identifiers
// only; quoting keeps them identifiers whatever they are.
std::string quoted(std::string_view identifier) {
  std::string out;
  out.reserve(identifier.size() + 2);
  out.append(1, '"').append(identifier).append(1, '"');
  return out;
}

// Date is stored as REAL seconds since 1970 and Transformable as JSON text; the BLOB after the
// switch is reached only for a value outside the enumeration.
const char* columnType(LMAAttributeType type) {
  switch (type) {
    case LMAAttributeType::Integer64: return "INTEGER";
    case LMAAttributeType::String: return "TEXT";
    case LMAAttributeType::Date: return "REAL";
    case LMAAttributeType::BinaryData: return "BLOB";
    case LMAAttributeType::Transformable: return "TEXT";
  }
  return "BLOB";
}

Status bindValue(sqlite::Statement& statement, int index, const LMAEntityDescription& entity,
                 const LMAAttributeDescription& attribute, const Value& value) {
  // A null value binds NULL for any attribute; a NOT NULL column then refuses it when the
  // statement steps, not here.
  if (value.isNull()) return statement.bindNull(index);
  switch (attribute.attributeType) {
    case LMAAttributeType::Integer64:
      // An Integer64 attribute also accepts a bool, bound as its integer value.
      if (value.isInt() || value.isBool()) return statement.bindInt64(index, value.asInt());
      break;
    case LMAAttributeType::String:
      if (value.isString()) return statement.bindText(index, value.asString());
      break;
    case LMAAttributeType::Date:
      if (value.isDate()) return statement.bindDouble(index, value.asDate().secondsSince1970);
      break;
    case LMAAttributeType::BinaryData:
      if (value.isData()) return statement.bindBlob(index, value.asData());
      break;
    case LMAAttributeType::Transformable: {
      Error error;
      // Fragments are allowed so that a bare string or number, not only an array or object, can be
      // stored.
      auto json = platform::jsonEncode(value, platform::JsonWrite::AllowFragments, &error);
      if (!json) return invalidValue(entity.name, attribute.name, error.localizedDescription());
      return statement.bindText(index, *json);
    }
  }
  // Reached by each typed case whose value has another kind, for example a string given for an
  // Integer64 attribute.
  return invalidValue(entity.name, attribute.name,
                      platform::format("a %s value does not fit", platform::typeName(value.type())));
}

Value columnValue(const sqlite::Statement& statement, int column, const LMAAttributeDescription& attribute) {
  if (statement.columnIsNull(column)) return Value();
  switch (attribute.attributeType) {
    case LMAAttributeType::Integer64: return Value(statement.columnInt64(column));
    case LMAAttributeType::String: return Value(statement.columnText(column));
    case LMAAttributeType::Date: return Value(platform::Date::fromSeconds(statement.columnDouble(column)));
    case LMAAttributeType::BinaryData: return Value(statement.columnBlob(column));
    case LMAAttributeType::Transformable:
      // Text that no longer reads as JSON stands for no value.
      return platform::jsonDecode(statement.columnText(column), platform::JsonRead::AllowFragments).value_or(Value());
  }
  return Value();
}

std::uint64_t nextStoreNumber() {
  // Starts at 1 and is shared by every context in the process, so two contexts, even on the same
  // file, get different store numbers and their ids never compare equal.
  static std::atomic<std::uint64_t> next{1};
  return next++;
}

}  // namespace

// ---------------------------------------------------------------- LMAObjectID

std::string LMAObjectID::description() const {
  return platform::format("x-lmastore://%llu/%@/p%lld", static_cast<unsigned long long>(store_), entityName_,
                          static_cast<long long>(row_));
}

bool LMAObjectID::isEqual(const platform::Object& other) const {
  const auto* id = dynamic_cast<const LMAObjectID*>(&other);
  // All three parts must match, and an object that is not an LMAObjectID compares unequal.
  return id && id->store_ == store_ && id->entityName_ == entityName_ && id->row_ == row_;
}

// ---------------------------------------------------------------- LMAObjectContext

LMAObjectContext::LMAObjectContext(const LMAObjectModel& model, std::string path)
    : model_(model), path_(std::move(path)), store_(nextStoreNumber()), owner_(std::this_thread::get_id()) {}

// Members are destroyed in reverse declaration order, so counts_, statements_ and transaction_ go
// before database_.
LMAObjectContext::~LMAObjectContext() = default;

Result<std::unique_ptr<LMAObjectContext>> LMAObjectContext::open(const LMAObjectModel& model, std::string path) {
  // The constructor is private, so the context is built with new; on any failure below, the
  // unique_ptr destroys the half-built context.
  std::unique_ptr<LMAObjectContext> context(new LMAObjectContext(model, std::move(path)));
  auto database = sqlite::Database::open(context->path_);
  if (!database) return database.error();
  context->database_ = std::move(database).value();
  // A schema failure also discards the opened database, so the caller gets either a usable context
  // or an error, never a context without tables.
  if (auto schema = context->createSchema(); !schema) return schema.error();
  return context;
}

std::unique_ptr<LMAObjectContext> LMAObjectContext::withoutStore(const LMAObjectModel& model, Error why) {
  // There is no database_ here. storeError_ is checked before database_ is touched, in entity,
  // statement, beginChange, deleteObject and save, and every public operation passes through one
  // of them first.
  std::unique_ptr<LMAObjectContext> context(new LMAObjectContext(model, std::string()));
  context->storeError_ = std::move(why);
  return context;
}

Status LMAObjectContext::createSchema() {
  auto& db = *database_;
  if (auto busy = db.setBusyTimeout(kBusyTimeout); !busy) return busy;
  // One commit per hit is the common case: write-ahead logging makes it an
  // append, and NORMAL synchronisation syncs at checkpoints only, which
  // keeps the database consistent across a crash (a power cut may lose the
  // last commits, never the file).
  std::string sql = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
  for (const auto& entity : model_.entities) {
    // rowId declared INTEGER PRIMARY KEY is SQLite's row number, which lastInsertRowId returns
    // after an insert; IF NOT EXISTS leaves existing tables as they are when the file is reopened.
    sql += "CREATE TABLE IF NOT EXISTS " + quoted(entity.name) + " (" + quoted(kRowColumn) + " INTEGER PRIMARY KEY";
    for (const auto& attribute : entity.properties) {
      sql += ", " + quoted(attribute.name) + " " + columnType(attribute.attributeType);
      // Attributes not marked optional refuse NULL, so an insert that leaves one of them out fails
      // at step.
      if (!attribute.optional) sql += " NOT NULL";
    }
    sql += ");";
    for (const auto& attribute : entity.properties) {
      if (!attribute.indexed) continue;
      // The index is named after the entity and attribute joined by an underscore, for example
      // Event_date.
      sql += "CREATE INDEX IF NOT EXISTS " + quoted(entity.name + "_" + attribute.name) + " ON " + quoted(entity.name) +
             " (" + quoted(attribute.name) + ");";
    }
  }
  return db.exec(sql);
}

void LMAObjectContext::checkThread() const {
  // Checked only while assert is active; with NDEBUG a call from another thread goes through
  // unchecked.
  assert(std::this_thread::get_id() == owner_ && "an LMAObjectContext is used on the thread that made it");
}

Result<sqlite::Statement*> LMAObjectContext::statement(const std::string& sql) {
  if (storeError_) return *storeError_;
  // Statements are cached by their exact SQL text, so each entity's insert, select or delete
  // reuses one prepared statement. An update's text depends on which keys it sets, so each key set
  // gets its own entry.
  auto found = statements_.find(sql);
  if (found == statements_.end()) {
    auto prepared = database_->prepare(sql);
    if (!prepared) return prepared.error();
    found = statements_.emplace(sql, std::move(prepared).value()).first;
  }
  // Reset and cleared before every use, so values bound by the previous caller never carry over to
  // this one.
  found->second.reset();
  found->second.clearBindings();
  return &found->second;
}

Result<const LMAEntityDescription*> LMAObjectContext::entity(std::string_view entityName) const {
  if (storeError_) return *storeError_;
  if (const auto* e = model_.entity(entityName)) return e;
  return Error(sqlite::kErrorDomain, sqlite::kError,
               Dictionary{{platform::kLocalizedDescriptionKey, platform::format("no entity named %@", entityName)}});
}

Status LMAObjectContext::beginChange() {
  if (storeError_) return *storeError_;
  // An existing transaction is reused only while SQLite still reports one open. If SQLite ended it
  // on its own, the stale handle is dropped and a new transaction begun.
  if (transaction_ && database_->inTransaction()) return {};
  transaction_.reset();
  // Immediate mode takes SQLite's write lock when the transaction begins, so a locked database
  // makes this call fail after the busy timeout.
  auto begun = database_->beginTransaction(sqlite::TransactionMode::Immediate);
  if (!begun) return begun.error();
  transaction_.emplace(std::move(begun).value());
  return {};
}

Result<std::shared_ptr<LMAObjectID>> LMAObjectContext::insert(std::string_view entityName, const Dictionary& values) {
  checkThread();
  auto e = entity(entityName);
  if (!e) return e.error();
  const LMAEntityDescription& description = **e;
  // Keys are checked before any SQL is built, so an unknown key never prepares a statement.
  for (const auto& [key, value] : values) {
    if (!description.attribute(key)) return invalidValue(description.name, key, "no such attribute");
  }
  std::string columns, placeholders;
  // Every attribute is listed whether given or not, so one statement per entity serves every
  // insert; a key that is absent binds NULL through values.get.
  for (const auto& attribute : description.properties) {
    columns += (columns.empty() ? "" : ", ") + quoted(attribute.name);
    placeholders += placeholders.empty() ? "?" : ", ?";
  }
  auto insert =
      statement("INSERT INTO " + quoted(description.name) + " (" + columns + ") VALUES (" + placeholders + ")");
  if (!insert) return insert.error();
  int index = 1;
  for (const auto& attribute : description.properties) {
    if (auto bound = bindValue(**insert, index++, description, attribute, values.get(attribute.name)); !bound) {
      return bound.error();
    }
  }
  // The transaction begins only after every value has bound, so a refused value never starts one.
  if (auto begun = beginChange(); !begun) return begun.error();
  auto step = (*insert)->step();
  (*insert)->reset();
  if (!step) {
    // A failed step may have rolled the transaction back, so the cached counts may no longer hold.
    forgetCounts();
    return step.error();
  }
  // Only an entity already counted is adjusted; an entity not yet counted stays absent until
  // count() queries it.
  if (auto kept = counts_.find(description.name); kept != counts_.end()) kept->second += 1;
  return std::make_shared<LMAObjectID>(store_, description.name, database_->lastInsertRowId());
}

Result<std::vector<LMAManagedObject>> LMAObjectContext::fetch(const LMAFetchRequest& request) {
  checkThread();
  auto e = entity(request.entityName);
  if (!e) return e.error();
  const LMAEntityDescription& description = **e;

  std::string sql = "SELECT " + quoted(kRowColumn);
  if (request.includesPropertyValues) {
    for (const auto& attribute : description.properties) sql += ", " + quoted(attribute.name);
  }
  sql += " FROM " + quoted(description.name);
  const LMAAttributeDescription* condition = nullptr;
  if (request.predicate) {
    condition = description.attribute(request.predicate->attribute);
    if (!condition) return invalidValue(description.name, request.predicate->attribute, "no such attribute");
    const bool equal = request.predicate->comparison == LMAPredicate::Comparison::Equal;
    // There is only one condition: Equal gives "= ?1" and AtOrBefore gives "<= ?1". Numbered
    // parameters keep ?2 as the limit whether or not a condition is bound.
    sql += " WHERE " + quoted(condition->name) + (equal ? " = ?1" : " <= ?1");
  }
  if (!request.sortAttribute.empty()) {
    if (!description.attribute(request.sortAttribute)) {
      return invalidValue(description.name, request.sortAttribute, "no such attribute");
    }
    // rowId breaks ties, so objects with equal sort values come out in row order.
    sql += " ORDER BY " + quoted(request.sortAttribute) + ", " + quoted(kRowColumn);
  } else {
    sql += " ORDER BY " + quoted(kRowColumn);
  }
  sql += " LIMIT ?2";

  auto select = statement(sql);
  if (!select) return select.error();
  if (condition) {
    if (auto bound = bindValue(**select, 1, description, *condition, request.predicate->value); !bound) {
      return bound.error();
    }
  }
  // SQLite treats a negative LIMIT as no limit, so a fetchLimit of 0 binds -1, while a fetchLimit
  // of 5 binds 5.
  const std::int64_t limit = request.fetchLimit == 0 ? -1 : static_cast<std::int64_t>(request.fetchLimit);
  if (auto bound = (*select)->bindInt64(2, limit); !bound) return bound.error();

  std::vector<LMAManagedObject> objects;
  for (;;) {
    auto step = (*select)->step();
    if (!step) {
      (*select)->reset();
      return step.error();
    }
    if (*step == sqlite::Step::Done) break;
    LMAManagedObject object;
    // Column 0 is always rowId; the attribute columns start at 1 in the model's order, matching
    // the SELECT list built above.
    object.objectID = std::make_shared<LMAObjectID>(store_, description.name, (*select)->columnInt64(0));
    if (request.includesPropertyValues) {
      int column = 1;
      object.values.reserve(description.properties.size());
      for (const auto& attribute : description.properties) {
        object.values.append(attribute.name, columnValue(**select, column++, attribute));
      }
    }
    objects.push_back(std::move(object));
  }
  (*select)->reset();
  return objects;
}

Result<std::int64_t> LMAObjectContext::count(std::string_view entityName) {
  checkThread();
  auto e = entity(entityName);
  if (!e) return e.error();
  // A cached count answers without a query; the first count fills the cache, and insert and delete
  // keep it current.
  if (auto kept = counts_.find(entityName); kept != counts_.end()) return kept->second;
  auto select = statement("SELECT COUNT(*) FROM " + quoted((*e)->name));
  if (!select) return select.error();
  auto step = (*select)->step();
  const std::int64_t n = step ? (*select)->columnInt64(0) : 0;
  (*select)->reset();
  if (!step) return step.error();
  // Stored under the model's entity name, the same key that insert and delete adjust.
  counts_.emplace((*e)->name, n);
  return n;
}

Status LMAObjectContext::update(const LMAObjectID& id, const Dictionary& values) {
  checkThread();
  auto e = entity(id.entityName());
  if (!e) return e.error();
  const LMAEntityDescription& description = **e;
  // An id from another context is refused with an error here, whereas deleteObject answers false
  // for it.
  if (id.store() != store_) return invalidValue(description.name, "objectID", "an object of another store");
  // With no values there is nothing to write, and no transaction is begun.
  if (values.empty()) return {};
  std::string assignments;
  for (const auto& [key, value] : values) {
    if (!description.attribute(key)) return invalidValue(description.name, key, "no such attribute");
    // Assignments follow the dictionary's iteration order, and the bind loop below walks it again
    // in the same order, so parameter N matches the Nth key.
    assignments += (assignments.empty() ? "" : ", ") + quoted(key) + " = ?";
  }
  auto change =
      statement("UPDATE " + quoted(description.name) + " SET " + assignments + " WHERE " + quoted(kRowColumn) + " = ?");
  if (!change) return change.error();
  int index = 1;
  for (const auto& [key, value] : values) {
    if (auto bound = bindValue(**change, index++, description, *description.attribute(key), value); !bound) {
      return bound;
    }
  }
  // The row id binds last: with two keys, parameters 1 and 2 hold the values and 3 holds the row.
  if (auto bound = (*change)->bindInt64(index, id.row()); !bound) return bound;
  if (auto begun = beginChange(); !begun) return begun;
  auto step = (*change)->step();
  (*change)->reset();
  if (!step) return step.error();
  // An id whose row is already gone updates nothing and still succeeds.
  return {};
}

Result<bool> LMAObjectContext::deleteObject(const LMAObjectID& id) {
  checkThread();
  if (storeError_) return *storeError_;
  const LMAEntityDescription* description = model_.entity(id.entityName());
  // An unknown entity or an id from another store gives false, not an error.
  if (id.store() != store_ || !description) return false;
  auto remove = statement("DELETE FROM " + quoted(description->name) + " WHERE " + quoted(kRowColumn) + " = ?");
  if (!remove) return remove.error();
  if (auto bound = (*remove)->bindInt64(1, id.row()); !bound) return bound.error();
  if (auto begun = beginChange(); !begun) return begun.error();
  auto step = (*remove)->step();
  (*remove)->reset();
  if (!step) {
    forgetCounts();
    return step.error();
  }
  // changes() tells a row actually deleted apart from an id whose row was already gone.
  const bool deleted = database_->changes() > 0;
  // The cached count drops only when a row really went away.
  if (auto kept = counts_.find(description->name); deleted && kept != counts_.end()) kept->second -= 1;
  return deleted;
}

// True from the first change until a commit clears it, even if every change since then matched no
// rows.
bool LMAObjectContext::hasChanges() const { return transaction_.has_value(); }

Status LMAObjectContext::save() {
  checkThread();
  if (storeError_) return *storeError_;
  if (!transaction_) return {};
  auto committed = transaction_->commit();
  // Either the commit succeeded, or it failed and SQLite rolled back; in both cases the
  // transaction is over. While SQLite still holds it, transaction_ stays, so a later save() can
  // try the commit again.
  if (committed || !database_->inTransaction()) {
    transaction_.reset();
    // Rolled back by SQLite: what the counts assumed is gone.
    if (!committed) forgetCounts();
  }
  return committed;
}

}  // namespace fv
