/*
 * Builds the RAII wrappers on the SQLite C interface. One connection handle is shared through a
 * shared_ptr by Database, every Statement and every Transaction made from it, and it is closed
 * with sqlite3_close_v2 only when the last holder lets go. Each failure becomes an Error whose
 * code is the primary result code and whose user info carries the extended code; the message is
 * the connection's own when it matches the failure and the generic text of the code otherwise.
 * Reads through Statement are gated by a row flag, so columns outside a row read as NULL.
 */
#include "platform/storage/Sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "platform/core/Try.h"

namespace platform::sqlite {

namespace {

// A null message falls back to SQLite's generic text for the code. The mask keeps the primary code
// from an extended one: 2067 (a UNIQUE constraint) & 0xff gives 19, kConstraint, while 2067 stays
// in the user info.
Error makeError(int rc, const char* message) {
  Dictionary info;
  info.set(kLocalizedDescriptionKey, std::string(message ? message : sqlite3_errstr(rc)));
  info.set(kExtendedCodeKey, rc);
  return Error(kErrorDomain, rc & 0xff, std::move(info));
}

// The connection's own message when it speaks of this failure, which says
// more ("no such table: x") than the generic text of the code.
Error connectionError(int rc, sqlite3* db) {
  // sqlite3_errmsg describes the connection's most recent failure, which may be an earlier one; it
  // is used only when that failure's extended code equals rc, and with extended codes on both
  // sides compare like for like.
  const bool sameFailure = db && sqlite3_extended_errcode(db) == rc;
  return makeError(rc, sameFailure ? sqlite3_errmsg(db) : nullptr);
}

// Answered by every Database call after close() has reset the handle.
Error closedError() { return makeError(SQLITE_MISUSE, "database is closed"); }

Status statusOf(int rc, sqlite3* db) {
  if (rc == SQLITE_OK) return {};
  return connectionError(rc, db);
}

Status tooLarge() { return makeError(SQLITE_TOOBIG, "value too large to bind"); }

// sqlite3_bind_text/blob treat a null pointer as NULL, which an empty value
// from an empty string or vector may carry.
const char kEmpty[1] = {0};

}  // namespace

// ---------------------------------------------------------------- Database

Result<Database> Database::open(const std::string& path, OpenMode mode) {
  // ReadOnly keeps the read-only flag; only ReadWriteCreate may create the file.
  int flags = SQLITE_OPEN_READONLY;
  if (mode == OpenMode::ReadWrite) flags = SQLITE_OPEN_READWRITE;
  if (mode == OpenMode::ReadWriteCreate) flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // A new database is the owner's alone: its journal and write-ahead log
  // take the database file's mode, so creating the file first covers them.
  if (mode == OpenMode::ReadWriteCreate && path != ":memory:" && !path.empty()) {
    // O_EXCL leaves an existing file untouched; when open fails (the file exists, or its directory
    // is missing) nothing is done here and sqlite3_open_v2 reports any real problem. The umask can
    // only remove bits, so the mode stays at most 0600.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Wrapped before rc is checked because SQLite may hand back a handle even when opening fails,
  // and that handle must still be closed; a null handle is passed to sqlite3_close_v2, which does
  // nothing with it.
  std::shared_ptr<sqlite3> connection(raw, [](sqlite3* db) { sqlite3_close_v2(db); });
  if (rc != SQLITE_OK) {
    // No handle means there is no connection to ask for a message, so only the code's generic text
    // is available.
    if (!raw) return makeError(rc, nullptr);
    // Takes the handle's extended code rather than rc, so the user info names the precise failure.
    return connectionError(sqlite3_extended_errcode(raw), raw);
  }
  // From here on every rc from this connection is an extended code; makeError masks it to the
  // primary code and keeps the full one in the user info.
  sqlite3_extended_result_codes(raw, 1);
  return Database(std::move(connection), path);
}

Status Database::setBusyTimeout(std::chrono::milliseconds timeout) {
  if (!connection_) return closedError();
  // Clamped into int: a negative count becomes 0, which makes a locked database fail at once, and
  // a count above INT_MAX becomes INT_MAX rather than wrapping.
  const auto ms = std::min<std::chrono::milliseconds::rep>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0),
                                                          INT_MAX);
  return statusOf(sqlite3_busy_timeout(connection_.get(), static_cast<int>(ms)), connection_.get());
}

