/*
 * Keeps the Store in one SQLite file. The constructor opens a first connection, puts the file in
 * WAL mode, creates the tables, and adds the columns and indexes an older file lacks, throwing
 * when any of that fails. Each calling thread then gets its own connection on its first call, and
 * Impl::prepare lends each call a statement cached per connection and per SQL text, bound through
 * the SqlValue variant. The public methods build SQL from the column lists in RecordText.h and run
 * it through change, run, rows or firstRow. They map rows back through deviceFrom, keyFrom,
 * pushFrom and handleFrom, whose column order must match those lists. Every wrapper failure comes
 * back as StoreFailure::failed.
 */
#include "server/store/SqliteStore.h"

#include <chrono>
#include <map>
#include <memory>
#include <unordered_map>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/Mutex.h"
#include "platform/core/Try.h"
#include "platform/storage/Sqlite.h"
#include "server/store/RecordText.h"

namespace fvserver {
namespace {

using platform::sqlite::Database;
using platform::sqlite::Statement;
using platform::sqlite::Step;

// IF NOT EXISTS makes this a no-op on an existing file, and CREATE TABLE IF NOT EXISTS never
// changes a table that is already there. Columns that came later are therefore listed in
// kAddedColumns, not only here.
constexpr std::string_view kSqliteSchema = R"sql(
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  salt BLOB NOT NULL,
  password_digest BLOB NOT NULL,
  record TEXT NOT NULL,
  phone_digest TEXT NOT NULL DEFAULT '',
  present_since INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS devices_phone ON devices (phone_digest);
CREATE TABLE IF NOT EXISTS tokens (
  digest TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  user_id TEXT,
  issued INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS tokens_issued ON tokens (issued);
CREATE TABLE IF NOT EXISTS keys (
  key TEXT PRIMARY KEY,
  owner TEXT NOT NULL,
  parked INTEGER NOT NULL,
  expires INTEGER NOT NULL,
  instance TEXT NOT NULL,
  storage_id TEXT NOT NULL UNIQUE,
  downloads INTEGER NOT NULL DEFAULT 0,
  files TEXT NOT NULL,
  slot TEXT NOT NULL DEFAULT '',
  e2e INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS keys_owner ON keys (owner);
CREATE INDEX IF NOT EXISTS keys_instance ON keys (instance, expires);
CREATE TABLE IF NOT EXISTS pushes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  target TEXT NOT NULL,
  key TEXT NOT NULL,
  storage_id TEXT NOT NULL,
  sender TEXT NOT NULL,
  alert TEXT NOT NULL,
  created INTEGER NOT NULL,
  sealed TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS pushes_target ON pushes (target, storage_id);
CREATE TABLE IF NOT EXISTS reach (
  device TEXT NOT NULL,
  target TEXT NOT NULL,
  seen INTEGER NOT NULL,
  PRIMARY KEY (device, target)
);
CREATE INDEX IF NOT EXISTS reach_seen ON reach (seen);
CREATE TABLE IF NOT EXISTS invitations (
  selector TEXT PRIMARY KEY,
  digest TEXT NOT NULL,
  uses_left INTEGER NOT NULL,
  expires INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS invited (device TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS nearby_handles (
  handle TEXT PRIMARY KEY,
  searcher TEXT NOT NULL,
  target TEXT NOT NULL,
  issued INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS nearby_handles_searcher ON nearby_handles (searcher, issued);
CREATE INDEX IF NOT EXISTS nearby_handles_issued ON nearby_handles (issued);
)sql";

// A push whose key lives: the owner's key with that storage id, not
// expired, and not a device-to-device key already delivered. The time "now"
// is parameter ?1 of every statement that uses it.
constexpr std::string_view kSqliteLivePush =
    "EXISTS (SELECT 1 FROM keys k WHERE k.storage_id = p.storage_id AND k.owner = p.sender AND k.expires > ?1 "
    "AND (k.parked <> 0 OR k.downloads = 0))";

// Columns added after the first release: added to a database that lacks them.
constexpr std::tuple<std::string_view, std::string_view, std::string_view> kAddedColumns[] = {
    {"devices", "presence_address", "TEXT NOT NULL DEFAULT ''"},
    {"devices", "presence_bssid", "TEXT NOT NULL DEFAULT ''"},
    {"devices", "presence_latitude", "REAL"},
    {"devices", "presence_longitude", "REAL"},
    {"devices", "presence_details", "TEXT NOT NULL DEFAULT ''"},
    {"keys", "slot", "TEXT NOT NULL DEFAULT ''"},
    // A store made before keys had the mark: every key in it is plain.
    {"keys", "e2e", "INTEGER NOT NULL DEFAULT 0"},
    // A store made before pushes carried a sealed secret: none of them does.
    {"pushes", "sealed", "TEXT NOT NULL DEFAULT ''"},
};
// Run by makeSchema after the missing columns are added, since an older file has no presence
// columns to index before that.
constexpr std::string_view kAddedIndexes = R"sql(
CREATE INDEX IF NOT EXISTS devices_presence_address ON devices (presence_address);
CREATE INDEX IF NOT EXISTS devices_presence_bssid ON devices (presence_bssid);
)sql";

// kNearbyCondition with SQLite's numbered parameters.
std::string sqliteNearbyCondition() {
  // Each "{n}" becomes "?n" with its number kept, so the three parameters bind as since, address,
  // address: "present_since >= {1}" becomes "present_since >= ?1".
  std::string text(kNearbyCondition);
  // The search resumes at `at`, which now holds '?', so each pass finds the next placeholder;
  // every '{' in kNearbyCondition is closed by a '}'.
  for (size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at)) {
    const size_t end = text.find('}', at);
    // (Made piece by piece: a literal plus a temporary makes GCC 12 at -O3 warn wrongly, -Wrestrict.)
    std::string parameter(1, '?');
    parameter += text.substr(at + 1, end - at - 1);
    text.replace(at, end - at + 1, parameter);
  }
  return text;
}

// A failure of the SQLite wrapper as the store's error.
platform::Error failure(const platform::Error& error) {
  // Only the wrapper's description is kept; the failure kind is always StoreFailure::failed.
  return storeError(StoreFailure::failed, error.localizedDescription());
}

template <class T>
Store::Result<T> checked(platform::Result<T> result) {
  // The value passes through on success and the error goes through failure, so FERRO_TRY in Impl
  // and in the methods deals only in Store results.
  if (!result) return failure(result.error());
  return std::move(result).value();
}

Store::Status checked(const platform::Status& status) {
  if (!status) return failure(status.error());
  return {};
}

// A blob parameter (a text one is a string_view).
struct Blob {
  platform::ByteView bytes;
};
using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string_view, Blob>;

// Binds `parameters` to ?1, ?2, ... in order.
Store::Status bind(Statement& statement, const std::vector<SqlValue>& parameters) {
  // SQLite counts parameters from 1, so the index is raised before each bind. Entry i of the
  // vector goes to ?i, which numbered placeholders such as ?2 and ?11 in queuePush rely on.
  int index = 0;
  for (const auto& parameter : parameters) {
    ++index;
    // The bind call is picked at compile time by the alternative held: a string_view is bound as
    // text and a Blob as a blob, so binary columns must be wrapped in Blob.
    platform::Status bound = std::visit(
        [&](const auto& value) -> platform::Status {
          using Type = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<Type, std::nullptr_t>) {
            return statement.bindNull(index);
          } else if constexpr (std::is_same_v<Type, int64_t>) {
            return statement.bindInt64(index, value);
          } else if constexpr (std::is_same_v<Type, double>) {
            return statement.bindDouble(index, value);
          } else if constexpr (std::is_same_v<Type, std::string_view>) {
            return statement.bindText(index, value);
          } else {
            return statement.bindBlob(index, value.bytes);
          }
        },
        parameter);
    // The first failing bind ends the call with the earlier parameters still bound; Prepared's
    // release clears them when the statement goes back.
    FERRO_TRY(checked(bound));
  }
  return {};
}

// A device's presence appended to `parameters`, in the order of
// kDeviceColumns; `details` holds the text the last one points into.
void addPresence(std::vector<SqlValue>& parameters, const DevicePresence& presence, const std::string& details) {
  // Appends address and then details, the last two of kDeviceColumns, so insertDevice and
  // updateDevice must push their other columns first.
  parameters.push_back(std::string_view(presence.address));
  parameters.push_back(std::string_view(details));
}

// A statement lent for one call: a connection's kept one, reset with its
// parameters cleared when the call is done (a kept statement left part way
// through its rows would hold its read transaction open, and the connection
// would go on reading an old snapshot), or one of its own.
class Prepared {
 public:
  // A cached statement and whether a Prepared holds it now; prepare lends a slot only when inUse
  // is false.
  struct Slot {
    std::unique_ptr<Statement> statement;
    bool inUse = false;
  };

  Prepared() = default;
  // Borrowing marks the slot taken until release, while the statement stays owned by the slot.
  explicit Prepared(Slot& slot) : slot_(&slot), statement_(slot.statement.get()) { slot.inUse = true; }
  // A statement of its own, destroyed with this Prepared; release leaves it alone because slot_ is
  // null.
  explicit Prepared(Statement owned)
      : owned_(std::make_unique<Statement>(std::move(owned))), statement_(owned_.get()) {}
  // Moving takes the slot from `other`, so only one Prepared ever resets and frees a given slot.
  Prepared(Prepared&& other) noexcept
      : slot_(std::exchange(other.slot_, nullptr)),
        owned_(std::move(other.owned_)),
        statement_(std::exchange(other.statement_, nullptr)) {}
  Prepared& operator=(Prepared&& other) noexcept {
    if (this != &other) {
      // The statement held before goes back first. Otherwise its slot would stay marked in use,
      // and every later prepare of that text would compile a statement of its own.
      release();
      slot_ = std::exchange(other.slot_, nullptr);
      owned_ = std::move(other.owned_);
      statement_ = std::exchange(other.statement_, nullptr);
    }
    return *this;
  }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() { release(); }

  Statement& operator*() const { return *statement_; }
  Statement* operator->() const { return statement_; }

 private:
  // Does nothing for an owned or empty Prepared. Reset and clearBindings come before inUse is
  // cleared, so the next borrower finds the statement at its start with nothing bound.
  void release() {
    if (!slot_) return;
    statement_->reset();
    statement_->clearBindings();
    slot_->inUse = false;
    slot_ = nullptr;
  }

  Slot* slot_ = nullptr;
  std::unique_ptr<Statement> owned_;
  Statement* statement_ = nullptr;
};

}  // namespace

class SqliteStore::Impl {
 public:
  // The schema is made in the constructor, so a store whose file cannot be opened or brought up to
  // date is never made; the error's description becomes the exception's message.
  explicit Impl(const std::string& path) : path_(path) {
    if (auto made = makeSchema(); !made) throw std::runtime_error(made.error().localizedDescription());
  }

