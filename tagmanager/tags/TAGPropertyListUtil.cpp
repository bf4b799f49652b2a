#include "tagmanager/tags/TAGPropertyListUtil.h"

#include <map>
#include <mutex>
#include <utility>

#include "analytics/TAGLog.h"
#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "platform/core/Mutex.h"
#include "platform/storage/FileError.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/Sandbox.h"
#include "tagmanager/dispatch/TAGAsyncUtil.h"

namespace fv {

namespace {

// The background writers, one per file path. A path has an entry while its
// writer is queued or running; the entry holds the newest list that the
// writer has not taken yet (nothing once it has taken it).
struct Writers {
  platform::Mutex mutex;
  platform::Condition idle;
  std::map<std::string, std::optional<platform::Value>, std::less<>> pending GUARDED_BY(mutex);
};

Writers& writers() {
  static Writers instance;
  return instance;
}

// A copy that shares no array or dictionary with `value`. The writer must
// not share them with the caller: a Value's copy-on-write decides by a
// reference count that is not synchronised between threads, so a caller
// changing its structure while the writer reads a shared part would race.
// Below the deepest nesting a property list may have, null stands in (and
// the write then fails as for any value that is no property list).
platform::Value independentCopy(const platform::Value& value, int depth = 0) {
  if (!value.isArray() && !value.isDictionary()) return value;
  if (depth >= platform::PropertyList::kMaxDepth) return platform::Value();
  if (value.isArray()) {
    platform::Array copy;
    copy.reserve(value.asArray().size());
    for (const auto& item : value.asArray()) copy.push_back(independentCopy(item, depth + 1));
    return platform::Value(std::move(copy));
  }
  platform::Dictionary copy;
  copy.reserve(value.asDictionary().size());
  for (const auto& [key, item] : value.asDictionary()) copy.append(key, independentCopy(item, depth + 1));
  return platform::Value(std::move(copy));
}

bool writeToPath(std::string_view fileName, const std::string& path, const platform::Value& data) {
  const auto bytes = platform::PropertyList::serialize(data, platform::PropertyListFormat::Binary);
  const platform::Status written =
      bytes ? platform::FileManager::writeAtomically(path, *bytes, 0600, platform::ModeFromUmask::Apply)
            : platform::Status(bytes.error());
  if (written) return true;
  TAGLog::warning(platform::format("Failed to Write property list %@ with error %@", fileName,
                                   written.error().localizedDescription()));
  return false;
}

// Writes the path's newest list until no newer one is waiting, then retires
// the path's writer.
void drain(const std::string& fileName, const std::string& path) {
  auto& all = writers();
  for (;;) {
    platform::Value data;
    {
      platform::MutexLock lock(all.mutex);
      auto entry = all.pending.find(path);
      if (!entry->second) {
        all.pending.erase(entry);
        all.idle.notifyAll();
        return;
      }
      data = std::move(*entry->second);
      entry->second.reset();
    }
    try {
      writeToPath(fileName, path, data);
    } catch (...) {
      // Retire the writer so that later writes of the path are not stuck
      // behind it; the background queue logs what was thrown.
      platform::MutexLock lock(all.mutex);
      all.pending.erase(path);
      all.idle.notifyAll();
      throw;
    }
  }
}

}  // namespace

std::string TAGPropertyListUtil::plistFilePath(std::string_view fileName) {
  return platform::Sandbox::current()->documentsDirectory() + "/" + std::string(fileName);
}

std::optional<platform::Value> TAGPropertyListUtil::readPropertyList(std::string_view fileName) {
  const std::string path = plistFilePath(fileName);
  const auto bytes = platform::FileManager::readContents(path, platform::PropertyList::kMaxFileSize);
  if (!bytes) {
    TAGLog::debug(platform::format("No plist file: %@ found.", path));
    return std::nullopt;
  }
  platform::PropertyListFormat format{};  // 0 while no format was recognised
  auto list = platform::PropertyList::parse(*bytes, &format);
  if (!list) {
    TAGLog::info(
        platform::format("Error reading plist: %@, format: %lur", list.error(), static_cast<unsigned>(format)));
    return std::nullopt;
  }
  return std::move(*list);
}

bool TAGPropertyListUtil::writePropertyList(std::string_view fileName, const platform::Value& data) {
  return writeToPath(fileName, plistFilePath(fileName), data);
}

void TAGPropertyListUtil::writePropertyListAsync(std::string_view fileName, const platform::Value& data) {
  // The path is fixed now, in the sandbox current for the caller.
  std::string path = plistFilePath(fileName);
  auto& all = writers();
  {
    platform::MutexLock lock(all.mutex);
    auto [entry, isNew] = all.pending.try_emplace(path);
    entry->second = independentCopy(data);
    if (!isNew) return;  // the path's writer takes it
  }
  TAGAsyncUtil::invokeAsync([fileName = std::string(fileName), path = std::move(path)] {
    drain(fileName, path);
    return true;
  });
}

bool TAGPropertyListUtil::removePropertyList(std::string_view fileName) {
  const std::string path = plistFilePath(fileName);
  auto removed = platform::FileManager::removeItem(path);
  if (removed) return true;
  const platform::Error& error = removed.error();
  const bool missing =
      error.domain() == platform::kCocoaErrorDomain && error.code() == platform::cocoa_error::kFileNoSuchFile;
  if (!missing)
    TAGLog::error(platform::format("Error clearing out plist: %@ with error: %@", path, error));
  return false;
}

bool TAGPropertyListUtil::waitForPendingWrites(platform::Duration timeout) {
  auto& all = writers();
  platform::MutexLock lock(all.mutex);
  auto& clock = *platform::Clock::system();
  const platform::MonoTime until = clock.monotonicNow() + timeout;
  while (!all.pending.empty() && all.idle.waitUntil(all.mutex, until, clock)) {
  }
  return all.pending.empty();
}

}  // namespace fv