Status Database::exec(std::string_view sql) {
  if (!connection_) return closedError();
  // sqlite3_exec takes NUL-terminated text and a string_view may not end in one, so it is copied
  // first.
  const std::string text(sql);
  char* message = nullptr;
  // Runs every statement of the text in turn and stops at the first failure, whose message SQLite
  // allocates.
  const int rc = sqlite3_exec(connection_.get(), text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // The message is copied into the Error before it is freed on the next line.
  Error error = makeError(rc, message);
  sqlite3_free(message);
  return error;
}

Result<Statement> Database::prepare(std::string_view sql) {
  if (!connection_) return closedError();
  // The length is passed as an int, so longer text is refused rather than truncated.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return makeError(SQLITE_TOOBIG, "SQL text too long");
  sqlite3_stmt* raw = nullptr;
  // With an explicit length no terminator is read; kEmpty stands in for the data of an empty view,
  // which may be null.
  const int rc = sqlite3_prepare_v2(connection_.get(), sql.empty() ? kEmpty : sql.data(), static_cast<int>(sql.size()),
                                    &raw, nullptr);
  if (rc != SQLITE_OK) return connectionError(rc, connection_.get());
  // Only white space or a comment: a success that compiled nothing.
  if (!raw) return makeError(SQLITE_MISUSE, "no SQL statement to prepare");
  return Statement(connection_, raw);
}

Result<Transaction> Database::beginTransaction(TransactionMode mode) {
  // SQLite refuses BEGIN inside an open transaction, so a second beginTransaction fails until the
  // first is finished, and a Transaction is made only after BEGIN succeeded.
  FERRO_TRY(exec(mode == TransactionMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(connection_);
}

// Autocommit is off exactly while a transaction is open, including one SQLite has not yet ended by
// itself.
bool Database::inTransaction() const { return connection_ && sqlite3_get_autocommit(connection_.get()) == 0; }

// Answers 0 after close() instead of touching a released handle.
std::int64_t Database::lastInsertRowId() const {
  return connection_ ? sqlite3_last_insert_rowid(connection_.get()) : 0;
}

std::int64_t Database::changes() const { return connection_ ? sqlite3_changes64(connection_.get()) : 0; }

// ---------------------------------------------------------------- Transaction

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::move(other.connection_)), active_(std::exchange(other.active_, false)) {}

// A moved-from Transaction has active_ false, so its null connection is never touched.
Transaction::~Transaction() {
  // A failed statement may already have rolled back (autocommit is back on);
  // a second ROLLBACK would only fail.
  if (active_ && !sqlite3_get_autocommit(connection_.get())) {
    sqlite3_exec(connection_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

// Shared by commit and rollback; a second call after either has succeeded answers kMisuse.
Status Transaction::finish(const char* sql) {
  if (!active_) return makeError(SQLITE_MISUSE, "transaction already finished");
  char* message = nullptr;
  const int rc = sqlite3_exec(connection_.get(), sql, nullptr, nullptr, &message);
  Status status;
  if (rc != SQLITE_OK) status = makeError(rc, message);
  sqlite3_free(message);
  // Whatever the outcome, no transaction left open means nothing to undo.
  if (rc == SQLITE_OK || sqlite3_get_autocommit(connection_.get())) active_ = false;
  return status;
}

Status Transaction::commit() { return finish("COMMIT"); }
Status Transaction::rollback() { return finish("ROLLBACK"); }

// ---------------------------------------------------------------- Statement

Statement::Statement(std::shared_ptr<sqlite3> connection, sqlite3_stmt* statement)
    : connection_(std::move(connection)), statement_(statement) {}

// The source is left with a null statement, which its destructor passes to sqlite3_finalize, where
// a null pointer does nothing.
Statement::Statement(Statement&& other) noexcept
    : connection_(std::move(other.connection_)),
      statement_(std::exchange(other.statement_, nullptr)),
      hasRow_(std::exchange(other.hasRow_, false)) {}

// The old statement is finalized while its own connection is still held, and only then is the
// connection replaced.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(statement_);
    statement_ = std::exchange(other.statement_, nullptr);
    connection_ = std::move(other.connection_);
    hasRow_ = std::exchange(other.hasRow_, false);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(statement_); }

// Every bind goes through this, so bind failures carry the connection's message when it matches
// rc.
Status Statement::checked(int rc) { return statusOf(rc, connection_.get()); }

Status Statement::bindInt64(int index, std::int64_t value) {
  return checked(sqlite3_bind_int64(statement_, index, value));
}

Status Statement::bindDouble(int index, double value) { return checked(sqlite3_bind_double(statement_, index, value)); }

Status Statement::bindText(int index, std::string_view value) {
  if (value.size() > static_cast<std::size_t>(INT_MAX)) return tooLarge();
  // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so the view need not outlive
  // the call; the explicit length keeps NUL bytes inside the text.
  return checked(sqlite3_bind_text(statement_, index, value.empty() ? kEmpty : value.data(),
                                   static_cast<int>(value.size()), SQLITE_TRANSIENT));
}

Status Statement::bindBlob(int index, ByteView value) {
  if (value.size() > static_cast<std::size_t>(INT_MAX)) return tooLarge();
  return checked(sqlite3_bind_blob(statement_, index, value.empty() ? kEmpty : static_cast<const void*>(value.data()),
                                   static_cast<int>(value.size()), SQLITE_TRANSIENT));
}

Status Statement::bindNull(int index) { return checked(sqlite3_bind_null(statement_, index)); }

// sqlite3_bind_parameter_index answers 0 for a name it does not know, and the name must include
// its prefix, so "v" does not match ":v".
Result<int> Statement::parameterIndex(std::string_view name) {
  const std::string text(name);
  const int index = sqlite3_bind_parameter_index(statement_, text.c_str());
  if (index == 0) return makeError(SQLITE_RANGE, ("no parameter named " + text).c_str());
  return index;
}

// Resolves the name to its index and then calls the index-based bind; the callers' lambdas capture
// by reference, which is enough because bind runs before bindNamed returns.
template <class Bind>
Status Statement::bindNamed(std::string_view name, Bind bind) {
  auto index = FERRO_TRY(parameterIndex(name));
  return bind(index);
}

Status Statement::bindInt64(std::string_view name, std::int64_t value) {
  return bindNamed(name, [&](int i) { return bindInt64(i, value); });
}
Status Statement::bindDouble(std::string_view name, double value) {
  return bindNamed(name, [&](int i) { return bindDouble(i, value); });
}
Status Statement::bindText(std::string_view name, std::string_view value) {
  return bindNamed(name, [&](int i) { return bindText(i, value); });
}
Status Statement::bindBlob(std::string_view name, ByteView value) {
  return bindNamed(name, [&](int i) { return bindBlob(i, value); });
}
Status Statement::bindNull(std::string_view name) {
  return bindNamed(name, [&](int i) { return bindNull(i); });
}

Result<Step> Statement::step() {
  const int rc = sqlite3_step(statement_);
  // The flag is set from every outcome, so after Done or a failure the columns read as NULL.
  hasRow_ = rc == SQLITE_ROW;
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  return connectionError(rc, connection_.get());
}

// Clearing the flag stops reads of the previous row's values until the next step gives Row.
void Statement::reset() {
  hasRow_ = false;
  // The code it answers repeats the last step's failure, already reported.
  sqlite3_reset(statement_);
}

void Statement::clearBindings() { sqlite3_clear_bindings(statement_); }

int Statement::columnCount() const { return sqlite3_column_count(statement_); }

std::string Statement::columnName(int index) const {
  // An index outside the columns gives "" instead of being passed to SQLite.
  const char* name = index >= 0 && index < columnCount() ? sqlite3_column_name(statement_, index) : nullptr;
  return name ? name : "";
}

// sqlite3_data_count is 0 when no row is ready, which also rules out reads the row flag would
// allow.
bool Statement::readable(int index) const { return hasRow_ && index >= 0 && index < sqlite3_data_count(statement_); }

ColumnType Statement::columnType(int index) const {
  if (!readable(index)) return ColumnType::Null;
  switch (sqlite3_column_type(statement_, index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

std::int64_t Statement::columnInt64(int index) const {
  return readable(index) ? sqlite3_column_int64(statement_, index) : 0;
}

double Statement::columnDouble(int index) const { return readable(index) ? sqlite3_column_double(statement_, index) : 0.0; }

std::string Statement::columnText(int index) const {
  if (!readable(index)) return {};
  // Pointer first, then the length: the length is of the converted text.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
  const int length = sqlite3_column_bytes(statement_, index);
  // The string is built from the length, so it keeps any NUL inside the text.
  return text ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

Bytes Statement::columnBlob(int index) const {
  if (!readable(index)) return {};
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, index));
  const int length = sqlite3_column_bytes(statement_, index);
  // A zero-length blob comes back as a null pointer, which gives an empty Bytes.
  return data ? Bytes(data, data + length) : Bytes();
}

std::string Statement::sql() const {
  // Answers the text the statement was compiled from, or "" when there is none.
  const char* text = sqlite3_sql(statement_);
  return text ? text : "";
}

}  // namespace platform::sqlite
