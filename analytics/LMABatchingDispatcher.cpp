/*
 * Implements the batching dispatcher. Hits handed to it are stamped with the current time and
 * stored in its data store on the analytics thread. They are later read back oldest first, trimmed
 * to a batch by the batching strategy and size limits, and sent as one GET or POST per batch
 * through the connection factory. Its mutable state is touched on the analytics thread: setters
 * queue tasks, getters wait for that thread, and queued tasks hold the dispatcher weakly. Only one
 * connection is open at a time. Its completion returns to the analytics thread, deletes the batch
 * on any HTTP answer and goes on sending. A repeating timer on that thread's run loop is
 * rescheduled whenever hits, reachability or the interval change, and turning opt-out on deletes
 * every stored hit.
 */
#include "analytics/LMABatchingDispatcher.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "analytics/LMA.h"
#include "analytics/LMAHitUtil.h"
#include "platform/core/Clock.h"
#include "platform/core/Strings.h"
#include "platform/core/Url.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/Weak.h"

namespace fv {

using platform::Dictionary;
using platform::Duration;
using platform::Value;

namespace {

constexpr const char* kWillDispatchNotification = "LMAWillDispatchNotification";

// Stored records keep the hit's own fields under "parameters", next to "timestamp" and "objectID".
const Dictionary& parametersOf(const Dictionary& hit) { return hit.get("parameters").asDictionary(); }

// Hits marked "useSecure" = "0" go to the plain endpoint.
bool isPlain(const Dictionary& hit) {
  const Value& useSecure = parametersOf(hit).get("useSecure");
  // A missing or non-string value counts as secure; only the exact string "0" means plain.
  return useSecure.isString() && useSecure.asString() == "0";
}

// The whole text as a float, blanks around it allowed; nullopt for anything
// else (also "inf" and "nan", which are no rates).
std::optional<float> scanFloat(std::string_view text) {
  // from_chars accepts no leading '+' and no blanks, so the text is trimmed and the sign is
  // stripped here and applied again at the end. For example, " -1.5 " gives -1.5, while "12abc",
  // "inf" and "+" give nullopt.
  text = platform::trimView(text);
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !(std::isdigit(static_cast<unsigned char>(digits[0])) || digits[0] == '.')) return std::nullopt;
  float value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return text[0] == '-' ? -value : value;
}

}  // namespace

// ---------------------------------------------------------------- Creation and teardown

std::shared_ptr<LMABatchingDispatcher> LMABatchingDispatcher::dispatcher(LMACollectionEndpoints endpoints) {
  auto store = LMADataStore::dataStore();
  // With no store there is no dispatcher; LMA logs this and tries again later.
  if (!store) return nullptr;
  return create(std::move(store), std::move(endpoints));
}

std::shared_ptr<LMABatchingDispatcher> LMABatchingDispatcher::create(std::shared_ptr<LMADataStore> store,
                                                                     LMACollectionEndpoints endpoints) {
  std::shared_ptr<LMABatchingDispatcher> dispatcher(new LMABatchingDispatcher(std::move(store), std::move(endpoints)));
  // init runs only after the shared_ptr owns the object, because weak_from_this is still empty
  // inside the constructor.
  dispatcher->init();
  return dispatcher;
}

LMABatchingDispatcher::LMABatchingDispatcher(std::shared_ptr<LMADataStore> store, LMACollectionEndpoints endpoints)
    : store_(std::move(store)),
      connectionFactory_(&LMAURLConnection::create),
      httpURL_(std::move(endpoints.plainUrl)),
      httpsURL_(std::move(endpoints.secureUrl)) {}

