#pragma once
// LMABatchingDispatcher takes the hits trackers send, samples them and keeps
// them in the hit store, and delivers stored hits to the collection
// endpoint, one request per hit: one second after it is made, every
// `dispatchInterval` seconds while the endpoint's host is reachable and hits
// are pending, when asked (dispatch()), and again at once after each request
// that got an answer, so pending hits go out back to back. Any HTTP answer,
// whatever its status, deletes the hits it carried; a request that got no
// answer keeps them for the next period. Hits older than `maxHitAge` are
// deleted unsent, and turning LMA::optOutProperty() on deletes every stored hit.
//
// Sent one hit per request, hits are read `maxHitsPerDispatch` at a time
// and sent from that list, and their deletions are committed together:
// before the store is read again, when dispatching stops (no answer, host
// lost, nothing left) and when the dispatcher goes. A crash in between
// sends those hits again, never loses one.
//
// All its state lives on the analytics thread (LMA::thread()): operations
// called from elsewhere hop there, setters without waiting, getters
// waiting. The periodic timer and the delayed first dispatch run on that
// thread's run loop through the clock. Completions come back on the main
// queue and hop to the analytics thread.
//
// Easy to get wrong: at most one request is in flight; a dispatch while one
// is runs nothing. The timer is made anew only when `dispatchInterval`,
// host reachability or "hits pending" change, so an equal interval keeps the
// timer's phase. Timers, hops and completions hold the dispatcher weakly:
// once it is gone they do nothing.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analytics/LMADataStore.h"
#include "analytics/LMAReachabilityChecker.h"
#include "analytics/LMARequestBuilder.h"
#include "analytics/LMAURLConnection.h"
#include "platform/core/Value.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Subscription.h"

