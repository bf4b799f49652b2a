#include "server/store/PostgresStore.h"

#include <libpq-fe.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <unordered_map>
#include <stdexcept>
#include <thread>

#include "platform/core/Data.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "platform/core/Try.h"
#include "platform/storage/FileHandle.h"
#include "server/store/RecordText.h"

namespace fvserver {
namespace {

// Made once by whichever instance comes first: the advisory lock keeps two
// instances starting together from racing on the catalogue. The string is
// sent as one simple query, which PostgreSQL runs as one transaction: the
// lock must be the transaction's (released at its commit), since a lock
// released by its last statement would let the next instance in before the
// tables made here are visible to it, and its CREATE ... IF NOT EXISTS
// would then fail on the row type of a table being made.
constexpr const char* kPostgresSchema = R"sql(
SELECT pg_advisory_xact_lock(7011990);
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
ALTER TABLE keys ADD COLUMN IF NOT EXISTS slot TEXT NOT NULL DEFAULT '';
CREATE INDEX IF NOT EXISTS keys_owner ON keys (owner);
CREATE INDEX IF NOT EXISTS keys_instance ON keys (instance, expires);
ALTER TABLE keys ADD COLUMN IF NOT EXISTS e2e BOOLEAN NOT NULL DEFAULT false;
ALTER TABLE devices ADD COLUMN IF NOT EXISTS presence_address TEXT NOT NULL DEFAULT '';
ALTER TABLE devices ADD COLUMN IF NOT EXISTS presence_bssid TEXT NOT NULL DEFAULT '';
ALTER TABLE devices ADD COLUMN IF NOT EXISTS presence_latitude DOUBLE PRECISION;
ALTER TABLE devices ADD COLUMN IF NOT EXISTS presence_longitude DOUBLE PRECISION;
ALTER TABLE devices ADD COLUMN IF NOT EXISTS presence_details TEXT NOT NULL DEFAULT '';
CREATE INDEX IF NOT EXISTS devices_presence_address ON devices (presence_address);
CREATE INDEX IF NOT EXISTS devices_presence_bssid ON devices (presence_bssid);
CREATE TABLE IF NOT EXISTS pushes (
  id BIGSERIAL PRIMARY KEY,
  target TEXT NOT NULL,
  key TEXT NOT NULL,
  storage_id TEXT NOT NULL,
  sender TEXT NOT NULL,
  alert TEXT NOT NULL,
  created BIGINT NOT NULL
);
ALTER TABLE pushes ADD COLUMN IF NOT EXISTS sealed TEXT NOT NULL DEFAULT '';
CREATE INDEX IF NOT EXISTS pushes_target ON pushes (target, storage_id);
CREATE TABLE IF NOT EXISTS reach (
  device TEXT NOT NULL,
  target TEXT NOT NULL,
  seen BIGINT NOT NULL,
  PRIMARY KEY (device, target)
);
CREATE INDEX IF NOT EXISTS reach_seen ON reach (seen);
CREATE TABLE IF NOT EXISTS invitations (
  selector TEXT PRIMARY KEY,
  digest TEXT NOT NULL,
  uses_left BIGINT NOT NULL,
  expires BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS invited (device TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS nearby_handles (
  handle TEXT PRIMARY KEY,
  searcher TEXT NOT NULL,
  target TEXT NOT NULL,
  issued BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS nearby_handles_searcher ON nearby_handles (searcher, issued);
CREATE INDEX IF NOT EXISTS nearby_handles_issued ON nearby_handles (issued);
)sql";


// The channel of the announcements of new pushes between instances; the
// payload is the target device's id.
constexpr const char* kPushChannel = "ferrovane_push";

// A push whose key lives (see Store.h), `now` being parameter {now}.
constexpr std::string_view kPostgresLivePush =
    "EXISTS (SELECT 1 FROM keys k WHERE k.storage_id = p.storage_id AND k.owner = p.sender AND k.expires > {now} "
    "AND (k.parked OR k.downloads = 0))";

std::string livePush(std::string_view now) {
  std::string text(kPostgresLivePush);
  const size_t at = text.find("{now}");
  text.replace(at, 5, now);
  return text;
}

using ResultHandle = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Whether a statement may be sent again on a new connection when its own
// broke after the statement went out, as its call site declares it (never
// guessed from its text): `harmless` for a read, or a statement whose second
// run changes nothing the first did not; `never` for every other, which may
// have been applied before the connection broke, and would then register a
// device, make a key or count a use twice.
enum class Repeat { harmless, never };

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
  readPresenceDetails(text(result, row, 7), device.presence);
  return device;
}

NearbyHandle handleFrom(const PGresult* result, int row) {
  return NearbyHandle{text(result, row, 0), text(result, row, 1), text(result, row, 2), integer(result, row, 3)};
}

PushRecord pushFrom(const PGresult* result, int row) {
  return PushRecord{integer(result, row, 0),
                    text(result, row, 1),
                    text(result, row, 2),
                    text(result, row, 3),
                    text(result, row, 4),
                    text(result, row, 5),
                    integer(result, row, 6),
                    platform::hexDecode(text(result, row, 7)).value_or(platform::Bytes{})};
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
  key.slot = platform::hexDecode(text(result, row, 8)).value_or(platform::Bytes{});
  key.e2e = text(result, row, 9) == "t";
  return key;
}

// A device's presence as parameters, in the order of kDeviceColumns.
std::vector<Parameter> presenceParameters(const DevicePresence& presence) {
  return {presence.address, presenceDetailsText(presence)};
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
  Impl(std::string url, std::shared_ptr<ServerEnv> env)
      : url_(std::move(url)), env_(env ? std::move(env) : ServerEnv::system()) {
    // Made once by whichever instance comes first (several statements: the
    // simple protocol).
    // Every statement of it is harmless to repeat (IF NOT EXISTS).
    auto made = answer([&](PGconn* connection, const std::string&) { return PQsendQuery(connection, kPostgresSchema); },
                       Repeat::harmless);
    if (!made) throw std::runtime_error(made.error().localizedDescription());
  }

  // Runs `sql` with text parameters. A connection found broken before the
  // call went out is made again; one that breaks once it went out fails the
  // call (StoreFailure::unanswered), unless `repeat` says asking again is
  // harmless: then it is asked once more on a new connection.
  Store::Result<ResultHandle> run(Repeat repeat, std::string_view sql, const std::vector<Parameter>& parameters) {
    const std::string text(sql);
    std::vector<const char*> values;
    for (const auto& parameter : parameters) values.push_back(parameter ? parameter->c_str() : nullptr);
    // Prepared once on each connection (named on it), then only executed:
    // parsing and planning the same text on every call was most of a short
    // call's time on the database.
    return answer(
        [&](PGconn* connection, const std::string& name) {
          return PQsendQueryPrepared(connection, name.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                                     nullptr, 0);
        },
        repeat, Statement{&text, static_cast<int>(values.size())});
  }

  template <class Row, class Read>
  Store::Result<std::vector<Row>> rows(Repeat repeat, std::string_view sql, const std::vector<Parameter>& parameters,
                                       Read read) {
    ResultHandle result = FERRO_TRY(run(repeat, sql, parameters));
    std::vector<Row> found;
    for (int row = 0; row < PQntuples(result.get()); ++row) found.push_back(read(result.get(), row));
    return found;
  }

  template <class Row, class Read>
  Store::Result<std::optional<Row>> firstRow(Repeat repeat, std::string_view sql,
                                             const std::vector<Parameter>& parameters, Read read) {
    ResultHandle result = FERRO_TRY(run(repeat, sql, parameters));
    if (PQntuples(result.get()) == 0) return std::optional<Row>();
    return std::optional<Row>(read(result.get(), 0));
  }

  // Rows an INSERT, UPDATE or DELETE changed (a write: never sent twice).
  Store::Result<int64_t> changed(std::string_view sql, const std::vector<Parameter>& parameters) {
    ResultHandle result = FERRO_TRY(run(Repeat::never, sql, parameters));
    return platform::parseInt64(PQcmdTuples(result.get())).value_or(0);
  }

  const std::string& url() const { return url_; }
  const std::shared_ptr<ServerEnv>& env() const { return env_; }

  static std::string firstLine(const std::string& message) {
    // The first line only: a "DETAIL" line may quote the values (a key).
    return platform::trim(message.substr(0, message.find('\n')));
  }

 private:
  // How long a connection may take to be made, a statement to run on the
  // server (which ends it), and a call to be answered at all: a backend
  // that is stopped or cut off answers nothing, and its connection is
  // then given up rather than waited for.
  static constexpr int kConnectSeconds = 5;
  static constexpr int kStatementMilliseconds = 5000;
  static constexpr std::chrono::milliseconds kAnswerTimeout{6000};

 public:
  using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;

  Store::Result<Connection> connect() const { return connectTo(url_); }

  // A connection to `url` of its own (the push listener's is not a worker's).
  static Store::Result<Connection> connectTo(const std::string& url) {
    // The URL's own settings win: the dbname entry, expanded, comes last.
    const char* keywords[] = {"connect_timeout", "application_name", "options", "dbname", nullptr};
    const std::string timeout = std::to_string(kConnectSeconds);
    const std::string options = "-c statement_timeout=" + std::to_string(kStatementMilliseconds);
    const char* values[] = {timeout.c_str(), "ferrovane-server", options.c_str(), url.c_str(), nullptr};
    Connection connection(PQconnectdbParams(keywords, values, 1), &PQfinish);
    if (!connection || PQstatus(connection.get()) != CONNECTION_OK) {
      return storeError(StoreFailure::unreachable,
                        "cannot reach it: " + firstLine(connection ? PQerrorMessage(connection.get()) : "out of memory"));
    }
    return connection;
  }

 private:
  // A worker's connection and the statements prepared on it (by their
  // text; the store's calls are a fixed set of texts, so at most one each).
  // A connection made again starts with none.
  struct Link {
    Connection connection{nullptr, &PQfinish};
    std::unordered_map<std::string, std::string> prepared;
  };
  // A statement's text and how many parameters it takes.
  struct Statement {
    const std::string* text;
    int parameters;
  };

  // The calling thread's connection (each worker has its own, so that
  // calls on several threads never share one), made when missing or lost.
  // A kept connection the database has closed meanwhile (a restart, an idle
  // backend ended) is found so before a call goes out on it: nothing of that
  // call has left, so it goes out on a new one whatever it does.
  Store::Result<Link*> link() EXCLUDES(mutex_) {
    const auto thread = std::this_thread::get_id();
    {
      platform::MutexLock lock(mutex_);
      if (auto found = connections_.find(thread);
          found != connections_.end() && PQstatus(found->second.connection.get()) == CONNECTION_OK &&
          !closedByTheDatabase(found->second.connection.get())) {
        return &found->second;
      }
    }
    Connection made = FERRO_TRY(connect());
    platform::MutexLock lock(mutex_);
    Link& at = connections_[thread];
    at.connection = std::move(made);
    at.prepared.clear();
    return &at;
  }

  // Whether an idle connection has been closed from the other end: what
  // came on it while no call was out (the database's last word, its end of
  // the stream) is read without waiting.
  static bool closedByTheDatabase(PGconn* connection) {
    for (int read = 0; read < 4; ++read) {
      pollfd ready{PQsocket(connection), POLLIN, 0};
      if (::poll(&ready, 1, 0) <= 0) return false;
      if (!PQconsumeInput(connection) || PQstatus(connection) != CONNECTION_OK) return true;
    }
    return false;
  }

  void drop() EXCLUDES(mutex_) {
    Link gone;
    platform::MutexLock lock(mutex_);
    if (auto found = connections_.find(std::this_thread::get_id()); found != connections_.end()) {
      gone = std::move(found->second);
      connections_.erase(found);
    }
  }

  // Whether a call whose connection broke is sent again on a new one.
  enum class Trip { answered, sendAgain };

  // One round trip on `connection`: sent by `send`, its last result in
  // `result`, waited for at most kAnswerTimeout. A connection that answers
  // late or breaks is dropped. A first attempt that broke is sent again
  // when nothing of it went out, or when `repeat` says that is harmless; a
  // call that went out and got no answer may have been applied, and fails
  // as unanswered, so that the request it serves is not told nothing was
  // done (nor is it done twice).
  template <class Send>
  Store::Result<Trip> roundTrip(PGconn* connection, Send send, ResultHandle& result, int attempt, Repeat repeat) {
    const bool sent = send() == 1;
    const Wait waited = sent ? awaitResult(connection, result) : Wait::broken;
    if (waited == Wait::late) {
      drop();
      return storeError(StoreFailure::unanswered, "no answer in time");
    }
    if (waited == Wait::broken || PQstatus(connection) != CONNECTION_OK) {
      const std::string message = firstLine(PQerrorMessage(connection));
      drop();
      if (attempt == 0 && (!sent || repeat == Repeat::harmless)) return Trip::sendAgain;
      return storeError(sent ? StoreFailure::unanswered : StoreFailure::unreachable, message);
    }
    return Trip::answered;
  }

  // Sends with `send` and waits for the answer, at most kAnswerTimeout;
  // `statement` is prepared on the connection first when it is not yet (a
  // PREPARE is harmless to repeat: a new connection starts without it).
  template <class Send>
  Store::Result<ResultHandle> answer(Send send, Repeat repeat, std::optional<Statement> statement = std::nullopt) {
    for (int attempt = 0;; ++attempt) {
      Link* link = FERRO_TRY(this->link());
      PGconn* connection = link->connection.get();
      std::string name;
      if (statement) {
        if (auto found = link->prepared.find(*statement->text); found != link->prepared.end()) {
          name = found->second;
        } else {
          name = "s" + std::to_string(link->prepared.size());
          ResultHandle made(nullptr, &PQclear);
          Trip prepared = FERRO_TRY(roundTrip(
              connection,
              [&] {
                return PQsendPrepare(connection, name.c_str(), statement->text->c_str(), statement->parameters,
                                     nullptr);
              },
              made, attempt, Repeat::harmless));
          if (prepared == Trip::sendAgain) continue;
          FERRO_TRY(checked(connection, made.get()));
          link->prepared.emplace(*statement->text, name);
        }
      }
      ResultHandle result(nullptr, &PQclear);
      Trip answered = FERRO_TRY(roundTrip(
          connection, [&] { return send(connection, name); }, result, attempt, repeat));
      if (answered == Trip::sendAgain) continue;
      FERRO_TRY(checked(connection, result.get()));
      return result;
    }
  }

  enum class Wait { answered, late, broken };

  // Reads every result of the call sent; keeps the last.
  Wait awaitResult(PGconn* connection, ResultHandle& last) const {
    const auto deadline = env_->monotonicNow() + kAnswerTimeout;
    for (;;) {
      if (PQisBusy(connection)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - env_->monotonicNow());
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

  static Store::Status checked(PGconn* connection, const PGresult* result) {
    const auto status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      return storeError(StoreFailure::failed,
                        firstLine(result ? PQresultErrorMessage(result) : PQerrorMessage(connection)));
    }
    return {};
  }

  const std::string url_;
  const std::shared_ptr<ServerEnv> env_;
  platform::Mutex mutex_;
  std::map<std::thread::id, Link> connections_ GUARDED_BY(mutex_);
};

PostgresStore::PostgresStore(const std::string& url, std::shared_ptr<ServerEnv> env)
    : impl_(std::make_unique<Impl>(url, std::move(env))) {}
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
  int64_t changed = FERRO_TRY(impl_->changed("INSERT INTO devices (" + std::string(kDeviceColumns) +
                                                 ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT DO NOTHING",
                                             parameters));
  return changed == 1;
}

Store::Result<std::optional<DeviceRecord>> PostgresStore::device(const std::string& id) {
  return impl_->firstRow<DeviceRecord>(Repeat::harmless, selectDevicesWhere("id = $1"), {id}, deviceFrom);
}

Store::Status PostgresStore::updateDevice(const DeviceRecord& device) {
  std::vector<Parameter> parameters{recordText(device.record), device.phoneDigest,
                                    std::to_string(device.presentSince)};
  for (auto& parameter : presenceParameters(device.presence)) parameters.push_back(std::move(parameter));
  parameters.push_back(device.id);
  FERRO_TRY(
      impl_->changed("UPDATE devices SET record = $1, phone_digest = $2, present_since = $3, presence_address = $4, "
                     "presence_details = $5, " +
                         std::string(kForgottenPresence) + " WHERE id = $6",
                     parameters));
  return {};
}

Store::Result<std::vector<DeviceRecord>> PostgresStore::nearbyCandidates(const NearbyQuery& query) {
  static const std::string condition = postgresNearbyCondition();
  return impl_->rows<DeviceRecord>(Repeat::harmless, selectDevicesWhere(condition),
                                   {std::to_string(query.since), query.address, query.address}, deviceFrom);
}

Store::Result<std::vector<DeviceRecord>> PostgresStore::devicesWithPhoneDigest(const std::string& digest) {
  return impl_->rows<DeviceRecord>(Repeat::harmless, selectDevicesWhere("phone_digest = $1 LIMIT 20"), {digest},
                                   deviceFrom);
}

Store::Status PostgresStore::insertToken(const std::string& digest, const TokenRecord& token) {
  FERRO_TRY(
      impl_->changed("INSERT INTO tokens (digest, device_id, user_id, issued) VALUES ($1, $2, $3, $4) "
                     "ON CONFLICT (digest) DO UPDATE SET device_id = EXCLUDED.device_id, user_id = EXCLUDED.user_id, "
                     "issued = EXCLUDED.issued",
                     {digest, token.deviceId, token.userId, std::to_string(token.issuedTime)}));
  return {};
}

Store::Result<std::optional<TokenRecord>> PostgresStore::token(const std::string& digest) {
  return impl_->firstRow<TokenRecord>(Repeat::harmless, 
      "SELECT device_id, user_id, issued FROM tokens WHERE digest = $1", {digest}, [](const PGresult* result, int row) {
        TokenRecord token{text(result, row, 0), std::nullopt, integer(result, row, 2)};
        if (!PQgetisnull(result, row, 1)) token.userId = text(result, row, 1);
        return token;
      });
}

Store::Status PostgresStore::removeToken(const std::string& digest) {
  FERRO_TRY(impl_->changed("DELETE FROM tokens WHERE digest = $1", {digest}));
  return {};
}

Store::Status PostgresStore::removeTokensIssuedBefore(int64_t time) {
  FERRO_TRY(impl_->changed("DELETE FROM tokens WHERE issued < $1", {std::to_string(time)}));
  return {};
}

Store::Result<bool> PostgresStore::insertKey(const KeyRecord& key) {
  int64_t changed = FERRO_TRY(
      impl_->changed("INSERT INTO keys (key, owner, parked, expires, instance, storage_id, downloads, files, "
                     "slot, e2e) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) ON CONFLICT DO NOTHING",
                     {key.key, key.ownerDeviceId, std::string(key.parked ? "true" : "false"),
                      std::to_string(key.expiresTime), key.instance, key.storageId, std::to_string(key.downloadCount),
                      filesText(key.files), platform::hexEncode(key.slot), std::string(key.e2e ? "true" : "false")}));
  return changed == 1;
}

Store::Result<std::optional<KeyRecord>> PostgresStore::key(const std::string& text) {
  return impl_->firstRow<KeyRecord>(Repeat::harmless, selectKeysWhere("key = $1"), {text}, keyFrom);
}

Store::Result<std::optional<KeyRecord>> PostgresStore::keyByStorageId(const std::string& storageId) {
  return impl_->firstRow<KeyRecord>(Repeat::harmless, selectKeysWhere("storage_id = $1"), {storageId}, keyFrom);
}

Store::Result<std::optional<std::string>> PostgresStore::storageIdOfKey(const std::string& text) {
  return impl_->firstRow<std::string>(Repeat::harmless,
      "SELECT storage_id FROM keys WHERE key = $1", {text}, firstText);
}

Store::Result<bool> PostgresStore::removeKeyWithStorageId(const std::string& storageId) {
  int64_t changed = FERRO_TRY(impl_->changed("DELETE FROM keys WHERE storage_id = $1", {storageId}));
  return changed > 0;
}

Store::Status PostgresStore::setFileTimes(const std::string& text, const std::vector<int64_t>& times) {
  auto record = FERRO_TRY(key(text));
  if (!record || record->files.size() != times.size()) return {};
  for (size_t i = 0; i < times.size(); ++i) record->files[i].time = times[i];
  FERRO_TRY(impl_->changed("UPDATE keys SET files = $1 WHERE key = $2", {filesText(record->files), text}));
  return {};
}

Store::Status PostgresStore::setFileTime(const std::string& text, size_t index, int64_t time) {
  // The one entry is edited in place: the list is not decoded and written
  // again whole (the column stays text, so every reader reads it as before).
  FERRO_TRY(impl_->changed(
      "UPDATE keys SET files = jsonb_set(files::jsonb, ARRAY[$2::text, 'time'], to_jsonb($3::bigint))::text "
      "WHERE key = $1 AND jsonb_typeof(files::jsonb -> ($2::text)::int) = 'object'",
      {text, std::to_string(index), std::to_string(time)}));
  return {};
}

Store::Status PostgresStore::countDownload(const std::string& text) {
  FERRO_TRY(impl_->changed("UPDATE keys SET downloads = downloads + 1 WHERE key = $1", {text}));
  return {};
}

Store::Result<std::vector<KeyRecord>> PostgresStore::expiredKeys(const std::string& instance, int64_t now) {
  return impl_->rows<KeyRecord>(Repeat::harmless, selectKeysWhere("instance = $1 AND expires <= $2 LIMIT 1000"),
                                {instance, std::to_string(now)}, keyFrom);
}

Store::Result<std::vector<KeyRecord>> PostgresStore::keysOfInstance(const std::string& instance) {
  return impl_->rows<KeyRecord>(Repeat::harmless, selectKeysWhere("instance = $1"), {instance}, keyFrom);
}

Store::Result<bool> PostgresStore::setKeySlot(const std::string& storageId, const platform::Bytes& slot) {
  int64_t changed = FERRO_TRY(impl_->changed("UPDATE keys SET slot = $1 WHERE storage_id = $2 AND slot = ''",
                                             {platform::hexEncode(slot), storageId}));
  return changed == 1;
}

Store::Status PostgresStore::setKeyInstance(const std::string& storageId, const std::string& instance) {
  FERRO_TRY(impl_->changed("UPDATE keys SET instance = $1 WHERE storage_id = $2", {instance, storageId}));
  return {};
}

Store::Result<uint64_t> PostgresStore::parkedBytes(const std::string& ownerDeviceId) {
  auto lists = FERRO_TRY(impl_->rows<std::string>(
      Repeat::harmless, "SELECT files FROM keys WHERE owner = $1 AND parked", {ownerDeviceId}, firstText));
  uint64_t total = 0;
  for (const auto& files : lists) {
    for (const auto& file : filesFromText(files)) total += file.size;
  }
  return total;
}

Store::Result<int64_t> PostgresStore::liveKeyCount(const std::string& ownerDeviceId, int64_t now) {
  auto count = FERRO_TRY(impl_->firstRow<int64_t>(Repeat::harmless,
                                                  "SELECT COUNT(*) FROM keys WHERE owner = $1 AND expires > $2",
                                                  {ownerDeviceId, std::to_string(now)}, firstInteger));
  return count.value_or(0);
}

Store::Result<std::optional<int64_t>> PostgresStore::queuePush(const PushRecord& push, const PushQueueLimits& limits,
                                                               int64_t now) {
  auto waiting = FERRO_TRY(impl_->firstRow<int64_t>(Repeat::harmless,
                                                    "SELECT id FROM pushes WHERE target = $1 AND storage_id = $2",
                                                    {push.targetDeviceId, push.storageId}, firstInteger));
  if (waiting) return waiting;
  // One statement; two pushes to one target on two instances at the same
  // moment may each see room for one: the queue may run over by as many
  // as push at once, never without bound. A sender the target knows (its
  // searches named it since $11) is not counted among the strangers.
  const std::string live = livePush("$7");
  auto knownSender = [](std::string_view sender) {
    return "EXISTS (SELECT 1 FROM reach r WHERE r.device = $1 AND r.target = " + std::string(sender) +
           " AND r.seen >= $11)";
  };
  return impl_->firstRow<int64_t>(
      Repeat::never,
      "INSERT INTO pushes (target, key, storage_id, sender, alert, created, sealed) "
      "SELECT $1, $2, $3, $4, $5, $6, $12 WHERE (SELECT COUNT(*) FROM pushes p WHERE p.target = $1 AND " + live +
          ") < $8 AND (SELECT COUNT(*) FROM pushes p WHERE p.target = $1 AND p.sender = $4 AND " + live +
          ") < $9 AND (" + knownSender("$4") + " OR (SELECT COUNT(*) FROM pushes p WHERE p.target = $1 AND " + live +
          " AND NOT " + knownSender("p.sender") + ") < $10) RETURNING id",
      {push.targetDeviceId, push.key, push.storageId, push.fromDeviceId, push.alert,
       std::to_string(push.createdTime), std::to_string(now), std::to_string(limits.perTarget),
       std::to_string(limits.perSender), std::to_string(limits.fromStrangers), std::to_string(limits.knownSince),
       platform::hexEncode(push.sealed)},
      firstInteger);
}

Store::Result<std::vector<PushRecord>> PostgresStore::pendingPushes(const std::string& targetDeviceId, int64_t now,
                                                                    size_t most) {
  return impl_->rows<PushRecord>(Repeat::harmless,
                                 "SELECT " + std::string(kPushColumns) + " FROM pushes p WHERE p.target = $1 AND " +
                                     livePush("$2") + " ORDER BY p.id LIMIT $3",
                                 {targetDeviceId, std::to_string(now), std::to_string(most)}, pushFrom);
}

Store::Status PostgresStore::removePushes(const std::string& targetDeviceId, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  if (ids.size() > kMostRemovedPushes) return storeError(StoreFailure::failed, "too many pushes to remove at once");
  // The ids as one array parameter: one statement of one text, whatever their number.
  FERRO_TRY(impl_->changed("DELETE FROM pushes WHERE target = $1 AND id = ANY($2::bigint[])",
                           {targetDeviceId, idListText(ids, '{', '}')}));
  return {};
}

Store::Status PostgresStore::removeEndedPushes(int64_t now) {
  FERRO_TRY(impl_->changed("DELETE FROM pushes p WHERE NOT " + livePush("$1"), {std::to_string(now)}));
  return {};
}

Store::Status PostgresStore::rememberReach(const std::string& deviceId, const std::vector<std::string>& named,
                                           int64_t now) {
  if (named.empty()) return {};
  // One statement for the whole list: the names as one array parameter.
  std::string array = "{";
  for (const auto& target : named) {
    if (array.size() > 1) array += ',';
    array += '"';
    for (char c : target) {
      if (c == '"' || c == '\\') array += '\\';
      array += c;
    }
    array += '"';
  }
  array += '}';
  FERRO_TRY(
      impl_->changed("INSERT INTO reach (device, target, seen) SELECT $1, t, $3 FROM unnest($2::text[]) AS t "
                     "ON CONFLICT (device, target) DO UPDATE SET seen = EXCLUDED.seen "
                     "WHERE reach.seen < EXCLUDED.seen - 86400",
                     {deviceId, array, std::to_string(now)}));
  return {};
}

Store::Result<bool> PostgresStore::mayReach(const std::string& deviceId, const std::string& target, int64_t since) {
  auto found = FERRO_TRY(
      impl_->firstRow<int64_t>(Repeat::harmless, "SELECT 1 FROM reach WHERE device = $1 AND target = $2 AND seen >= $3",
                               {deviceId, target, std::to_string(since)}, firstInteger));
  return found.has_value();
}

Store::Status PostgresStore::forgetReachBefore(int64_t time) {
  FERRO_TRY(impl_->changed("DELETE FROM reach WHERE seen < $1", {std::to_string(time)}));
  return {};
}

Store::Result<bool> PostgresStore::insertInvitation(const InvitationRecord& invitation) {
  int64_t changed =
      FERRO_TRY(impl_->changed("INSERT INTO invitations (selector, digest, uses_left, expires) VALUES ($1, $2, $3, $4) "
                               "ON CONFLICT (selector) DO NOTHING",
                               {invitation.selector, invitation.digest, std::to_string(invitation.usesLeft),
                                std::to_string(invitation.expiresTime)}));
  return changed > 0;
}

Store::Result<std::optional<InvitationRecord>> PostgresStore::invitation(const std::string& selector) {
  return impl_->firstRow<InvitationRecord>(Repeat::harmless, 
      "SELECT selector, digest, uses_left, expires FROM invitations WHERE selector = $1", {selector},
      [](const PGresult* result, int row) {
        return InvitationRecord{text(result, row, 0), text(result, row, 1), integer(result, row, 2),
                                integer(result, row, 3)};
      });
}

Store::Result<bool> PostgresStore::spendInvitation(const std::string& selector, int64_t now) {
  int64_t changed =
      FERRO_TRY(impl_->changed("UPDATE invitations SET uses_left = uses_left - 1 WHERE selector = $1 AND uses_left > 0 "
                               "AND expires > $2",
                               {selector, std::to_string(now)}));
  return changed > 0;
}

Store::Status PostgresStore::markInvited(const std::string& deviceId) {
  FERRO_TRY(impl_->changed("INSERT INTO invited (device) VALUES ($1) ON CONFLICT DO NOTHING", {deviceId}));
  return {};
}

Store::Result<bool> PostgresStore::isInvited(const std::string& deviceId) {
  auto found = FERRO_TRY(
      impl_->firstRow<int64_t>(Repeat::harmless, "SELECT 1 FROM invited WHERE device = $1", {deviceId}, firstInteger));
  return found.has_value();
}

Store::Result<std::vector<NearbyHandle>> PostgresStore::nearbyHandles(const std::string& searcher, int64_t since) {
  return impl_->rows<NearbyHandle>(Repeat::harmless, 
      "SELECT " + std::string(kNearbyHandleColumns) +
          " FROM nearby_handles WHERE searcher = $1 AND issued >= $2 ORDER BY issued DESC LIMIT 1000",
      {searcher, std::to_string(since)}, handleFrom);
}

Store::Status PostgresStore::insertNearbyHandle(const NearbyHandle& handle) {
  FERRO_TRY(
      impl_->changed("INSERT INTO nearby_handles (" + std::string(kNearbyHandleColumns) + ") VALUES ($1, $2, $3, $4)",
                     {handle.handle, handle.searcher, handle.target, std::to_string(handle.issued)}));
  return {};
}

Store::Result<std::optional<NearbyHandle>> PostgresStore::nearbyHandle(const std::string& handle) {
  return impl_->firstRow<NearbyHandle>(Repeat::harmless, 
      "SELECT " + std::string(kNearbyHandleColumns) + " FROM nearby_handles WHERE handle = $1", {handle}, handleFrom);
}

Store::Status PostgresStore::forgetNearbyHandlesBefore(int64_t time) {
  FERRO_TRY(impl_->changed("DELETE FROM nearby_handles WHERE issued < $1", {std::to_string(time)}));
  return {};
}

Store::Status PostgresStore::announcePush(const std::string& targetDeviceId) {
  // Announced twice, a push wakes its polls twice, and they find the same pushes.
  FERRO_TRY(impl_->run(Repeat::harmless, "SELECT pg_notify($1, $2)", {std::string(kPushChannel), targetDeviceId}));
  return {};
}

namespace {

// A connection of its own that LISTENs on kPushChannel, on a thread of its
// own: each announcement is handed on as it comes. A lost connection is made
// again (after 1 s, then up to 10 s apart), and then "" is handed on:
// announcements may have been missed meanwhile, so every device is asked for.
class PostgresPushListener : public PushSubscription {
 public:
  using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;

  PostgresPushListener(std::function<Store::Result<Connection>()> connect, std::function<void(const std::string&)> announced,
                       std::shared_ptr<ServerEnv> env)
      : connect_(std::move(connect)), announced_(std::move(announced)), env_(std::move(env)) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("database: no pipe for the listener");
    wakeOut_ = platform::FileHandle::adopt(ends[0]);
    wakeIn_ = platform::FileHandle::adopt(ends[1]);
    thread_ = std::thread([this] { run(); });
  }
  ~PostgresPushListener() override {
    const char stop = 1;
    [[maybe_unused]] const auto written = ::write(wakeIn_.descriptor(), &stop, 1);
    thread_.join();
  }
  PostgresPushListener(const PostgresPushListener&) = delete;
  PostgresPushListener& operator=(const PostgresPushListener&) = delete;

 private:
  // How long a round trip on the listening connection may take, and how
  // long it may be silent before one is made (a connection cut without a
  // word is found out so).
  static constexpr int kAnswerMilliseconds = 6000;
  static constexpr int kSilenceMilliseconds = 30'000;

  void run() {
    int backoffMilliseconds = 1000;
    bool first = true;
    for (;;) {
      Connection connection(nullptr, &PQfinish);
      if (auto made = connect_()) connection = std::move(made).value();
      if (connection && PQsetnonblocking(connection.get(), 1) == 0 &&
          roundTrip(connection.get(), ("LISTEN " + std::string(kPushChannel)).c_str()) == Trip::answered) {
        backoffMilliseconds = 1000;
        if (!first) announced_("");
        first = false;
        if (listen(connection.get()) == Trip::stopped) return;
      }
      if (waitForStop(backoffMilliseconds)) return;
      backoffMilliseconds = std::min(backoffMilliseconds * 2, 10'000);
    }
  }

  enum class Trip { answered, broken, stopped };

  // Sends `sql` and reads its results, handing on announcements that come
  // meanwhile.
  Trip roundTrip(PGconn* connection, const char* sql) {
    if (PQsendQuery(connection, sql) != 1) return Trip::broken;
    const auto deadline = env_->monotonicNow() + std::chrono::milliseconds(kAnswerMilliseconds);
    for (;;) {
      while (!PQisBusy(connection)) {
        PGresult* result = PQgetResult(connection);
        if (!result) return Trip::answered;
        const auto status = PQresultStatus(result);
        PQclear(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return Trip::broken;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - env_->monotonicNow());
      if (left.count() <= 0) return Trip::broken;
      if (const Trip waited = await(connection, static_cast<int>(left.count())); waited != Trip::answered) {
        return waited;
      }
    }
  }

  // Waits up to `milliseconds` for the connection (answered: something came
  // or nothing did in time), reads what came, hands on its announcements.
  Trip await(PGconn* connection, int milliseconds) {
    pollfd ready[2] = {{PQsocket(connection), POLLIN, 0}, {wakeOut_.descriptor(), POLLIN, 0}};
    const int polled = ::poll(ready, 2, milliseconds);
    if (polled < 0 && errno != EINTR) return Trip::broken;
    if (ready[1].revents) return Trip::stopped;
    if (ready[0].revents && !PQconsumeInput(connection)) return Trip::broken;
    while (PGnotify* notice = PQnotifies(connection)) {
      std::string target = notice->extra ? notice->extra : "";
      PQfreemem(notice);
      if (!target.empty()) announced_(target);
    }
    return PQstatus(connection) == CONNECTION_OK ? Trip::answered : Trip::broken;
  }

  Trip listen(PGconn* connection) {
    for (;;) {
      auto silentSince = env_->monotonicNow();
      const Trip waited = await(connection, kSilenceMilliseconds);
      if (waited != Trip::answered) return waited;
      if (env_->monotonicNow() - silentSince >= std::chrono::milliseconds(kSilenceMilliseconds)) {
        if (const Trip alive = roundTrip(connection, "SELECT 1"); alive != Trip::answered) return alive;
      }
    }
  }

  // True when told to stop within `milliseconds`.
  bool waitForStop(int milliseconds) {
    pollfd ready{wakeOut_.descriptor(), POLLIN, 0};
    return ::poll(&ready, 1, milliseconds) > 0;
  }

  const std::function<Store::Result<Connection>()> connect_;
  const std::function<void(const std::string&)> announced_;
  const std::shared_ptr<ServerEnv> env_;
  // A pipe whose writing end wakes the thread to stop.
  platform::FileHandle wakeOut_;
  platform::FileHandle wakeIn_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<PushSubscription> PostgresStore::listenForPushes(std::function<void(const std::string&)> announced) {
  return std::make_unique<PostgresPushListener>([url = impl_->url()] { return Impl::connectTo(url); },
                                                std::move(announced), impl_->env());
}

Store::Status PostgresStore::probe() {
  FERRO_TRY(impl_->run(Repeat::harmless, "SELECT 1", {}));
  return {};
}

}  // namespace fvserver