  // One thread's connection and the statements prepared on it, each kept
  // for the connection's life: the store's calls are a fixed set of texts
  // (their identifiers from fixed lists), so the cache holds one statement
  // for each at most.
  struct Connection {
    Database database;
    // Keyed by the whole SQL text, so every value goes in as a parameter and the texts stay a
    // fixed set.
    std::unordered_map<std::string, Prepared::Slot> statements;
  };

  // The calling thread's connection, made on its first call: each thread
  // (the workers that answer requests) uses its own, so that readers never
  // wait for one another and a writer waits only for SQLite's own lock.
  Store::Result<Connection*> threadConnection() EXCLUDES(mutex_) {
    // The mutex is held only for the lookup; opening happens unlocked, so a thread opening its
    // connection does not hold up others looking up theirs.
    const auto thread = std::this_thread::get_id();
    {
      platform::MutexLock lock(mutex_);
      if (auto found = connections_.find(thread); found != connections_.end()) return &found->second;
    }
    // A failure here adds no entry, so this thread's next call tries to open again.
    Database made = FERRO_TRY(checked(Database::open(path_)));
    // A lock held elsewhere (another process, a long write) is waited for
    // this long, then the call fails rather than hold its worker.
    FERRO_TRY(checked(made.setBusyTimeout(kBusyTimeout)));
    FERRO_TRY(checked(made.exec("PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;")));
    // Only this thread adds an entry under its own id, so none can have appeared while the lock
    // was free.
    platform::MutexLock lock(mutex_);
    return &connections_.emplace(thread, Connection{std::move(made), {}}).first->second;
  }