namespace fv {

// What a tracker hands over: a hit whose stored dictionary is built on the
// analytics thread.
class LMAHitModel {
 public:
  virtual ~LMAHitModel() = default;
  virtual platform::Dictionary buildDictionary() = 0;
};

// Where trackers send their hits.
class LMADispatchSender {
 public:
  virtual ~LMADispatchSender() = default;
  // The hit's parameters, stored with the time of queueing.
  virtual void queueDispatch(platform::Dictionary hit) = 0;
  virtual void queueModel(std::shared_ptr<LMAHitModel> model) = 0;
};

// The collection endpoints hits are sent to: the plain one for hits marked
// "useSecure" = "0", the secure one for all others.
struct LMACollectionEndpoints {
  std::string secureUrl = kLMASecureCollectionUrl;
  std::string plainUrl = kLMAPlainCollectionUrl;
};

class LMABatchingDispatcher final : public LMADispatchSender,
                                    public LMAReachabilityDelegate,
                                    public std::enable_shared_from_this<LMABatchingDispatcher> {
 public:
  // Sends one request and completes on the given queue; LMAURLConnection's
  // create() unless replaced.
  using ConnectionFactory = std::function<std::shared_ptr<LMAURLConnection>(
      platform::UrlRequest, std::shared_ptr<platform::DispatchQueue>, LMAURLConnection::CompletionHandler)>;

  static constexpr double kDefaultDispatchInterval = 120.0;
  static constexpr double kInitialDispatchDelay = 1.0;
  static constexpr unsigned kDefaultMaxHitsPerDispatch = 20;
  static constexpr unsigned kDefaultMaxBodySize = 8192;
  static constexpr unsigned kDefaultMaxHitSize = 8192;
  static constexpr double kDefaultMaxHitAge = 2592000.0;  // 30 days
  // A single uncompressed hit whose payload is shorter goes by GET.
  static constexpr std::size_t kMaxGetPayload = 2000;

  // A dispatcher on a new store (LMADataStore::dataStore()).
  static std::shared_ptr<LMABatchingDispatcher> dispatcher(LMACollectionEndpoints endpoints = {});
  // Starts watching the secure endpoint's host, schedules the first dispatch
  // one second from now and follows LMA::optOutProperty().
  static std::shared_ptr<LMABatchingDispatcher> create(std::shared_ptr<LMADataStore> store,
                                                       LMACollectionEndpoints endpoints = {});
  // Ends the timers, the reachability watch and a request in flight.
  ~LMABatchingDispatcher() override;
  LMABatchingDispatcher(const LMABatchingDispatcher&) = delete;
  LMABatchingDispatcher& operator=(const LMABatchingDispatcher&) = delete;

  // --- Any thread.

  void queueDispatch(platform::Dictionary hit) override;
  // Ignored while opted out; otherwise the model's dictionary is queued.
  void queueModel(std::shared_ptr<LMAHitModel> model) override;
  // Sends the next request now, when the host is reachable, hits are
  // pending and none is in flight.
  void dispatch();
  // The store's client id; waits for the store's set-up.
  std::string clientId();
  const std::shared_ptr<LMADataStore>& dataStore() const { return store_; }

  // 0 or less: no timer.
  double dispatchInterval() const;
  void setDispatchInterval(double seconds);
  // Whether the periodic timer exists.
  bool hasTimer() const;

  // Settings nothing in the system changes after creation. 0 for the sizes
  // means no limit.
  unsigned batchingStrategy() const;
  void setBatchingStrategy(unsigned strategy);
  // 0 none, 1 deflate, 2 gzip (LMARequestBuilder::Compression).
  unsigned compressionStrategy() const;
  void setCompressionStrategy(unsigned strategy);
  unsigned maxHitsPerDispatch() const;
  void setMaxHitsPerDispatch(unsigned count);
  unsigned maxBodySize() const;
  void setMaxBodySize(unsigned bytes);
  unsigned maxHitSize() const;
  void setMaxHitSize(unsigned bytes);
  double maxHitAge() const;
  void setMaxHitAge(double seconds);
  std::string httpURL() const;
  void setHttpURL(std::string url);
  std::string httpsURL() const;
  void setHttpsURL(std::string url);
  void setUrlConnectionFactory(ConnectionFactory factory);

  // The reachability checker's report, on the main thread: only
  // NotReachable counts as unreachable.
  void reachabilityStatusChanged(LMAReachabilityChecker& checker, LMAReachabilityStatus status) override;

  // --- Choosing a batch (pure; any thread).

  // The batch to send from the pending hits (oldest first) under a
  // batching strategy: 0, the oldest hit alone; 1 to 5, as many hits bound
  // for the same endpoint as the first as fit `maxBodySize` (0: no limit),
  // cut by strategy: 1 as many as fit, 2 at the largest gap in time, 3 near
  // the middle of the bytes, 4 at most half the hits, 5 at a session's start
  // or end. Another strategy is logged and sends the oldest hit alone.
  static std::vector<platform::Dictionary> chooseBatch(std::vector<platform::Dictionary> pending, unsigned strategy,
                                                       unsigned maxBodySize, const LMARequestBuilder& builder);
  // The index after the largest gap between the timestamps of consecutive
  // hits among the first `maxHits` (the later on a tie); `maxHits` when no
  // pair of them is usable.
  static std::size_t batchByTimeGap(const std::vector<platform::Dictionary>& hits, std::size_t maxHits);
  // Scanning back from index `maxHits` - 1: the index of a hit whose "&sc"
  // is "start", or one past a hit whose "&sc" is "end"; `maxHits` when none.
  static std::size_t batchBySessionSplit(const std::vector<platform::Dictionary>& hits, std::size_t maxHits);

 private:
  LMABatchingDispatcher(std::shared_ptr<LMADataStore> store, LMACollectionEndpoints endpoints);
  void init();
  // Runs `task` with the dispatcher on the analytics thread, unless it is
  // gone by then.
  void onAnalyticsThread(std::function<void(LMABatchingDispatcher&)> task, platform::Wait wait);
  // A field read on the analytics thread (the caller waits), or written
  // there (the caller does not).
  template <class T>
  T read(T LMABatchingDispatcher::*field) const;
  template <class T>
  void write(T LMABatchingDispatcher::*field, T value);

  // --- The analytics thread only.
  void queueDispatchNow(platform::Dictionary hit);
  bool sampledOut(const platform::Dictionary& hit) const;
  void persist(platform::Dictionary record);
  void dispatchNow();
  std::vector<platform::Dictionary> nextPendingHits();
  std::vector<platform::Dictionary> hitsForDispatch();
  std::string buildPayload(const std::vector<platform::Dictionary>& batch) const;
  std::optional<platform::UrlRequest> requestFor(const std::vector<platform::Dictionary>& batch,
                                                 const std::string& payload, const std::string& endpoint) const;
  void didSendHits(const std::vector<platform::Dictionary>& batch, bool answered);
  // Whether deleted hits are committed at once, or with the next save
  // (saveDeletions()).
  enum class Save { Now, Later };
  bool deleteHits(const std::vector<platform::Dictionary>& records, Save save);
  void saveDeletions();
  void deleteAllHits();
  void setOptOut(bool optOut);
  void setHasHits(bool hasHits);
  void setHostReachable(bool reachable);
  void setDispatchIntervalNow(double seconds);
  bool canDispatch() const { return hostReachable_ && hasHits_; }
  bool canScheduleDispatch() const { return dispatchInterval_ > 0 && canDispatch(); }
  void initialDispatch();
  void timerFired();
  void rescheduleDispatch();
  void cancelDispatch();

  // Fixed at creation.
  const std::shared_ptr<LMADataStore> store_;
  std::shared_ptr<LMAReachabilityChecker> reachability_;
  platform::Subscription optOutObservation_;

  // The analytics thread only.
  bool optOut_ = false;
  bool hasHits_ = true;
  bool hostReachable_ = true;
  unsigned batchingStrategy_ = 0;
  unsigned compressionStrategy_ = 0;
  LMARequestBuilder requestBuilder_;
  ConnectionFactory connectionFactory_;
  unsigned maxHitsPerDispatch_ = kDefaultMaxHitsPerDispatch;
  unsigned maxBodySize_ = kDefaultMaxBodySize;
  unsigned maxHitSize_ = kDefaultMaxHitSize;
  std::string httpURL_;
  std::string httpsURL_;
  std::shared_ptr<LMAURLConnection> connection_;
  // One hit per request: the oldest hits, read at once and sent one by one
  // from the front; good while the store's hitGeneration() is the one they
  // were read at.
  std::deque<platform::Dictionary> fetched_;
  std::uint64_t fetchedGeneration_ = 0;
  // Sent hits are deleted at once but committed once per read of the store,
  // when dispatching stops, or when the dispatcher goes.
  bool deletionsUnsaved_ = false;
  std::shared_ptr<platform::Timer> timer_;
  std::shared_ptr<platform::Timer> initialTimer_;
  double dispatchInterval_ = kDefaultDispatchInterval;
  double maxHitAge_ = kDefaultMaxHitAge;
};

}  // namespace fv
