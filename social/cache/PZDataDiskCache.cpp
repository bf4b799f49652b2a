/*
 * Caches downloaded data by URL in two layers. The memory layer is keyed by the full address, with
 * each item's byte size as its cost. The disk layer is kept through a PZCacheIndex whose keys are
 * the same addresses, with any access_token value replaced by its SHA-256 hex digest. As the
 * index's file delegate, the cache writes and deletes the data files on its own background queue,
 * after the index's database queue has decided which files to keep. One shared instance is created
 * on first use in the caches directory, and entries can be dropped per URL or per session.
 */
#include "social/cache/PZDataDiskCache.h"

#include <exception>
#include <optional>

#include <sys/stat.h>
#include <utility>

#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Mutex.h"
#include "platform/security/Digest.h"
#include "platform/storage/FileHandle.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"
#include "social/base/PZUtility.h"

namespace fv {

namespace {

constexpr const char* kAccessTokenParameter = "access_token";
// Far above anything the cache keeps; a file larger than this is not ours.
constexpr std::size_t kLargestCacheFile = 64 * 1024 * 1024;

struct SharedDiskCache {
  platform::Mutex mutex;
  std::shared_ptr<PZDataDiskCache> cache GUARDED_BY(mutex);
};

SharedDiskCache& sharedDiskCache() {
  // Never freed, so the shared cache outlives static destruction at process exit.
  static auto* shared = new SharedDiskCache();
  return *shared;
}

// The digests of the last few tokens seen: a lookup by URL hashes the same
// token again and again. Never destroyed, as lookups may come from any
// thread while the process exits.
platform::MemoryCache<std::string, std::string>& recentTokenDigests() {
  static auto* digests = [] {
    auto* made = new platform::MemoryCache<std::string, std::string>();
    made->setCountLimit(16);
    return made;
  }();
  return *digests;
}

// The whole data file in a buffer of its size; nothing when it cannot be
// read or is larger than any entry the cache keeps.
std::optional<platform::Bytes> readCacheFile(const std::string& path) {
  auto file = platform::FileHandle::openForReading(path);
  if (!file) return std::nullopt;
  struct stat st;
  // The size comes from the opened handle, not the path, so it belongs to the file actually being
  // read.
  if (::fstat(file->descriptor(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > kLargestCacheFile)
    return std::nullopt;
  platform::Bytes bytes(static_cast<std::size_t>(st.st_size));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const auto n = file->readInto(bytes.data() + filled, bytes.size() - filled);
    if (!n) return std::nullopt;
    // A file that got shorter after fstat ends early, and the buffer is cut down to the bytes that
    // were read.
    if (*n == 0) break;
    filled += *n;
  }
  bytes.resize(filled);
  return bytes;
}

void logDiskCacheError(std::string_view reason) { platform::logf("PZDiskCache error: %@", reason); }

// Runs `operation`, logging what it throws instead of passing it on.
template <class F>
void guarded(F&& operation) {
  try {
    operation();
  } catch (const platform::Exception& e) {
    logDiskCacheError(e.reason());
  } catch (const std::exception& e) {
    logDiskCacheError(e.what());
  }
}

}  // namespace

std::shared_ptr<PZDataDiskCache> PZDataDiskCache::sharedCache() {
  auto& shared = sharedDiskCache();
  platform::MutexLock lock(shared.mutex);
  if (!shared.cache) shared.cache = create(platform::Sandbox::current()->cachesDirectory() + "/DataDiskCache");
  return shared.cache;
}

void PZDataDiskCache::setSharedCache(std::shared_ptr<PZDataDiskCache> cache) {
  auto& shared = sharedDiskCache();
  platform::MutexLock lock(shared.mutex);
  shared.cache = std::move(cache);
}

std::shared_ptr<PZDataDiskCache> PZDataDiskCache::create(const std::string& directory) {
  auto cache = std::make_shared<PZDataDiskCache>(ConstructionKey{}, directory);
  (void)platform::FileManager::createDirectory(directory, platform::Intermediates::Create, 0700);
  cache->index_ = PZCacheIndex::create(directory);
  if (!cache->index_) {
    // Without an index nothing could be found or removed again: keep nothing.
    logDiskCacheError(platform::format("the index in %@ could not be opened; nothing is cached", directory));
    return cache;
  }
  cache->index_->setDiskCapacity(kDefaultDiskCapacity);
  // The delegate is weak because the cache owns the index; a strong pointer back would keep both
  // alive.
  cache->index_->setDelegate(cache->weak_from_this());
  return cache;
}

PZDataDiskCache::PZDataDiskCache(ConstructionKey, std::string directory)
    : directory_(std::move(directory)),
      fileQueue_(platform::DispatchQueue::serial("File Cache Queue", platform::Priority::Background)) {
  memory_.setTotalCostLimit(kDefaultCacheSizeMemory);
}

// Keyed by the raw token, and limited to 16 digests.
std::string PZDataDiskCache::tokenDigest(std::string_view accessToken) {
  auto& recent = recentTokenDigests();
  std::string token(accessToken);
  if (auto known = recent.objectForKey(token)) return *known;
  std::string digest = platform::hexEncode(platform::sha256(platform::ByteView(accessToken)));
  recent.setObject(std::move(token), digest);
  return digest;
}

std::string PZDataDiskCache::cacheKeyForURL(const platform::Url& url) { return cacheKeyForAddress(url.absoluteString()); }

std::string PZDataDiskCache::cacheKeyForAddress(const std::string& text) {
  const std::size_t query = text.find('?');
  if (query == std::string::npos) return text;
  const std::size_t end = std::min(text.find('#', query), text.size());
  std::string key = text.substr(0, query + 1);
  std::size_t start = query + 1;
  // Because the condition is "<=", an empty last pair is kept as well: "?a=1&" stays "?a=1&", and
  // "?" stays "?".
  while (start <= end) {
    std::size_t stop = text.find('&', start);
    if (stop == std::string::npos || stop > end) stop = end;
    const std::string_view pair(text.data() + start, stop - start);
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == kAccessTokenParameter) {
      const std::string_view value = pair.substr(equals + 1);
      const std::string token = PZUtility::stringByURLDecodingString(value).value_or(std::string(value));
      key += kAccessTokenParameter;
      key += '=';
      key += tokenDigest(token);
    } else {
      key += pair;
    }
    if (stop < end) key += '&';
    start = stop + 1;
  }
  key += text.substr(end);
  return key;
}

bool PZDataDiskCache::doesFileExist(const std::string& name) const {
  return PZCacheIndex::isCacheFileName(name) && platform::FileManager::fileExists(pathOf(name));
}

PZDataDiskCache::Data PZDataDiskCache::dataForURL(const platform::Url& url) {
  Data data;
  if (!index_) return data;
  guarded([&] {
    const std::string address = url.absoluteString();
    if (auto cached = memory_.objectForKey(address)) data = *cached;
    // Asked even when memory already holds the data, so that the index records the access and the
    // entry stays safe from trimming.
    const auto name = index_->fileNameForKey(cacheKeyForAddress(address));
    // A named file may be missing because its queued write has not run yet or has failed; either
    // way this is a miss.
    if (data || !name || !doesFileExist(*name)) return;
    if (auto bytes = readCacheFile(pathOf(*name))) {
      data = std::make_shared<const platform::Bytes>(std::move(*bytes));
      memory_.setObject(address, data, data->size());
    }
  });
  return data;
}

void PZDataDiskCache::setData(Data data, const platform::Url& url) {
  if (!index_ || !data) return;
  guarded([&] {
    const std::string address = url.absoluteString();
    index_->storeFileForKey(cacheKeyForAddress(address), *data);
    memory_.setObject(address, data, data->size());
  });
}

void PZDataDiskCache::removeDataForUrl(const platform::Url& url) {
  if (!index_) return;
  guarded([&] {
    const std::string address = url.absoluteString();
    memory_.removeObjectForKey(address);
    index_->removeEntryForKey(cacheKeyForAddress(address));
  });
}

void PZDataDiskCache::removeDataForSession(const std::shared_ptr<const PZCacheTokenOwner>& session) {
  if (!index_ || !session) return;
  guarded([&] {
    const std::string token = session->accessTokenForCache();
    std::optional<std::string> digest;
    if (!token.empty()) digest = tokenDigest(token);
    // Drops every entry whose key has no access token. Entries of other sessions' tokens stay, and
    // with an empty token nothing else is removed.
    index_->removeEntries(kAccessTokenParameter, PZCacheIndex::FragmentMatch::Excluding);
    if (digest) index_->removeEntries(*digest, PZCacheIndex::FragmentMatch::Containing);
    // The memory layer forgets the same entries: it would otherwise go on
    // serving the closed session's replies and pictures.
    memory_.removeObjectsIf([&](const std::string& address) {
      // Memory is keyed by the plain address, so each address is turned into its cache key again
      // to test it like the disk layer.
      const std::string key = cacheKeyForAddress(address);
      return key.find(kAccessTokenParameter) == std::string::npos ||
             (digest && key.find(*digest) != std::string::npos);
    });
  });
}

void PZDataDiskCache::waitUntilIdle() {
  // The database queue is drained first, because its tasks queue file writes and deletes that the
  // file queue then has to run.
  if (index_) index_->databaseQueue()->sync([] {});
  fileQueue_->sync([] {});
}

void PZDataDiskCache::cacheIndexWriteFileWithName(const std::string& name, const platform::Bytes& data) {
  if (!PZCacheIndex::isCacheFileName(name)) return;
  // A write that fails leaves no file, which reads as a miss later.
  fileQueue_->async([path = pathOf(name), data] { (void)platform::FileManager::writeAtomically(path, data, 0600); });
}

void PZDataDiskCache::cacheIndexDeleteFileWithName(const std::string& name) {
  if (!PZCacheIndex::isCacheFileName(name)) return;
  fileQueue_->async([path = pathOf(name)] { (void)platform::FileManager::removeItem(path); });
}

}  // namespace fv