void LMABatchingDispatcher::init() {
  // Reachability watches the secure URL's host. An unparsable URL gives an empty host.
  const auto secure = platform::Url::parse(httpsURL_);
  reachability_ = LMAReachabilityChecker::create(weak_from_this(), secure ? secure->host() : std::string());
  if (reachability_) reachability_->start();
  // Queues the one-shot initial dispatch timer on the analytics thread.
  onAnalyticsThread([](LMABatchingDispatcher& self) { self.initialDispatch(); }, platform::Wait::No);
  // The flag is set on the thread the caller chose; what it changes happens
  // here.
  auto follow = [weak = weak_from_this()](bool optOut) {
    if (auto self = weak.lock()) {
      self->onAnalyticsThread([optOut](LMABatchingDispatcher& d) { d.setOptOut(optOut); }, platform::Wait::No);
    }
  };
  // Changes arrive on the thread that sets the property and are forwarded weakly to the analytics
  // thread.
  optOutObservation_ = LMA::optOutProperty().onDidChange([follow](const bool&, const bool& optOut) { follow(optOut); });
  // Applies the value already in place, which no change notification would report.
  follow(LMA::optOutProperty().get());
}

LMABatchingDispatcher::~LMABatchingDispatcher() {
  // Whoever drops the last reference, nothing else runs on the dispatcher
  // any more: the callbacks below hold it weakly and find it gone.
  optOutObservation_.cancel();
  if (reachability_) reachability_->stop();
  if (timer_) timer_->invalidate();
  if (initialTimer_) initialTimer_->invalidate();
  if (connection_) connection_->cancel();
  // Hits sent since the last save are deleted in the store's open
  // transaction: commit it, on the store's thread, without waiting here.
  if (deletionsUnsaved_) {
    platform::performOn(
        LMA::thread(), [store = store_] { (void)store->save(); }, platform::Wait::No);
  }
}

void LMABatchingDispatcher::onAnalyticsThread(std::function<void(LMABatchingDispatcher&)> task, platform::Wait wait) {
  platform::performOn(
      LMA::thread(),
      [weak = weak_from_this(), task = std::move(task)] {
        // A dispatcher freed before the task runs makes the task a no-op.
        if (auto self = weak.lock()) task(*self);
      },
      wait);
}

// ---------------------------------------------------------------- Settings

template <class T>
T LMABatchingDispatcher::read(T LMABatchingDispatcher::*field) const {
  T value{};
  // Captures by reference, which holds only because the call waits for the task to finish.
  platform::performOn(
      LMA::thread(), [&] { value = this->*field; }, platform::Wait::Yes);
  return value;
}

template <class T>
void LMABatchingDispatcher::write(T LMABatchingDispatcher::*field, T value) {
  // The value is copied into the task, so the setter returns before the field changes.
  onAnalyticsThread([field, value = std::move(value)](LMABatchingDispatcher& self) { self.*field = value; },
                    platform::Wait::No);
}

unsigned LMABatchingDispatcher::batchingStrategy() const { return read(&LMABatchingDispatcher::batchingStrategy_); }
void LMABatchingDispatcher::setBatchingStrategy(unsigned strategy) {
  write(&LMABatchingDispatcher::batchingStrategy_, strategy);
}
unsigned LMABatchingDispatcher::compressionStrategy() const {
  return read(&LMABatchingDispatcher::compressionStrategy_);
}
void LMABatchingDispatcher::setCompressionStrategy(unsigned strategy) {
  write(&LMABatchingDispatcher::compressionStrategy_, strategy);
}
unsigned LMABatchingDispatcher::maxHitsPerDispatch() const { return read(&LMABatchingDispatcher::maxHitsPerDispatch_); }
void LMABatchingDispatcher::setMaxHitsPerDispatch(unsigned count) {
  write(&LMABatchingDispatcher::maxHitsPerDispatch_, count);
}
unsigned LMABatchingDispatcher::maxBodySize() const { return read(&LMABatchingDispatcher::maxBodySize_); }
void LMABatchingDispatcher::setMaxBodySize(unsigned bytes) { write(&LMABatchingDispatcher::maxBodySize_, bytes); }
unsigned LMABatchingDispatcher::maxHitSize() const { return read(&LMABatchingDispatcher::maxHitSize_); }
void LMABatchingDispatcher::setMaxHitSize(unsigned bytes) { write(&LMABatchingDispatcher::maxHitSize_, bytes); }
double LMABatchingDispatcher::maxHitAge() const { return read(&LMABatchingDispatcher::maxHitAge_); }
void LMABatchingDispatcher::setMaxHitAge(double seconds) { write(&LMABatchingDispatcher::maxHitAge_, seconds); }
std::string LMABatchingDispatcher::httpURL() const { return read(&LMABatchingDispatcher::httpURL_); }
void LMABatchingDispatcher::setHttpURL(std::string url) { write(&LMABatchingDispatcher::httpURL_, std::move(url)); }
std::string LMABatchingDispatcher::httpsURL() const { return read(&LMABatchingDispatcher::httpsURL_); }
void LMABatchingDispatcher::setHttpsURL(std::string url) { write(&LMABatchingDispatcher::httpsURL_, std::move(url)); }

