#pragma once
// Test support for the tag manager's tests (not part of the library).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "analytics/TAGLog.h"
#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/device/Bundle.h"
#include "platform/net/Reachability.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"
#include "protobuf/TAGPContainerFormat.h"
#include "tagmanager/container/TAGManager.h"
#include "tagmanager/tags/TAGArbitraryPixel.h"
#include "tagmanager/tags/TAGClickReferrerUtil.h"
#include "tagmanager/container/TAGContainer.h"
#include "tagmanager/container/TAGContainerCallback.h"
#include "tagmanager/container/TAGContainerFuture.h"
#include "tagmanager/container/TAGContainerOpener.h"
#include "tagmanager/datalayer/TAGDataLayer.h"
#include "tagmanager/datalayer/TAGDataLayerPersistentStore.h"
#include "tagmanager/datalayer/TAGDataLayerPersistentStoreImpl.h"
#include "tagmanager/dispatch/TAGAsyncUtil.h"
#include "tagmanager/dispatch/TAGDispatchUtil.h"
#include "tagmanager/runtime/TAGFunctionCallImplementation.h"
#include "tagmanager/datalayer/TAGKeyValue.h"
#include "tagmanager/dispatch/TAGNetworking.h"
#include "tagmanager/container/TAGPreviewManager.h"
#include "tagmanager/values/TAGObject.h"
#include "tagmanager/macros/TAGRandomSource.h"
#include "tagmanager/container/TAGResourceStorageImpl.h"
#include "tagmanager/values/TAGTypes.h"
#include "testing/PumpUntil.h"
#include "testing/tagserver/ContainerResourceBuilder.h"
#include "testing/tagserver/ContainerServer.h"
#include "testing/tagserver/PixelHitCollector.h"

namespace fvtest {

// The tag manager's error lines, as its default logger writes them to the
// platform log while this lives, without their "LumoTagManager error: "
// prefix (and its warning lines likewise). Lines may come from any thread;
// each one also wakes the main run loop, so that a test pumping it with
// runUntil() sees the line at once.
class TagErrorLog {
 public:
  TagErrorLog() {
    previous_ = platform::setLogSink([this](std::string_view line) {
      {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
      }
      platform::RunLoop::main()->post([] {});
    });
  }
  ~TagErrorLog() { platform::setLogSink(std::move(previous_)); }
  TagErrorLog(const TagErrorLog&) = delete;
  TagErrorLog& operator=(const TagErrorLog&) = delete;

  std::vector<std::string> errors() const { return linesOf("LumoTagManager error: "); }
  // The warning lines, the same way (the default logger shows warnings).
  std::vector<std::string> warnings() const { return linesOf("LumoTagManager warning: "); }
  // The info lines, which the default logger shows only below its usual
  // level (see ScopedTagLogLevel).
  std::vector<std::string> infos() const { return linesOf("LumoTagManager info: "); }
  // The debug lines likewise.
  std::vector<std::string> debugs() const { return linesOf("LumoTagManager debug: "); }
  // Every line of the tag manager, with its prefix.
  std::vector<std::string> all() const { return linesOf("LumoTagManager "); }
  std::vector<std::string> sortedErrors() const {
    auto out = errors();
    std::sort(out.begin(), out.end());
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::vector<std::string> linesOf(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_)
      if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    return out;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  platform::LogSink previous_;
};

// Sets the level of the tag manager's current logger while this lives.
class ScopedTagLogLevel {
 public:
  explicit ScopedTagLogLevel(int level) : logger_(fv::TAGLog::logger()) {
    if (logger_) {
      previous_ = logger_->logLevel();
      logger_->setLogLevel(level);
    }
  }
  ~ScopedTagLogLevel() {
    if (logger_) logger_->setLogLevel(previous_);
  }
  ScopedTagLogLevel(const ScopedTagLogLevel&) = delete;
  ScopedTagLogLevel& operator=(const ScopedTagLogLevel&) = delete;

 private:
  std::shared_ptr<fv::TAGLogger> logger_;
  int previous_ = 0;
};

// Hears every update of a data layer (from any thread) and keeps it;
// `reaction`, when given, runs after each update is kept.
class RecordingDataLayerListener final : public fv::TAGDataLayerListener {
 public:
  explicit RecordingDataLayerListener(std::function<void(const platform::Dictionary&)> reaction = nullptr)
      : reaction_(std::move(reaction)) {}

