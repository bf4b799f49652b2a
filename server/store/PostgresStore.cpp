#include "server/store/PostgresStore.h"

#include <libpq-fe.h>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <thread>

#include "platform/core/Data.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "platform/core/Try.h"
#include "server/store/RecordText.h"

namespace fvserver {
namespace {

// Made once by whichever instance comes first: the advisory lock keeps two
// instances starting together from racing on the catalogue.
constexpr const char* kPostgresSchema = R"sql(
SELECT pg_advisory_lock(7011990);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  salt TEXT NOT NULL,
  password_digest TEXT NOT NULL,
  record TEXT NOT NULL,
  phone_digest TEXT NOT NULL DEFAULT '',
  present_since BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS devices_phone ON devices (phone_digest);
CREATE TABLE IF NOT EXISTS tokens (
  digest TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  user_id TEXT,
  issued BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS tokens_issued ON tokens (issued);
CREATE TABLE IF NOT EXISTS keys (
  key TEXT PRIMARY KEY,
  owner TEXT NOT NULL,
  parked BOOLEAN NOT NULL,
  expires BIGINT NOT NULL,
  instance TEXT NOT NULL,
  storage_id TEXT NOT NULL UNIQUE,
  downloads BIGINT NOT NULL DEFAULT 0,
  files TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS keys_owner ON keys (owner);
CREATE INDEX IF NOT EXISTS keys_instance ON keys (instance, expires);
ALTER TABLE devices ADD COLUMN IF NOT EXISTS presence_address TEXT NOT NULL DEFAULT '';
ALTER TABLE devices ADD COLUMN IF NOT EXISTS presence_bssid TEXT NOT NULL DEFAULT '';
ALTER TABLE devices ADD COLUMN IF NOT EXISTS presence_latitude DOUBLE PRECISION;
ALTER TABLE devices ADD COLUMN IF NOT EXISTS presence_longitude DOUBLE PRECISION;
ALTER TABLE devices ADD COLUMN IF NOT EXISTS presence_details TEXT NOT NULL DEFAULT '';
CREATE INDEX IF NOT EXISTS devices_presence_address ON devices (presence_address);
CREATE INDEX IF NOT EXISTS devices_presence_bssid ON devices (presence_bssid);
SELECT pg_advisory_unlock(7011990);
)sql";


using ResultHandle = std::unique_ptr<PGresult, decltype(&PQclear)>;

// A parameter as text (the wire's text format); nullopt for NULL.
using Parameter = std::optional<std::string>;

int64_t integer(const PGresult* result, int row, int column) {
  return platform::parseInt64(PQgetvalue(result, row, column)).value_or(0);
}

std::string text(const PGresult* result, int row, int column) { return PQgetvalue(result, row, column); }

platform::Bytes hexBytes(const PGresult* result, int row, int column) {
  return platform::hexDecode(text(result, row, column)).value_or(platform::Bytes{});
}

DeviceRecord deviceFrom(const PGresult* result, int row) {
  DeviceRecord device;
  device.id = text(result, row, 0);
  device.salt = hexBytes(result, row, 1);
  device.passwordDigest = hexBytes(result, row, 2);
  device.record = recordFromText(text(result, row, 3));
  device.phoneDigest = text(result, row, 4);
  device.presentSince = integer(result, row, 5);
  device.presence.address = text(result, row, 6);
  device.presence.bssid = text(result, row, 7);
  if (!PQgetisnull(result, row, 8) && !PQgetisnull(result, row, 9)) {
    device.presence.latitude = platform::parseDouble(text(result, row, 8));
    device.presence.longitude = platform::parseDouble(text(result, row, 9));
    if (!device.presence.latitude || !device.presence.longitude) {
      device.presence.latitude = std::nullopt;
      device.presence.longitude = std::nullopt;
    }
  }
  readPresenceDetails(text(result, row, 10), device.presence);
  return device;
}

KeyRecord keyFrom(const PGresult* result, int row) {
  KeyRecord key;
  key.key = text(result, row, 0);
  key.ownerDeviceId = text(result, row, 1);
  key.parked = text(result, row, 2) == "t";
  key.expiresTime = integer(result, row, 3);
  key.instance = text(result, row, 4);
  key.storageId = text(result, row, 5);
  key.downloadCount = integer(result, row, 6);
  key.files = filesFromText(text(result, row, 7));
  return key;
}

// A number as the wire's text, exactly (17 significant digits).
Parameter number(std::optional<double> value) {
  if (!value) return std::nullopt;
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", *value);
  return std::string(text);
}

// A device's presence as parameters, in the order of kDeviceColumns.
std::vector<Parameter> presenceParameters(const DevicePresence& presence) {
  const bool located = presence.latitude && presence.longitude;
  return {presence.address, presence.bssid, number(located ? presence.latitude : std::nullopt),
          number(located ? presence.longitude : std::nullopt), presenceDetailsText(presence)};
}

// kNearbyCondition with PostgreSQL's numbered parameters.
std::string postgresNearbyCondition() {
  std::string text(kNearbyCondition);
  for (size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at)) {
    const size_t end = text.find('}', at);
    // (Made piece by piece: a literal plus a temporary makes GCC 12 at -O3 warn wrongly, -Wrestrict.)
    std::string parameter(1, '$');
    parameter += text.substr(at + 1, end - at - 1);
    text.replace(at, end - at + 1, parameter);
  }
  return text;
}

}  // namespace

class PostgresStore::Impl {
 public:
  explicit Impl(std::string url) : url_(std::move(url)) {
    // Made once by whichever instance comes first (several statements: the
    // simple protocol).
    auto made = answer([&](PGconn* connection) { return PQsendQuery(connection, kPostgresSchema); });
    if (!made) throw std::runtime_error(made.error().localizedDescription());
  }