void LMABatchingDispatcher::setUrlConnectionFactory(ConnectionFactory factory) {
  // Applies to connections made from now on; an open connection stays as it is.
  onAnalyticsThread([factory = std::move(factory)](LMABatchingDispatcher& self) { self.connectionFactory_ = factory; },
                    platform::Wait::No);
}

double LMABatchingDispatcher::dispatchInterval() const { return read(&LMABatchingDispatcher::dispatchInterval_); }

void LMABatchingDispatcher::setDispatchInterval(double seconds) {
  onAnalyticsThread([seconds](LMABatchingDispatcher& self) { self.setDispatchIntervalNow(seconds); },
                    platform::Wait::No);
}

bool LMABatchingDispatcher::hasTimer() const {
  // Reports only the repeating timer, not the one-shot initial timer.
  bool exists = false;
  platform::performOn(
      LMA::thread(), [&] { exists = timer_ && timer_->isValid(); }, platform::Wait::Yes);
  return exists;
}

// Goes to the store directly instead of waiting on the analytics thread, since that thread itself
// asks for the client id while building hits.
std::string LMABatchingDispatcher::clientId() { return store_->clientId(); }

// ---------------------------------------------------------------- Queueing hits

void LMABatchingDispatcher::queueModel(std::shared_ptr<LMAHitModel> model) {
  if (!model) return;
  onAnalyticsThread(
      [model = std::move(model)](LMABatchingDispatcher& self) {
        // Opt-out is checked before building, so no dictionary is built while opted out.
        if (!self.optOut_) self.queueDispatchNow(model->buildDictionary());
      },
      platform::Wait::No);
}

void LMABatchingDispatcher::queueDispatch(Dictionary hit) {
  onAnalyticsThread([hit = std::move(hit)](LMABatchingDispatcher& self) { self.queueDispatchNow(hit); },
                    platform::Wait::No);
}

void LMABatchingDispatcher::queueDispatchNow(Dictionary hit) {
  // Also guards raw dictionaries from queueDispatch, and model hits whose opt-out changed after
  // queueing.
  if (optOut_ || sampledOut(hit)) return;
  persist(Dictionary{{"timestamp", platform::Clock::current()->now()}, {"parameters", Value(std::move(hit))}});
}

bool LMABatchingDispatcher::sampledOut(const Dictionary& hit) const {
  const Value& sampleRate = hit.get("&sf");
  // A missing or non-numeric "&sf" keeps the hit.
  if (!sampleRate.isString()) return false;
  const auto rate = scanFloat(sampleRate.asString());
  if (!rate) return false;
  // Decided by the client id, so that all of one installation's hits are
  // kept or none.
  const std::uint32_t hash = LMAHitUtil::gaHash(hit.get("&cid").asString());
  // The rate is a percentage scaled onto 0..9999. With "&sf" = "50" the threshold is 5000, so a
  // client id hashing to 7321 mod 10000 is dropped and one hashing to 1200 is kept.
  return static_cast<float>(hash % 10000) >= *rate * 100.0f;
}

void LMABatchingDispatcher::persist(Dictionary record) {
  store_->addHit(record);
  if (auto saved = store_->save(); saved) {
    lmaLogVerbose("Saved hit: %@", Value(std::move(record)));
  } else {
    lmaLogError("Failed to save hit: %@", saved.error());
  }
  // Marked as having hits even when the save failed, since the hit was added to the store's
  // context.
  setHasHits(true);
}

// ---------------------------------------------------------------- Choosing hits

