#pragma once
// PZDataDiskCache keeps the bodies of fetched URLs (graph replies asked for
// with a cache identity, pictures) so that they show again without a round
// trip: a memory layer of 1 MiB by URL in front of files in the sandbox's
// Caches/"DataDiskCache", indexed by PZCacheIndex and trimmed to 10 MiB.
//
// Threads: any thread may call. File writes and deletions run one at a time
// on the "File Cache Queue" (background priority), so a deletion queued
// after its write cannot overtake it; writes are atomic.
//
// Easy to get wrong: index keys are URLs, and graph URLs carry the access
// token. Before a URL becomes a key its "access_token" value is replaced by
// the token's SHA-256 (hex), so "cache.db" never holds a token and a
// session's entries are still found by it. Without an index (the database
// cannot be opened, SQLite is missing) the cache answers nothing and keeps
// nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/Data.h"
#include "platform/core/Url.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/MemoryCache.h"
#include "social/cache/PZCacheIndex.h"
#include "social/cache/PZCacheTokenOwner.h"

namespace fv {

class PZDataDiskCache final : public PZCacheIndexFileDelegate, public std::enable_shared_from_this<PZDataDiskCache> {
  struct ConstructionKey {};

 public:
  using Data = std::shared_ptr<const platform::Bytes>;

  static constexpr std::size_t kDefaultCacheSizeMemory = 1024 * 1024;
  static constexpr std::uint32_t kDefaultDiskCapacity = 10 * 1024 * 1024;

  // The cache of the current sandbox's Caches, made on first use unless one
  // was installed.
  static std::shared_ptr<PZDataDiskCache> sharedCache();
  // Replaces it (null: the next use makes a new one).
  static void setSharedCache(std::shared_ptr<PZDataDiskCache> cache);
  // A cache over `directory` (created with its parents when missing).
  static std::shared_ptr<PZDataDiskCache> create(const std::string& directory);

  explicit PZDataDiskCache(ConstructionKey, std::string directory);
  PZDataDiskCache(const PZDataDiskCache&) = delete;
  PZDataDiskCache& operator=(const PZDataDiskCache&) = delete;

  // The data stored for the URL, or null.
  Data dataForURL(const platform::Url& url);
  void setData(Data data, const platform::Url& url);
  void removeDataForUrl(const platform::Url& url);
  // Every entry of a URL without an access token, and every entry of the
  // session's token; entries of other tokens stay.
  void removeDataForSession(const std::shared_ptr<const PZCacheTokenOwner>& session);

  // The index key of a URL: its text with the access token's value replaced
  // by the token's digest.
  static std::string cacheKeyForURL(const platform::Url& url);
  // The same from the URL's text.
  static std::string cacheKeyForAddress(const std::string& address);
  // The lower-case hex SHA-256 that stands for a token in keys.
  static std::string tokenDigest(std::string_view accessToken);

  bool doesFileExist(const std::string& name) const;
  std::size_t cacheSizeMemory() const { return memory_.totalCostLimit(); }
  void setCacheSizeMemory(std::size_t bytes) { memory_.setTotalCostLimit(bytes); }
  const std::string& dataCachePath() const { return directory_; }
  const std::shared_ptr<platform::DispatchQueue>& fileQueue() const { return fileQueue_; }
  // Null when "cache.db" could not be opened.
  const std::shared_ptr<PZCacheIndex>& index() const { return index_; }
  // Empties the memory layer only.
  void removeAllMemoryData() { memory_.removeAllObjects(); }
  // Returns once the database and file work queued so far has run.
  void waitUntilIdle();

  // The file side, called by the index.
  void cacheIndexWriteFileWithName(const std::string& name, const platform::Bytes& data) override;
  void cacheIndexDeleteFileWithName(const std::string& name) override;

 private:
  std::string pathOf(const std::string& name) const { return directory_ + "/" + name; }

  // Fixed at creation.
  const std::string directory_;
  const std::shared_ptr<platform::DispatchQueue> fileQueue_;
  std::shared_ptr<PZCacheIndex> index_;
  platform::MemoryCache<std::string, Data> memory_;
};

}  // namespace fv