  // This thread's database for calls that read it beside a statement: changes and lastInsertRowId
  // report what this thread's connection last did.
  Store::Result<Database*> connection() {
    Connection* connection = FERRO_TRY(threadConnection());
    return &connection->database;
  }

  // `sql` prepared, with `parameters` bound: the statement prepared on this
  // connection before when there is one (compiling it again each call was
  // most of a short call's time), else compiled now and kept.
  Store::Result<Prepared> prepare(std::string_view sql, const std::vector<SqlValue>& parameters = {}) {
    Connection* connection = FERRO_TRY(threadConnection());
    // A text seen for the first time gets an empty slot, which the branch below fills.
    auto [slot, added] = connection->statements.try_emplace(std::string(sql));
    Prepared prepared;
    // Three cases. A kept statement that is free is lent. A kept one that is busy (the same text
    // running further up this thread's stack) leads to a fresh one of its own. With none kept yet,
    // the new statement is kept and lent.
    if (slot->second.statement && !slot->second.inUse) {
      prepared = Prepared(slot->second);
    } else {
      Statement statement = FERRO_TRY(checked(connection->database.prepare(sql)));
      if (slot->second.statement) {
        // The same text already under way on this thread (a call within a
        // call): this one is its own, finalized after use.
        prepared = Prepared(std::move(statement));
      } else {
        slot->second.statement = std::make_unique<Statement>(std::move(statement));
        prepared = Prepared(slot->second);
      }
    }
    // Binding comes after lending, so when a bind fails the Prepared's destructor still puts the
    // slot back reset.
    FERRO_TRY(bind(*prepared, parameters));
    return prepared;
  }

  // Runs a statement that returns no rows; answers the rows it changed.
  Store::Result<int64_t> change(std::string_view sql, const std::vector<SqlValue>& parameters) {
    // Only a statement that is done after its first step counts; one that yields a row is an
    // error, not a change.
    Prepared statement = FERRO_TRY(prepare(sql, parameters));
    Step step = FERRO_TRY(checked(statement->step()));
    if (step != Step::Done) return storeError(StoreFailure::failed, "a change returned rows");
    // changes is read on this thread's connection right after the step, with nothing run between,
    // so it counts this statement's rows.
    Database* database = FERRO_TRY(connection());
    return database->changes();
  }

  Store::Status run(std::string_view sql, const std::vector<SqlValue>& parameters) {
    FERRO_TRY(change(sql, parameters));
    return {};
  }