std::vector<Dictionary> LMABatchingDispatcher::nextPendingHits() {
  // For example, with maxHitAge_ 60 and now at 1000 s the cutoff is 940 s. A hit stamped at
  // exactly 940 s counts as stale; a record without a date never does.
  const platform::Date cutoff = platform::Clock::current()->now().addingSeconds(-maxHitAge_);
  const auto isStale = [&cutoff](const Dictionary& hit) {
    const Value& timestamp = hit.get("timestamp");
    return timestamp.isDate() && timestamp.asDate().secondsSince1970 <= cutoff.secondsSince1970;
  };
  // One hit per request: the oldest hits read before are still the oldest
  // unless the store changed behind them.
  const bool oneHitAtATime = batchingStrategy_ == 0;
  // The cache is reused only for one-hit batches, only while the store's generation is unchanged,
  // and only while its front hit has not aged out.
  if (oneHitAtATime && !fetched_.empty() && fetchedGeneration_ == store_->hitGeneration() &&
      !isStale(fetched_.front())) {
    return {fetched_.front()};
  }
  fetched_.clear();
  // What was sent is made durable before the store is read afresh.
  saveDeletions();
  // Hits read ahead must be bounded even when the batch size is not.
  const std::size_t limit =
      oneHitAtATime && maxHitsPerDispatch_ == 0 ? kDefaultMaxHitsPerDispatch : maxHitsPerDispatch_;
  for (;;) {
    // The generation is taken before the fetch. A store change during the fetch then leaves the
    // cache tagged as old, and the next call reads again.
    const std::uint64_t generation = store_->hitGeneration();
    auto fetched = store_->fetchHitsWithLimit(limit);
    if (!fetched) {
      lmaLogError("Failed to load pending hits: %@", fetched.error());
      return {};
    }
    if (fetched->empty()) return {};
    std::vector<Dictionary> stale;
    for (const auto& hit : *fetched) {
      if (isStale(hit)) stale.push_back(hit);
    }
    if (stale.empty()) {
      // Batching returns everything fetched; chooseBatch trims it to one request.
      if (!oneHitAtATime) return std::move(*fetched);
      fetched_.assign(std::make_move_iterator(fetched->begin()), std::make_move_iterator(fetched->end()));
      fetchedGeneration_ = generation;
      return {fetched_.front()};
    }
    // A store that cannot delete them would hand the same hits back forever.
    if (!deleteHits(stale, Save::Now)) return {};
  }
}

std::vector<Dictionary> LMABatchingDispatcher::hitsForDispatch() {
  std::vector<Dictionary> pending = nextPendingHits();
  if (pending.empty()) {
    lmaLogInfo("No pending hits.");
    return {};
  }
  return chooseBatch(std::move(pending), batchingStrategy_, maxBodySize_, requestBuilder_);
}

std::vector<Dictionary> LMABatchingDispatcher::chooseBatch(std::vector<Dictionary> pending, unsigned strategy,
                                                           unsigned maxBodySize, const LMARequestBuilder& builder) {
  if (pending.empty()) return pending;
  // Strategy 0 sends one hit. An unknown strategy is logged and also sends one hit.
  if (strategy == 0 || strategy > 5) {
    if (strategy != 0) lmaLogError("unexpected batch strategy: %lu", static_cast<unsigned long>(strategy));
    pending.resize(1);
    return pending;
  }
  // One request goes to one endpoint.
  const bool plain = isPlain(pending.front());
  // Hits for the other endpoint stay stored for a later request.
  std::erase_if(pending, [plain](const Dictionary& hit) { return isPlain(hit) != plain; });

  std::vector<std::size_t> running;  // bytes of the payloads of the hits so far
  std::size_t total = 0;
  // Running payload sizes. Payloads of 400, 300 and 500 bytes give 400, 700 and 1200.
  for (const auto& hit : pending) running.push_back(total += builder.parametersForHit(hit).size());
  const auto fits = [maxBodySize](std::size_t bytes) { return maxBodySize == 0 || bytes <= maxBodySize; };
  if (fits(total)) return pending;
  // The sums only grow, so n is how many leading hits fit. With a limit of 1000 and the sums
  // above, n is 2.
  const std::size_t n = static_cast<std::size_t>(std::count_if(running.begin(), running.end(), fits));

  std::size_t kept = n;
  switch (strategy) {
    case 2: kept = batchByTimeGap(pending, n); break;
    case 3:
      // Splits the total in half when it is under twice the limit. With the example, total/2 is
      // 600, so only the first hit (400) is kept.
      if (total < 2 * static_cast<std::size_t>(maxBodySize)) {
        kept = 0;
        for (std::size_t i = 1; i <= running.size(); ++i)
          if (running[i - 1] <= total / 2) kept = i;
      }
      break;
    // At most half the hits: min(2, 3/2) keeps 1 in the example. Strategy 1 falls to the default
    // and keeps n.
    case 4: kept = std::min(n, pending.size() / 2); break;
    case 5: kept = batchBySessionSplit(pending, n); break;
    default: break;
  }
  // Guards against helpers returning maxHits, which can exceed the hits present.
  pending.resize(std::min(kept, pending.size()));
  return pending;
}