  void changed(const platform::Dictionary& update) override {
    {
      std::lock_guard lock(mutex_);
      heard_.push_back(update);
    }
    if (reaction_) reaction_(update);
  }
  std::vector<platform::Dictionary> heard() const {
    std::lock_guard lock(mutex_);
    return heard_;
  }

 private:
  const std::function<void(const platform::Dictionary&)> reaction_;
  mutable std::mutex mutex_;
  std::vector<platform::Dictionary> heard_;
};

// Records what a data layer hands to its store (from the pushing thread:
// read it on that thread); delivers the saved values at once, none, or when
// the test says so.
class RecordingDataLayerStore final : public fv::TAGDataLayerPersistentStore {
 public:
  enum class Load { AtOnce, Held };
  struct Save {
    std::vector<fv::TAGKeyValue> keyValues;
    std::uint64_t lifetime;
  };
  explicit RecordingDataLayerStore(Load load = Load::AtOnce) : load_(load) {}

  void saveKeyValues(std::vector<fv::TAGKeyValue> keyValues, std::uint64_t lifetimeInMillis) override {
    saves.push_back({std::move(keyValues), lifetimeInMillis});
  }
  void loadSaved(std::shared_ptr<fv::TAGDataLayerPersistentStoreCallback> callback) override {
    if (load_ == Load::Held) {
      callback_ = std::move(callback);
    } else {
      callback->onKeyValuesLoaded({});
    }
  }
  void clearKeysWithPrefix(std::string prefix) override { clears.push_back(std::move(prefix)); }

  // Hands the held load its saved values.
  void deliver(std::vector<fv::TAGKeyValue> keyValues) {
    std::exchange(callback_, nullptr)->onKeyValuesLoaded(keyValues);
  }

  std::vector<Save> saves;
  std::vector<std::string> clears;

