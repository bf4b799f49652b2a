/*
 * Keeps the data layer's model: pushed updates are checked for depth, queued under the recursive
 * push lock and drained oldest first by the outermost push only, each merged into the model under
 * its own mutex and then announced to a snapshot of the listeners. Updates carrying a lifetime are
 * flattened to dotted leaves and handed to the persistent store. Reads walk the model by dotted
 * key and return deep copies. Creating a layer asks the store for its saved values, and every push
 * waits on a condition until onKeyValuesLoaded has pushed them, except pushes made on the
 * restoring thread, which a thread_local marks.
 */
#include "tagmanager/datalayer/TAGDataLayer.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "analytics/TAGLog.h"
#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {

using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

// Split into components for lifetimeInMillis; flatten also drops this exact path so the lifetime
// itself is never saved.
constexpr std::string_view kLifetimePath = "ltk.lifetime";
// Group 1 is the count and group 2 the unit; no unit means milliseconds. "15m" gives 15 and "m",
// so 15 × 60,000 = 900,000 ms.
constexpr std::string_view kLifetimePattern = "^(\\d+)\\s*([smhd]?)$";
// What an overflowing count times unit becomes.
constexpr std::int64_t kLongestLifetimeMillis = std::numeric_limits<std::int64_t>::max();

// The data layer whose saved values this thread is delivering, if any: its
// pushes must not wait for the load they are part of.
thread_local const TAGDataLayer* tRestoring = nullptr;

// Restores the previous marker on destruction, including during unwinding, so nested scopes and
// exceptions leave tRestoring as it was.
class RestoringScope {
 public:
  explicit RestoringScope(const TAGDataLayer* layer) : previous_(tRestoring) { tRestoring = layer; }
  ~RestoringScope() { tRestoring = previous_; }
  RestoringScope(const RestoringScope&) = delete;
  RestoringScope& operator=(const RestoringScope&) = delete;

 private:
  const TAGDataLayer* previous_;
};

// "a.b.c" gives 3; a key without a dot gives 1.
std::size_t componentCount(std::string_view key) { return std::count(key.begin(), key.end(), '.') + 1; }

// Levels of lists and maps in `value` (a leaf has none), counted no further
// than one past `limit`, so that the walk itself stays within the bound.
int nestingDepth(const Value& value, int limit) {
  if (!value.isArray() && !value.isDictionary()) return 0;
  // The container counts as one level more than the limit allows, without looking inside, which is
  // enough for the caller to refuse it.
  if (limit <= 0) return 1;
  int deepest = 0;
  const auto deeper = [&](const Value& item) {
    deepest = std::max(deepest, nestingDepth(item, limit - 1));
    // Once one child is too deep the total already exceeds the limit, so the walk stops early.
    return deepest > limit - 1;
  };
  if (value.isArray()) {
    for (const auto& item : value.asArray()) {
      if (deeper(item)) break;
    }
  } else {
    for (const auto& [key, item] : value.asDictionary()) {
      if (deeper(item)) break;
    }
  }
  // [[1]] gives 2: the leaf 0, the inner list 1, the outer list 2.
  return deepest + 1;
}

// Whether the update, once its top-level keys are expanded (each component
// a map), has more levels than the conversions follow.
bool nestedTooDeeply(const Dictionary& update) {
  constexpr int kLimit = TAGTypes::kMaxNesting;
  for (const auto& [key, value] : update) {
    const std::size_t components = componentCount(key);
    // Checked first so that `limit` below is never negative.
    if (components > static_cast<std::size_t>(kLimit)) return true;
    // The dots of the key use up levels: key "a.b" leaves kMaxNesting − 2 levels for its value.
    const int limit = kLimit - static_cast<int>(components);
    if (nestingDepth(value, limit) > limit) return true;
  }
  return false;
}

void logTooDeep() {
  TAGLog::error(platform::format("Data layer update nested deeper than %d levels; ignored.", TAGTypes::kMaxNesting));
}

// A copy that shares no list or map with the model, so that the model may
// go on changing its own in place while the caller reads the copy.
Value deepCopy(const Value& value) {
  if (value.isArray()) {
    Array out;
    out.reserve(value.count());
    for (const auto& item : value.asArray()) out.push_back(deepCopy(item));
    return Value(std::move(out));
  }
  if (value.isDictionary()) {
    Dictionary out;
    out.reserve(value.count());
    for (const auto& [key, item] : value.asDictionary()) out.append(key, deepCopy(item));
    return Value(std::move(out));
  }
  // Leaves are returned by value, so only containers need rebuilding.
  return value;
}

