#include "server/store/SqliteStore.h"

#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/core/Mutex.h"
#include "platform/storage/Sqlite.h"
#include "server/store/RecordText.h"

namespace fvserver {
namespace {

using platform::sqlite::Database;
using platform::sqlite::Statement;
using platform::sqlite::Step;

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
  files TEXT NOT NULL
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
  created INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS pushes_target ON pushes (target, storage_id);
CREATE TABLE IF NOT EXISTS reach (
  device TEXT NOT NULL,
  target TEXT NOT NULL,
  seen INTEGER NOT NULL,
  PRIMARY KEY (device, target)
);
CREATE INDEX IF NOT EXISTS reach_seen ON reach (seen);
)sql";

// A push whose key lives: the owner's key with that storage id, not
// expired, and not a device-to-device key already delivered.
constexpr std::string_view kSqliteLivePush =
    "EXISTS (SELECT 1 FROM keys k WHERE k.storage_id = p.storage_id AND k.owner = p.sender AND k.expires > :now "
    "AND (k.parked <> 0 OR k.downloads = 0))";

// Columns added after the first release: added to a database that lacks them.
constexpr std::pair<std::string_view, std::string_view> kAddedDeviceColumns[] = {
    {"presence_address", "TEXT NOT NULL DEFAULT ''"},
    {"presence_bssid", "TEXT NOT NULL DEFAULT ''"},
    {"presence_latitude", "REAL"},
    {"presence_longitude", "REAL"},
    {"presence_details", "TEXT NOT NULL DEFAULT ''"},
};
constexpr std::string_view kAddedIndexes = R"sql(
CREATE INDEX IF NOT EXISTS devices_presence_address ON devices (presence_address);
CREATE INDEX IF NOT EXISTS devices_presence_bssid ON devices (presence_bssid);
)sql";

// kNearbyCondition with SQLite's numbered parameters.
std::string sqliteNearbyCondition() {
  std::string text(kNearbyCondition);
  for (size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at)) {
    const size_t end = text.find('}', at);
    // (Made piece by piece: a literal plus a temporary makes GCC 12 at -O3 warn wrongly, -Wrestrict.)
    std::string parameter(1, '?');
    parameter += text.substr(at + 1, end - at - 1);
    text.replace(at, end - at + 1, parameter);
  }
  return text;
}

[[noreturn]] void fail(const platform::Error& error) {
  throw std::runtime_error("database: " + error.localizedDescription());
}

template <class T>
T checked(platform::Result<T> result) {
  if (!result) fail(result.error());
  return std::move(result.value());
}

void checked(platform::Status status) {
  if (!status) fail(status.error());
}

}  // namespace

class SqliteStore::Impl {
 public:
  explicit Impl(const std::string& path) : path_(path) {
    Database& first = connection();
    checked(first.exec("PRAGMA journal_mode=WAL;"));
    checked(first.exec(kSqliteSchema));
    for (const auto& [name, type] : kAddedDeviceColumns) {
      auto present = prepare("SELECT COUNT(*) FROM pragma_table_info('devices') WHERE name = ?");
      checked(present.bindText(1, name));
      if (checked(present.step()) == Step::Row && present.columnInt64(0) == 0) {
        checked(first.exec("ALTER TABLE devices ADD COLUMN " + std::string(name) + " " + std::string(type)));
      }
    }
    checked(first.exec(kAddedIndexes));
  }

  // The calling thread's connection, made on its first call: each thread
  // (the workers that answer requests) uses its own, so that readers never
  // wait for one another and a writer waits only for SQLite's own lock.
  Database& connection() EXCLUDES(mutex_) {
    const auto thread = std::this_thread::get_id();
    {
      platform::MutexLock lock(mutex_);
      if (auto found = connections_.find(thread); found != connections_.end()) return found->second;
    }
    Database made = checked(Database::open(path_));
    // A lock held elsewhere (another process, a long write) is waited for
    // this long, then the call fails rather than hold its worker.
    checked(made.setBusyTimeout(kBusyTimeout));
    checked(made.exec("PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"));
    platform::MutexLock lock(mutex_);
    return connections_.emplace(thread, std::move(made)).first->second;
  }