  // Runs `sql` with text parameters; a dropped connection is made again
  // once before the call fails.
  Store::Result<ResultHandle> run(std::string_view sql, const std::vector<Parameter>& parameters) {
    const std::string text(sql);
    std::vector<const char*> values;
    for (const auto& parameter : parameters) values.push_back(parameter ? parameter->c_str() : nullptr);
    return answer([&](PGconn* connection) {
      return PQsendQueryParams(connection, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                               nullptr, nullptr, 0);
    });
  }

  template <class Row, class Read>
  Store::Result<std::vector<Row>> rows(std::string_view sql, const std::vector<Parameter>& parameters, Read read) {
    FERRO_TRY(ResultHandle result, run(sql, parameters));
    std::vector<Row> found;
    for (int row = 0; row < PQntuples(result.get()); ++row) found.push_back(read(result.get(), row));
    return found;
  }

  template <class Row, class Read>
  Store::Result<std::optional<Row>> firstRow(std::string_view sql, const std::vector<Parameter>& parameters,
                                             Read read) {
    FERRO_TRY(ResultHandle result, run(sql, parameters));
    if (PQntuples(result.get()) == 0) return std::optional<Row>();
    return std::optional<Row>(read(result.get(), 0));
  }

  // Rows an INSERT, UPDATE or DELETE changed.
  Store::Result<int64_t> changed(std::string_view sql, const std::vector<Parameter>& parameters) {
    FERRO_TRY(ResultHandle result, run(sql, parameters));
    return platform::parseInt64(PQcmdTuples(result.get())).value_or(0);
  }

 private:
  using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;

  // How long a connection may take to be made, a statement to run on the
  // server (which ends it), and a call to be answered at all: a backend
  // that is stopped or cut off answers nothing, and its connection is
  // then given up rather than waited for.
  static constexpr int kConnectSeconds = 5;
  static constexpr int kStatementMilliseconds = 5000;
  static constexpr std::chrono::milliseconds kAnswerTimeout{6000};

  Store::Result<Connection> connect() const {
    // The URL's own settings win: the dbname entry, expanded, comes last.
    const char* keywords[] = {"connect_timeout", "application_name", "options", "dbname", nullptr};
    const std::string timeout = std::to_string(kConnectSeconds);
    const std::string options = "-c statement_timeout=" + std::to_string(kStatementMilliseconds);
    const char* values[] = {timeout.c_str(), "ferrovane-server", options.c_str(), url_.c_str(), nullptr};
    Connection connection(PQconnectdbParams(keywords, values, 1), &PQfinish);
    if (!connection || PQstatus(connection.get()) != CONNECTION_OK) {
      return storeError(StoreFailure::unreachable,
                        "cannot reach it: " + firstLine(connection ? PQerrorMessage(connection.get()) : "out of memory"));
    }
    return connection;
  }

