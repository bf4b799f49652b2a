/*
 * Implements the shared manager and its table of open containers. instance() and
 * initWithSameInstance() build a manager over a fresh data layer with a persistent store, then
 * register on it a TAGManagerListener holding the manager weakly and an ads click referrer
 * listener. openContainerById() creates and enters a container under the manager's lock, then
 * starts loading after releasing it. previewWithUrl() decides under the lock which containers a
 * link concerns and refreshes them afterwards. Pushed events reach refreshTagsInAllContainers(),
 * which walks a copy of the table.
 */
#include "tagmanager/container/TAGManager.h"

#include <utility>
#include <vector>

#include "analytics/TAGLog.h"
#include "platform/core/Mutex.h"
#include "tagmanager/container/TAGContainer.h"
#include "tagmanager/container/TAGPreviewManager.h"
#include "tagmanager/datalayer/TAGDataLayerPersistentStoreImpl.h"
#include "tagmanager/dispatch/TAGExceptionDescription.h"
#include "tagmanager/tags/TAGAdsClickReferrerListener.h"

namespace fv {

namespace {

// The class's lock and the shared instance; never destroyed, since the
// manager's threads may still reach them while the process exits.
platform::Mutex& managerClassMutex() {
  // Allocated with new and never deleted, so no static destructor runs at exit.
  static auto* mutex = new platform::Mutex();
  return *mutex;
}

std::shared_ptr<TAGManager>& sharedManagerSlot() {
  static auto* slot = new std::shared_ptr<TAGManager>();
  return *slot;
}

}  // namespace

std::shared_ptr<TAGManager> TAGManager::instance() { return initWithSameInstance(Instance::Same); }

std::shared_ptr<TAGManager> TAGManager::initWithSameInstance(Instance instance) {
  platform::MutexLock lock(managerClassMutex());
  auto& shared = sharedManagerSlot();
  // Same returns the existing manager. New, or Same when there is none yet, builds a fresh one.
  if (shared && instance == Instance::Same) return shared;
  auto dataLayer = TAGDataLayer::create(std::make_shared<TAGDataLayerPersistentStoreImpl>());
  // A plain new is used because the constructor is private and make_shared cannot reach it.
  std::shared_ptr<TAGManager> manager(new TAGManager(dataLayer));
  // The listener takes a weak_ptr, so registering it does not make the data layer keep its own
  // manager alive.
  dataLayer->registerListener(std::make_shared<TAGManagerListener>(manager));
  dataLayer->registerListener(std::make_shared<TAGAdsClickReferrerListener>());
  // A New manager replaces the shared one; the previous manager lives on for callers that still
  // hold it.
  shared = manager;
  return manager;
}

void TAGManager::clearManagerInstance() {
  std::shared_ptr<TAGManager> dropped;
  {
    platform::MutexLock lock(managerClassMutex());
    // The old manager moves into dropped, declared outside the block, so its release and teardown
    // happen after the class lock is released.
    dropped = std::exchange(sharedManagerSlot(), nullptr);
  }
}

std::shared_ptr<TAGContainer> TAGManager::openContainerById(const std::string& containerId,
                                                            std::shared_ptr<TAGContainerCallback> callback) {
  std::shared_ptr<TAGContainer> container;
  {
    platform::MutexLock lock(mutex_);
    // A duplicate id logs and answers null, leaving the open container and its load untouched.
    if (containers_.contains(containerId)) {
      TAGLog::error("Container id: " + containerId + " has already been opened");
      return nullptr;
    }
    // This is the only call into a container under the manager's lock. The server address is set
    // before the container is entered, so the load started below already uses it.
    container = containerById(containerId);
    if (ctfeServerAddress_) container->setCtfeServerAddress(ctfeServerAddress_);
    // The table entry is made only after creation succeeds, so an exception from an invalid
    // packaged resource leaves the table unchanged.
    containers_[containerId] = container;
  }
  // Loading starts outside the lock, since the load's callbacks take the container's lock.
  container->loadWithCallback(std::move(callback));
  return container;
}

std::shared_ptr<TAGContainer> TAGManager::getContainerById(const std::string& containerId) const {
  platform::MutexLock lock(mutex_);
  auto found = containers_.find(containerId);
  return found == containers_.end() ? nullptr : found->second;
}

void TAGManager::removeContainerById(const std::string& containerId) {
  // Declared before the lock guard, it is destroyed after the guard, so the container's last
  // reference goes outside the lock.
  std::shared_ptr<TAGContainer> removed;
  platform::MutexLock lock(mutex_);
  auto found = containers_.find(containerId);
  if (found == containers_.end()) return;
  // Released after the lock: the container may go with it.
  removed = std::move(found->second);
  containers_.erase(found);
}

std::shared_ptr<TAGContainer> TAGManager::containerById(const std::string& containerId) {
  return TAGContainer::create(containerId, shared_from_this());
}

void TAGManager::refreshTagsInAllContainers(std::string_view eventName) {
  // containers() returns a copy taken under the lock, so tags are evaluated with no manager lock
  // held, and the copy keeps each container alive through the walk.
  for (const auto& [id, container] : containers()) container->evaluateTags(eventName);
}

bool TAGManager::previewWithUrl(const std::optional<platform::Url>& url) {
  // What a link asks of each container, decided under the lock and done
  // after it: a refresh takes the container's lock.
  std::vector<std::pair<std::shared_ptr<TAGContainer>, std::optional<std::string>>> changes;
  try {
    {
      platform::MutexLock lock(mutex_);
      auto& preview = TAGPreviewManager::instance();
      // A link that is not a preview link answers false with no container touched.
      if (!preview.generatePreviewDataForUrl(url)) return false;
      const std::optional<std::string> previewId = preview.containerId();
      const std::optional<std::string> path = preview.ctfeUrlPath();
      // On leaving a preview, only the named container, if open, gets the new path and a refresh.
      // On entering, the named container gets the path and every other container still on a
      // preview path is cleared back to live. For example, previewing B clears A's path.
      if (preview.previewMode() == TAGPreviewManager::PreviewMode::NotPreviewing) {
        if (previewId) {
          auto found = containers_.find(*previewId);
          if (found != containers_.end()) changes.emplace_back(found->second, path);
        }
      } else {
        for (const auto& [id, container] : containers_) {
          if (previewId && id == *previewId) {
            changes.emplace_back(container, path);
          } else if (container->ctfeUrlPathAndQuery()) {
            changes.emplace_back(container, std::nullopt);
          }
        }
      }
    }
    // The changes are applied outside the lock in the table's key order; the path is set before
    // refresh so the download uses it.
    for (auto& [container, path] : changes) {
      container->setCtfeUrlPathAndQuery(std::move(path));
      container->refresh();
    }
    return true;
  } catch (...) {
    TAGLog::error("Calling previewWithUrl threw an exception: " + descriptionOfCurrentException());
    return false;
  }
}

void TAGManager::setLogger(std::shared_ptr<TAGLogger> logger) { TAGLog::setLogger(std::move(logger)); }

std::shared_ptr<TAGLogger> TAGManager::logger() const { return TAGLog::logger(); }

std::optional<std::string> TAGManager::ctfeServerAddress() const {
  platform::MutexLock lock(mutex_);
  return ctfeServerAddress_;
}

void TAGManager::setCtfeServerAddress(std::optional<std::string> address) {
  platform::MutexLock lock(mutex_);
  ctfeServerAddress_ = std::move(address);
}

std::map<std::string, std::shared_ptr<TAGContainer>> TAGManager::containers() const {
  platform::MutexLock lock(mutex_);
  return containers_;
}

void TAGManagerListener::changed(const platform::Dictionary& update) {
  const platform::Value* event = update.find("event");
  if (!event) return;
  // If the manager is gone, the update is ignored.
  auto manager = tagManager_.lock();
  if (!manager) return;
  // A non-string event is matched by its description, so {"event": 5} evaluates as "5" and fires a
  // rule on "5".
  manager->refreshTagsInAllContainers(event->isString() ? event->asString().str() : event->description());
}

}  // namespace fv