  Statement prepare(std::string_view sql) { return checked(connection().prepare(sql)); }

  // Runs a statement that returns no rows.
  void run(Statement& statement) {
    if (checked(statement.step()) != Step::Done) throw std::runtime_error("database: a change returned rows");
  }

  static DeviceRecord deviceFrom(const Statement& row) {
    DeviceRecord device;
    device.id = row.columnText(0);
    device.salt = row.columnBlob(1);
    device.passwordDigest = row.columnBlob(2);
    device.record = recordFromText(row.columnText(3));
    device.phoneDigest = row.columnText(4);
    device.presentSince = row.columnInt64(5);
    device.presence.address = row.columnText(6);
    device.presence.bssid = row.columnText(7);
    if (!row.columnIsNull(8) && !row.columnIsNull(9)) {
      device.presence.latitude = row.columnDouble(8);
      device.presence.longitude = row.columnDouble(9);
    }
    readPresenceDetails(row.columnText(10), device.presence);
    return device;
  }

  std::vector<DeviceRecord> devices(Statement& statement) {
    std::vector<DeviceRecord> found;
    while (checked(statement.step()) == Step::Row) found.push_back(deviceFrom(statement));
    return found;
  }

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
    return key;
  }

  std::vector<KeyRecord> keys(Statement& statement) {
    std::vector<KeyRecord> found;
    while (checked(statement.step()) == Step::Row) found.push_back(keyFrom(statement));
    return found;
  }

  // Binds a device's presence to parameters `first`.. `first` + 4.
  static void bindPresence(Statement& statement, int first, const DevicePresence& presence) {
    checked(statement.bindText(first, presence.address));
    checked(statement.bindText(first + 1, presence.bssid));
    if (presence.latitude && presence.longitude) {
      checked(statement.bindDouble(first + 2, *presence.latitude));
      checked(statement.bindDouble(first + 3, *presence.longitude));
    } else {
      checked(statement.bindNull(first + 2));
      checked(statement.bindNull(first + 3));
    }
    checked(statement.bindText(first + 4, presenceDetailsText(presence)));
  }

  static PushRecord pushFrom(const Statement& row) {
    return PushRecord{row.columnInt64(0), row.columnText(1), row.columnText(2), row.columnText(3),
                      row.columnText(4),  row.columnText(5), row.columnInt64(6)};
  }

  static constexpr std::chrono::milliseconds kBusyTimeout{2000};

 private:
  const std::string path_;
  platform::Mutex mutex_;
  std::map<std::thread::id, Database> connections_ GUARDED_BY(mutex_);
};

SqliteStore::SqliteStore(const std::string& path) : impl_(std::make_unique<Impl>(path)) {}
SqliteStore::~SqliteStore() = default;