  // The calling thread's connection (each worker has its own, so that
  // calls on several threads never share one), made when missing or lost.
  Store::Result<PGconn*> connection() EXCLUDES(mutex_) {
    const auto thread = std::this_thread::get_id();
    {
      platform::MutexLock lock(mutex_);
      if (auto found = connections_.find(thread);
          found != connections_.end() && PQstatus(found->second.get()) == CONNECTION_OK) {
        return found->second.get();
      }
    }
    FERRO_TRY(Connection made, connect());
    platform::MutexLock lock(mutex_);
    auto [at, added] = connections_.try_emplace(thread, Connection(nullptr, &PQfinish));
    at->second = std::move(made);
    return at->second.get();
  }

  void drop() EXCLUDES(mutex_) {
    Connection gone(nullptr, &PQfinish);
    platform::MutexLock lock(mutex_);
    if (auto found = connections_.find(std::this_thread::get_id()); found != connections_.end()) {
      gone = std::move(found->second);
      connections_.erase(found);
    }
  }

  // Sends with `send` and waits for the answer, at most kAnswerTimeout.
  template <class Send>
  Store::Result<ResultHandle> answer(Send send) {
    for (int attempt = 0;; ++attempt) {
      FERRO_TRY(PGconn * connection, this->connection());
      ResultHandle result(nullptr, &PQclear);
      const bool sent = send(connection) == 1;
      const Wait waited = sent ? awaitResult(connection, result) : Wait::broken;
      if (waited == Wait::late) {
        drop();
        return storeError(StoreFailure::unreachable, "no answer in time");
      }
      if (waited == Wait::broken || PQstatus(connection) != CONNECTION_OK) {
        const std::string message = firstLine(PQerrorMessage(connection));
        drop();
        if (attempt == 0) continue;
        return storeError(StoreFailure::unreachable, message);
      }
      FERRO_TRY_STATUS(checked(connection, result.get()));
      return result;
    }
  }

  enum class Wait { answered, late, broken };

  // Reads every result of the call sent; keeps the last.
  static Wait awaitResult(PGconn* connection, ResultHandle& last) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
    for (;;) {
      if (PQisBusy(connection)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Wait::late;
        pollfd ready{PQsocket(connection), POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno != EINTR) return Wait::broken;
        if (polled > 0 && !PQconsumeInput(connection)) return Wait::broken;
        continue;
      }
      PGresult* next = PQgetResult(connection);
      if (!next) return Wait::answered;
      last.reset(next);
    }
  }

  static std::string firstLine(const std::string& message) {
    // The first line only: a "DETAIL" line may quote the values (a key).
    return platform::trim(message.substr(0, message.find('\n')));
  }

  static Store::Status checked(PGconn* connection, const PGresult* result) {
    const auto status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      return storeError(StoreFailure::failed,
                        firstLine(result ? PQresultErrorMessage(result) : PQerrorMessage(connection)));
    }
    return {};
  }

  const std::string url_;
  platform::Mutex mutex_;
  std::map<std::thread::id, Connection> connections_ GUARDED_BY(mutex_);
};

PostgresStore::PostgresStore(const std::string& url) : impl_(std::make_unique<Impl>(url)) {}
PostgresStore::~PostgresStore() = default;

namespace {

std::string firstText(const PGresult* result, int row) { return text(result, row, 0); }
int64_t firstInteger(const PGresult* result, int row) { return integer(result, row, 0); }

}  // namespace

Store::Result<bool> PostgresStore::insertDevice(const DeviceRecord& device) {
  std::vector<Parameter> parameters{device.id,
                                    platform::hexEncode(device.salt),
                                    platform::hexEncode(device.passwordDigest),
                                    recordText(device.record),
                                    device.phoneDigest,
                                    std::to_string(device.presentSince)};
  for (auto& parameter : presenceParameters(device.presence)) parameters.push_back(std::move(parameter));
  FERRO_TRY(int64_t changed,
            impl_->changed("INSERT INTO devices (" + std::string(kDeviceColumns) +
                               ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT DO NOTHING",
                           parameters));
  return changed == 1;
}

