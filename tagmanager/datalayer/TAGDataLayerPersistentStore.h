#pragma once
// What a data layer needs of the store that keeps its values across
// launches: save the leaves of an update for a while, hand back what is
// still saved once, and forget the keys under a prefix. TAGDataLayerPersistentStoreImpl
// is the store on SQLite; TAGNoopDataLayerPersistentStore keeps nothing.
//
// Easy to get wrong: loadSaved() may call back on any thread (at once, on the
// caller's thread, for the no-op store), and the data layer blocks every push
// until it does, so a store must call back exactly once, whatever happens.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tagmanager/datalayer/TAGKeyValue.h"

namespace fv {

class TAGDataLayerPersistentStoreCallback {
 public:
  virtual ~TAGDataLayerPersistentStoreCallback() = default;
  // The saved values, oldest first.
  virtual void onKeyValuesLoaded(std::vector<TAGKeyValue> keyValues) = 0;
};

class TAGDataLayerPersistentStore {
 public:
  virtual ~TAGDataLayerPersistentStore() = default;
  // Keeps each leaf (its full dotted path and value) for `lifetimeInMillis`.
  virtual void saveKeyValues(std::vector<TAGKeyValue> keyValues, std::uint64_t lifetimeInMillis) = 0;
  virtual void loadSaved(std::shared_ptr<TAGDataLayerPersistentStoreCallback> callback) = 0;
  // Forgets the key `prefix` and every key below it ("prefix." and more).
  virtual void clearKeysWithPrefix(std::string prefix) = 0;
};

// Keeps nothing; loadSaved() answers an empty list at once, on the calling
// thread.
class TAGNoopDataLayerPersistentStore final : public TAGDataLayerPersistentStore {
 public:
  void saveKeyValues(std::vector<TAGKeyValue>, std::uint64_t) override {}
  void loadSaved(std::shared_ptr<TAGDataLayerPersistentStoreCallback> callback) override {
    if (callback) callback->onKeyValuesLoaded({});
  }
  void clearKeysWithPrefix(std::string) override {}
};

}  // namespace fv