bool SqliteStore::insertDevice(const DeviceRecord& device) {
  auto statement = impl_->prepare(
      "INSERT OR IGNORE INTO devices (" + std::string(kDeviceColumns) + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  checked(statement.bindText(1, device.id));
  checked(statement.bindBlob(2, device.salt));
  checked(statement.bindBlob(3, device.passwordDigest));
  checked(statement.bindText(4, recordText(device.record)));
  checked(statement.bindText(5, device.phoneDigest));
  checked(statement.bindInt64(6, device.presentSince));
  Impl::bindPresence(statement, 7, device.presence);
  impl_->run(statement);
  return impl_->connection().changes() == 1;
}

std::optional<DeviceRecord> SqliteStore::device(const std::string& id) {
  auto statement = impl_->prepare("SELECT " + std::string(kDeviceColumns) + " FROM devices WHERE id = ?");
  checked(statement.bindText(1, id));
  auto found = impl_->devices(statement);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

void SqliteStore::updateDevice(const DeviceRecord& device) {
  auto statement = impl_->prepare(
      "UPDATE devices SET record = ?, phone_digest = ?, present_since = ?, presence_address = ?, presence_bssid = ?, "
      "presence_latitude = ?, presence_longitude = ?, presence_details = ? WHERE id = ?");
  checked(statement.bindText(1, recordText(device.record)));
  checked(statement.bindText(2, device.phoneDigest));
  checked(statement.bindInt64(3, device.presentSince));
  Impl::bindPresence(statement, 4, device.presence);
  checked(statement.bindText(9, device.id));
  impl_->run(statement);
}

std::vector<DeviceRecord> SqliteStore::nearbyCandidates(const NearbyQuery& query) {
  static const std::string condition = sqliteNearbyCondition();
  auto statement = impl_->prepare("SELECT " + std::string(kDeviceColumns) + " FROM devices WHERE " + condition);
  checked(statement.bindInt64(1, query.since));
  checked(statement.bindText(2, query.address));
  checked(statement.bindText(3, query.address));
  checked(statement.bindText(4, query.bssid));
  checked(statement.bindText(5, query.bssid));
  if (query.box) {
    checked(statement.bindDouble(6, query.box->minLatitude));
    checked(statement.bindDouble(7, query.box->maxLatitude));
    checked(statement.bindDouble(8, query.box->minLongitude));
    checked(statement.bindDouble(9, query.box->maxLongitude));
  } else {
    for (int i = 6; i <= 9; ++i) checked(statement.bindNull(i));
  }
  return impl_->devices(statement);
}

std::vector<DeviceRecord> SqliteStore::devicesWithPhoneDigest(const std::string& digest) {
  auto statement =
      impl_->prepare("SELECT " + std::string(kDeviceColumns) + " FROM devices WHERE phone_digest = ? LIMIT 20");
  checked(statement.bindText(1, digest));
  return impl_->devices(statement);
}

void SqliteStore::insertToken(const std::string& digest, const TokenRecord& token) {
  auto statement =
      impl_->prepare("INSERT OR REPLACE INTO tokens (digest, device_id, user_id, issued) VALUES (?, ?, ?, ?)");
  checked(statement.bindText(1, digest));
  checked(statement.bindText(2, token.deviceId));
  if (token.userId) {
    checked(statement.bindText(3, *token.userId));
  } else {
    checked(statement.bindNull(3));
  }
  checked(statement.bindInt64(4, token.issuedTime));
  impl_->run(statement);
}

std::optional<TokenRecord> SqliteStore::token(const std::string& digest) {
  auto statement = impl_->prepare("SELECT device_id, user_id, issued FROM tokens WHERE digest = ?");
  checked(statement.bindText(1, digest));
  if (checked(statement.step()) != Step::Row) return std::nullopt;
  TokenRecord token{statement.columnText(0), std::nullopt, statement.columnInt64(2)};
  if (!statement.columnIsNull(1)) token.userId = statement.columnText(1);
  return token;
}

void SqliteStore::removeToken(const std::string& digest) {
  auto statement = impl_->prepare("DELETE FROM tokens WHERE digest = ?");
  checked(statement.bindText(1, digest));
  impl_->run(statement);
}

void SqliteStore::removeTokensIssuedBefore(int64_t time) {
  auto statement = impl_->prepare("DELETE FROM tokens WHERE issued < ?");
  checked(statement.bindInt64(1, time));
  impl_->run(statement);
}

bool SqliteStore::insertKey(const KeyRecord& key) {
  auto statement = impl_->prepare(
      "INSERT OR IGNORE INTO keys (key, owner, parked, expires, instance, storage_id, downloads, files) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  checked(statement.bindText(1, key.key));
  checked(statement.bindText(2, key.ownerDeviceId));
  checked(statement.bindInt64(3, key.parked ? 1 : 0));
  checked(statement.bindInt64(4, key.expiresTime));
  checked(statement.bindText(5, key.instance));
  checked(statement.bindText(6, key.storageId));
  checked(statement.bindInt64(7, key.downloadCount));
  checked(statement.bindText(8, filesText(key.files)));
  impl_->run(statement);
  return impl_->connection().changes() == 1;
}

std::optional<KeyRecord> SqliteStore::key(const std::string& text) {
  auto statement = impl_->prepare("SELECT " + std::string(kKeyColumns) + " FROM keys WHERE key = ?");
  checked(statement.bindText(1, text));
  auto found = impl_->keys(statement);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::optional<KeyRecord> SqliteStore::keyByStorageId(const std::string& storageId) {
  auto statement = impl_->prepare("SELECT " + std::string(kKeyColumns) + " FROM keys WHERE storage_id = ?");
  checked(statement.bindText(1, storageId));
  auto found = impl_->keys(statement);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::optional<std::string> SqliteStore::storageIdOfKey(const std::string& text) {
  auto statement = impl_->prepare("SELECT storage_id FROM keys WHERE key = ?");
  checked(statement.bindText(1, text));
  if (checked(statement.step()) != Step::Row) return std::nullopt;
  return statement.columnText(0);
}

void SqliteStore::removeKey(const std::string& text) {
  auto statement = impl_->prepare("DELETE FROM keys WHERE key = ?");
  checked(statement.bindText(1, text));
  impl_->run(statement);
}

void SqliteStore::setFileTimes(const std::string& text, const std::vector<int64_t>& times) {
  auto record = key(text);
  if (!record || record->files.size() != times.size()) return;
  for (size_t i = 0; i < times.size(); ++i) record->files[i].time = times[i];
  auto statement = impl_->prepare("UPDATE keys SET files = ? WHERE key = ?");
  checked(statement.bindText(1, filesText(record->files)));
  checked(statement.bindText(2, text));
  impl_->run(statement);
}

void SqliteStore::setFileTime(const std::string& text, size_t index, int64_t time) {
  // The one entry is edited in place: the list is not decoded and written
  // again whole.
  auto statement = impl_->prepare(
      "UPDATE keys SET files = json_set(files, '$[' || ?1 || '].time', ?2) "
      "WHERE key = ?3 AND json_type(files, '$[' || ?1 || ']') = 'object'");
  checked(statement.bindInt64(1, static_cast<int64_t>(index)));
  checked(statement.bindInt64(2, time));
  checked(statement.bindText(3, text));
  impl_->run(statement);
}

void SqliteStore::countDownload(const std::string& text) {
  auto statement = impl_->prepare("UPDATE keys SET downloads = downloads + 1 WHERE key = ?");
  checked(statement.bindText(1, text));
  impl_->run(statement);
}

std::vector<KeyRecord> SqliteStore::expiredKeys(const std::string& instance, int64_t now) {
  auto statement = impl_->prepare("SELECT " + std::string(kKeyColumns) +
                                  " FROM keys WHERE instance = ? AND expires <= ? LIMIT 1000");
  checked(statement.bindText(1, instance));
  checked(statement.bindInt64(2, now));
  return impl_->keys(statement);
}

std::vector<KeyRecord> SqliteStore::keysOfInstance(const std::string& instance) {
  auto statement = impl_->prepare("SELECT " + std::string(kKeyColumns) + " FROM keys WHERE instance = ?");
  checked(statement.bindText(1, instance));
  return impl_->keys(statement);
}

void SqliteStore::setKeyInstance(const std::string& storageId, const std::string& instance) {
  auto statement = impl_->prepare("UPDATE keys SET instance = ? WHERE storage_id = ?");
  checked(statement.bindText(1, instance));
  checked(statement.bindText(2, storageId));
  impl_->run(statement);
}

uint64_t SqliteStore::parkedBytes(const std::string& ownerDeviceId) {
  auto statement = impl_->prepare("SELECT files FROM keys WHERE owner = ? AND parked = 1");
  checked(statement.bindText(1, ownerDeviceId));
  uint64_t total = 0;
  while (checked(statement.step()) == Step::Row) {
    for (const auto& file : filesFromText(statement.columnText(0))) total += file.size;
  }
  return total;
}

int64_t SqliteStore::liveKeyCount(const std::string& ownerDeviceId, int64_t now) {
  auto statement = impl_->prepare("SELECT COUNT(*) FROM keys WHERE owner = ? AND expires > ?");
  checked(statement.bindText(1, ownerDeviceId));
  checked(statement.bindInt64(2, now));
  if (checked(statement.step()) != Step::Row) return 0;
  return statement.columnInt64(0);
}

std::optional<int64_t> SqliteStore::queuePush(const PushRecord& push, int64_t most, int64_t now) {
  auto waiting = impl_->prepare("SELECT id FROM pushes WHERE target = ? AND storage_id = ?");
  checked(waiting.bindText(1, push.targetDeviceId));
  checked(waiting.bindText(2, push.storageId));
  if (checked(waiting.step()) == Step::Row) return waiting.columnInt64(0);
  // One statement: the count and the insert cannot be split by another writer.
  auto statement = impl_->prepare(
      "INSERT INTO pushes (target, key, storage_id, sender, alert, created) "
      "SELECT :target, :key, :storage, :sender, :alert, :created WHERE "
      "(SELECT COUNT(*) FROM pushes p WHERE p.target = :target AND " + std::string(kSqliteLivePush) + ") < :most");
  checked(statement.bindText(":target", push.targetDeviceId));
  checked(statement.bindText(":key", push.key));
  checked(statement.bindText(":storage", push.storageId));
  checked(statement.bindText(":sender", push.fromDeviceId));
  checked(statement.bindText(":alert", push.alert));
  checked(statement.bindInt64(":created", push.createdTime));
  checked(statement.bindInt64(":now", now));
  checked(statement.bindInt64(":most", most));
  impl_->run(statement);
  if (impl_->connection().changes() != 1) return std::nullopt;
  return impl_->connection().lastInsertRowId();
}

std::vector<PushRecord> SqliteStore::pendingPushes(const std::string& targetDeviceId, int64_t now, size_t most) {
  auto statement = impl_->prepare("SELECT " + std::string(kPushColumns) + " FROM pushes p WHERE p.target = :target AND " +
                                  std::string(kSqliteLivePush) + " ORDER BY p.id LIMIT :most");
  checked(statement.bindText(":target", targetDeviceId));
  checked(statement.bindInt64(":now", now));
  checked(statement.bindInt64(":most", static_cast<int64_t>(most)));
  std::vector<PushRecord> found;
  while (checked(statement.step()) == Step::Row) found.push_back(Impl::pushFrom(statement));
  return found;
}

void SqliteStore::removePush(const std::string& targetDeviceId, int64_t id) {
  auto statement = impl_->prepare("DELETE FROM pushes WHERE target = ? AND id = ?");
  checked(statement.bindText(1, targetDeviceId));
  checked(statement.bindInt64(2, id));
  impl_->run(statement);
}

void SqliteStore::removeEndedPushes(int64_t now) {
  auto statement = impl_->prepare("DELETE FROM pushes WHERE id IN (SELECT p.id FROM pushes p WHERE NOT " +
                                  std::string(kSqliteLivePush) + ")");
  checked(statement.bindInt64(":now", now));
  impl_->run(statement);
}

void SqliteStore::rememberReach(const std::string& deviceId, const std::vector<std::string>& named, int64_t now) {
  if (named.empty()) return;
  // Searches are frequent and mostly name the same devices again: a pair
  // seen within the last day is not written again.
  auto transaction = checked(impl_->connection().beginTransaction(platform::sqlite::TransactionMode::Deferred));
  auto statement = impl_->prepare(
      "INSERT INTO reach (device, target, seen) VALUES (?, ?, ?) "
      "ON CONFLICT (device, target) DO UPDATE SET seen = excluded.seen WHERE reach.seen < excluded.seen - 86400");
  for (const auto& target : named) {
    statement.reset();
    checked(statement.bindText(1, deviceId));
    checked(statement.bindText(2, target));
    checked(statement.bindInt64(3, now));
    impl_->run(statement);
  }
  checked(transaction.commit());
}

bool SqliteStore::mayReach(const std::string& deviceId, const std::string& target, int64_t since) {
  auto statement = impl_->prepare("SELECT 1 FROM reach WHERE device = ? AND target = ? AND seen >= ?");
  checked(statement.bindText(1, deviceId));
  checked(statement.bindText(2, target));
  checked(statement.bindInt64(3, since));
  return checked(statement.step()) == Step::Row;
}

void SqliteStore::forgetReachBefore(int64_t time) {
  auto statement = impl_->prepare("DELETE FROM reach WHERE seen < ?");
  checked(statement.bindInt64(1, time));
  impl_->run(statement);
}

void SqliteStore::probe() {
  auto statement = impl_->prepare("SELECT COUNT(*) FROM (SELECT 1 FROM keys LIMIT 1)");
  if (checked(statement.step()) != Step::Row) throw std::runtime_error("database: the probe returned no row");
}

}  // namespace fvserver
