#pragma once
// TAGDataLayer is the tag manager's one shared key/value model: a tree of
// maps, lists and leaf values into which the application (and tags) push
// updates, from which macros read values by dotted keys ("a.b.c"), and whose
// every update is announced to its listeners. An update that carries a
// lifetime ({ltk: {lifetime: "15m"}}) is also handed to the persistent
// store, and what the store kept is pushed again by the next process's data
// layer until it expires.
//
// Threads. Pushes come from any thread and go one at a time under the push
// lock (recursive); listeners are called on the pushing thread with that
// lock held, so a listener may push again: its update is queued and handled
// after the current one, in the same drain. Reads (get) take only the
// model's mutex and see each update either not at all or whole.
//
// Easy to get wrong:
// - push() blocks until the store has delivered the saved values. Those are
//   pushed on the thread the store delivers them on (its queue); a push made
//   on that thread meanwhile (a listener hearing a restored value) does not
//   wait.
// - A listener that pushes on every update makes a loop: after the 501st
//   update of one drain the queue is emptied and push() raises the
//   exception "TAGListenerPushLoop" to the caller that started the drain.
// - An update nested deeper than TAGTypes::kMaxNesting levels (each dot of a
//   top-level key counting as a level) is refused with an error line.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Mutex.h"
#include "platform/core/Regex.h"
#include "platform/core/Value.h"
#include "tagmanager/datalayer/TAGDataLayerPersistentStore.h"
#include "tagmanager/datalayer/TAGKeyValue.h"
#include "tagmanager/values/TAGObject.h"

namespace fv {

class TAGDataLayerListener {
 public:
  virtual ~TAGDataLayerListener() = default;
  // The update as it was pushed (dotted keys not expanded).
  virtual void changed(const platform::Dictionary& update) = 0;
};

class TAGDataLayer : public std::enable_shared_from_this<TAGDataLayer> {
 public:
  static constexpr const char* kListenerPushLoopException = "TAGListenerPushLoop";
  // Updates one drain may process; the next one raises kListenerPushLoopException.
  static constexpr int kMaxUpdatesPerDrain = 500;

  // With a TAGNoopDataLayerPersistentStore: ready at once.
  static std::shared_ptr<TAGDataLayer> create();
  // Asks the store for the saved values before returning; pushes wait until
  // it has delivered them.
  static std::shared_ptr<TAGDataLayer> create(std::shared_ptr<TAGDataLayerPersistentStore> persistentStore);

  TAGDataLayer(const TAGDataLayer&) = delete;
  TAGDataLayer& operator=(const TAGDataLayer&) = delete;

  // Merges `update` into the model (after waiting for the saved values),
  // tells every listener, and saves it when it carries a lifetime. May raise
  // kListenerPushLoopException, or whatever a listener raises.
  void push(const platform::Dictionary& update);
  // push() of expandKey(key, value).
  void pushValue(platform::Value value, std::string_view key);
  // Nothing when the path is missing or runs through a leaf; the null Value
  // as soon as the path reaches a null (even with components left).
  TAGObject get(std::string_view key) const EXCLUDES(modelMutex_);

  // Listeners are held strongly and told in the order they were added; one
  // added or removed during a notification counts from the next update.
  void registerListener(std::shared_ptr<TAGDataLayerListener> listener) EXCLUDES(listenersMutex_);
  void unregisterListener(const std::shared_ptr<TAGDataLayerListener>& listener) EXCLUDES(listenersMutex_);

  // Pushes {prefix: null} (the prefix as one key, dots and all), then has
  // the store forget `prefix` and every key below it.
  void clearPersistentKeysWithPrefix(std::string_view prefix);

  // "a.b.c" and v give {a: {b: {c: v}}}; a key without a dot a one-entry
  // map. A key of more than TAGTypes::kMaxNesting components gives an empty
  // map after an error line.
  static platform::Dictionary expandKey(std::string_view key, platform::Value value);

  // The store's delivery of the saved values: pushes each (oldest first,
  // without saving it again), then lets waiting pushes through, whatever a
  // listener raised meanwhile.
  void onKeyValuesLoaded(const std::vector<TAGKeyValue>& keyValues);

  // Pushes are made under this (recursive) lock. Work that may push while it
  // holds a lock of its own (the rule runtime's evaluation) takes this one
  // first, so that the two are always taken in the same order as a push
  // whose listener evaluates.
  platform::RecursiveMutex& pushLock() { return pushLock_; }

  bool persistentStoreLoaded() const EXCLUDES(loadMutex_);
  const std::shared_ptr<TAGDataLayerPersistentStore>& persistentStore() const { return persistentStore_; }

 private:
  explicit TAGDataLayer(std::shared_ptr<TAGDataLayerPersistentStore> persistentStore);
  void loadSavedMaps();
  void pushWithoutWaitingForSaved(const platform::Dictionary& update);
  void processQueuedUpdates() REQUIRES(pushLock_);
  void processUpdate(const platform::Dictionary& update);
  void notifyListeners(const platform::Dictionary& update);
  void savePersistentlyIfNeeded(const platform::Dictionary& update);
  std::optional<std::uint64_t> lifetimeInMillis(const platform::Dictionary& update) const;

  mutable platform::Mutex listenersMutex_;
  std::vector<std::shared_ptr<TAGDataLayerListener>> listeners_ GUARDED_BY(listenersMutex_);

  mutable platform::Mutex modelMutex_;
  platform::Dictionary model_ GUARDED_BY(modelMutex_);

  platform::RecursiveMutex pushLock_;
  std::deque<platform::Dictionary> updateQueue_ GUARDED_BY(pushLock_);  // new ones in front, taken from the back
  int pushDepth_ GUARDED_BY(pushLock_) = 0;

  // Fixed at construction.
  const std::shared_ptr<TAGDataLayerPersistentStore> persistentStore_;
  const std::vector<std::string> lifetimeKeyComponents_;
  const std::optional<platform::Regex> lifetimePattern_;

  mutable platform::Mutex loadMutex_;
  platform::Condition persistentStoreLoadingCondition_;
  bool persistentStoreLoaded_ GUARDED_BY(loadMutex_) = false;
};

// The store's callback for one data layer, which it holds strongly until the
// saved values are delivered.
class TAGDataLayerCallback final : public TAGDataLayerPersistentStoreCallback {
 public:
  explicit TAGDataLayerCallback(std::shared_ptr<TAGDataLayer> dataLayer) : dataLayer_(std::move(dataLayer)) {}
  const std::shared_ptr<TAGDataLayer>& dataLayer() const { return dataLayer_; }
  void onKeyValuesLoaded(std::vector<TAGKeyValue> keyValues) override { dataLayer_->onKeyValuesLoaded(keyValues); }

 private:
  const std::shared_ptr<TAGDataLayer> dataLayer_;
};

}  // namespace fv
