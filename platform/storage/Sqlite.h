#pragma once
// A thin RAII layer over the SQLite library: a connection (Database), its
// prepared statements (Statement) and transactions (Transaction). Every
// failure comes back as a platform Error in the domain "SQLite" whose code()
// is SQLite's primary result code and whose localizedDescription() is
// SQLite's message; nothing is thrown on the error path.
//
// Easy to get wrong:
// - Values from outside go into bound parameters, never into SQL text;
//   exec() and prepare() are for fixed statements and fixed identifiers.
// - A connection belongs to one thread at a time (open one per thread, or
//   guard it): a statement's step/column sequence and the last error message
//   are per connection.
// - Statements and transactions keep their connection alive, so they may
//   outlive the Database object that made them; close() only gives up this
//   object's hold.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/core/Error.h"
#include "platform/core/Result.h"
#include "platform/core/Value.h"
#include "platform/core/Data.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform::sqlite {

inline constexpr const char* kErrorDomain = "SQLite";
// User-info key of SQLite's extended result code (for example the kind of
// constraint that failed).
inline constexpr const char* kExtendedCodeKey = "SQLiteExtendedCode";

// Primary result codes that callers act on.
inline constexpr long kError = 1;
inline constexpr long kBusy = 5;
inline constexpr long kLocked = 6;
inline constexpr long kReadOnly = 8;
inline constexpr long kCorrupt = 11;
inline constexpr long kCantOpen = 14;
inline constexpr long kConstraint = 19;
inline constexpr long kMisuse = 21;
inline constexpr long kRange = 25;
inline constexpr long kNotADatabase = 26;

// The project-wide result types, under the names this wrapper's callers use.
using platform::Result;
using platform::Status;

enum class Step { Row, Done };
enum class ColumnType { Integer, Float, Text, Blob, Null };

// A compiled statement. Bind, step through the rows, then reset() to run it
// again; the statement is finalized when the object goes.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1. Text and blobs are copied and may hold NUL
  // bytes; empty text and blobs bind as empty values, not as NULL.
  Status bindInt64(int index, std::int64_t value);
  Status bindDouble(int index, double value);
  Status bindText(int index, std::string_view value);
  Status bindBlob(int index, ByteView value);
  Status bindNull(int index);
  // By name, with its prefix as written in the SQL (":key", "@key", "$key");
  // an unknown name is a kRange error.
  Status bindInt64(std::string_view name, std::int64_t value);
  Status bindDouble(std::string_view name, double value);
  Status bindText(std::string_view name, std::string_view value);
  Status bindBlob(std::string_view name, ByteView value);
  Status bindNull(std::string_view name);

  // Row when a row is ready to be read, Done when the statement has run to
  // its end; any failure (busy, constraint, ...) is an error, never Done.
  Result<Step> step();
  // Back to before the first step; bindings stay.
  void reset();
  // All parameters back to NULL.
  void clearBindings();

  // Columns count from 0 and are read after step() gave Row. Outside a row
  // or the column range they read as NULL (0, 0.0, empty).
  int columnCount() const;
  std::string columnName(int index) const;
  ColumnType columnType(int index) const;
  bool columnIsNull(int index) const { return columnType(index) == ColumnType::Null; }
  std::int64_t columnInt64(int index) const;
  double columnDouble(int index) const;
  std::string columnText(int index) const;
  Bytes columnBlob(int index) const;

  // The SQL the statement was compiled from.
  std::string sql() const;

 private:
  friend class Database;
  Statement(std::shared_ptr<sqlite3> connection, sqlite3_stmt* statement);
  bool readable(int index) const;
  Status checked(int rc);
  Result<int> parameterIndex(std::string_view name);
  template <class Bind>
  Status bindNamed(std::string_view name, Bind bind);

  // Declared first so that it is released after the statement.
  std::shared_ptr<sqlite3> connection_;
  sqlite3_stmt* statement_ = nullptr;
  bool hasRow_ = false;
};

enum class TransactionMode {
  Deferred,   // BEGIN: locks are taken by the first read or write
  Immediate,  // BEGIN IMMEDIATE: the write lock is taken at once
};

// An open transaction that rolls back when it goes out of scope unless
// commit() succeeded.
class [[nodiscard]] Transaction {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // A failed commit (for example busy) leaves the transaction open: commit
  // may be tried again, or the destructor rolls back.
  Status commit();
  Status rollback();
  bool active() const { return active_; }

 private:
  friend class Database;
  explicit Transaction(std::shared_ptr<sqlite3> connection) : connection_(std::move(connection)) {}
  Status finish(const char* sql);

  std::shared_ptr<sqlite3> connection_;
  bool active_ = true;
};

enum class OpenMode { ReadOnly, ReadWrite, ReadWriteCreate };

class Database {
 public:
  // Opens the file at `path` (":memory:" for a private in-memory database).
  static Result<Database> open(const std::string& path, OpenMode mode = OpenMode::ReadWriteCreate);

  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() = default;

  const std::string& path() const { return path_; }
  bool isOpen() const { return connection_ != nullptr; }
  // Gives up this object's hold on the connection; the file is closed once
  // the statements and transactions made from it are gone too. Every call
  // after close() fails with kMisuse.
  void close() { connection_.reset(); }

  // How long a statement waits for another connection's lock before it
  // fails with kBusy; zero fails at once (the default).
  Status setBusyTimeout(std::chrono::milliseconds timeout);

  // Runs fixed SQL text, which may hold several statements (a schema).
  Status exec(std::string_view sql);
  // Compiles the first statement of `sql`. Empty SQL is a kMisuse error.
  Result<Statement> prepare(std::string_view sql);
  Result<Transaction> beginTransaction(TransactionMode mode = TransactionMode::Deferred);

  // True while a transaction is open on this connection. SQLite ends one by
  // itself after some failures (a full disk, for one), which a caller
  // holding a Transaction learns here.
  bool inTransaction() const;

  // Row id of the last successful INSERT on this connection, 0 if none.
  std::int64_t lastInsertRowId() const;
  // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
  std::int64_t changes() const;

 private:
  Database(std::shared_ptr<sqlite3> connection, std::string path)
      : path_(std::move(path)), connection_(std::move(connection)) {}

  std::string path_;
  std::shared_ptr<sqlite3> connection_;
};

}  // namespace platform::sqlite
