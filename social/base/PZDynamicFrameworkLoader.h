#pragma once
// PZDynamicFrameworkLoader finds optional platform libraries at run time:
// classes, functions and constants of frameworks that a system may lack
// (advertising identifier, system accounts, social composer), the Security
// framework's random bytes and SQLite, none of which the client links at
// build time. A library is looked up by path: first among the in-process
// stand-ins of the platform's frameworks (platform/runtime/
// InProcessLibraries.h), then with the dynamic loader. Libraries and symbols
// are cached for the process, failures included: what failed once is never
// tried again.
//
// On top sit fixed forwarders for the random-bytes call and for the fourteen
// SQLite entry points the disk cache uses (namespace dynamic_sqlite), so
// that their callers read like ordinary calls. Safe from any thread.
//
// Easy to get wrong: paths come only from the two configured settings (the
// framework path template and the SQLite path), never from outside input.
// A missing framework or symbol is an answer, not an error: classes and
// constants come back empty, the forwarders fail with their error result
// rather than calling a null address.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/InProcessLibraries.h"

struct sqlite3;
struct sqlite3_stmt;

namespace fv {

class PZDynamicFrameworkLoader {
 public:
  PZDynamicFrameworkLoader() = delete;

  // The framework binary's path, filled with the framework name twice;
  // the platform's layout unless set. A change affects later look-ups only.
  static std::string frameworkPathTemplate();
  static void setFrameworkPathTemplate(std::string pathTemplate);
  // "libsqlite3.so.0" unless set.
  static std::string sqlitePath();
  static void setSqlitePath(std::string path);

  // The symbol's address in the framework; null when not found.
  static const void* loadSymbol(std::string_view symbol, std::string_view framework);
  // The class's factory; empty when the class is not available.
  static platform::ClassFactory loadClass(std::string_view className, std::string_view framework);
  // The string the exported constant holds; nothing (and a "developer_errors"
  // entry) when the symbol is missing or not a string constant.
  static std::optional<std::string> loadStringConstant(std::string_view constant, std::string_view framework);
  // The Security framework's default random source (the null reference);
  // also null, with a "developer_errors" entry, when the symbol is missing.
  static const void* loadkSecRandomDefault();

  // Back to a fresh process: empty tables, default template and SQLite
  // path. Libraries already opened stay open. For tests.
  static void reset();
};

// The cached look-up of `symbol` in the library at `libraryPath`.
const void* PZLoadDynamicSymbol(std::string_view libraryPath, std::string_view symbol);

// The Security framework's "SecRandomCopyBytes": 0 when `bytes` were
// filled; -1 when the function is not available.
int PZLoadedSecRandomCopyBytes(const void* randomSource, std::size_t count, std::uint8_t* bytes);

// The SQLite forwarders. Each looks its entry point up in the library at
// PZDynamicFrameworkLoader::sqlitePath() and calls it; without the entry
// point, functions answering a number answer SQLITE_ERROR (1), those
// answering text answer null, and out-parameters are set to null.
namespace dynamic_sqlite {

const char* sqlite3_errmsg(sqlite3* db);
int sqlite3_prepare_v2(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** statement, const char** tail);
int sqlite3_reset(sqlite3_stmt* statement);
int sqlite3_finalize(sqlite3_stmt* statement);
int sqlite3_open_v2(const char* filename, sqlite3** db, int flags, const char* vfs);
int sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**), void* context,
                 char** errorMessage);
int sqlite3_close(sqlite3* db);
int sqlite3_bind_double(sqlite3_stmt* statement, int index, double value);
int sqlite3_bind_int(sqlite3_stmt* statement, int index, int value);
int sqlite3_bind_text(sqlite3_stmt* statement, int index, const char* text, int bytes, void (*destructor)(void*));
int sqlite3_step(sqlite3_stmt* statement);
double sqlite3_column_double(sqlite3_stmt* statement, int column);
int sqlite3_column_int(sqlite3_stmt* statement, int column);
const unsigned char* sqlite3_column_text(sqlite3_stmt* statement, int column);

}  // namespace dynamic_sqlite

}  // namespace fv
