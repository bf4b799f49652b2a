#pragma once
// DBConnection is one call's connection to one of the application's SQLite
// files: every database operation opens its own, runs its statements with
// bound parameters and lets it go. Writers of one file inside this process
// take turns (the first write of a connection takes a per-file lock, held
// until the connection goes), and a file locked by another process is
// waited for up to kBusyTimeout, so a burst of background writers neither
// fails nor starves one of them. Every failure (open, prepare, bind, each
// step, commit) is reported to DBException and answered as a failure, never
// as "no rows".
//
// Easy to get wrong: SQL text given here must be fixed text with fixed
// identifiers; every value goes in `params`. A check followed by a write
// belongs in inImmediateTransaction, so that no other writer comes between.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Value.h"
#include "platform/storage/Sqlite.h"

namespace fv {

using DBRow = std::vector<std::string>;
using DBRows = std::vector<DBRow>;

class DBConnection {
 public:
  static constexpr std::chrono::milliseconds kBusyTimeout{5000};

  // `where` names the operation in failure reports.
  static std::optional<DBConnection> open(const std::string& path,
                                          std::source_location where = std::source_location::current());

  // Makes sure the file at `path` holds `table`: runs `prepare` (creating
  // the table, upgrading it) when the table is missing, as it is after the
  // file was removed while the process runs, and once per process in any
  // case, so that a file left by an older build is upgraded. Other threads
  // preparing the same file meanwhile wait. True when the table is there.
  static bool prepareTable(const std::string& path, std::string_view table, const std::function<bool()>& prepare);

  DBConnection(DBConnection&&) noexcept = default;
  DBConnection& operator=(DBConnection&&) noexcept = default;

  // Fixed SQL that may hold several statements.
  bool exec(std::string_view sql);
  // One statement run to its end. Parameters: text, integers (bool as 0/1),
  // doubles, null.
  bool execute(std::string_view sql, const platform::Array& params = {});
  // One statement compiled once and run to its end once per parameter list,
  // in order, stopping at the first failure. The row id each run inserted
  // (what an earlier insert left where a run inserted nothing); none on
  // failure. Many rows belong in one transaction (inImmediateTransaction):
  // otherwise each run is a transaction of its own.
  std::optional<std::vector<std::int64_t>> executeEach(std::string_view sql,
                                                       const std::vector<platform::Array>& paramLists);
  // The text of the first `columns` result columns of every row (NULL reads
  // as ""); none on failure.
  std::optional<DBRows> query(std::string_view sql, const platform::Array& params, std::size_t columns);
  // Whether `table` has `column`, probed by compiling a select of it. Both
  // must be plain identifiers (letters, digits, "_"); anything else is
  // reported as an invalid argument and answered false.
  bool hasColumn(std::string_view column, std::string_view table);
  // Whether the file holds the table named `table`.
  bool hasTable(std::string_view table);

  // Runs `body(*this)` inside BEGIN IMMEDIATE; commits when it answers true,
  // rolls back otherwise. Answers whether the body succeeded and the commit
  // went through.
  template <class Body>
  bool inImmediateTransaction(Body&& body) {
    lockForWriting();
    auto transaction = db_.beginTransaction(platform::sqlite::TransactionMode::Immediate);
    if (!transaction.ok()) return failed(transaction.error());
    if (!body(*this)) return false;
    auto committed = transaction->commit();
    return committed.ok() || failed(committed.error());
  }

 private:
  DBConnection(platform::sqlite::Database db, std::source_location where) : db_(std::move(db)), where_(where) {}
  std::optional<platform::sqlite::Statement> prepare(std::string_view sql, const platform::Array& params);
  bool bind(platform::sqlite::Statement& statement, const platform::Array& params);
  bool runToEnd(platform::sqlite::Statement& statement);
  bool failed(const platform::Error& error) const;
  void lockForWriting();

  platform::sqlite::Database db_;
  std::source_location where_;
  std::unique_lock<std::mutex> writing_;
};

}  // namespace fv