 private:
  const Load load_;
  std::shared_ptr<fv::TAGDataLayerPersistentStoreCallback> callback_;
};

// A value written as JSON text (bare numbers, strings and null included);
// the null Value, after a test failure, for text that is no JSON.
inline platform::Value json(std::string_view text) {
  auto value = platform::jsonDecode(text, platform::JsonRead::AllowFragments);
  EXPECT_TRUE(value.ok()) << text;
  if (!value.ok()) return platform::Value();
  return std::move(*value);
}

// A data-layer update written as a JSON object.
inline platform::Dictionary jsonMap(std::string_view text) { return json(text).asDictionary(); }

// The keys of key-values, in order.
inline std::vector<std::string> keysOf(const std::vector<fv::TAGKeyValue>& keyValues) {
  std::vector<std::string> keys;
  for (const auto& keyValue : keyValues) keys.push_back(keyValue.key());
  return keys;
}

// Container values made by hand, apart from the conversions under test.
using ValuePointer = std::shared_ptr<fv::TAGPValue>;

inline ValuePointer makeValue(fv::TAGPValue_Type type) {
  auto value = fv::TAGPValue::message();
  value->setType(type);
  return value;
}

inline ValuePointer stringValue(std::string text) {
  auto value = makeValue(fv::TAGPValue_TypeString);
  value->setString(std::move(text));
  return value;
}

inline ValuePointer integerValue(std::int64_t integer) {
  auto value = makeValue(fv::TAGPValue_TypeInteger);
  value->setInteger(integer);
  return value;
}

inline ValuePointer booleanValue(bool boolean) {
  auto value = makeValue(fv::TAGPValue_TypeBoolean);
  value->setBoolean(boolean);
  return value;
}

inline ValuePointer macroReferenceValue(std::string name) {
  auto value = makeValue(fv::TAGPValue_TypeMacroReference);
  value->setMacroReference(std::move(name));
  value->setContainsReferences(true);
  return value;
}

inline void append(fv::TAGPBMutableArray& array, ValuePointer value) {
  array.addObject(std::shared_ptr<platform::Object>(std::move(value)));
}

inline ValuePointer listValue(std::initializer_list<ValuePointer> items) {
  auto value = makeValue(fv::TAGPValue_TypeList);
  for (const auto& item : items) append(*value->listItemArray(), item);
  return value;
}

inline ValuePointer mapValue(std::initializer_list<ValuePointer> keys, std::initializer_list<ValuePointer> values) {
  auto value = makeValue(fv::TAGPValue_TypeMap);
  for (const auto& key : keys) append(*value->mapKeyArray(), key);
  for (const auto& item : values) append(*value->mapValueArray(), item);
  return value;
}

inline ValuePointer templateValue(std::initializer_list<ValuePointer> tokens) {
  auto value = makeValue(fv::TAGPValue_TypeTemplateValue);
  for (const auto& token : tokens) append(*value->templateTokenArray(), token);
  return value;
}

// A function-call result in one short text: "default" for the default
// value (by identity), "abc" (quoted) for a string, 5, true or false for an
// integer or boolean, and the value's text for anything else.
inline std::string describe(const ValuePointer& value) {
  if (!value) return "null";
  if (value == fv::TAGTypes::defaultValue()) return "default";
  switch (value->type()) {
    case fv::TAGPValue_TypeString: return "\"" + value->string() + "\"";
    case fv::TAGPValue_TypeInteger: return std::to_string(value->integer());
    case fv::TAGPValue_TypeBoolean: return value->boolean() ? "true" : "false";
    default: return fv::TAGTypes::valueToString(value)->asString();
  }
}

// One row of a table of calls of a function-call kind: its parameters, the
// result as describe() writes it, and the error and warning lines it logs.
struct CallCase {
  std::string name;
  fv::TAGFunctionCallImplementation::Parameters parameters;
  std::string want;
  std::vector<std::string> errors = {};
  std::vector<std::string> warnings = {};
};

// Evaluates every case with `kind` and checks its result and its lines.
inline void expectCalls(fv::TAGFunctionCallImplementation& kind, const std::vector<CallCase>& cases) {
  for (const auto& c : cases) {
    TagErrorLog log;
    EXPECT_EQ(describe(kind.evaluate(c.parameters)), c.want) << c.name;
    EXPECT_EQ(log.errors(), c.errors) << c.name;
    EXPECT_EQ(log.warnings(), c.warnings) << c.name;
  }
}

// While this lives, TAGRandomSource's draws are answered by `answer` (given
// the upper bound), and every bound asked for is kept. Any thread.
class ScopedRandomDraws {
 public:
  using Answer = std::function<std::optional<std::uint32_t>(std::uint32_t upperBound)>;
  // Each draw the highest it may be (upperBound - 1) or the lowest (0).
  static Answer highest() {
    return [](std::uint32_t upperBound) { return upperBound - 1; };
  }
  static Answer lowest() {
    return [](std::uint32_t) { return 0u; };
  }

  explicit ScopedRandomDraws(Answer answer) {
    previous_ = fv::TAGRandomSource::setFunction([this, answer = std::move(answer)](std::uint32_t upperBound) {
      {
        std::lock_guard lock(mutex_);
        bounds_.push_back(upperBound);
      }
      return answer(upperBound);
    });
  }
  ~ScopedRandomDraws() { fv::TAGRandomSource::setFunction(std::move(previous_)); }
  ScopedRandomDraws(const ScopedRandomDraws&) = delete;
  ScopedRandomDraws& operator=(const ScopedRandomDraws&) = delete;

  // The upper bounds of the draws so far, in order.
  std::vector<std::uint32_t> bounds() const {
    std::lock_guard lock(mutex_);
    return bounds_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> bounds_;
  fv::TAGRandomSource::Function previous_;
};

// ---------------------------------------------------------------- Pixel hits

// Records the URLs "_img" hands over, instead of the pixel-hit dispatcher,
// while it lives (hits may come from any thread); the unrepeatable ids in
// memory are forgotten on both ends.
class ScopedPixelHitRecorder {
 public:
  ScopedPixelHitRecorder() {
    fv::TAGArbitraryPixel::clearCache();
    previous_ = fv::TAGArbitraryPixel::setHitSender([hits = hits_](std::string url) {
      std::lock_guard lock(hits->mutex);
      hits->urls.push_back(std::move(url));
    });
  }
  ~ScopedPixelHitRecorder() {
    fv::TAGArbitraryPixel::setHitSender(std::move(previous_));
    fv::TAGArbitraryPixel::clearCache();
  }
  ScopedPixelHitRecorder(const ScopedPixelHitRecorder&) = delete;
  ScopedPixelHitRecorder& operator=(const ScopedPixelHitRecorder&) = delete;