  // Every row of `sql`, each read by `read`.
  template <class Read>
  auto rows(std::string_view sql, const std::vector<SqlValue>& parameters, Read read)
      -> Store::Result<std::vector<decltype(read(std::declval<const Statement&>()))>> {
    // Steps until anything other than a row comes back; a failed step drops the rows read so far
    // and answers the error.
    std::vector<decltype(read(std::declval<const Statement&>()))> found;
    Prepared statement = FERRO_TRY(prepare(sql, parameters));
    for (;;) {
      Step step = FERRO_TRY(checked(statement->step()));
      if (step != Step::Row) return found;
      found.push_back(read(*statement));
    }
  }

  // The first row of `sql` read by `read`, or nothing.
  template <class Read>
  auto firstRow(std::string_view sql, const std::vector<SqlValue>& parameters, Read read)
      -> Store::Result<std::optional<decltype(read(std::declval<const Statement&>()))>> {
    using Row = std::optional<decltype(read(std::declval<const Statement&>()))>;
    // Stops after the first row. With no row the answer is an empty optional, so callers tell
    // absent from failed by the outer Result.
    Prepared statement = FERRO_TRY(prepare(sql, parameters));
    Step step = FERRO_TRY(checked(statement->step()));
    if (step != Step::Row) return Row();
    return Row(read(*statement));
  }

  // Column indexes follow kDeviceColumns (id, salt, password_digest, record, phone_digest,
  // present_since, presence_address, presence_details), so a change to that list must be made here
  // too. A bad record or details text reads as empty rather than failing.
  static DeviceRecord deviceFrom(const Statement& row) {
    DeviceRecord device;
    device.id = row.columnText(0);
    device.salt = row.columnBlob(1);
    device.passwordDigest = row.columnBlob(2);
    device.record = recordFromText(row.columnText(3));
    device.phoneDigest = row.columnText(4);
    device.presentSince = row.columnInt64(5);
    device.presence.address = row.columnText(6);
    readPresenceDetails(row.columnText(7), device.presence);
    return device;
  }

  static NearbyHandle handleFrom(const Statement& row) {
    return NearbyHandle{row.columnText(0), row.columnText(1), row.columnText(2), row.columnInt64(3)};
  }

  // Indexes follow kKeyColumns. parked and e2e are stored as 0 or 1, and the slot as hex; slot
  // text that does not decode reads as empty bytes.
  static KeyRecord keyFrom(const Statement& row) {
    KeyRecord key;
    key.key = row.columnText(0);
    key.ownerDeviceId = row.columnText(1);
    key.parked = row.columnInt64(2) != 0;
    key.expiresTime = row.columnInt64(3);
    key.instance = row.columnText(4);
    key.storageId = row.columnText(5);
    key.downloadCount = row.columnInt64(6);
    key.files = filesFromText(row.columnText(7));
    key.slot = platform::hexDecode(row.columnText(8)).value_or(platform::Bytes{});
    key.e2e = row.columnInt64(9) != 0;
    return key;
  }

  // Fields come in the order of kPushColumns, and sealed is hex like a key's slot.
  static PushRecord pushFrom(const Statement& row) {
    return PushRecord{row.columnInt64(0),
                      row.columnText(1),
                      row.columnText(2),
                      row.columnText(3),
                      row.columnText(4),
                      row.columnText(5),
                      row.columnInt64(6),
                      platform::hexDecode(row.columnText(7)).value_or(platform::Bytes{})};
  }

  // How long a call waits for a lock another connection holds before it fails.
  static constexpr std::chrono::milliseconds kBusyTimeout{2000};

 private:
  Store::Status makeSchema() {
    Database* first = FERRO_TRY(connection());
    FERRO_TRY(checked(first->exec("PRAGMA journal_mode=WAL;")));
    FERRO_TRY(checked(first->exec(kSqliteSchema)));
    for (const auto& [table, name, type] : kAddedColumns) {
      auto present = FERRO_TRY(firstRow("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", {table, name},
                                        [](const Statement& row) { return row.columnInt64(0); }));
      // A row with count 0 adds the column; no row, or a nonzero count, leaves the table as it is.
      if (present == std::optional<int64_t>(0)) {
        // Table and column names cannot be parameters, so the text is built, but only from the
        // fixed kAddedColumns list.
        FERRO_TRY(checked(first->exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(name) + " " +
                                      std::string(type))));
      }
    }
    FERRO_TRY(checked(first->exec(kAddedIndexes)));
    return {};
  }