std::size_t LMABatchingDispatcher::batchByTimeGap(const std::vector<Dictionary>& hits, std::size_t maxHits) {
  // Returns how many leading hits to keep, cutting at the widest time gap within the first
  // maxHits.
  const std::size_t count = std::min(hits.size(), maxHits);
  if (count <= 1) return count;
  std::optional<std::size_t> best;
  std::int64_t largest = 0;
  for (std::size_t i = 1; i < count; ++i) {
    const Value& earlier = hits[i - 1].get("timestamp");
    const Value& later = hits[i].get("timestamp");
    if (!earlier.isDate() || !later.isDate()) continue;
    const std::int64_t gap = LMAHitUtil::millisecondsElapsedFrom(earlier.asDate(), later.asDate());
    if (gap < 0) continue;
    // With >= a later gap wins a tie. Stamps at 0, 1, 5 and 6 seconds give gaps of 1000, 4000 and
    // 1000 ms, so the cut is before index 2 and two hits are kept.
    if (!best || gap >= largest) {
      best = i;
      largest = gap;
    }
  }
  // No usable pair of dates means no cut here; the caller then clamps maxHits.
  return best.value_or(maxHits);
}

std::size_t LMABatchingDispatcher::batchBySessionSplit(const std::vector<Dictionary>& hits, std::size_t maxHits) {
  // Walks from the last hit that may be kept down to index 1. A session "start" at index i ends
  // the batch before it; an "end" at i ends the batch after it.
  for (std::size_t i = std::min(maxHits, hits.size()); i-- > 1;) {
    const Value& control = parametersOf(hits[i]).get("&sc");
    if (!control.isString()) continue;
    if (control.asString() == "start") return i;
    if (control.asString() == "end") return i + 1;
  }
  // With maxHits 4 and "&sc" = "start" only at index 2 the result is 2; with no marker it is
  // maxHits.
  return maxHits;
}

// ---------------------------------------------------------------- Sending

void LMABatchingDispatcher::dispatch() {
  onAnalyticsThread([](LMABatchingDispatcher& self) { self.dispatchNow(); }, platform::Wait::No);
}