Store::Result<std::optional<DeviceRecord>> PostgresStore::device(const std::string& id) {
  return impl_->firstRow<DeviceRecord>(selectDevicesWhere("id = $1"), {id}, deviceFrom);
}

Store::Status PostgresStore::updateDevice(const DeviceRecord& device) {
  std::vector<Parameter> parameters{recordText(device.record), device.phoneDigest,
                                    std::to_string(device.presentSince)};
  for (auto& parameter : presenceParameters(device.presence)) parameters.push_back(std::move(parameter));
  parameters.push_back(device.id);
  FERRO_TRY_STATUS(
      impl_->changed("UPDATE devices SET record = $1, phone_digest = $2, present_since = $3, presence_address = $4, "
                     "presence_bssid = $5, presence_latitude = $6, presence_longitude = $7, presence_details = $8 "
                     "WHERE id = $9",
                     parameters));
  return {};
}

Store::Result<std::vector<DeviceRecord>> PostgresStore::nearbyCandidates(const NearbyQuery& query) {
  static const std::string condition = postgresNearbyCondition();
  const auto& box = query.box;
  return impl_->rows<DeviceRecord>(
      selectDevicesWhere(condition),
      {std::to_string(query.since), query.address, query.address, query.bssid, query.bssid,
       number(box ? std::optional(box->minLatitude) : std::nullopt),
       number(box ? std::optional(box->maxLatitude) : std::nullopt),
       number(box ? std::optional(box->minLongitude) : std::nullopt),
       number(box ? std::optional(box->maxLongitude) : std::nullopt)},
      deviceFrom);
}

Store::Result<std::vector<DeviceRecord>> PostgresStore::devicesWithPhoneDigest(const std::string& digest) {
  return impl_->rows<DeviceRecord>(selectDevicesWhere("phone_digest = $1 LIMIT 20"), {digest}, deviceFrom);
}

Store::Status PostgresStore::insertToken(const std::string& digest, const TokenRecord& token) {
  FERRO_TRY_STATUS(
      impl_->changed("INSERT INTO tokens (digest, device_id, user_id, issued) VALUES ($1, $2, $3, $4) "
                     "ON CONFLICT (digest) DO UPDATE SET device_id = EXCLUDED.device_id, user_id = EXCLUDED.user_id, "
                     "issued = EXCLUDED.issued",
                     {digest, token.deviceId, token.userId, std::to_string(token.issuedTime)}));
  return {};
}

Store::Result<std::optional<TokenRecord>> PostgresStore::token(const std::string& digest) {
  return impl_->firstRow<TokenRecord>(
      "SELECT device_id, user_id, issued FROM tokens WHERE digest = $1", {digest}, [](const PGresult* result, int row) {
        TokenRecord token{text(result, row, 0), std::nullopt, integer(result, row, 2)};
        if (!PQgetisnull(result, row, 1)) token.userId = text(result, row, 1);
        return token;
      });
}

Store::Status PostgresStore::removeToken(const std::string& digest) {
  FERRO_TRY_STATUS(impl_->changed("DELETE FROM tokens WHERE digest = $1", {digest}));
  return {};
}

Store::Status PostgresStore::removeTokensIssuedBefore(int64_t time) {
  FERRO_TRY_STATUS(impl_->changed("DELETE FROM tokens WHERE issued < $1", {std::to_string(time)}));
  return {};
}

Store::Result<bool> PostgresStore::insertKey(const KeyRecord& key) {
  FERRO_TRY(int64_t changed,
            impl_->changed("INSERT INTO keys (key, owner, parked, expires, instance, storage_id, downloads, files) "
                           "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT DO NOTHING",
                           {key.key, key.ownerDeviceId, std::string(key.parked ? "true" : "false"),
                            std::to_string(key.expiresTime), key.instance, key.storageId,
                            std::to_string(key.downloadCount), filesText(key.files)}));
  return changed == 1;
}