  std::vector<std::string> urls() const {
    std::lock_guard lock(hits_->mutex);
    return hits_->urls;
  }

 private:
  struct Hits {
    std::mutex mutex;
    std::vector<std::string> urls;
  };
  std::shared_ptr<Hits> hits_ = std::make_shared<Hits>();
  fv::TAGArbitraryPixel::HitSender previous_;
};

// Returns once every block handed to "TAGThread" before the call has run.
inline void drainTagThread() {
  fv::TAGDispatchUtil::background([] {}, platform::Wait::Yes);
}

// A TAGNetworking whose requests are counted from the moment they are
// queued until their completion has run.
class CountingNetworking final : public fv::TAGNetworking {
 public:
  class Counts {
   public:
    void add() {
      std::lock_guard lock(mutex_);
      ++started_;
      ++inFlight_;
    }
    void done() {
      std::lock_guard lock(mutex_);
      --inFlight_;
      changed_.notify_all();
    }
    int started() const {
      std::lock_guard lock(mutex_);
      return started_;
    }
    int inFlight() const {
      std::lock_guard lock(mutex_);
      return inFlight_;
    }
    // True once no request is out; false when `timeout` (real time) passes.
    bool waitForNoneInFlight(std::chrono::milliseconds timeout) const {
      std::unique_lock lock(mutex_);
      return changed_.wait_for(lock, timeout, [&] { return inFlight_ == 0; });
    }

   private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int started_ = 0;
    int inFlight_ = 0;
  };

  static std::shared_ptr<CountingNetworking> create(platform::Duration requestTimeout = kRequestTimeout) {
    std::shared_ptr<CountingNetworking> networking(new CountingNetworking());
    networking->setRequestTimeout(requestTimeout);
    networking->init();
    return networking;
  }

  std::shared_ptr<fv::TAGNetOperation> sendURL(const platform::Url& url,
                                               fv::TAGNetOperation::Completion completion) override {
    counts_->add();
    return TAGNetworking::sendURL(
        url, [counts = counts_, completion = std::move(completion)](const std::shared_ptr<fv::TAGNetOperation>& op) {
          if (completion) completion(op);
          counts->done();
        });
  }

  const std::shared_ptr<Counts>& counts() const { return counts_; }

 private:
  CountingNetworking() = default;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

// The world of one pixel-hit test, on the main thread: a manual clock, a
// temporary sandbox, the reachability host kReachabilityHost configured
// and reachable through a fake source, and a PixelHitCollector. settle()
// runs the main loop and "TAGThread" until nothing is left to do at this
// time and no request of `network` is out.
class PixelTestWorld {
 public:
  static constexpr const char* kReachabilityHost = "reachability.pixel.test";

  PixelTestWorld() {
    platform::Bundle::main().setInfoDictionary({{fv::TAGNetworking::kReachabilityHostInfoKey, kReachabilityHost}});
  }
  ~PixelTestWorld() {
    platform::Reachability::setSource(previousSource_);
    platform::Bundle::main().setInfoDictionary({});
  }
  PixelTestWorld(const PixelTestWorld&) = delete;
  PixelTestWorld& operator=(const PixelTestWorld&) = delete;

  void settle(const std::shared_ptr<CountingNetworking>& network = nullptr) {
    auto main = platform::RunLoop::main();
    for (;;) {
      drainTagThread();
      if (main->runOnce(platform::Duration(0)) == platform::RunLoop::RunResult::Handled) continue;
      if (!network || network->counts()->inFlight() == 0) return;
      if (!network->counts()->waitForNoneInFlight(std::chrono::seconds(60))) {
        ADD_FAILURE() << "requests still out";
        return;
      }
    }
  }
  void advance(double seconds, const std::shared_ptr<CountingNetworking>& network = nullptr) {
    clock->advance(platform::Duration(seconds));
    settle(network);
  }
  // The host's flags from now on, delivered to the watchers.
  void setReachable(bool reachable) {
    reachability->setFlags(kReachabilityHost, reachable ? platform::ReachabilityFlag::Reachable : 0u);
  }

