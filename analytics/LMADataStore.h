#pragma once
// LMADataStore keeps analytics hits on disk from the moment a tracker sends
// them until the dispatcher has delivered them, and keeps the installation's
// client id. It has two stores in the Library directory: the current one,
// "lumoanalytics-v3.sql", where new hits go, and the previous format's,
// "lumoanalytics-v2.sql", which holds the client id and may still hold hits
// of that format. Hits are read from the previous store while it has any,
// then from the current one for good.
//
// A hit record is {"timestamp": date, "parameters": {...}}; a fetched one
// also carries "objectID", which is what deletion takes. Records of the
// previous format have their parameters' keys prefixed with "&" and carry
// "useSecure" = "0" when they were meant for a plain endpoint.
//
// Easy to get wrong: every operation runs on the analytics thread
// (LMA::thread()); a caller on another thread waits for it, so nothing that
// the analytics thread itself waits for may call in. The set-up is queued
// first when the store is made, so a later call never runs ahead of it.
// Changes stay pending until save(); the store saves by itself when the
// application resigns active or terminates.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/LMACoreDataUtil.h"
#include "platform/core/Mutex.h"
#include "platform/storage/ObjectContext.h"
#include "platform/core/Result.h"
#include "platform/core/Url.h"
#include "platform/core/Value.h"
#include "platform/runtime/Subscription.h"
#include "platform/runtime/Thread.h"

namespace fv {

class LMADataStore : public std::enable_shared_from_this<LMADataStore> {
 public:
  static constexpr const char* kFileName = "lumoanalytics-v3.sql";
  static constexpr const char* kOldFileName = "lumoanalytics-v2.sql";
  static constexpr unsigned kDefaultMaxHitCount = 2000;
  // Hits of the previous store this old at start-up are deleted unsent.
  static constexpr double kOldHitMaxAge = 2592000.0;  // 30 days
  // The version a client-id row made here records.
  static constexpr const char* kLibraryVersion = "3.06";

  // A new store: observes the application's resign and terminate
  // notifications and queues its set-up on the analytics thread without
  // waiting for it.
  static std::shared_ptr<LMADataStore> dataStore();
  ~LMADataStore();
  LMADataStore(const LMADataStore&) = delete;
  LMADataStore& operator=(const LMADataStore&) = delete;

  // The file `fileName` in the current sandbox's Library directory; empty /
  // nullopt when there is no such directory.
  static std::string databaseFullPath(std::string_view fileName);
  static std::optional<platform::Url> databaseFullURL(std::string_view fileName);
  // The analytics thread, where all the store's work runs.
  static platform::Thread& thread();

  // --- Any thread; each waits for the analytics thread.

  // Adds a hit to the current store (pending until save()); a hit without
  // "timestamp" gets the clock's time. A failure is logged.
  void addHit(platform::Dictionary hit);
  // Oldest first from the store being read; 0: no limit.
  platform::Result<std::vector<platform::Dictionary>> fetchHitsWithLimit(std::size_t limit);
  // Deletes the objects with these ids (the "objectID" values of fetched
  // records) from the store being read; ids it does not hold are skipped.
  platform::Status deleteHitsWithIds(const std::vector<platform::Value>& ids);
  // Deletes every hit of both stores (pending until save()).
  platform::Status deleteAllHits();
  // Hits of the current store, plus those of the previous one while it is
  // being read.
  platform::Result<std::int64_t> hitCount();
  // Prunes to maxHitCount() (oldest first), then commits both stores; once
  // the previous store is empty, reads go to the current one.
  platform::Status save();
  // Moves whenever hits come or go other than through deleteHitsWithIds()
  // (an added hit, a prune, a delete-all, a save that failed): records
  // fetched while it had another value may no longer be the oldest, or
  // may be gone. Any thread, without waiting.
  std::uint64_t hitGeneration() const { return hitGeneration_.load(); }

  // The installation's client id; waits for the set-up if need be.
  std::string clientId();
  // Keeps the id and records it in the previous store. A failure is logged.
  void setClientId(std::string clientId);

  unsigned maxHitCount() const { return maxHitCount_.load(); }
  // 0: no limit.
  void setMaxHitCount(unsigned count) { maxHitCount_.store(count); }

  // save(), its failure logged: what the store does when the application
  // resigns active or terminates.
  void onExit();

 private:
  LMADataStore() = default;
  void init();

  // Runs `operation` on the analytics thread once the store is set up and
  // hands its outcome back; an exception it raises becomes an error in the
  // SQLite domain with code -1 and the exception's text under "exception".
  template <class T>
  platform::Result<T> perform(const std::function<platform::Result<T>()>& operation);
  platform::Status performAndLog(const std::function<platform::Status()>& operation);

  // --- The analytics thread only.
  void setUpCoreData();
  std::unique_ptr<platform::ObjectContext> contextWithModel(const platform::ObjectModel& model, const std::string& path);
  platform::Result<std::int64_t> hitCountOf(platform::ObjectContext& context);
  platform::Status removeStaleHits(platform::ObjectContext& context);
  platform::Status deleteExcessHits();
  platform::Status saveNow();
  platform::Result<std::vector<platform::Dictionary>> fetchNow(std::size_t limit);
  platform::Status deleteNow(const std::vector<platform::Value>& ids);
  platform::Result<std::int64_t> hitCountNow();
  platform::Status storeClientId(const std::string& clientId);
  std::optional<std::string> fetchClientId();
  static platform::Dictionary hitDescription(const platform::ManagedObject& object);
  static platform::Dictionary oldHitDescription(const platform::ManagedObject& object);
  bool readingOldStore() const { return currentContext_ == oldContext_.get(); }
  void hitsChanged() { hitGeneration_.fetch_add(1); }

  // Fixed at creation: the files in the sandbox that was current then.
  std::string path_;
  std::string oldPath_;

  // Any thread.
  std::atomic<bool> setUp_{false};
  std::atomic<unsigned> maxHitCount_{kDefaultMaxHitCount};
  std::atomic<std::uint64_t> hitGeneration_{0};
  mutable platform::Mutex clientIdMutex_;
  std::string clientId_ GUARDED_BY(clientIdMutex_);
  platform::Subscription resignActive_;
  platform::Subscription terminate_;

  // The analytics thread only.
  std::unique_ptr<platform::ObjectContext> oldContext_;
  std::unique_ptr<platform::ObjectContext> context_;
  platform::ObjectContext* currentContext_ = nullptr;
};

}  // namespace fv