void LMABatchingDispatcher::dispatchNow() {
  // A batch that cannot become a request is deleted, and the next one tried.
  for (;;) {
    // When sending is not possible now, pending deletions are still made durable.
    if (!canDispatch()) {
      saveDeletions();
      return;
    }
    std::vector<Dictionary> batch = hitsForDispatch();
    if (batch.empty()) {
      // Nothing pending clears hasHits, which reschedules the timer.
      setHasHits(false);
      return;
    }
    // One request at a time. The batch is chosen again after the open request is answered.
    if (connection_) return;

    platform::NotificationCenter::defaultCenter().post(kWillDispatchNotification, this);
    // chooseBatch keeps only hits for the first hit's endpoint, so the first hit decides for the
    // whole batch.
    const std::string& endpoint = isPlain(batch.front()) ? httpURL_ : httpsURL_;
    const std::string payload = buildPayload(batch);
    auto request = requestFor(batch, payload, endpoint);
    if (!request) {
      lmaLogError("Failed to generate request for hit(s).");
      // Such a batch can never be sent, so it is deleted and saved before the loop tries the next
      // one.
      deleteHits(batch, Save::Now);
      continue;
    }
    lmaLogVerbose("Sending hit(s) %@: %@", request->method(), request->url().absoluteString());
    // The batch is copied into the completion so that the answer deletes exactly these records.
    auto completion = [weak = weak_from_this(), batch](platform::UrlLoadResult result) {
      // On the main queue. Any HTTP answer means the hits arrived.
      const bool answered = result.response.has_value();
      if (result.error) {
        lmaLogInfo("Dispatch error: %@", *result.error);
      } else {
        lmaLogInfo("Hit(s) dispatched: HTTP status %ld",
                   answered ? static_cast<long>(result.response->statusCode()) : -1L);
      }
      if (auto self = weak.lock()) {
        self->onAnalyticsThread([batch, answered](LMABatchingDispatcher& d) { d.didSendHits(batch, answered); },
                                platform::Wait::No);
      }
    };
    // Kept until didSendHits resets it, which blocks other sends meanwhile.
    connection_ = connectionFactory_(std::move(*request), platform::DispatchQueue::main(), std::move(completion));
    return;
  }
}

std::string LMABatchingDispatcher::buildPayload(const std::vector<Dictionary>& batch) const {
  // One encoded hit per line.
  std::vector<std::string> encoded;
  for (const auto& hit : batch) {
    std::string payload = requestBuilder_.parametersForHit(hit);
    // A hit that cannot go still leaves with its batch, so that the answer
    // deletes it.
    if (payload.empty() || (maxHitSize_ != 0 && payload.size() > maxHitSize_)) continue;
    encoded.push_back(std::move(payload));
  }
  return platform::join(encoded, "\n");
}

std::optional<platform::UrlRequest> LMABatchingDispatcher::requestFor(const std::vector<Dictionary>& batch,
                                                                      const std::string& payload,
                                                                      const std::string& endpoint) const {
  // Too big before compression means no request at all, so the batch is deleted by the caller.
  if (maxBodySize_ != 0 && payload.size() > maxBodySize_) return std::nullopt;
  // GET only for a single small hit with compression off; every other case is a POST.
  if (batch.size() == 1 && payload.size() < kMaxGetPayload && compressionStrategy_ == 0) {
    return requestBuilder_.requestGetUrl(endpoint, payload);
  }
  auto compression = LMARequestBuilder::Compression::None;
  // Strategy 1 is deflate, 2 is gzip, and any other value sends uncompressed.
  if (compressionStrategy_ == 1) compression = LMARequestBuilder::Compression::Deflate;
  if (compressionStrategy_ == 2) compression = LMARequestBuilder::Compression::Gzip;
  platform::UrlRequest request = requestBuilder_.requestPostUrl(endpoint, payload, compression);
  // Checked again after compression, since the POST body is what must fit.
  if (maxBodySize_ != 0 && request.body().size() > maxBodySize_) return std::nullopt;
  return request;
}

void LMABatchingDispatcher::didSendHits(const std::vector<Dictionary>& batch, bool answered) {
  // Frees the slot so that the next dispatchNow can open a connection.
  connection_.reset();
  // No HTTP response at all, such as a network error, keeps the hits stored.
  if (!answered) {
    saveDeletions();
    return;  // kept for the next period
  }
  // Deleted at once, made durable with the rest of the hits read with it:
  // a crash before that sends them again, which at-least-once allows.
  deleteHits(batch, Save::Later);
  lmaLogInfo("%lu hit(s) sent", static_cast<unsigned long>(batch.size()));
  // Keeps sending batches while possible, or else saves the deletions.
  if (canDispatch()) {
    dispatchNow();
  } else {
    saveDeletions();
  }
}