  std::shared_ptr<platform::ManualClock> clock =
      std::make_shared<platform::ManualClock>(platform::Date::fromSeconds(1.6e9));
  platform::ScopedClock scopedClock{clock};
  platform::ScopedTemporarySandbox sandbox;
  std::shared_ptr<platform::FakeReachabilitySource> reachability =
      std::make_shared<platform::FakeReachabilitySource>();
  std::shared_ptr<platform::ReachabilitySource> previousSource_ = platform::Reachability::setSource(reachability);
  PixelHitCollector collector;
};

// ---------------------------------------------------------------- Containers

// What a container's loads told their caller, one line a call: "begin 0",
// "success 1", "failure 0 1" (the refresh type, then for a failure the
// refresh-failure code before it). Any thread.
class RecordingContainerCallback final : public fv::TAGContainerCallback {
 public:
  void containerRefreshBegin(const std::shared_ptr<fv::TAGContainer>&, fv::TAGRefreshType type) override {
    record("begin " + std::to_string(static_cast<int>(type)));
  }
  void containerRefreshSuccess(const std::shared_ptr<fv::TAGContainer>&, fv::TAGRefreshType type) override {
    record("success " + std::to_string(static_cast<int>(type)));
  }
  void containerRefreshFailure(const std::shared_ptr<fv::TAGContainer>&, fv::TAGRefreshFailure failure,
                               fv::TAGRefreshType type) override {
    record("failure " + std::to_string(static_cast<int>(type)) + " " + std::to_string(static_cast<int>(failure)));
  }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // Whether the last event is an outcome (no load is under way).
  bool settled() const {
    std::lock_guard lock(mutex_);
    return !events_.empty() && !events_.back().starts_with("begin");
  }

 private:
  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// What an opener's notifier was told, one delivery a call: the container,
// the clock's seconds since 1970 and the thread at that moment. Deliveries
// of several notifiers sharing one `journal` are also named there in order.
class RecordingOpenerNotifier final : public fv::TAGContainerOpenerNotifier {
 public:
  struct Delivery {
    std::shared_ptr<fv::TAGContainer> container;
    double atSeconds = 0;
    std::thread::id thread;
  };
  struct Journal {
    std::mutex mutex;
    std::vector<std::string> names;
  };
  explicit RecordingOpenerNotifier(std::string name = "", std::shared_ptr<Journal> journal = nullptr)
      : name_(std::move(name)), journal_(std::move(journal)) {}

  void containerAvailable(const std::shared_ptr<fv::TAGContainer>& container) override {
    {
      std::lock_guard lock(mutex_);
      deliveries_.push_back({container, platform::Clock::current()->now().secondsSince1970,
                             std::this_thread::get_id()});
    }
    if (journal_) {
      std::lock_guard lock(journal_->mutex);
      journal_->names.push_back(name_);
    }
    platform::RunLoop::main()->post([] {});
  }
  std::vector<Delivery> deliveries() const {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return deliveries_.size();
  }

 private:
  const std::string name_;
  const std::shared_ptr<Journal> journal_;
  mutable std::mutex mutex_;
  std::vector<Delivery> deliveries_;
};

// An application thread that opens a container with a future and then
// waits in get(): join() answers what get() gave.
class ContainerFutureThread {
 public:
  ContainerFutureThread(std::string id, std::shared_ptr<fv::TAGManager> manager, fv::TAGOpenType type,
                        double timeout)
      : thread_([this, id = std::move(id), manager = std::move(manager), type, timeout] {
          future_ = fv::TAGContainerOpener::openContainerWithId(id, manager, type, timeout);
          opened_ = true;
          platform::RunLoop::main()->post([] {});
          if (future_) got_ = future_->get();
        }) {}
  ~ContainerFutureThread() {
    if (thread_.joinable()) thread_.join();
  }
  ContainerFutureThread(const ContainerFutureThread&) = delete;
  ContainerFutureThread& operator=(const ContainerFutureThread&) = delete;

