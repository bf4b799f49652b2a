#pragma once
// TAGDataLayerPersistentStoreImpl keeps the data layer's values that were
// pushed with a lifetime in the SQLite file "lumo_tagmanager.db" in the
// sandbox's Library directory (the sandbox current when the store is made),
// one row per leaf: its dotted key, its value as a keyed archive and when it
// expires. At most maxNumStoredItems rows stay; the oldest make way first.
//
// Threads. Callers may call from any thread. Values are archived on the
// caller's thread; all database work runs on the operation queue, one
// operation at a time in the order queued, each opening the file, doing its
// work and closing it again. The load callback runs on the queue. Nothing
// an operation meets (a damaged row, a file that will not open) is raised:
// it is logged through TAGLog, and a load still delivers what it could read
// (an empty list at worst), so that the data layer always becomes ready.
//
// Easy to get wrong: the queue must be serial; queued operations keep the
// store's database state alive after the store object is gone, and run.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/Dispatch.h"
#include "tagmanager/datalayer/TAGDataLayerPersistentStore.h"

namespace fv {

class TAGDataLayerPersistentStoreImpl final : public TAGDataLayerPersistentStore {
 public:
  static constexpr const char* kDefaultDatabaseName = "lumo_tagmanager.db";
  static constexpr std::uint32_t kDefaultMaxNumStoredItems = 2000;

  // The default name and row limit, on a new serial queue.
  TAGDataLayerPersistentStoreImpl();
  TAGDataLayerPersistentStoreImpl(std::string databaseName, std::uint32_t maxNumStoredItems,
                                  std::shared_ptr<platform::DispatchQueue> operationQueue);
  ~TAGDataLayerPersistentStoreImpl() override;
  TAGDataLayerPersistentStoreImpl(const TAGDataLayerPersistentStoreImpl&) = delete;
  TAGDataLayerPersistentStoreImpl& operator=(const TAGDataLayerPersistentStoreImpl&) = delete;

  void saveKeyValues(std::vector<TAGKeyValue> keyValues, std::uint64_t lifetimeInMillis) override;
  void loadSaved(std::shared_ptr<TAGDataLayerPersistentStoreCallback> callback) override;
  void clearKeysWithPrefix(std::string prefix) override;

  const std::string& databaseName() const;
  std::uint32_t maxNumStoredItems() const;
  const std::shared_ptr<platform::DispatchQueue>& operationQueue() const { return operationQueue_; }
  // The database file: the Library directory joined with the name.
  std::string databasePath() const;

  // The placeholders of an IN list: "?" then ", ?" n - 1 times; "" for 0.
  static std::string questionMarks(std::size_t n);
  // Milliseconds since 1970 on the platform clock.
  static double currentTimeInMilliseconds();

 private:
  struct Core;
  // Queues `operation` with the core to itself, and closes the database
  // afterwards whatever happened; a failure is logged as "Failed to <what>".
  void enqueue(const char* what, std::function<void(Core&)> operation);

  const std::shared_ptr<Core> core_;
  const std::shared_ptr<platform::DispatchQueue> operationQueue_;
};

}  // namespace fv
