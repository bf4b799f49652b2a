#pragma once
// PZCacheIndex is the data cache's index: an SQLite database "cache.db" in
// the cache folder (reached through the run-time loader's SQLite
// forwarders) that maps each cache key to the file holding its data, with
// access times for least-recently-used trimming and a running count of the
// bytes on disk. The most recently used entries are also kept in memory, so
// that a cache hit writes nothing: an access time reaches the table only
// when a changed entry leaves memory or its key is stored again.
//
// Threads: any thread may call. Every database access runs on the serial
// "Data Cache queue" (low priority); look-ups that miss memory and
// removeEntries() wait for it, every write is queued. The file delegate is
// called from that queue, and must not wait for it.
//
// Easy to get wrong: file names are read back from the table and used as
// paths. Only names of the index's own UUID form are ever handed to the
// delegate; a row naming anything else is dropped without touching a file.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Data.h"
#include "platform/core/Mutex.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/MemoryCache.h"
#include "social/cache/PZCacheEntityInfo.h"

struct sqlite3;
struct sqlite3_stmt;

namespace fv {

// Writes and deletes the data files an index names. Called on the index's
// database queue.
class PZCacheIndexFileDelegate {
 public:
  virtual ~PZCacheIndexFileDelegate() = default;
  virtual void cacheIndexWriteFileWithName(const std::string& name, const platform::Bytes& data) = 0;
  virtual void cacheIndexDeleteFileWithName(const std::string& name) = 0;
};

class PZCacheIndex : public std::enable_shared_from_this<PZCacheIndex> {
  struct ConstructionKey {};

 public:
  enum class FragmentMatch { Containing, Excluding };

  static constexpr std::size_t kDefaultEntryCacheCountLimit = 500;

  // The index of "cache.db" in `cacheFolder` (created when missing), or null
  // when the database cannot be opened or its table cannot be made.
  static std::shared_ptr<PZCacheIndex> create(const std::string& cacheFolder);

  explicit PZCacheIndex(ConstructionKey, std::shared_ptr<platform::DispatchQueue> queue);
  // Finalizes the statements and closes the database.
  ~PZCacheIndex();
  PZCacheIndex(const PZCacheIndex&) = delete;
  PZCacheIndex& operator=(const PZCacheIndex&) = delete;

  void setDelegate(std::weak_ptr<PZCacheIndexFileDelegate> delegate) EXCLUDES(delegateMutex_);

  // The file name of the key's data, registering an access; nothing for an
  // unknown key.
  std::optional<std::string> fileNameForKey(const std::string& key);
  // A new entry for the key (replacing any earlier one, whose file is then
  // deleted); the delegate is asked to write the file. Answers its name.
  std::string storeFileForKey(const std::string& key, const platform::Bytes& data);
  // Nothing for an unknown key.
  void removeEntryForKey(const std::string& key);
  // Every entry whose key contains `fragment` (or does not); the fragment is
  // matched as plain text.
  void removeEntries(std::string_view fragment, FragmentMatch match);

  std::uint32_t currentDiskUsage() const { return currentDiskUsage_.load(); }
  std::uint32_t diskCapacity() const { return diskCapacity_.load(); }
  void setDiskCapacity(std::uint32_t capacity) { diskCapacity_.store(capacity); }
  std::size_t entryCacheCountLimit() const { return entries_.countLimit(); }
  void setEntryCacheCountLimit(std::size_t limit) { entries_.setCountLimit(limit); }
  const std::shared_ptr<platform::DispatchQueue>& databaseQueue() const { return databaseQueue_; }

  // Whether `name` has the form of the file names the index makes.
  static bool isCacheFileName(std::string_view name);

 private:
  using Entry = std::shared_ptr<PZCacheEntityInfo>;
  enum Kept {
    kInsert,
    kRemove,
    kSelectKey,
    kSelectFragment,
    kSelectExcluding,
    kTrim,
    kUpdate,
    kTouch,
    kKeptCount
  };

  bool open(const std::string& cacheFolder);
  // The entry from memory, else from the table (waiting for the queue).
  Entry entryForKey(const std::string& key);
  void evicted(const Entry& entry);
  std::shared_ptr<PZCacheIndexFileDelegate> delegate() const EXCLUDES(delegateMutex_);

  // --- The database queue only.
  sqlite3_stmt* kept(Kept which, const char* sql);
  bool check(int expected, int actual);
  Entry readEntryFromDatabase(const std::string& key);
  std::vector<Entry> readEntriesFromDatabase(std::string_view fragment, FragmentMatch match);
  // The entry of the row the statement stands on; a row naming a file the
  // index did not make is deleted and answers null.
  Entry createCacheEntityInfo(sqlite3_stmt* statement);
  void writeEntryInDatabase(const Entry& entry);
  // Writes back only the access time, and only while the row still names
  // the entry's file.
  void writeAccessTimeInDatabase(const Entry& entry);
  void removeEntryFromDatabaseForKey(const std::string& key);
  void fetchCurrentDiskUsage();
  void trimDatabase();
  void dropTrimmingTable();
  void deleteFile(const std::string& name);

  const std::shared_ptr<platform::DispatchQueue> databaseQueue_;
  platform::MemoryCache<std::string, Entry> entries_;
  std::atomic<std::uint32_t> currentDiskUsage_{0};  // changed on the database queue only
  std::atomic<std::uint32_t> diskCapacity_{0};

  mutable platform::Mutex delegateMutex_;
  std::weak_ptr<PZCacheIndexFileDelegate> delegate_ GUARDED_BY(delegateMutex_);

  // The database queue only.
  sqlite3* database_ = nullptr;
  sqlite3_stmt* statements_[kKeptCount] = {};
};

}  // namespace fv