  // Runs the main loop until the thread has opened.
  bool pumpUntilOpened() {
    return pumpUntil([&] { return opened_.load(); });
  }
  // After pumpUntilOpened().
  const std::shared_ptr<fv::TAGContainerFuture>& future() const { return future_; }
  std::shared_ptr<fv::TAGContainer> join() {
    thread_.join();
    return got_;
  }

 private:
  std::shared_ptr<fv::TAGContainerFuture> future_;
  std::shared_ptr<fv::TAGContainer> got_;
  std::atomic<bool> opened_{false};
  std::thread thread_;
};

// The tag manager's process-wide state made afresh while this lives: a new
// shared manager (in the current sandbox) and, on both ends, no preview,
// no remembered click referrer and no unrepeatable ids in memory. Every
// container still open at the end is closed.
class ScopedTagManager {
 public:
  ScopedTagManager() {
    resetShared();
    manager_ = fv::TAGManager::initWithSameInstance(fv::TAGManager::Instance::New);
  }
  ~ScopedTagManager() {
    for (const auto& [id, container] : manager_->containers()) container->close();
    // The data layer's store works on its own queue in the sandbox; it is
    // let finish before the sandbox goes.
    if (auto store = std::dynamic_pointer_cast<fv::TAGDataLayerPersistentStoreImpl>(
            manager_->dataLayer()->persistentStore()))
      store->operationQueue()->sync([] {});
    fv::TAGManager::clearManagerInstance();
    resetShared();
  }
  ScopedTagManager(const ScopedTagManager&) = delete;
  ScopedTagManager& operator=(const ScopedTagManager&) = delete;

  const std::shared_ptr<fv::TAGManager>& manager() const { return manager_; }
  fv::TAGManager* operator->() const { return manager_.get(); }