  const std::string path_;
  platform::Mutex mutex_;
  // Nodes stay where they are: a worker keeps using its own entry unlocked.
  std::map<std::thread::id, Connection> connections_ GUARDED_BY(mutex_);
};

SqliteStore::SqliteStore(const std::string& path) : impl_(std::make_unique<Impl>(path)) {}
SqliteStore::~SqliteStore() = default;

// INSERT OR IGNORE leaves an existing id untouched. One changed row means a new device; zero means
// the id was taken, answered as false rather than as an error.
Store::Result<bool> SqliteStore::insertDevice(const DeviceRecord& device) {
  // record and details must outlive the parameters, which hold string_views into them.
  const std::string record = recordText(device.record);
  const std::string details = presenceDetailsText(device.presence);
  std::vector<SqlValue> parameters{std::string_view(device.id), Blob{device.salt}, Blob{device.passwordDigest},
                                    std::string_view(record), std::string_view(device.phoneDigest),
                                    device.presentSince};
  addPresence(parameters, device.presence, details);
  int64_t changed = FERRO_TRY(impl_->change(
      "INSERT OR IGNORE INTO devices (" + std::string(kDeviceColumns) + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      parameters));
  return changed == 1;
}

Store::Result<std::optional<DeviceRecord>> SqliteStore::device(const std::string& id) {
  return impl_->firstRow(selectDevicesWhere("id = ?"), {std::string_view(id)}, Impl::deviceFrom);
}

// Parameters follow the SET order: record, phone_digest, present_since, then address and details
// from addPresence, then id for the WHERE. An unknown id changes nothing and still succeeds.
Store::Status SqliteStore::updateDevice(const DeviceRecord& device) {
  const std::string record = recordText(device.record);
  const std::string details = presenceDetailsText(device.presence);
  std::vector<SqlValue> parameters{std::string_view(record), std::string_view(device.phoneDigest),
                                    device.presentSince};
  addPresence(parameters, device.presence, details);
  parameters.push_back(std::string_view(device.id));
  return impl_->run("UPDATE devices SET record = ?, phone_digest = ?, present_since = ?, presence_address = ?, "
                    "presence_details = ?, " + std::string(kForgottenPresence) + " WHERE id = ?",
                    parameters);
}

// The address goes in twice, as ?2 and ?3 of the condition; with an empty address, "?2 <> ''"
// matches nothing.
Store::Result<std::vector<DeviceRecord>> SqliteStore::nearbyCandidates(const NearbyQuery& query) {
  static const std::string condition = sqliteNearbyCondition();
  return impl_->rows(selectDevicesWhere(condition),
                     {query.since, std::string_view(query.address), std::string_view(query.address)},
                     Impl::deviceFrom);
}

Store::Result<std::vector<DeviceRecord>> SqliteStore::devicesWithPhoneDigest(const std::string& digest) {
  // At most 20 devices are answered for one phone digest.
  return impl_->rows(selectDevicesWhere("phone_digest = ? LIMIT 20"), {std::string_view(digest)}, Impl::deviceFrom);
}

Store::Status SqliteStore::insertToken(const std::string& digest, const TokenRecord& token) {
  // A digest inserted again replaces the older token. A missing user id is stored as NULL.
  return impl_->run("INSERT OR REPLACE INTO tokens (digest, device_id, user_id, issued) VALUES (?, ?, ?, ?)",
                    {std::string_view(digest), std::string_view(token.deviceId),
                     token.userId ? SqlValue(std::string_view(*token.userId)) : SqlValue(nullptr),
                     token.issuedTime});
}

Store::Result<std::optional<TokenRecord>> SqliteStore::token(const std::string& digest) {
  return impl_->firstRow("SELECT device_id, user_id, issued FROM tokens WHERE digest = ?", {std::string_view(digest)},
                         [](const Statement& row) {
                           TokenRecord token{row.columnText(0), std::nullopt, row.columnInt64(2)};
                           // NULL tells a token with no user apart from one whose user id is an
                           // empty text.
                           if (!row.columnIsNull(1)) token.userId = row.columnText(1);
                           return token;
                         });
}

Store::Status SqliteStore::removeToken(const std::string& digest) {
  return impl_->run("DELETE FROM tokens WHERE digest = ?", {std::string_view(digest)});
}

Store::Status SqliteStore::removeTokensIssuedBefore(int64_t time) {
  // Removes tokens issued strictly before `time`; a token issued exactly at `time` stays.
  return impl_->run("DELETE FROM tokens WHERE issued < ?", {time});
}

// As with insertDevice, the answer is false when the key text or the storage id already exists.
// Both are unique, and OR IGNORE skips a row that would break either.
Store::Result<bool> SqliteStore::insertKey(const KeyRecord& key) {
  const std::string files = filesText(key.files);
  const std::string slot = platform::hexEncode(key.slot);
  int64_t changed = FERRO_TRY(
      impl_->change("INSERT OR IGNORE INTO keys (key, owner, parked, expires, instance, storage_id, downloads, "
                    "files, slot, e2e) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {std::string_view(key.key), std::string_view(key.ownerDeviceId), int64_t{key.parked ? 1 : 0},
                     key.expiresTime, std::string_view(key.instance), std::string_view(key.storageId),
                     key.downloadCount, std::string_view(files), std::string_view(slot), int64_t{key.e2e ? 1 : 0}}));
  return changed == 1;
}

Store::Result<std::optional<KeyRecord>> SqliteStore::key(const std::string& text) {
  return impl_->firstRow(selectKeysWhere("key = ?"), {std::string_view(text)}, Impl::keyFrom);
}

Store::Result<std::optional<KeyRecord>> SqliteStore::keyByStorageId(const std::string& storageId) {
  return impl_->firstRow(selectKeysWhere("storage_id = ?"), {std::string_view(storageId)}, Impl::keyFrom);
}

