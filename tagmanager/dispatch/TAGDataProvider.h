#pragma once
// TAGDataProvider keeps the pixel hits waiting to be sent in the store
// "LTK.sql" (TAGModel) in the Library directory: it adds hits, hands out
// the oldest, deletes the sent ones, stamps the first failure of the failed
// ones, and trims the store by age and count whenever it saves changes. It
// saves at once when the application resigns active or terminates. hasHits
// tells whether the store is believed to hold hits.
//
// Threads. Every operation runs as one block on "TAGThread", in the order
// handed over; the callers do not wait (except onExit()), and the fetch
// completion runs there too. hasHits is set there, so its observers run
// there.
//
// Easy to get wrong: the store is opened on "TAGThread" after creation;
// until then, and for good when it cannot be opened, there is no store and
// every operation finds nothing and changes nothing. A file that cannot be
// opened for now (locked, unreadable) is kept for a later run; only one that
// can never serve the model is replaced.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Date.h"
#include "platform/runtime/Observable.h"
#include "platform/runtime/Subscription.h"
#include "platform/runtime/Thread.h"
#include "platform/storage/ObjectContext.h"

namespace fv {

// One stored hit as the store hands it out.
struct TAGHit {
  std::shared_ptr<platform::ObjectID> objectID;
  std::string dispatchURL;
  platform::Date timestamp;
  // When sending it failed first; unset until then.
  std::optional<platform::Date> dispatchTime;
};

class TAGDataProvider : public std::enable_shared_from_this<TAGDataProvider> {
 public:
  static constexpr const char* kFileName = "LTK.sql";
  static constexpr std::uint32_t kDefaultMaxHitCount = 2000;
  static constexpr double kDefaultMaxHitAge = 2592000.0;  // 30 days

  using FetchCompletion = std::function<void(std::vector<TAGHit> hits)>;

  // A provider on "LTK.sql" in the current sandbox's Library directory.
  static std::shared_ptr<TAGDataProvider> create();
  // A provider on the store file at `path` (none: no store). Observes the
  // application's notifications and opens the store on "TAGThread" without
  // waiting.
  static std::shared_ptr<TAGDataProvider> create(std::optional<std::string> path);
  ~TAGDataProvider();
  TAGDataProvider(const TAGDataProvider&) = delete;
  TAGDataProvider& operator=(const TAGDataProvider&) = delete;

  // --- Any thread; each queues its work on "TAGThread".

  // Stores a hit for `url`, added now, and saves.
  void addHitWithURLString(std::string url);
  // Hands the `limit` oldest hits (0: all) to `completion` on "TAGThread",
  // and sets hasHits to whether there was one. A failed fetch gives none.
  void fetchHitsWithLimit(std::uint32_t limit, FetchCompletion completion);
  void deleteHits(std::vector<TAGHit> hits);
  // Stamps the hits that have not failed before with the current time, and
  // saves.
  void updateFailedHits(std::vector<TAGHit> hits);
  // Saves now; the caller waits.
  void onExit();

  platform::Observable<bool>& hasHits() { return hasHits_; }
  // 0: no limit. Read when the store trims.
  std::uint32_t maxHitCount() const { return maxHitCount_.load(); }
  void setMaxHitCount(std::uint32_t count) { maxHitCount_ = count; }
  double maxHitAge() const { return maxHitAge_.load(); }
  void setMaxHitAge(double seconds) { maxHitAge_ = seconds; }
  // Whether the store is open (waits for "TAGThread").
  bool hasContext();

 private:
  explicit TAGDataProvider(std::optional<std::string> path) : path_(std::move(path)) {}
  void init();
  // Runs `work` on "TAGThread" with the open store; nothing without one.
  void withContext(std::function<void(TAGDataProvider&, platform::ObjectContext&)> work, platform::Wait wait);

  // --- "TAGThread" only.
  void open();
  void save(platform::ObjectContext& context);
  platform::Status deleteExcessHits(platform::ObjectContext& context);
  platform::Result<std::int64_t> hitCount(platform::ObjectContext& context);
  platform::Status deleteRequest(platform::ObjectContext& context, const platform::FetchRequest& request);

  // Fixed at creation.
  const std::optional<std::string> path_;

  // Any thread.
  std::atomic<std::uint32_t> maxHitCount_{kDefaultMaxHitCount};
  std::atomic<double> maxHitAge_{kDefaultMaxHitAge};
  platform::Observable<bool> hasHits_{false};
  platform::Subscription resignActive_;
  platform::Subscription terminate_;

  // "TAGThread" only.
  std::unique_ptr<platform::ObjectContext> context_;
};

}  // namespace fv