bool LMABatchingDispatcher::deleteHits(const std::vector<Dictionary>& records, Save save) {
  std::vector<Value> ids;
  ids.reserve(records.size());
  for (const auto& record : records) ids.push_back(record.get("objectID"));
  // A single deleted record that heads the read-ahead cache is popped, so the cache stays valid
  // for the next one-hit batch.
  if (!fetched_.empty() && records.size() == 1 && fetched_.front().get("objectID") == ids.front()) {
    fetched_.pop_front();
  }
  const auto deleted = store_->deleteHitsWithIds(ids);
  const auto left = store_->hitCount();
  // An unknown count counts as having hits, so the timer keeps running.
  setHasHits(!left || *left != 0);
  lmaLogInfo("hit(s) Successfully dispatched");
  deletionsUnsaved_ = true;
  if (save == Save::Now) saveDeletions();
  // Reports only whether the deletion succeeded; the save can fail separately and is logged.
  return static_cast<bool>(deleted);
}

void LMABatchingDispatcher::saveDeletions() {
  // Saves only when deletions are pending, and clears the flag first so no save is repeated.
  if (!std::exchange(deletionsUnsaved_, false)) return;
  if (auto saved = store_->save(); !saved) lmaLogError("Unable to save after deleting hit(s): %@", saved.error());
}

// ---------------------------------------------------------------- Opt-out

void LMABatchingDispatcher::setOptOut(bool optOut) {
  optOut_ = optOut;
  // Turning opt-out off only stops dropping hits; nothing deleted comes back.
  if (optOut) deleteAllHits();
}

void LMABatchingDispatcher::deleteAllHits() {
  fetched_.clear();
  deletionsUnsaved_ = false;  // the save below takes them along
  if (auto deleted = store_->deleteAllHits(); !deleted) {
    lmaLogError("Failed to delete all hits for opt-out: %@", deleted.error());
  }
  if (auto saved = store_->save(); !saved) {
    lmaLogError("Failed to save after updating opt-out property %@: %@", "and deleting pending hits", saved.error());
  }
  setHasHits(false);
}

// ---------------------------------------------------------------- Timer

void LMABatchingDispatcher::reachabilityStatusChanged(LMAReachabilityChecker&, LMAReachabilityStatus status) {
  // Any status other than NotReachable counts as reachable.
  const bool reachable = status != LMAReachabilityStatus::NotReachable;
  onAnalyticsThread([reachable](LMABatchingDispatcher& self) { self.setHostReachable(reachable); }, platform::Wait::No);
}

void LMABatchingDispatcher::setHasHits(bool hasHits) {
  // Only a real change reschedules, so repeated equal values leave the timer alone.
  if (hasHits == hasHits_) return;
  hasHits_ = hasHits;
  rescheduleDispatch();
}

void LMABatchingDispatcher::setHostReachable(bool reachable) {
  if (reachable == hostReachable_) return;
  hostReachable_ = reachable;
  rescheduleDispatch();
}

void LMABatchingDispatcher::setDispatchIntervalNow(double seconds) {
  if (seconds == dispatchInterval_) return;
  dispatchInterval_ = seconds;
  rescheduleDispatch();
}

void LMABatchingDispatcher::initialDispatch() {
  // The first dispatch is a one-shot timer, bound weakly so it cannot keep the dispatcher alive.
  initialTimer_ = LMA::thread().runLoop()->schedule(
      Duration(kInitialDispatchDelay),
      platform::bindWeak(shared_from_this(), [](LMABatchingDispatcher& self) { self.timerFired(); }));
}

void LMABatchingDispatcher::timerFired() {
  // Fires only when scheduling is allowed, so a timer left over after conditions changed does
  // nothing.
  if (canScheduleDispatch()) dispatchNow();
}

void LMABatchingDispatcher::rescheduleDispatch() {
  // Cancels both timers, so the first reschedule also replaces a pending initial dispatch.
  cancelDispatch();
  if (!canScheduleDispatch()) return;
  timer_ = LMA::thread().runLoop()->scheduleRepeating(
      Duration(dispatchInterval_),
      platform::bindWeak(shared_from_this(), [](LMABatchingDispatcher& self) { self.timerFired(); }));
}

void LMABatchingDispatcher::cancelDispatch() {
  if (initialTimer_) initialTimer_->invalidate();
  initialTimer_.reset();
  if (timer_) timer_->invalidate();
  timer_.reset();
}

}  // namespace fv
