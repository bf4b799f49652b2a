/*
 * Resolves symbols by library path and name. It looks first among in-process libraries registered
 * by the platform and social frameworks, and otherwise uses dlopen and dlsym. Opened libraries and
 * looked-up symbols are cached in process-wide tables under one mutex, and failures are cached
 * too. Framework paths come from a template, while SQLite uses its own path. The public loaders
 * check a symbol's kind before reading it, and the dynamic_sqlite wrappers return an error value
 * when an entry is missing.
 */
#include "social/base/PZDynamicFrameworkLoader.h"

#include <dlfcn.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <mutex>

#include "platform/core/Format.h"
#include "platform/device/PlatformFrameworks.h"
#include "platform/ui/handoff/SocialFramework.h"
#include "social/base/PZLogger.h"

namespace fv {

namespace {

// This is the default for sqlitePath(), and reset() restores it.
constexpr const char* kDefaultSqlitePath = "libsqlite3.so.0";

// An opened library: a stand-in, a file the dynamic loader opened, or
// neither (the open failed, which is remembered too).
struct Library {
  // This is set when the path matches a registered in-process library; handle then stays null and
  // dlopen is not tried.
  std::shared_ptr<const platform::InProcessLibrary> inProcess;
  // This holds the dlopen handle; it is null when the library is in-process or the open failed.
  void* handle = nullptr;
};

// A null address records a failed lookup, so the same key is not searched again until reset().
struct Symbol {
  const void* address = nullptr;
  // What a stand-in's symbol points to; nothing for a symbol of a file,
  // whose kind is unknown.
  std::optional<platform::InProcessSymbol::Kind> kind;
};

// Process-wide state; mutex guards every other field, including during reset().
struct LoaderTables {
  std::mutex mutex;
  std::string pathTemplate = platform::kFrameworkPathTemplate;
  std::string sqlitePath = kDefaultSqlitePath;
  // std::less<> lets find take a string_view without building a std::string first.
  std::map<std::string, Library, std::less<>> libraries;
  // Keys have the form "libraryPath:name", as built in lookUp.
  std::map<std::string, Symbol, std::less<>> symbols;
};

LoaderTables& loaderTables() {
  // Never destroyed: a cache's database queue may still look up a symbol
  // while the process exits.
  static auto* instance = new LoaderTables();
  return *instance;
}

// Both framework sets are registered before find on every open, so their in-process libraries are
// visible the first time they are used.
Library openLibrary(const std::string& path) {
  platform::registerPlatformFrameworks();
  platform::registerSocialFramework();
  Library library;
  library.inProcess = platform::InProcessLibraries::shared().find(path);
  if (!library.inProcess) library.handle = ::dlopen(path.c_str(), RTLD_LAZY);
  return library;
}

// Returns the cached symbol for this library and name, opening and caching the library on first
// use. The lock is released while opening and while resolving the symbol. Both caches are filled
// with try_emplace, so an entry that a racing thread stored earlier is kept and returned.
Symbol lookUp(std::string_view libraryPath, std::string_view name) {
  // For example, library "libsqlite3.so.0" and name "sqlite3_step" give the key
  // "libsqlite3.so.0:sqlite3_step".
  const std::string key = platform::format("%@:%@", libraryPath, name);
  auto& t = loaderTables();
  {
    std::lock_guard lock(t.mutex);
    if (auto found = t.symbols.find(key); found != t.symbols.end()) return found->second;
  }

  Library library;
  bool opened = false;
  {
    std::unique_lock lock(t.mutex);
    if (auto found = t.libraries.find(libraryPath); found != t.libraries.end()) {
      library = found->second;
    } else {
      // Opened outside the lock: a library's initialisers may take their
      // time. When two threads race, the first to store wins and logs.
      lock.unlock();
      Library fresh = openLibrary(std::string(libraryPath));
      lock.lock();
      // If another thread stored this path while the lock was released, its library is used and
      // this thread's result is discarded.
      auto [at, inserted] = t.libraries.try_emplace(std::string(libraryPath), fresh);
      library = at->second;
      // Only the thread whose entry was stored logs, so each path is logged once per cache
      // lifetime.
      opened = inserted;
    }
  }
  if (opened) {
    const bool loaded = library.inProcess || library.handle;
    PZLogger::singleShotLogEntryFormat(kPZLoggingBehaviorInformational,
                                       loaded ? "Dynamically loaded library at %@" : "Failed to load library at %@",
                                       libraryPath);
  }

  Symbol symbol;
  // In-process symbols carry their kind, but dlsym results never do.
  if (library.inProcess) {
    if (auto found = library.inProcess->symbols.find(name); found != library.inProcess->symbols.end()) {
      symbol = {found->second.address, found->second.kind};
    }
  } else if (library.handle) {
    // dlsym needs a NUL-terminated name, hence the std::string copy of the view.
    symbol.address = ::dlsym(library.handle, std::string(name).c_str());
  }
  std::lock_guard lock(t.mutex);
  // Another thread may have cached this key while the lock was released; its entry wins and is the
  // one returned.
  return t.symbols.try_emplace(key, symbol).first->second;
}

// The template is copied under the lock and formatted outside it. The framework name fills both
// placeholders, so a template "%@.framework/%@" with "Security" gives
// "Security.framework/Security".
std::string frameworkPath(std::string_view framework) {
  std::string pathTemplate;
  {
    std::lock_guard lock(loaderTables().mutex);
    pathTemplate = loaderTables().pathTemplate;
  }
  return platform::format(pathTemplate, framework, framework);
}

// Resolves a SQLite entry from the current sqlitePath() and casts it to the function type Fn; a
// null result means the entry is missing.
template <class Fn>
Fn sqliteEntry(const char* name) {
  return reinterpret_cast<Fn>(const_cast<void*>(PZLoadDynamicSymbol(PZDynamicFrameworkLoader::sqlitePath(), name)));
}

}  // namespace

std::string PZDynamicFrameworkLoader::frameworkPathTemplate() {
  std::lock_guard lock(loaderTables().mutex);
  return loaderTables().pathTemplate;
}

void PZDynamicFrameworkLoader::setFrameworkPathTemplate(std::string pathTemplate) {
  std::lock_guard lock(loaderTables().mutex);
  loaderTables().pathTemplate = std::move(pathTemplate);
}

std::string PZDynamicFrameworkLoader::sqlitePath() {
  std::lock_guard lock(loaderTables().mutex);
  return loaderTables().sqlitePath;
}

void PZDynamicFrameworkLoader::setSqlitePath(std::string path) {
  std::lock_guard lock(loaderTables().mutex);
  loaderTables().sqlitePath = std::move(path);
}

// Returns null when the framework or the symbol cannot be found.
const void* PZDynamicFrameworkLoader::loadSymbol(std::string_view symbol, std::string_view framework) {
  return lookUp(frameworkPath(framework), symbol).address;
}

platform::ClassFactory PZDynamicFrameworkLoader::loadClass(std::string_view className, std::string_view framework) {
  const Symbol symbol = lookUp(frameworkPath(framework), platform::format(platform::kClassSymbolFormat, className));
  // Only a stand-in's class symbol says what it points to; a file's symbol
  // of that name cannot be called from here.
  if (!symbol.address || symbol.kind != platform::InProcessSymbol::Kind::Class) return {};
  // The class symbol's address points to a stored ClassFactory, which is copied out.
  return *static_cast<const platform::ClassFactory*>(symbol.address);
}

std::optional<std::string> PZDynamicFrameworkLoader::loadStringConstant(std::string_view constant,
                                                                        std::string_view framework) {
  // The constant's own name is the symbol name; an in-process String symbol points to a
  // std::string.
  const Symbol symbol = lookUp(frameworkPath(framework), constant);
  if (!symbol.address) {
    PZLogger::singleShotLogEntryFormat(kPZLoggingBehaviorDeveloperErrors,
                                       "Attempt to load symbol %@ in the %@ framework but this failed, likely a "
                                       "misspelling or the framework is not available on the version of the OS",
                                       constant, framework);
    return std::nullopt;
  }
  // A dlsym result has no kind, so it is refused here as well; only in-process string constants
  // are returned.
  if (symbol.kind != platform::InProcessSymbol::Kind::String) {
    PZLogger::singleShotLogEntryFormat(kPZLoggingBehaviorDeveloperErrors, "Loaded symbol %@ is not of type NSString *",
                                       constant);
    return std::nullopt;
  }
  return *static_cast<const std::string*>(symbol.address);
}

const void* PZDynamicFrameworkLoader::loadkSecRandomDefault() {
  const Symbol symbol = lookUp(frameworkPath("Security"), "kSecRandomDefault");
  // Unlike strings, a dlsym result with no kind is accepted, while an in-process symbol must be of
  // kind Data.
  const bool readable = symbol.address && (!symbol.kind || symbol.kind == platform::InProcessSymbol::Kind::Data);
  if (!readable) {
    PZLogger::singleShotLogEntry(kPZLoggingBehaviorDeveloperErrors,
                                 "Failed to load symbol kSecRandomDefault in the Security framework");
    return nullptr;
  }
  // The symbol is the variable itself, so its address is dereferenced to get the pointer stored in
  // it.
  return *static_cast<const void* const*>(symbol.address);
}

// After this, libraries and symbols are looked up again on next use, under the default paths.
void PZDynamicFrameworkLoader::reset() {
  std::lock_guard lock(loaderTables().mutex);
  loaderTables().pathTemplate = platform::kFrameworkPathTemplate;
  loaderTables().sqlitePath = kDefaultSqlitePath;
  loaderTables().libraries.clear();
  loaderTables().symbols.clear();
}

const void* PZLoadDynamicSymbol(std::string_view libraryPath, std::string_view symbol) {
  return lookUp(libraryPath, symbol).address;
}

// Returns -1 without touching bytes when SecRandomCopyBytes cannot be resolved or is not a
// function; otherwise it returns the call's own result.
int PZLoadedSecRandomCopyBytes(const void* randomSource, std::size_t count, std::uint8_t* bytes) {
  using Fn = int (*)(const void*, std::size_t, std::uint8_t*);
  const Symbol symbol = lookUp(frameworkPath("Security"), "SecRandomCopyBytes");
  const bool callable = symbol.address && (!symbol.kind || symbol.kind == platform::InProcessSymbol::Kind::Function);
  if (!callable) return -1;
  return reinterpret_cast<Fn>(const_cast<void*>(symbol.address))(randomSource, count, bytes);
}

namespace dynamic_sqlite {

// Each wrapper resolves its entry on every call, and the symbol cache answers after the first
// call. A new sqlitePath forms new keys, so it takes effect on the next call.
const char* sqlite3_errmsg(sqlite3* db) {
  auto fn = sqliteEntry<decltype(&::sqlite3_errmsg)>("sqlite3_errmsg");
  return fn ? fn(db) : nullptr;
}

int sqlite3_prepare_v2(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** statement, const char** tail) {
  auto fn = sqliteEntry<decltype(&::sqlite3_prepare_v2)>("sqlite3_prepare_v2");
  if (fn) return fn(db, sql, bytes, statement, tail);
  // Out-parameters are cleared on the missing-entry path, so callers do not read uninitialised
  // values.
  if (statement) *statement = nullptr;
  if (tail) *tail = nullptr;
  return SQLITE_ERROR;
}

int sqlite3_reset(sqlite3_stmt* statement) {
  auto fn = sqliteEntry<decltype(&::sqlite3_reset)>("sqlite3_reset");
  return fn ? fn(statement) : SQLITE_ERROR;
}

int sqlite3_finalize(sqlite3_stmt* statement) {
  auto fn = sqliteEntry<decltype(&::sqlite3_finalize)>("sqlite3_finalize");
  return fn ? fn(statement) : SQLITE_ERROR;
}

int sqlite3_open_v2(const char* filename, sqlite3** db, int flags, const char* vfs) {
  auto fn = sqliteEntry<decltype(&::sqlite3_open_v2)>("sqlite3_open_v2");
  if (fn) return fn(filename, db, flags, vfs);
  // The database pointer is nulled, so the caller is not left holding a handle it would try to
  // close.
  if (db) *db = nullptr;
  return SQLITE_ERROR;
}

int sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**), void* context,
                 char** errorMessage) {
  auto fn = sqliteEntry<decltype(&::sqlite3_exec)>("sqlite3_exec");
  if (fn) return fn(db, sql, callback, context, errorMessage);
  // The error message is nulled as well, leaving the caller nothing to free.
  if (errorMessage) *errorMessage = nullptr;
  return SQLITE_ERROR;
}