Store::Result<std::optional<std::string>> SqliteStore::storageIdOfKey(const std::string& text) {
  return impl_->firstRow("SELECT storage_id FROM keys WHERE key = ?", {std::string_view(text)},
                         [](const Statement& row) { return row.columnText(0); });
}

Store::Result<bool> SqliteStore::removeKeyWithStorageId(const std::string& storageId) {
  // storage_id is unique, so at most one row goes; the answer is true when one did.
  int64_t changed = FERRO_TRY(impl_->change("DELETE FROM keys WHERE storage_id = ?", {std::string_view(storageId)}));
  return changed > 0;
}

// Reads the key, sets the times in order, and writes the whole list back. A missing key, or a
// count of times that differs from the file count, leaves the key as it was and still succeeds:
// three files and two times write nothing.
Store::Status SqliteStore::setFileTimes(const std::string& text, const std::vector<int64_t>& times) {
  auto record = FERRO_TRY(key(text));
  if (!record || record->files.size() != times.size()) return {};
  for (size_t i = 0; i < times.size(); ++i) record->files[i].time = times[i];
  const std::string files = filesText(record->files);
  return impl_->run("UPDATE keys SET files = ? WHERE key = ?", {std::string_view(files), std::string_view(text)});
}

Store::Status SqliteStore::setFileTime(const std::string& text, size_t index, int64_t time) {
  // The one entry is edited in place: the list is not decoded and written
  // again whole.
  return impl_->run(
      "UPDATE keys SET files = json_set(files, '$[' || ?1 || '].time', ?2) "
      "WHERE key = ?3 AND json_type(files, '$[' || ?1 || ']') = 'object'",
      {static_cast<int64_t>(index), time, std::string_view(text)});
}

Store::Status SqliteStore::countDownload(const std::string& text) {
  // The count is raised inside SQL, so two downloads at the same moment both count.
  return impl_->run("UPDATE keys SET downloads = downloads + 1 WHERE key = ?", {std::string_view(text)});
}

Store::Result<std::vector<KeyRecord>> SqliteStore::expiredKeys(const std::string& instance, int64_t now) {
  // expires <= now, so a key expiring exactly at now is already expired; at most 1000 keys come
  // back per call.
  return impl_->rows(selectKeysWhere("instance = ? AND expires <= ? LIMIT 1000"), {std::string_view(instance), now},
                     Impl::keyFrom);
}

Store::Result<std::vector<KeyRecord>> SqliteStore::keysOfInstance(const std::string& instance) {
  return impl_->rows(selectKeysWhere("instance = ?"), {std::string_view(instance)}, Impl::keyFrom);
}

// Sets the slot only while it is still empty, so the first writer wins. The answer is false when
// the key already has a slot or the storage id is unknown.
Store::Result<bool> SqliteStore::setKeySlot(const std::string& storageId, const platform::Bytes& slot) {
  const std::string text = platform::hexEncode(slot);
  int64_t changed = FERRO_TRY(impl_->change("UPDATE keys SET slot = ? WHERE storage_id = ? AND slot = ''",
                                            {std::string_view(text), std::string_view(storageId)}));
  return changed == 1;
}

Store::Status SqliteStore::setKeyInstance(const std::string& storageId, const std::string& instance) {
  return impl_->run("UPDATE keys SET instance = ? WHERE storage_id = ?",
                    {std::string_view(instance), std::string_view(storageId)});
}

// Adds up the sizes in the JSON file lists of the owner's parked keys, decoding each list here.
// Expiry is not checked, so expired keys still in the table count too.
Store::Result<uint64_t> SqliteStore::parkedBytes(const std::string& ownerDeviceId) {
  auto lists =
      FERRO_TRY(impl_->rows("SELECT files FROM keys WHERE owner = ? AND parked = 1", {std::string_view(ownerDeviceId)},
                            [](const Statement& row) { return row.columnText(0); }));
  uint64_t total = 0;
  for (const auto& files : lists) {
    for (const auto& file : filesFromText(files)) total += file.size;
  }
  return total;
}

Store::Result<int64_t> SqliteStore::liveKeyCount(const std::string& ownerDeviceId, int64_t now) {
  // Live means expires later than now; a key expiring exactly at now is not counted.
  auto count = FERRO_TRY(impl_->firstRow("SELECT COUNT(*) FROM keys WHERE owner = ? AND expires > ?",
                                         {std::string_view(ownerDeviceId), now},
                                         [](const Statement& row) { return row.columnInt64(0); }));
  return count.value_or(0);
}

