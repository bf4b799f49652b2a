// The analytics hit store and dispatcher at volume, each beside the plain
// library doing the same work in the same run:
//
// - Store: N hits added and saved one at a time, then fetched oldest first
//   and deleted with a save after each, on the analytics thread as the
//   dispatcher does it; beside a plain sqlite3 loop running the same
//   statements on a table of the same shape with the same journal settings.
// - Dispatch: N stored hits sent back to back to the collection endpoint
//   stand-in (counting mode, plain HTTP, one connection per request as it
//   answers); beside libcurl sending the same N encoded hits as sequential
//   GETs to the same server, and beside the connection the dispatcher uses
//   (LMAURLConnection) sending them alone, which shows what of the gap is
//   the network layer's.
//
// "hits_per_s" is the throughput; "peak_growth_MiB" is how far the
// process's peak resident size rose above its size before the run. The
// files live in /dev/shm unless TMPDIR says otherwise, so that the disk is
// not what is measured.
//
//   analytics_bench [--benchmark_filter=...]   (N: 10,000 and 100,000)

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "analytics/LMA.h"
#include "analytics/LMABatchingDispatcher.h"
#include "analytics/LMADataStore.h"
#include "analytics/LMARequestBuilder.h"
#include "analytics/LMAURLConnection.h"
#include "bench/BenchSandbox.h"
#include "bench/ProcessMemory.h"
#include "platform/core/Clock.h"
#include "platform/core/Json.h"
#include "platform/core/Url.h"
#include "platform/net/Reachability.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/FileManager.h"
#include "testing/collection/CollectionEndpoint.h"

