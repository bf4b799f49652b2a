#pragma once
// UserDefaults keeps an application's settings: small values under text keys,
// stored in one property-list file and safe to use from any thread.
//
// Reads answer the stored value, or else the registered default (a lower
// layer that is never written to the file). Writes change the values at once
// and reach the file on `synchronize` (and when the object goes). Before each
// read the file is checked for changes, so a second instance on the same file
// sees what the first synchronized; a synchronize merges this instance's
// changes into the file's current contents under a file lock, so instances
// writing different keys lose nothing of each other's.
//
// The typed getters convert the way the platform does: a number stored as
// text reads as that number ("1.5" as 1.5, "YES"/"true"/"1" as true), a number
// reads as text in its shortest form, anything else reads as 0, NO or
// nothing.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/core/Error.h"
#include "platform/core/Result.h"
#include "platform/core/Mutex.h"
#include "platform/core/Value.h"

namespace platform {

class UserDefaults {
 public:
  explicit UserDefaults(std::string path);
  // Synchronizes what has not reached the file yet.
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // The current sandbox's defaults (see Sandbox.h about holding on to it).
  static UserDefaults& standard();

  const std::string& path() const { return path_; }

  // The value, the registered default, or null.
  Value objectForKey(std::string_view key) EXCLUDES(mutex_);
  std::optional<std::string> stringForKey(std::string_view key);
  std::int64_t integerForKey(std::string_view key);
  double doubleForKey(std::string_view key);
  bool boolForKey(std::string_view key);
  std::optional<Bytes> dataForKey(std::string_view key);
  std::optional<Array> arrayForKey(std::string_view key);
  std::optional<Dictionary> dictionaryForKey(std::string_view key);

  // A null value removes the key. A value that is not a property list
  // raises "NSInvalidArgumentException".
  void setObject(std::string_view key, Value value);
  void setBool(std::string_view key, bool value) { setObject(key, Value(value)); }
  void setInteger(std::string_view key, std::int64_t value) { setObject(key, Value(value)); }
  void setDouble(std::string_view key, double value) { setObject(key, Value(value)); }
  void removeObject(std::string_view key) { setObject(key, Value()); }

  // Adds to the registered defaults (a later registration of a key wins).
  void registerDefaults(const Dictionary& defaults) EXCLUDES(mutex_);
  // The registered defaults overlaid with the stored values.
  Dictionary dictionaryRepresentation() EXCLUDES(mutex_);

  // Writes pending changes (merged with the file's current contents) or, with
  // none pending, re-reads the file if it changed. Fails when the file cannot
  // be read or written; the changes stay pending then.
  Status synchronize() EXCLUDES(mutex_);

 private:
  struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNanos = 0;
    std::int64_t changedNanos = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };

  static FileStamp stampOf(const struct stat& st);
  FileStamp stampOnDisk() const;
  // Reads the file; a missing or damaged file reads as empty. Fails when the
  // file is there but cannot be read (or is too large).
  Result<Dictionary> readFile(FileStamp& stamp) const;
  void reloadIfChanged() REQUIRES(mutex_);
  void applyPending() REQUIRES(mutex_);
  // Null removes the key, any other value sets it.
  void applyChange(std::string_view key, const Value& value) REQUIRES(mutex_);
  const Value* lookup(std::string_view key) const REQUIRES(mutex_);

  const std::string path_;
  Mutex mutex_;
  Dictionary stored_ GUARDED_BY(mutex_);  // the file's contents with pending changes applied
  Dictionary registered_ GUARDED_BY(mutex_);  // never written
  std::map<std::string, Value, std::less<>> pending_ GUARDED_BY(mutex_);  // null = removed
  FileStamp loaded_ GUARDED_BY(mutex_);
};

}  // namespace platform