void mergeList(const Array& source, Array& target);

// Lists and maps of the source are rebuilt inside the target, so the model
// never holds a container of the caller's; leaves replace what was there.
void mergeMap(const Dictionary& source, Dictionary& target) {
  for (const auto& [key, value] : source) {
    if (value.isArray()) {
      Value* slot = target.find(key);
      // A missing slot, or one holding a leaf or a map, is replaced by an empty list, so a list
      // always overwrites a non-list.
      if (!slot || !slot->isArray()) {
        target.set(key, Value(Array()));
        slot = target.find(key);
      }
      mergeList(value.asArray(), slot->mutableArray());
    } else if (value.isDictionary()) {
      Value* slot = target.find(key);
      if (!slot || !slot->isDictionary()) {
        target.set(key, Value(Dictionary()));
        slot = target.find(key);
      }
      mergeMap(value.asDictionary(), slot->mutableDictionary());
    } else {
      // A null leaf replaces a whole container here; keys absent from the source are kept.
      target.set(key, value);
    }
  }
}

// By position: the target grows with nulls to the source's length and keeps
// its elements beyond it.
void mergeList(const Array& source, Array& target) {
  // Target [1,2,3] merged with source [9] gives [9,2,3]; target [1] merged with [1,2,3] grows by
  // two before the copy.
  if (target.size() < source.size()) target.resize(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    const Value& item = source[i];
    if (item.isArray()) {
      if (!target[i].isArray()) target[i] = Value(Array());
      mergeList(item.asArray(), target[i].mutableArray());
    } else if (item.isDictionary()) {
      if (!target[i].isDictionary()) target[i] = Value(Dictionary());
      mergeMap(item.asDictionary(), target[i].mutableDictionary());
    } else {
      target[i] = item;
    }
  }
}

// Nested maps become dotted paths; lists are kept whole as leaf values. {a:{b:1},
// ltk:{lifetime:"1h"}} gives only ("a.b", 1).
void flatten(const Dictionary& map, const std::string& prefix, std::vector<TAGKeyValue>& out) {
  for (const auto& [key, value] : map) {
    std::string path = prefix + key;
    if (value.isDictionary()) {
      flatten(value.asDictionary(), path + ".", out);
    } else if (path != kLifetimePath) {
      out.emplace_back(std::move(path), value);
    }
  }
}

std::int64_t saturatingProduct(const TAGObject& number, std::int64_t unit) {
  if (number->isInt()) {
    std::int64_t product = 0;
    // The compiler builtin reports overflow instead of wrapping, so a huge count saturates to
    // kLongestLifetimeMillis.
    return __builtin_mul_overflow(number->asInt(), unit, &product) ? kLongestLifetimeMillis : product;
  }
  // A count too long for 64 bits arrives as a double; Value::asInt
  // saturates where a plain conversion would be undefined.
  return Value(number->asDouble() * static_cast<double>(unit)).asInt();
}