int sqlite3_close(sqlite3* db) {
  auto fn = sqliteEntry<decltype(&::sqlite3_close)>("sqlite3_close");
  return fn ? fn(db) : SQLITE_ERROR;
}

int sqlite3_bind_double(sqlite3_stmt* statement, int index, double value) {
  auto fn = sqliteEntry<decltype(&::sqlite3_bind_double)>("sqlite3_bind_double");
  return fn ? fn(statement, index, value) : SQLITE_ERROR;
}

int sqlite3_bind_int(sqlite3_stmt* statement, int index, int value) {
  auto fn = sqliteEntry<decltype(&::sqlite3_bind_int)>("sqlite3_bind_int");
  return fn ? fn(statement, index, value) : SQLITE_ERROR;
}

int sqlite3_bind_text(sqlite3_stmt* statement, int index, const char* text, int bytes, void (*destructor)(void*)) {
  auto fn = sqliteEntry<decltype(&::sqlite3_bind_text)>("sqlite3_bind_text");
  return fn ? fn(statement, index, text, bytes, destructor) : SQLITE_ERROR;
}

int sqlite3_step(sqlite3_stmt* statement) {
  auto fn = sqliteEntry<decltype(&::sqlite3_step)>("sqlite3_step");
  return fn ? fn(statement) : SQLITE_ERROR;
}

double sqlite3_column_double(sqlite3_stmt* statement, int column) {
  auto fn = sqliteEntry<decltype(&::sqlite3_column_double)>("sqlite3_column_double");
  return fn ? fn(statement, column) : SQLITE_ERROR;
}

int sqlite3_column_int(sqlite3_stmt* statement, int column) {
  auto fn = sqliteEntry<decltype(&::sqlite3_column_int)>("sqlite3_column_int");
  return fn ? fn(statement, column) : SQLITE_ERROR;
}

const unsigned char* sqlite3_column_text(sqlite3_stmt* statement, int column) {
  auto fn = sqliteEntry<decltype(&::sqlite3_column_text)>("sqlite3_column_text");
  // When the entry is missing, null is returned, just as when a column has no text.
  return fn ? fn(statement, column) : nullptr;
}

}  // namespace dynamic_sqlite

}  // namespace fv
