#pragma once
// TAGManager is the tag manager's process-wide entry point: it owns the
// data layer, the table of open containers by id, the refresh mode every
// container consults and an optional container-server address for
// containers opened afterwards, and it handles preview links. A
// TAGManagerListener on the data layer evaluates every open container's
// tags for each pushed update that names an "event".
//
// Threads and locks. Any thread. The manager's lock guards the table and
// the server address; the class's lock guards the shared instance. Nothing
// calls into a container while the manager's lock is held except to make
// a new one: tag evaluation and the refreshes of a preview link work on a
// snapshot of the table taken under the lock, so a container closing on
// another thread (which takes its own lock, then the manager's) never
// waits on the manager while the manager waits on it.
//
// Easy to get wrong: openContainerById() answers null for an id that is
// already open; the container's own loading starts after the lock is
// released. clearManagerInstance() only forgets the shared manager; its
// containers stay open until closed.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/core/Url.h"
#include "tagmanager/datalayer/TAGDataLayer.h"

namespace fv {

class TAGContainer;
class TAGContainerCallback;
class TAGLogger;

enum class TAGRefreshMode : std::int32_t {
  // The saved copy, then downloads on the containers' timers.
  Standard = 0,
  // Only the packaged default resources: nothing is loaded or refreshed.
  DefaultContainer = 1,
};

inline std::ostream& operator<<(std::ostream& out, TAGRefreshMode mode) {
  switch (mode) {
    case TAGRefreshMode::Standard: return out << "Standard(0)";
    case TAGRefreshMode::DefaultContainer: return out << "DefaultContainer(1)";
  }
  return out << "TAGRefreshMode(" << static_cast<std::int32_t>(mode) << ")";
}

class TAGManager final : public std::enable_shared_from_this<TAGManager> {
 public:
  enum class Instance { Same, New };

  // The shared manager, made on first use.
  static std::shared_ptr<TAGManager> instance();
  // Same: the shared manager (made when there is none). New: a fresh
  // manager that becomes the shared one.
  static std::shared_ptr<TAGManager> initWithSameInstance(Instance instance);
  static void clearManagerInstance();

  TAGManager(const TAGManager&) = delete;
  TAGManager& operator=(const TAGManager&) = delete;

  // The new container, its default resource in force and its loading
  // started with `callback`; null (after an error line) when the id is
  // open. Raises what an invalid packaged resource raises; nothing is
  // entered then.
  std::shared_ptr<TAGContainer> openContainerById(const std::string& containerId,
                                                  std::shared_ptr<TAGContainerCallback> callback);
  std::shared_ptr<TAGContainer> getContainerById(const std::string& containerId) const;
  void removeContainerById(const std::string& containerId);
  // A new container of this manager (not entered in the table).
  std::shared_ptr<TAGContainer> containerById(const std::string& containerId);
  // Evaluates the tags of every open container for the event, in the
  // table's order.
  void refreshTagsInAllContainers(std::string_view eventName);
  // Whether the link was a preview link; refreshes the containers it
  // concerns. False as well when handling it raised (after an error line).
  bool previewWithUrl(const std::optional<platform::Url>& url);

  void setLogger(std::shared_ptr<TAGLogger> logger);
  std::shared_ptr<TAGLogger> logger() const;

  TAGRefreshMode refreshMode() const { return refreshMode_.load(); }
  void setRefreshMode(TAGRefreshMode mode) { refreshMode_.store(mode); }
  const std::shared_ptr<TAGDataLayer>& dataLayer() const { return dataLayer_; }
  std::optional<std::string> ctfeServerAddress() const;
  void setCtfeServerAddress(std::optional<std::string> address);
  // A copy of the table.
  std::map<std::string, std::shared_ptr<TAGContainer>> containers() const;

 private:
  explicit TAGManager(std::shared_ptr<TAGDataLayer> dataLayer) : dataLayer_(std::move(dataLayer)) {}

  const std::shared_ptr<TAGDataLayer> dataLayer_;
  std::atomic<TAGRefreshMode> refreshMode_{TAGRefreshMode::Standard};

  mutable std::mutex mutex_;
  std::optional<std::string> ctfeServerAddress_;                        // guarded by mutex_
  std::map<std::string, std::shared_ptr<TAGContainer>> containers_;     // guarded by mutex_
};

// Evaluates the manager's containers for every update that carries an
// "event" (its text; a number's decimal text). Holds the manager weakly: the
// manager owns the data layer that holds this.
class TAGManagerListener final : public TAGDataLayerListener {
 public:
  explicit TAGManagerListener(std::weak_ptr<TAGManager> tagManager) : tagManager_(std::move(tagManager)) {}
  void changed(const platform::Dictionary& update) override;

 private:
  const std::weak_ptr<TAGManager> tagManager_;
};

}  // namespace fv