// Answers the id of a push already waiting for this target and storage id, without checking any
// limit. Otherwise it answers the new row's id, or an empty optional when a limit turns the push
// away.
Store::Result<std::optional<int64_t>> SqliteStore::queuePush(const PushRecord& push, const PushQueueLimits& limits,
                                                             int64_t now) {
  auto waiting = FERRO_TRY(impl_->firstRow("SELECT id FROM pushes WHERE target = ? AND storage_id = ?",
                                           {std::string_view(push.targetDeviceId), std::string_view(push.storageId)},
                                           [](const Statement& row) { return row.columnInt64(0); }));
  if (waiting) return waiting;
  const std::string sealed = platform::hexEncode(push.sealed);
  // One statement: the counts and the insert cannot be split by another
  // writer. A sender the target knows (its searches named it since ?11)
  // is not counted among the strangers.
  const std::string live(kSqliteLivePush);
  auto knownSender = [](std::string_view sender) {
    return "EXISTS (SELECT 1 FROM reach r WHERE r.device = ?2 AND r.target = " + std::string(sender) +
           " AND r.seen >= ?11)";
  };
  // Parameters: ?1 now (used by kSqliteLivePush), ?2 target, ?3 key, ?4 storage id, ?5 sender, ?6
  // alert, ?7 created, ?8 perTarget, ?9 perSender, ?10 fromStrangers, ?11 knownSince, ?12 sealed
  // hex. The SELECT yields its one row only when live pushes to the target number below ?8, those
  // from this sender below ?9, and the sender is known or live pushes from unknown senders number
  // below ?10. Example: perTarget 50 with 50 live pushes inserts nothing.
  int64_t changed = FERRO_TRY(impl_->change(
      "INSERT INTO pushes (target, key, storage_id, sender, alert, created, sealed) "
      "SELECT ?2, ?3, ?4, ?5, ?6, ?7, ?12 WHERE "
      "(SELECT COUNT(*) FROM pushes p WHERE p.target = ?2 AND " +
          live +
          ") < ?8 "
          "AND (SELECT COUNT(*) FROM pushes p WHERE p.target = ?2 AND p.sender = ?5 AND " +
          live +
          ") < ?9 "
          "AND (" +
          knownSender("?5") + " OR (SELECT COUNT(*) FROM pushes p WHERE p.target = ?2 AND " + live + " AND NOT " +
          knownSender("p.sender") + ") < ?10)",
      {now, std::string_view(push.targetDeviceId), std::string_view(push.key), std::string_view(push.storageId),
       std::string_view(push.fromDeviceId), std::string_view(push.alert), push.createdTime, limits.perTarget,
       limits.perSender, limits.fromStrangers, limits.knownSince, std::string_view(sealed)}));
  // No inserted row means a limit was reached, which is an empty answer, not an error.
  if (changed != 1) return std::optional<int64_t>();
  Database* database = FERRO_TRY(impl_->connection());
  // lastInsertRowId is read on this thread's own connection, so another thread's insert cannot
  // show up here.
  return std::optional<int64_t>(database->lastInsertRowId());
}

Store::Result<std::vector<PushRecord>> SqliteStore::pendingPushes(const std::string& targetDeviceId, int64_t now,
                                                                  size_t most) {
  // Only pushes whose key still lives, oldest id first, at most `most`. ?1 is now for
  // kSqliteLivePush, so the target and the limit are ?2 and ?3.
  return impl_->rows("SELECT " + std::string(kPushColumns) + " FROM pushes p WHERE p.target = ?2 AND " +
                         std::string(kSqliteLivePush) + " ORDER BY p.id LIMIT ?3",
                     {now, std::string_view(targetDeviceId), static_cast<int64_t>(most)}, Impl::pushFrom);
}

Store::Status SqliteStore::removePushes(const std::string& targetDeviceId, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  // A list longer than kMostRemovedPushes is refused as a whole; none of its pushes is removed.
  if (ids.size() > kMostRemovedPushes) return storeError(StoreFailure::failed, "too many pushes to remove at once");
  // The ids as one JSON array: one statement of one text, whatever their number.
  const std::string list = idListText(ids, '[', ']');
  // A listed id whose push has another target stays in the table.
  return impl_->run("DELETE FROM pushes WHERE target = ? AND id IN (SELECT value FROM json_each(?))",
                    {std::string_view(targetDeviceId), std::string_view(list)});
}

Store::Status SqliteStore::removeEndedPushes(int64_t now) {
  // Deletes every push whose key has expired, is gone, or is a device-to-device key already
  // downloaded: each push for which kSqliteLivePush is false at now.
  return impl_->run("DELETE FROM pushes WHERE id IN (SELECT p.id FROM pushes p WHERE NOT " +
                        std::string(kSqliteLivePush) + ")",
                    {now});
}

Store::Status SqliteStore::rememberReach(const std::string& deviceId, const std::vector<std::string>& named,
                                         int64_t now) {
  if (named.empty()) return {};
  // Searches are frequent and mostly name the same devices again: a pair
  // seen within the last day is not written again.
  Database* database = FERRO_TRY(impl_->connection());
  // One transaction around all the names, so a search naming many devices commits once.
  auto transaction = FERRO_TRY(checked(database->beginTransaction(platform::sqlite::TransactionMode::Deferred)));
  // The upsert rewrites seen only when the stored time is more than 86400 seconds older than now.
  // A stored seen of 1000 stays at now 80000, since 1000 is not below -6400. At now 90000 it
  // becomes 90000, since 1000 is below 3600.
  Prepared statement =
      FERRO_TRY(impl_->prepare("INSERT INTO reach (device, target, seen) VALUES (?, ?, ?) "
                               "ON CONFLICT (device, target) DO UPDATE SET seen = excluded.seen "
                               "WHERE reach.seen < excluded.seen - 86400"));
  for (const auto& target : named) {
    // The same statement is reset and bound again for each name.
    statement->reset();
    FERRO_TRY(bind(*statement, {std::string_view(deviceId), std::string_view(target), now}));
    Step step = FERRO_TRY(checked(statement->step()));
    if (step != Step::Done) return storeError(StoreFailure::failed, "a change returned rows");
  }
  return checked(transaction.commit());
}