std::string describeException(std::exception_ptr error) {
  try {
    // Rethrown only to sort the exception into a readable message.
    std::rethrow_exception(error);
  } catch (const platform::Exception& e) {
    return e.name() + ": " + e.reason();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

TAGDataLayer::TAGDataLayer(std::shared_ptr<TAGDataLayerPersistentStore> persistentStore)
    : persistentStore_(std::move(persistentStore)),
      lifetimeKeyComponents_(platform::split(kLifetimePath, ".")),
      lifetimePattern_([] {
        auto pattern = platform::Regex::compile(kLifetimePattern);
        // A pattern that fails to compile leaves this empty; lifetimeInMillis then finds no match
        // and nothing is saved.
        return pattern ? std::optional<platform::Regex>(*pattern) : std::nullopt;
      }()) {}

std::shared_ptr<TAGDataLayer> TAGDataLayer::create() {
  // The no-op store calls back at once, so this layer is loaded before it is returned.
  return create(std::make_shared<TAGNoopDataLayerPersistentStore>());
}

std::shared_ptr<TAGDataLayer> TAGDataLayer::create(std::shared_ptr<TAGDataLayerPersistentStore> persistentStore) {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<TAGDataLayer> layer(new TAGDataLayer(std::move(persistentStore)));
  // Only after the shared_ptr exists: loadSavedMaps calls shared_from_this.
  layer->loadSavedMaps();
  return layer;
}

void TAGDataLayer::loadSavedMaps() {
  persistentStore_->loadSaved(std::make_shared<TAGDataLayerCallback>(shared_from_this()));
}

// ---------------------------------------------------------------- pushing

void TAGDataLayer::push(const Dictionary& update) {
  // The restoring thread must not wait here: persistentStoreLoaded_ is set only after its pushes
  // finish, so waiting would never end.
  if (tRestoring != this) {
    platform::MutexLock lock(loadMutex_);
    while (!persistentStoreLoaded_) persistentStoreLoadingCondition_.wait(loadMutex_);
  }
  pushWithoutWaitingForSaved(update);
}

void TAGDataLayer::pushValue(Value value, std::string_view key) {
  Dictionary expanded = expandKey(key, std::move(value));
  // Empty only when the key has too many components.
  if (expanded.empty()) return;  // refused
  push(expanded);
}

void TAGDataLayer::clearPersistentKeysWithPrefix(std::string_view prefix) {
  Dictionary update;
  // The prefix as one key is expanded when processed, so "a.b" sets a.b in the model to null.
  update.append(std::string(prefix), Value());
  push(update);
  persistentStore_->clearKeysWithPrefix(std::string(prefix));
}

Dictionary TAGDataLayer::expandKey(std::string_view key, Value value) {
  if (componentCount(key) > static_cast<std::size_t>(TAGTypes::kMaxNesting)) {
    logTooDeep();
    return {};
  }
  const std::vector<std::string> components = platform::split(key, ".");
  Value inner = std::move(value);
  for (std::size_t i = components.size() - 1; i > 0; --i) {
    Dictionary level;
    level.append(components[i], std::move(inner));
    inner = Value(std::move(level));
  }
  Dictionary out;
  out.append(components.front(), std::move(inner));
  return out;
}

void TAGDataLayer::pushWithoutWaitingForSaved(const Dictionary& update) {
  // Checked before the lock so that a refused update is never queued or announced.
  if (nestedTooDeeply(update)) {
    logTooDeep();
    return;
  }
  platform::MutexLock lock(pushLock_);
  // Front in, back out: updates are handled in the order they were pushed.
  updateQueue_.push_front(update);
  // Only the outermost push drains; a push from a listener on this thread re-enters the recursive
  // lock, queues its update and returns, and the running drain reaches it.
  const int depth = pushDepth_++;
  struct DepthRestorer {
    int& depth;
    ~DepthRestorer() { --depth; }
  } restorer{pushDepth_};
  if (depth == 0) processQueuedUpdates();
  // A nested push saves its update at once, before the drain has merged it.
  savePersistentlyIfNeeded(update);
}

void TAGDataLayer::processQueuedUpdates() {
  int processed = 0;
  while (!updateQueue_.empty()) {
    Dictionary update = std::move(updateQueue_.back());
    updateQueue_.pop_back();
    processUpdate(update);
    // Counted after processing: the 501st update is merged and announced before the throw.
    if (++processed > kMaxUpdatesPerDrain) {
      // Emptied so the next push does not resume the runaway queue.
      updateQueue_.clear();
      throw platform::Exception(kListenerPushLoopException,
                                "Seems like an infinite loop of pushing to the data layer?");
    }
  }
}

void TAGDataLayer::processUpdate(const Dictionary& update) {
  {
    platform::MutexLock lock(modelMutex_);
    // nestedTooDeeply has already refused any key expandKey would reject, so no key is dropped
    // here.
    for (const auto& [key, value] : update) mergeMap(expandKey(key, value), model_);
  }
  // Called with the model's mutex released, so a listener may call get().
  notifyListeners(update);
}

void TAGDataLayer::notifyListeners(const Dictionary& update) {
  std::vector<std::shared_ptr<TAGDataLayerListener>> snapshot;
  {
    platform::MutexLock lock(listenersMutex_);
    // A copy, so listeners may register or unregister during the calls without deadlock or
    // invalidating the loop.
    snapshot = listeners_;
  }
  for (const auto& listener : snapshot) listener->changed(update);
}

// ---------------------------------------------------------------- reading

TAGObject TAGDataLayer::get(std::string_view key) const {
  const std::vector<std::string> components = platform::split(key, ".");
  platform::MutexLock lock(modelMutex_);
  const Dictionary* map = &model_;
  const Value* current = nullptr;
  for (const auto& component : components) {
    if (current) {
      if (!current->isDictionary()) return {};
      map = &current->asDictionary();
    }
    current = map->find(component);
    if (!current) return {};
    // {a:{b:null}} answers "a.b.c" with null; {a:{b:1}} answers it with nothing.
    if (current->isNull()) return TAGObject(Value());
  }
  // Copied while the lock is held; later in-place merges cannot change what the caller holds.
  return TAGObject(deepCopy(*current));
}

// ---------------------------------------------------------------- listeners

void TAGDataLayer::registerListener(std::shared_ptr<TAGDataLayerListener> listener) {
  if (!listener) return;
  platform::MutexLock lock(listenersMutex_);
  // shared_ptr equality compares objects, so adding the same listener twice keeps one entry.
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) {
    listeners_.push_back(std::move(listener));
  }
}

void TAGDataLayer::unregisterListener(const std::shared_ptr<TAGDataLayerListener>& listener) {
  platform::MutexLock lock(listenersMutex_);
  std::erase(listeners_, listener);
}

// ---------------------------------------------------------------- saving

std::optional<std::uint64_t> TAGDataLayer::lifetimeInMillis(const Dictionary& update) const {
  // Walks the update, not the model, and only the nested form: a top-level key spelled
  // "ltk.lifetime" is not found.
  const Value* lifetime = nullptr;
  const Dictionary* map = &update;
  for (const auto& component : lifetimeKeyComponents_) {
    if (lifetime) {
      if (!lifetime->isDictionary()) return std::nullopt;
      map = &lifetime->asDictionary();
    }
    lifetime = map->find(component);
    if (!lifetime) return std::nullopt;
  }
  // The value's text form is what the pattern has to match.
  const std::string text = lifetime->description();

  std::optional<platform::RegexMatch> match;
  if (lifetimePattern_) {
    // A match that gave up counts as none.
    if (auto found = lifetimePattern_->firstMatch(text); found) match = std::move(*found);
  }
  if (!match) {
    TAGLog::info("unknown lifetime: " + text);
    return std::nullopt;
  }
  const TAGObject number = TAGTypes::numberWithString(match->group(1).value_or(""));
  if (!number.hasValue()) {
    TAGLog::warning("illegal number in lifetime value: " + text);
    return std::nullopt;
  }
  // Rejects "0" and "0s".
  if (number->asDouble() <= 0) {
    TAGLog::warning("non-positive lifetime: " + text);
    return std::nullopt;
  }
  std::int64_t unit = 1;
  const std::string suffix = match->group(2).value_or("");
  if (suffix == "s") unit = 1'000;
  if (suffix == "m") unit = 60'000;
  if (suffix == "h") unit = 3'600'000;
  if (suffix == "d") unit = 86'400'000;
  // Count and unit are both positive here, so the product is too and the cast keeps its value.
  // "2h": 2 × 3,600,000 = 7,200,000.
  return static_cast<std::uint64_t>(saturatingProduct(number, unit));
}

void TAGDataLayer::savePersistentlyIfNeeded(const Dictionary& update) {
  const auto lifetime = lifetimeInMillis(update);
  if (!lifetime) return;
  std::vector<TAGKeyValue> keyValues;
  // Flattened from the update as pushed; a dotted top-level key stays one path.
  flatten(update, "", keyValues);
  persistentStore_->saveKeyValues(std::move(keyValues), *lifetime);
}

// ---------------------------------------------------------------- loading

void TAGDataLayer::onKeyValuesLoaded(const std::vector<TAGKeyValue>& keyValues) {
  {
    // Ends before the flag is set below, so tRestoring is back to its old value by the time
    // waiting pushes run.
    RestoringScope restoring(this);
    for (const auto& keyValue : keyValues) {
      try {
        // Saved keys are full dotted paths, expanded back into maps; the flattened lifetime was
        // never saved, so the restored update is not saved again.
        Dictionary expanded = expandKey(keyValue.key(), keyValue.value());
        if (!expanded.empty()) pushWithoutWaitingForSaved(expanded);
      } catch (...) {
        // The rest of the saved values, and every later push, still go through.
        TAGLog::error(platform::format("Failed to restore the saved value of %@: %@", keyValue.key(),
                                       describeException(std::current_exception())));
      }
    }
  }
  {
    platform::MutexLock lock(loadMutex_);
    persistentStoreLoaded_ = true;
  }
  // Waiting pushes wake and recheck the flag under loadMutex_.
  persistentStoreLoadingCondition_.notifyAll();
}

// Read under the same mutex the restoring thread sets it under.
bool TAGDataLayer::persistentStoreLoaded() const {
  platform::MutexLock lock(loadMutex_);
  return persistentStoreLoaded_;
}

}  // namespace fv