 private:
  static void resetShared() {
    fv::TAGPreviewManager::instance().clear();
    fv::TAGClickReferrerUtil::clearCache();
    fv::TAGArbitraryPixel::clearCache();
  }
  std::shared_ptr<fv::TAGManager> manager_;
};

// A resource whose macro "m" gives `value` and whose version is `version`.
inline std::shared_ptr<fv::TAGPResource> resourceWithMacroValue(const std::string& value,
                                                                const std::string& version) {
  ContainerResourceBuilder builder;
  builder.macro("m", "_c", {{"value", builder.string(value)}});
  builder.setVersion(version);
  return builder.build();
}

// The reply a container server gives: that resource with a fingerprint.
inline std::shared_ptr<fv::TAGPSupplementedResource> supplementedWithMacroValue(const std::string& value,
                                                                               const std::string& version,
                                                                               const std::string& fingerprint) {
  auto reply = fv::TAGPSupplementedResource::message();
  reply->setResource(resourceWithMacroValue(value, version));
  reply->setFingerprint(fingerprint);
  return reply;
}

// Ends the test run (after a failure line) when this lives longer than
// `limit` of real time: a deadlock leaves threads that cannot be joined, so
// the run is stopped rather than left hanging.
class DeadlockWatchdog {
 public:
  explicit DeadlockWatchdog(std::chrono::seconds limit = std::chrono::seconds(60))
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!done_.wait_for(lock, limit, [&] { return finished_; })) {
            ADD_FAILURE() << "deadlocked: still running after " << limit.count() << " s";
            std::abort();
          }
        }) {}
  ~DeadlockWatchdog() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    thread_.join();
  }
  DeadlockWatchdog(const DeadlockWatchdog&) = delete;
  DeadlockWatchdog& operator=(const DeadlockWatchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

// The world of one container's load cycle, on the main thread: a manual
// clock, a temporary sandbox, the container server stand-in, a fresh tag
// manager and its verbose lines recorded.
class ContainerLoadWorld {
 public:
  static constexpr double kHourMillis = 3'600'000.0;

  ContainerLoadWorld() = default;
  // Saves and loads still running on the global queue finish while the
  // sandbox and the log are there, so they never reach the next test.
  ~ContainerLoadWorld() {
    EXPECT_TRUE(fv::TAGAsyncUtil::waitUntilIdle(std::chrono::seconds(20))) << "a background work never ended";
    platform::Bundle::main().setResourceDirectory("");
  }
  ContainerLoadWorld(const ContainerLoadWorld&) = delete;
  ContainerLoadWorld& operator=(const ContainerLoadWorld&) = delete;

  double nowMillis() const { return clock->now().secondsSince1970 * 1000.0; }

  // Packages a default container for `id` in the application's bundle: a
  // JSON object of macro names to values.
  void packageDefault(const std::string& id, std::string_view json) {
    const std::string directory = sandbox.sandbox().temporaryDirectory() + "/bundle";
    std::filesystem::create_directories(directory);
    platform::Bundle::main().setResourceDirectory(directory);
    std::ofstream(directory + "/" + id + ".json") << json;
  }
  // Moves the clock on and runs what the main loop has due.
  void advance(double seconds) {
    clock->advance(platform::Duration(seconds));
    auto main = platform::RunLoop::main();
    while (main->runOnce(platform::Duration(0)) == platform::RunLoop::RunResult::Handled) {
    }
  }

  // Runs the main loop until a download waits at the server (whose route
  // holds its replies).
  bool pumpUntilDownloadHeld() {
    auto main = platform::RunLoop::main();
    return waitForBackground([&] {
      main->runOnce(platform::Duration(0));
      return server.route().waitUntilHeld(1, std::chrono::milliseconds(0));
    });
  }

  // Writes a saved copy of `id` as a container saves it.
  void saveCopy(const std::string& id, std::int64_t timeStamp,
                std::shared_ptr<fv::TAGPSupplementedResource> supplemented) {
    auto record = fv::TAGPResourceWithMetadata::message();
    record->setTimeStamp(timeStamp);
    record->setResource(fv::TAGPResource::message());
    record->setSupplementedResource(std::move(supplemented));
    ASSERT_TRUE(fv::TAGResourceStorageImpl::create(id)->saveResourceToDisk(record));
  }
  // The saved copy of `id`; null when there is none or it is unreadable.
  std::shared_ptr<fv::TAGPResourceWithMetadata> savedCopy(const std::string& id) {
    return fv::TAGResourceStorageImpl::create(id)->loadResourceFromDisk().type();
  }
  bool hasSavedFile(const std::string& id) {
    return platform::FileManager::fileExists(fv::TAGResourceStorageImpl::create(id)->resourceFilename());
  }

  std::shared_ptr<fv::TAGContainer> open(const std::string& id) {
    auto container = tags->openContainerById(id, callback);
    EXPECT_NE(container, nullptr) << id;
    return container;
  }
  // Runs the main loop until the callback has heard `count` events.
  bool pumpUntilEvents(std::size_t count) {
    return pumpUntil([&] { return callback->count() >= count; });
  }
  // The delays (milliseconds, as logged) of every download armed for `id`.
  std::vector<std::string> armedDelays(const std::string& id) const {
    const std::string prefix = "verbose: scheduleTask: containerId=" + id + " delay=";
    std::vector<std::string> delays;
    for (const auto& line : log.all())
      if (line.starts_with(prefix)) delays.push_back(line.substr(prefix.size()));
    return delays;
  }

  std::shared_ptr<platform::ManualClock> clock =
      std::make_shared<platform::ManualClock>(platform::Date::fromSeconds(1.7e9));
  platform::ScopedClock scopedClock{clock};
  platform::ScopedTemporarySandbox sandbox;
  ContainerServer server;
  TagErrorLog log;
  ScopedTagLogLevel verbose{fv::TAGLogLevel::Verbose};
  ScopedTagManager tags;
  std::shared_ptr<RecordingContainerCallback> callback = std::make_shared<RecordingContainerCallback>();
};

}  // namespace fvtest

namespace fv {

// Test failures print objects and key-values as text.
inline void PrintTo(const TAGObject& object, std::ostream* out) {
  *out << (object.hasValue() ? object->description() : std::string("nothing"));
}
inline void PrintTo(const TAGKeyValue& keyValue, std::ostream* out) { *out << keyValue.description(); }

}  // namespace fv
