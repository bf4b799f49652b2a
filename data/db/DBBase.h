#pragma once
// DBBase is the common part of the small SQLite files that remember this
// device's peers ("ftha.db", "frd1.db", "frdlist.db"): where the file lies,
// making its table (and upgrading it) on the first use in the process and
// again whenever the table is missing (a file removed while running), and
// running statements, each call on its own connection with bound parameters.
// Callers make one object per use, on any thread, and drop it afterwards.
//
// Subclasses name the file, its table and its CREATE statement, may add an
// upgrade step, and must be final and call init() from their constructor
// (the hooks are virtual, so they cannot run from this base's constructor).
// Failures are reported to DBException and answered as false or none.

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "data/db/DBConnection.h"
#include "platform/core/Value.h"

namespace fv {

class DBBase {
 public:
  virtual ~DBBase() = default;
  DBBase(const DBBase&) = delete;
  DBBase& operator=(const DBBase&) = delete;

  // Full path of the database file.
  const std::string& path() const { return path_; }
  // Whether `column` of `table` exists; both must be plain identifiers.
  bool isExistColumn(std::string_view column, std::string_view table,
                     std::source_location where = std::source_location::current());

 protected:
  DBBase() = default;
  // Places the file, then creates and upgrades the table when it is
  // missing, and once per process in any case.
  void init();

  virtual std::string getDBFileName() const = 0;
  virtual std::string getTableName() const = 0;
  virtual std::string getCreateSQL() const = 0;
  // Runs the CREATE (which must not fail on an existing table).
  virtual bool createTable();
  virtual bool updateTable() { return true; }

  // True, with the failure reported, when `deviceId` is empty.
  static bool refuseEmptyId(const std::string& deviceId);

  std::optional<DBConnection> open(std::source_location where = std::source_location::current()) const;
  // One statement that returns no rows.
  bool execute(std::string_view sql, const platform::Array& params = {},
               std::source_location where = std::source_location::current()) const;
  // Fixed SQL, possibly several statements.
  bool execute_exec(std::string_view sql, std::source_location where = std::source_location::current()) const;
  // The text of the first `columns` result columns of each row; none when
  // there is no row or on failure.
  std::optional<DBRows> query(std::string_view sql, const platform::Array& params, std::size_t columns,
                              std::source_location where = std::source_location::current()) const;
  // `body(connection)` inside BEGIN IMMEDIATE; committed when it answers true.
  template <class Body>
  bool inTransaction(Body&& body, std::source_location where = std::source_location::current()) const {
    auto db = open(where);
    return db && db->inImmediateTransaction(std::forward<Body>(body));
  }

 private:
  std::string createDB() const;

  std::string path_;
};

}  // namespace fv