Store::Result<bool> SqliteStore::mayReach(const std::string& deviceId, const std::string& target, int64_t since) {
  // True only when the device's searches named target at or after `since`; older rows count for
  // nothing, even before forgetReachBefore removes them.
  auto found = FERRO_TRY(impl_->firstRow("SELECT 1 FROM reach WHERE device = ? AND target = ? AND seen >= ?",
                                         {std::string_view(deviceId), std::string_view(target), since},
                                         [](const Statement& row) { return row.columnInt64(0); }));
  return found.has_value();
}

Store::Status SqliteStore::forgetReachBefore(int64_t time) {
  return impl_->run("DELETE FROM reach WHERE seen < ?", {time});
}

Store::Result<bool> SqliteStore::insertInvitation(const InvitationRecord& invitation) {
  int64_t changed = FERRO_TRY(
      impl_->change("INSERT OR IGNORE INTO invitations (selector, digest, uses_left, expires) VALUES (?, ?, ?, ?)",
                    {std::string_view(invitation.selector), std::string_view(invitation.digest), invitation.usesLeft,
                     invitation.expiresTime}));
  // False when the selector is already present.
  return changed > 0;
}

Store::Result<std::optional<InvitationRecord>> SqliteStore::invitation(const std::string& selector) {
  return impl_->firstRow("SELECT selector, digest, uses_left, expires FROM invitations WHERE selector = ?",
                         {std::string_view(selector)}, [](const Statement& row) {
                           return InvitationRecord{row.columnText(0), row.columnText(1), row.columnInt64(2),
                                                   row.columnInt64(3)};
                         });
}

Store::Result<bool> SqliteStore::spendInvitation(const std::string& selector, int64_t now) {
  // The check and the decrement are one statement, so two spends of a one-use invitation cannot
  // both succeed. The answer is false when the invitation is used up, has expires at or before
  // now, or is unknown.
  int64_t changed =
      FERRO_TRY(impl_->change("UPDATE invitations SET uses_left = uses_left - 1 WHERE selector = ? AND uses_left > 0 "
                              "AND expires > ?",
                              {std::string_view(selector), now}));
  return changed > 0;
}

Store::Status SqliteStore::markInvited(const std::string& deviceId) {
  // A device already marked stays marked; marking it again is not an error.
  return impl_->run("INSERT OR IGNORE INTO invited (device) VALUES (?)", {std::string_view(deviceId)});
}

Store::Result<bool> SqliteStore::isInvited(const std::string& deviceId) {
  auto found = FERRO_TRY(impl_->firstRow("SELECT 1 FROM invited WHERE device = ?", {std::string_view(deviceId)},
                                         [](const Statement& row) { return row.columnInt64(0); }));
  return found.has_value();
}

Store::Result<std::vector<NearbyHandle>> SqliteStore::nearbyHandles(const std::string& searcher, int64_t since) {
  // Newest first, at most 1000 handles issued at or after `since`.
  return impl_->rows("SELECT " + std::string(kNearbyHandleColumns) +
                         " FROM nearby_handles WHERE searcher = ? AND issued >= ? ORDER BY issued DESC LIMIT 1000",
                     {std::string_view(searcher), since}, Impl::handleFrom);
}

Store::Status SqliteStore::insertNearbyHandle(const NearbyHandle& handle) {
  // A plain INSERT: a handle that already exists fails the call with StoreFailure::failed instead
  // of being replaced.
  return impl_->run("INSERT INTO nearby_handles (" + std::string(kNearbyHandleColumns) + ") VALUES (?, ?, ?, ?)",
                    {std::string_view(handle.handle), std::string_view(handle.searcher),
                     std::string_view(handle.target), handle.issued});
}

Store::Result<std::optional<NearbyHandle>> SqliteStore::nearbyHandle(const std::string& handle) {
  return impl_->firstRow("SELECT " + std::string(kNearbyHandleColumns) + " FROM nearby_handles WHERE handle = ?",
                         {std::string_view(handle)}, Impl::handleFrom);
}

Store::Status SqliteStore::forgetNearbyHandlesBefore(int64_t time) {
  return impl_->run("DELETE FROM nearby_handles WHERE issued < ?", {time});
}

Store::Status SqliteStore::probe() {
  // Counts at most one row of keys, so the answer is 0 or 1 whether or not keys is empty; the call
  // checks that the file can be read without scanning the table.
  auto count = FERRO_TRY(impl_->firstRow("SELECT COUNT(*) FROM (SELECT 1 FROM keys LIMIT 1)", {},
                                         [](const Statement& row) { return row.columnInt64(0); }));
  if (!count) return storeError(StoreFailure::failed, "the probe returned no row");
  return {};
}

}  // namespace fvserver