namespace {

using bench::BenchSandbox;
using bench::resetPeakMemory;
using bench::statusKiB;
using platform::Dictionary;
using platform::Value;
using Clock = std::chrono::steady_clock;

// A hit as a tracker makes it (about 250 bytes on the wire).
Dictionary hitParameters(std::size_t i, bool plain) {
  Dictionary parameters{{"&v", "1"},
                        {"&tid", "UA-12345678-1"},
                        {"&cid", "35009a79-1a05-49d7-b876-2b884d0f825b"},
                        {"&t", "event"},
                        {"&ec", "click"},
                        {"&ea", "changed_profile"},
                        {"&el", "settings screen"},
                        {"&cd", "SettingsViewController"},
                        {"&an", "ferrovane"},
                        {"&av", "1.0"},
                        {"&ul", "en-us"},
                        {"&sr", "0x0"},
                        {"&_v", "mi3.0.6"},
                        {"&_u", ".oKo-L"},
                        {"lmaVersion", "3.06"},
                        {"&z", Value(std::to_string(1'000'000'007ull * (i + 1)))}};
  if (plain) parameters.set("useSecure", "0");
  return parameters;
}

void runOnAnalyticsThread(const std::function<void()>& work) {
  platform::performOn(fv::LMA::thread(), work, platform::Wait::Yes);
}

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

void report(benchmark::State& state, std::int64_t hits, long peakGrowthKiB) {
  state.counters["hits_per_s"] =
      benchmark::Counter(static_cast<double>(hits * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["peak_growth_MiB"] = static_cast<double>(peakGrowthKiB) / 1024;
}

// 10,000 and 100,000 hits, one run each, timed by the benchmark itself.
void atVolumes(benchmark::internal::Benchmark* b) {
  b->Arg(10'000)->Arg(100'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
}

// Times one run and keeps the largest peak memory growth seen over a run.
class Measured {
 public:
  explicit Measured(long& peakGrowthKiB) : peak_(peakGrowthKiB), before_(statusKiB("VmRSS")) {
    resetPeakMemory();
    start_ = Clock::now();
  }
  void end(benchmark::State& state) {
    state.SetIterationTime(seconds(start_));
    peak_ = std::max(peak_, statusKiB("VmHWM") - before_);
  }

 private:
  long& peak_;
  const long before_;
  Clock::time_point start_;
};

// ---------------------------------------------------------------- Store

void BM_HitStoreAddThenDrain(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  long peak = 0;
  for (auto _ : state) {
    BenchSandbox box("analytics-bench");
    auto store = fv::LMADataStore::dataStore();
    store->setMaxHitCount(0);
    store->clientId();
    Measured run(peak);
    std::size_t drained = 0;
    runOnAnalyticsThread([&] {
      for (std::size_t i = 0; i < n; ++i) {
        store->addHit(Dictionary{{"parameters", Value(hitParameters(i, false))}});
        (void)store->save();
      }
      for (;;) {
        auto oldest = store->fetchHitsWithLimit(1);
        if (!oldest || oldest->empty()) break;
        (void)store->deleteHitsWithIds({oldest->front().get("objectID")});
        (void)store->save();
        ++drained;
      }
    });
    run.end(state);
    if (drained != n) state.SkipWithError("not every hit came back");
  }
  report(state, static_cast<std::int64_t>(n), peak);
}
BENCHMARK(BM_HitStoreAddThenDrain)->Apply(atVolumes);

// The same statements on the same table and settings through the SQLite C
// interface, each parameter text encoded as the store does.
void BM_PlainSqliteAddThenDrain(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  long peak = 0;
  for (auto _ : state) {
    BenchSandbox box("analytics-bench");
    sqlite3* db = nullptr;
    sqlite3_open(box.libraryFile("plain.sql").c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 "CREATE TABLE hits (rowId INTEGER PRIMARY KEY, timestamp REAL, parameters TEXT);"
                 "CREATE INDEX hits_timestamp ON hits (timestamp);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *begin, *commit, *insert, *oldest, *remove;
    sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
    sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO hits (timestamp, parameters) VALUES (?, ?)", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "SELECT rowId, timestamp, parameters FROM hits ORDER BY timestamp, rowId LIMIT ?", -1,
                       &oldest, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM hits WHERE rowId = ?", -1, &remove, nullptr);
    auto step = [](sqlite3_stmt* s) {
      const int rc = sqlite3_step(s);
      sqlite3_reset(s);
      return rc;
    };

    Measured run(peak);
    std::size_t drained = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string json = *platform::jsonEncode(Value(hitParameters(i, false)));
      step(begin);
      sqlite3_bind_double(insert, 1, platform::Clock::current()->now().secondsSince1970);
      sqlite3_bind_text(insert, 2, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
      step(insert);
      step(commit);
    }
    for (;;) {
      sqlite3_bind_int64(oldest, 1, 1);
      if (sqlite3_step(oldest) != SQLITE_ROW) {
        sqlite3_reset(oldest);
        break;
      }
      const sqlite3_int64 row = sqlite3_column_int64(oldest, 0);
      std::string parameters(reinterpret_cast<const char*>(sqlite3_column_text(oldest, 2)));
      benchmark::DoNotOptimize(parameters);
      sqlite3_reset(oldest);
      step(begin);
      sqlite3_bind_int64(remove, 1, row);
      step(remove);
      step(commit);
      ++drained;
    }
    run.end(state);
    for (sqlite3_stmt* s : {begin, commit, insert, oldest, remove}) sqlite3_finalize(s);
    sqlite3_close(db);
    if (drained != n) state.SkipWithError("not every hit came back");
  }
  report(state, static_cast<std::int64_t>(n), peak);
}
BENCHMARK(BM_PlainSqliteAddThenDrain)->Apply(atVolumes);

// ---------------------------------------------------------------- Dispatch

fvtest::CollectionEndpoint& endpoint() {
  static auto* made = new fvtest::CollectionEndpoint(fvtest::CollectionEndpointOptions{.countOnly = true});
  return *made;
}

// The host is reachable whatever the machine's interfaces say.
void assumeReachable() {
  static bool done = [] {
    platform::Reachability::setSource(std::make_shared<platform::FakeReachabilitySource>());
    return true;
  }();
  (void)done;
}

void BM_DispatcherBackToBack(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  assumeReachable();
  auto main = platform::RunLoop::main();
  long peak = 0;
  for (auto _ : state) {
    BenchSandbox box("analytics-bench");
    auto store = fv::LMADataStore::dataStore();
    store->setMaxHitCount(0);
    runOnAnalyticsThread([&] {
      for (std::size_t i = 0; i < n; ++i) store->addHit(Dictionary{{"parameters", Value(hitParameters(i, true))}});
      (void)store->save();
    });
    auto dispatcher = fv::LMABatchingDispatcher::create(store, {endpoint().secureUrl(), endpoint().plainUrl()});
    dispatcher->setDispatchInterval(0);  // no timer: only the back-to-back sending
    const std::uint64_t target = endpoint().totals().requests + n;
    auto delivered = [&] { return endpoint().totals().requests >= target && *store->hitCount() == 0; };

    Measured run(peak);
    dispatcher->dispatch();
    // Completions come to the main loop; the last deletion happens on the
    // analytics thread, so the loop also wakes now and then to look.
    while (!(endpoint().totals().requests >= target && delivered())) {
      main->runUntil([&] { return endpoint().totals().requests >= target; }, platform::Duration(0.01));
    }
    run.end(state);
    dispatcher.reset();
    runOnAnalyticsThread([] {});
  }
  report(state, static_cast<std::int64_t>(n), peak);
}
BENCHMARK(BM_DispatcherBackToBack)->Apply(atVolumes);

// The encoded hits the dispatcher sends, as GET URLs, made before the clock
// starts.
std::vector<std::string> encodedHitUrls(std::size_t n, const fv::LMARequestBuilder& builder) {
  std::vector<std::string> urls;
  urls.reserve(n);
  const platform::Date now = platform::Clock::current()->now();
  for (std::size_t i = 0; i < n; ++i) {
    urls.push_back(
        endpoint().plainUrl() + "?" +
        builder.parametersForHit(Dictionary{{"timestamp", now}, {"parameters", Value(hitParameters(i, true))}}));
  }
  return urls;
}

// The connection the dispatcher sends through, alone: the same GETs one
// after the other, each completing on the main queue before the next.
void BM_LMAURLConnectionSequentialGets(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  fv::LMARequestBuilder builder;
  const std::vector<std::string> urls = encodedHitUrls(n, builder);
  auto main = platform::RunLoop::main();
  long peak = 0;
  for (auto _ : state) {
    std::size_t answered = 0;
    Measured run(peak);
    for (const auto& url : urls) {
      bool done = false;
      auto request = builder.baseRequest();
      request.setUrl(*platform::Url::parse(url));
      fv::LMAURLConnection::create(std::move(request), platform::DispatchQueue::main(),
                                   [&](platform::UrlLoadResult result) {
                                     answered += result.response && result.response->statusCode() == 200;
                                     done = true;
                                   });
      main->runUntil([&] { return done; });
    }
    run.end(state);
    if (answered != n) state.SkipWithError("not every hit was answered 200");
  }
  report(state, static_cast<std::int64_t>(n), peak);
}
BENCHMARK(BM_LMAURLConnectionSequentialGets)->Apply(atVolumes);

void BM_LibcurlSequentialGets(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto& server = endpoint().server(fvtest::CollectionScheme::Plain);
  fv::LMARequestBuilder builder;
  const std::vector<std::string> urls = encodedHitUrls(n, builder);
  const std::string connectTo = std::string(fvtest::kCollectionHost) + ":80:127.0.0.1:" + std::to_string(server.port());
  curl_slist* route = curl_slist_append(nullptr, connectTo.c_str());
  long peak = 0;
  for (auto _ : state) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, route);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, builder.userAgent().c_str());
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    std::size_t answered = 0;
    Measured run(peak);
    for (const auto& url : urls) {
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      long status = 0;
      if (curl_easy_perform(curl) == CURLE_OK && curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
          status == 200) {
        ++answered;
      }
    }
    run.end(state);
    curl_easy_cleanup(curl);
    if (answered != n) state.SkipWithError("not every hit was answered 200");
  }
  curl_slist_free_all(route);
  report(state, static_cast<std::int64_t>(n), peak);
}
BENCHMARK(BM_LibcurlSequentialGets)->Apply(atVolumes);

}  // namespace

int main(int argc, char** argv) {
  if (!getenv("TMPDIR") && platform::FileManager::isDirectory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
  // Diagnostics of every hit would measure the log.
  fv::LMA::setLogger(nullptr);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