Store::Result<std::optional<KeyRecord>> PostgresStore::key(const std::string& text) {
  return impl_->firstRow<KeyRecord>(selectKeysWhere("key = $1"), {text}, keyFrom);
}

Store::Result<std::optional<KeyRecord>> PostgresStore::keyByStorageId(const std::string& storageId) {
  return impl_->firstRow<KeyRecord>(selectKeysWhere("storage_id = $1"), {storageId}, keyFrom);
}

Store::Result<std::optional<std::string>> PostgresStore::storageIdOfKey(const std::string& text) {
  return impl_->firstRow<std::string>("SELECT storage_id FROM keys WHERE key = $1", {text}, firstText);
}

Store::Result<bool> PostgresStore::removeKeyWithStorageId(const std::string& storageId) {
  FERRO_TRY(int64_t changed, impl_->changed("DELETE FROM keys WHERE storage_id = $1", {storageId}));
  return changed > 0;
}

Store::Status PostgresStore::setFileTimes(const std::string& text, const std::vector<int64_t>& times) {
  FERRO_TRY(auto record, key(text));
  if (!record || record->files.size() != times.size()) return {};
  for (size_t i = 0; i < times.size(); ++i) record->files[i].time = times[i];
  FERRO_TRY_STATUS(impl_->changed("UPDATE keys SET files = $1 WHERE key = $2", {filesText(record->files), text}));
  return {};
}

Store::Status PostgresStore::setFileTime(const std::string& text, size_t index, int64_t time) {
  // The one entry is edited in place: the list is not decoded and written
  // again whole (the column stays text, so every reader reads it as before).
  FERRO_TRY_STATUS(impl_->changed(
      "UPDATE keys SET files = jsonb_set(files::jsonb, ARRAY[$2::text, 'time'], to_jsonb($3::bigint))::text "
      "WHERE key = $1 AND jsonb_typeof(files::jsonb -> ($2::text)::int) = 'object'",
      {text, std::to_string(index), std::to_string(time)}));
  return {};
}

Store::Status PostgresStore::countDownload(const std::string& text) {
  FERRO_TRY_STATUS(impl_->changed("UPDATE keys SET downloads = downloads + 1 WHERE key = $1", {text}));
  return {};
}

Store::Result<std::vector<KeyRecord>> PostgresStore::expiredKeys(const std::string& instance, int64_t now) {
  return impl_->rows<KeyRecord>(selectKeysWhere("instance = $1 AND expires <= $2 LIMIT 1000"),
                                {instance, std::to_string(now)}, keyFrom);
}

Store::Result<std::vector<KeyRecord>> PostgresStore::keysOfInstance(const std::string& instance) {
  return impl_->rows<KeyRecord>(selectKeysWhere("instance = $1"), {instance}, keyFrom);
}

Store::Status PostgresStore::setKeyInstance(const std::string& storageId, const std::string& instance) {
  FERRO_TRY_STATUS(impl_->changed("UPDATE keys SET instance = $1 WHERE storage_id = $2", {instance, storageId}));
  return {};
}

Store::Result<uint64_t> PostgresStore::parkedBytes(const std::string& ownerDeviceId) {
  FERRO_TRY(auto lists,
            impl_->rows<std::string>("SELECT files FROM keys WHERE owner = $1 AND parked", {ownerDeviceId}, firstText));
  uint64_t total = 0;
  for (const auto& files : lists) {
    for (const auto& file : filesFromText(files)) total += file.size;
  }
  return total;
}

Store::Result<int64_t> PostgresStore::liveKeyCount(const std::string& ownerDeviceId, int64_t now) {
  FERRO_TRY(auto count, impl_->firstRow<int64_t>("SELECT COUNT(*) FROM keys WHERE owner = $1 AND expires > $2",
                                                 {ownerDeviceId, std::to_string(now)}, firstInteger));
  return count.value_or(0);
}

Store::Status PostgresStore::probe() {
  FERRO_TRY_STATUS(impl_->run("SELECT 1", {}));
  return {};
}

}  // namespace fvserver
