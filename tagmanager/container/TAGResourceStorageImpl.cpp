/*
 * Implements TAGResourceStorage with two sources. Bundle default containers are read on the
 * caller's thread. A per-container cache file under the Library directory is read, written and
 * deleted as background work through TAGAsyncUtil. Each save or removal takes a ticket when it is
 * asked for, and it applies only if no later ticket has already been written, so background work
 * finishing out of order cannot bring back an older resource. Container ids and bundle names are
 * checked as single file names before any path is built.
 */
#include "tagmanager/container/TAGResourceStorageImpl.h"

#include <map>

#include "analytics/TAGLog.h"
#include "platform/core/Error.h"
#include "platform/core/Json.h"
#include "platform/core/Mutex.h"
#include "platform/device/Bundle.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/Sandbox.h"
#include "tagmanager/container/TAGSerialization.h"
#include "tagmanager/container/TAGPreviewManager.h"
#include "tagmanager/dispatch/TAGAsyncUtil.h"
#include "tagmanager/dispatch/TAGExceptionDescription.h"

namespace fv {

namespace {

using DiskOutcome = TAGTypeOrFailure<TAGPResourceWithMetadata>;

// An id names the cache file and the bundle's default container, so it
// must be one plain file name.
bool isStorableContainerId(std::string_view id) {
  // Refused are: empty, ".", "..", any slash and any NUL. For example "a/b" is refused and "CTR-1"
  // is accepted.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

void logRefusedContainerId(std::string_view id) {
  std::string shown;
  // A NUL is written as \0 so it shows in the log line; every other character is kept.
  for (char c : id) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  TAGLog::error("Container id \"" + shown + "\" is not a file name; its resource is not stored or read.");
}

// The order of the saves of each cache file: a ticket is taken when a save
// is asked for, and a save whose ticket is older than the one already
// written leaves the file alone.
struct ResourceSaveOrder {
  platform::Mutex mutex;
  // issued counts the tickets handed out; written is the ticket of the last save or removal that
  // took effect.
  std::uint64_t issued GUARDED_BY(mutex) = 0;
  std::uint64_t written GUARDED_BY(mutex) = 0;
};

platform::Mutex& resourceSaveOrdersMutex() {
  // Allocated and never freed, so the mutex outlives static destruction while background saves may
  // still run.
  static auto* mutex = new platform::Mutex();
  return *mutex;
}

// Never destroyed: saves may still run on background queues at exit.
ResourceSaveOrder& resourceSaveOrderFor(const std::string& key) {
  static auto* orders = new std::map<std::string, std::unique_ptr<ResourceSaveOrder>>();
  platform::MutexLock lock(resourceSaveOrdersMutex());
  // An entry is made on first use. Entries are never erased, so the reference returned after the
  // lock is released stays valid.
  auto& order = (*orders)[key];
  if (!order) order = std::make_unique<ResourceSaveOrder>();
  return *order;
}

std::string resourceSaveKey(const std::string& containerId) {
  // The home directory is part of the key, so the same id in two sandboxes keeps separate orders.
  return platform::Sandbox::current()->homeDirectory() + '\n' + containerId;
}

std::uint64_t issueResourceSaveTicket(const std::string& containerId) {
  auto& order = resourceSaveOrderFor(resourceSaveKey(containerId));
  platform::MutexLock lock(order.mutex);
  // Pre-increment from 0 makes the first ticket 1.
  return ++order.issued;
}

// The whole bundle file, refused above the size limit; raises with the
// read error's description.
platform::Bytes readResourceFile(const std::string& path) {
  // The read is bounded by the size limit. A failure becomes an IOException that the callers catch
  // and log.
  auto bytes = platform::FileManager::readContents(path, TAGResourceStorageImpl::kMaxResourceFileBytes);
  if (!bytes) throw platform::Exception("IOException", bytes.error().description());
  return std::move(*bytes);
}

std::string describeObject(const TAGObject& object) {
  return object.hasValue() ? object->description() : std::string("(null)");
}

}  // namespace

std::shared_ptr<TAGResourceStorageImpl> TAGResourceStorageImpl::create(std::string containerId) {
  // The constructor is private, and shared ownership is required because background work captures
  // shared_from_this.
  return std::shared_ptr<TAGResourceStorageImpl>(new TAGResourceStorageImpl(std::move(containerId)));
}

std::shared_ptr<TAGDiskLoadCallbackBase> TAGResourceStorageImpl::loadCallback() const {
  platform::MutexLock lock(mutex_);
  return loadCallback_;
}

void TAGResourceStorageImpl::setLoadCallback(std::shared_ptr<TAGDiskLoadCallbackBase> callback) {
  platform::MutexLock lock(mutex_);
  loadCallback_ = std::move(callback);
}

std::string TAGResourceStorageImpl::dataPath() {
  std::string path = platform::Sandbox::current()->libraryDirectory() + "/Application Support/Lumo/TagManager";
  // Called for every path, so the directory, with mode 0700 and any missing parents, is recreated
  // if it was deleted. A failure is logged and then raised.
  if (auto made = platform::FileManager::createDirectory(path, platform::Intermediates::Create, 0700); !made) {
    TAGLog::error("Create directory error: " + made.error().description());
    throw platform::Exception("UnableToCreateDataDirectory", "");
  }
  return path;
}

// Callers check containerId_ with isStorableContainerId first, so the id cannot leave the
// directory.
std::string TAGResourceStorageImpl::resourceFilename() const { return dataPath() + "/resource_" + containerId_; }

// ------------------------------------------------------------------- Disk load

void TAGResourceStorageImpl::loadResourceFromDiskInBackground() {
  // Both closures hold a strong reference, so the storage lives until the outcome is delivered.
  TAGAsyncUtil::invokeAsync([self = shared_from_this()] { return self->loadResourceFromDisk(); },
                            [self = shared_from_this()](DiskOutcome outcome) {
                              // The callback is read when the outcome arrives, so a callback set
                              // in the meantime receives it; with none, the outcome is dropped.
                              auto callback = self->loadCallback();
                              if (!callback) return;
                              if (outcome.type()) {
                                callback->onSuccess(outcome.type());
                              } else {
                                callback->onFailure(outcome.failure());
                              }
                            });
}

DiskOutcome TAGResourceStorageImpl::loadResourceFromDisk() {
  // Whatever raises here, even the callback's startLoad, still ends in one
  // outcome, so that the container goes on to download.
  try {
    // startLoad runs on the background queue and inside the try, so an exception from it still
    // ends in IoError.
    if (auto callback = loadCallback()) callback->startLoad();
    // A container being previewed never reads the cache; this is reported as not available.
    if (TAGPreviewManager::instance().isPreviewingContainer(containerId_))
      return DiskOutcome::withFailure(TAGLoadFailure::NotAvailable);
    if (!isStorableContainerId(containerId_)) {
      logRefusedContainerId(containerId_);
      return DiskOutcome::withFailure(TAGLoadFailure::NotAvailable);
    }
    const std::string path = resourceFilename();
    auto size = platform::FileManager::fileSize(path);
    if (!size) {
      TAGLog::debug("Resource not on disk");
      return DiskOutcome::withFailure(TAGLoadFailure::NotAvailable);
    }
    // The size is checked before reading, so an oversized file is never loaded; the read itself is
    // also bounded.
    if (*size > kMaxResourceFileBytes) {
      TAGLog::warning("Resource on disk is larger than " + std::to_string(kMaxResourceFileBytes) + " bytes.");
      return DiskOutcome::withFailure(TAGLoadFailure::IoError);
    }
    auto data = platform::FileManager::readContents(path, kMaxResourceFileBytes);
    if (!data) {
      // If the file vanished between the size check and the read, this counts as not on disk
      // rather than as an I/O error.
      if (!platform::FileManager::fileExists(path)) {
        TAGLog::debug("Resource not on disk");
        return DiskOutcome::withFailure(TAGLoadFailure::NotAvailable);
      }
      throw platform::Exception("IOException", data.error().description());
    }
    auto resource = TAGPResourceWithMetadata::parseFromData(*data, TAGPServingRoot::extensionRegistry());
    // A parse that leaves required fields unset is treated as a damaged file.
    if (!resource->isInitialized()) {
      TAGLog::warning("Resource from disk not initialized.");
      return DiskOutcome::withFailure(TAGLoadFailure::IoError);
    }
    return DiskOutcome::withType(std::move(resource));
  } catch (...) {
    TAGLog::warning("Error reading resource from disk" + descriptionOfCurrentException());
    return DiskOutcome::withFailure(TAGLoadFailure::IoError);
  }
}

// ------------------------------------------------------------------- Disk save

void TAGResourceStorageImpl::saveResourceToDiskInBackground(std::shared_ptr<TAGPResourceWithMetadata> resource) {
  saveResourceToDiskInBackground(std::move(resource), nullptr);
}

void TAGResourceStorageImpl::saveResourceToDiskInBackground(std::shared_ptr<TAGPResourceWithMetadata> resource,
                                                            std::function<void(bool)> resultBlock) {
  // The ticket is taken now, on the caller's thread, so the order follows the calls and not the
  // completions.
  const std::uint64_t ticket = issueResourceSaveTicket(containerId_);
  TAGAsyncUtil::invokeAsync(
      [self = shared_from_this(), resource = std::move(resource), ticket] {
        return self->saveResourceToDisk(resource, ticket);
      },
      std::move(resultBlock));
}

bool TAGResourceStorageImpl::saveResourceToDisk(const std::shared_ptr<TAGPResourceWithMetadata>& resource) {
  // A synchronous save takes a fresh ticket, so it counts as the newest request.
  return saveResourceToDisk(resource, issueResourceSaveTicket(containerId_));
}

bool TAGResourceStorageImpl::saveResourceToDisk(const std::shared_ptr<TAGPResourceWithMetadata>& resource,
                                                std::uint64_t ticket) {
  if (!isStorableContainerId(containerId_)) {
    logRefusedContainerId(containerId_);
    return false;
  }
  auto& order = resourceSaveOrderFor(resourceSaveKey(containerId_));
  // The lock is held through the write, so two saves of one file never interleave.
  platform::MutexLock lock(order.mutex);
  // For example, save A takes ticket 1 and save B takes ticket 2. If B is written first, A then
  // skips and reports success.
  if (ticket < order.written) return true;  // a newer resource is already in place
  try {
    // Raised inside the try, so a null resource is logged and returns false with written
    // unchanged.
    if (!resource) throw platform::Exception("NullPointerException", "no resource to save");
    const std::string path = resourceFilename();
    const platform::Bytes data = resource->data();
    // Written beside the file and renamed over it: a load sees the old
    // resource or the new one, and a failed write keeps the old one.
    if (auto written = platform::FileManager::writeAtomically(path, data, 0600, platform::ModeFromUmask::Apply);
        !written)
      throw platform::Exception("IOException", written.error().description());
  } catch (...) {
    TAGLog::warning("Error writing resource to disk. Keeping the resource on disk as it was: " +
                    descriptionOfCurrentException());
    return false;
  }
  // Only a successful write advances written. If ticket 3 fails, a pending ticket 2 can still
  // write afterwards.
  order.written = ticket;
  return true;
}

void TAGResourceStorageImpl::removeResourceFromDiskInBackground() {
  // Removals share the save tickets, so whichever of a save and a removal was asked for last wins.
  const std::uint64_t ticket = issueResourceSaveTicket(containerId_);
  TAGAsyncUtil::invokeAsync([self = shared_from_this(), ticket] { return self->removeResourceFromDisk(ticket); });
}

bool TAGResourceStorageImpl::removeResourceFromDisk(std::uint64_t ticket) {
  // A refused id returns false here without logging.
  if (!isStorableContainerId(containerId_)) return false;
  auto& order = resourceSaveOrderFor(resourceSaveKey(containerId_));
  platform::MutexLock lock(order.mutex);
  // Unlike a save, a removal that is skipped reports false.
  if (ticket < order.written) return false;  // a newer resource is already in place
  try {
    const std::string path = resourceFilename();
    // An absent file counts as removed and still advances written.
    if (platform::FileManager::fileExists(path)) {
      if (auto removed = platform::FileManager::removeItem(path); !removed)
        throw platform::Exception("IOException", removed.error().description());
    }
  } catch (...) {
    TAGLog::warning("Error removing resource from disk: " + descriptionOfCurrentException());
    return false;
  }
  order.written = ticket;
  return true;
}

// ------------------------------------------------------------ Bundle containers

std::shared_ptr<TAGPResource> TAGResourceStorageImpl::loadResourceFromContainerFile(const std::string& name) {
  if (!isStorableContainerId(name)) {
    logRefusedContainerId(name);
    return nullptr;
  }
  // Only a plain file name reaches this lookup; the check above refuses any other name.
  auto path = platform::Bundle::main().pathForResource(name, "");
  if (!path) {
    TAGLog::warning("Cannot find binary resource file '" + name + "'.");
    return nullptr;
  }
  TAGLog::verbose("Loading default container from " + name);
  try {
    // Read and parse failures are raised and caught below, so a null result always comes with a
    // logged warning.
    auto resource = TAGPResource::parseFromData(readResourceFile(*path), TAGPServingRoot::extensionRegistry());
    if (!resource->isInitialized()) {
      TAGLog::warning("Resource from container not initialized.");
      return nullptr;
    }
    return resource;
  } catch (...) {
    TAGLog::warning("Error reading resource from binary container file: " + descriptionOfCurrentException());
    return nullptr;
  }
}

namespace {

// A default container kept as a map of names to values in the bundle file
// "name.type", read by `read` (nothing for a file that holds no map) and
// expanded; the warning for anything raised starts with `errorPrefix`.
std::shared_ptr<TAGExpandedResource> loadExpandedBundleContainer(
    const std::string& name, const std::string& type, const std::function<TAGObject(const std::string&)>& read,
    std::string_view errorPrefix) {
  if (!isStorableContainerId(name)) {
    logRefusedContainerId(name);
    return nullptr;
  }
  auto path = platform::Bundle::main().pathForResource(name, type);
  if (!path) {
    TAGLog::warning("Cannot find resource file '" + name + "." + type + "'.");
    return nullptr;
  }
  TAGLog::verbose("loading default container from " + name + "." + type);
  try {
    // read may return an empty TAGObject. That is logged as "(null)" and still passed to the
    // expansion.
    TAGObject object = read(*path);
    TAGLog::verbose(describeObject(object));
    return TAGSerialization::expandedResourceFromDeserializedObject(object);
  } catch (...) {
    TAGLog::warning(std::string(errorPrefix) + descriptionOfCurrentException());
    return nullptr;
  }
}

}  // namespace

std::shared_ptr<TAGExpandedResource> TAGResourceStorageImpl::loadExpandedResourceFromJsonFile(
    const std::string& name) {
  return loadExpandedBundleContainer(
      name, "json",
      [](const std::string& path) {
        // A top level that is no map is still handed to the expansion.
        const platform::Bytes data = readResourceFile(path);
        // The bytes are viewed as characters without a copy. AllowFragments accepts a top level
        // that is no array or object.
        auto value = platform::jsonDecode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                                          platform::JsonRead::AllowFragments);
        // A file that does not decode yields an empty value instead of raising.
        return value ? TAGObject(std::move(*value)) : TAGObject(std::nullopt);
      },
      "Error reading resource from json file: ");
}

std::shared_ptr<TAGExpandedResource> TAGResourceStorageImpl::loadExpandedResourceFromPlistFile(
    const std::string& name) {
  return loadExpandedBundleContainer(
      name, "plist",
      [](const std::string& path) {
        // Only a dictionary at the root is a container.
        auto list = platform::PropertyList::readFile(path);
        // An unreadable file or a root that is no dictionary yields an empty TAGObject.
        return list && list->isDictionary() ? TAGObject(std::move(*list)) : TAGObject();
      },
      "Error reading resource from plist file: ");
}

}  // namespace fv
