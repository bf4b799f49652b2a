// ferrovane-server's event loop while its store is slow or out of reach:
// how long /health takes during each of three troubles, all on loopback,
// the server a child process. /health is due every 10 ms on one keep-alive
// connection, and each time counts from when it was due, so that a loop
// stalled for a second counts a hundred slow answers, not one (p50, p99 and
// the slowest):
//
// - SqliteLocked: this process holds the write lock of the server's SQLite
//   database (BEGIN EXCLUSIVE) for 8 s while 8 clients keep registering
//   devices (each registration waits for the lock, then fails).
// - SweepAfterFlood: 20,000 keys made by 8 clients with a lifetime of 40 s
//   (longer than the flood), the sweep every second; /health from the
//   sweep's first deletion until it has deleted them all ("sweep_s").
// - PostgresStopped: the server's PostgreSQL (a server of the benchmark's
//   own) stopped with SIGSTOP, with its backends, for 10 s; a parked
//   download is fetched meanwhile ("get_ms": its slowest fetch).
//
// Goal: /health p99 under 50 ms in each. Every wait has a deadline; the run
// ends by itself.
//
//   server_store_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Json.h"
#include "platform/core/Strings.h"
#include "platform/storage/Sqlite.h"
#include "server/ServerTestSupport.h"
#include "testing/TemporaryDirectory.h"
#include "testing/postgres/PostgresServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using fvtest::ApiClient;
using fvtest::RawConnection;
using fvtest::RawReply;
using fvtest::ServerProcess;
using fvtest::TestDevice;

constexpr const char* kConfiguration =
    "registrations_per_hour = 1000000\n"
    "lookups_per_minute = 1000000\n"
    "max_keys_per_device = 1000000\n"
    "max_connections_per_address = 1000\n";

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size()))) - 1;
  return values[std::min(at, values.size() - 1)];
}

// /health due every 10 ms on one connection until `stop()`; each time in ms
// from when it was due (a reply that never came counts its 15 s deadline),
// and how many answers were 503.
struct HealthSamples {
  std::vector<double> ms;
  int unready = 0;

  void report(benchmark::State& state) const {
    state.counters["asked"] = static_cast<double>(ms.size());
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    state.counters["max_ms"] = percentile(ms, 1.0);
    state.counters["answered_503"] = unready;
  }
};

HealthSamples askHealthUntil(const ServerProcess& server, const std::function<bool()>& stop) {
  HealthSamples samples;
  auto connection = std::make_unique<RawConnection>(server.address(), server.port(), "127.0.0.9");
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::seconds(180);
  constexpr auto kPeriod = std::chrono::milliseconds(10);
  for (int slot = 0; !stop() && Clock::now() < deadline; ++slot) {
    const Clock::time_point asked = start + slot * kPeriod;
    std::this_thread::sleep_until(asked);
    connection->send(fvtest::rawRequest("GET", "/health", ""));
    const RawReply reply = connection->read(std::chrono::seconds(15));
    samples.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    if (reply.status == 503) ++samples.unready;
    if (reply.status == 0) connection = std::make_unique<RawConnection>(server.address(), server.port(), "127.0.0.9");
  }
  return samples;
}

// A counter of the server's /metrics, or -1.
double metric(const ServerProcess& server, const std::string& name) {
  ApiClient client(server, "127.0.0.8");
  const RawReply reply = client.call("GET", "/metrics", "");
  for (const auto& line : platform::split(reply.body, "\n")) {
    if (line.starts_with(name + " ")) return platform::parseDouble(line.substr(name.size() + 1)).value_or(-1);
  }
  return -1;
}

// A parked key with one file put whole: the path a receiver GETs it from.
std::string parkedDownload(const ServerProcess& server, ApiClient& client) {
  const TestDevice owner = client.device("owner");
  const std::string key = fvtest::createKey(client, owner, fvtest::files({{"a", 4}})).json()["key"].asString();
  const RawReply sent = fvtest::fileList(client, owner, "send", key);
  client.call("PUT", fvtest::pathOfUrl(server, sent.json()["file"][0]["url"].asString()), "data");
  const TestDevice reader = client.device("reader");
  const RawReply received = fvtest::negotiate(client, reader, "recv", key);
  return fvtest::pathOfUrl(server, received.json()["file"][0]["url"].asString());
}

// --- a SQLite lock held by another process ----------------------------------------------

void BM_SqliteLocked(benchmark::State& state) {
  for (auto _ : state) {
    fvtest::TemporaryDirectory folder("store-bench-locked");
    ServerProcess server(folder.file("data"), kConfiguration);
    auto locker = platform::sqlite::Database::open((server.data() / "state.sqlite").string());
    if (!locker || !locker->exec("BEGIN EXCLUSIVE")) return state.SkipWithError("cannot lock the database");
    std::atomic<bool> locked = true;
    std::atomic<int> writes = 0;
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) {
      writers.emplace_back([&, i] {
        ApiClient client(server, "127.0.1." + std::to_string(i + 1));
        while (locked) {
          client.call("POST", "/api/v1/device/create", "{}", {"Content-Type: application/json"});
          ++writes;
        }
      });
    }
    const Clock::time_point until = Clock::now() + std::chrono::seconds(8);
    const HealthSamples samples = askHealthUntil(server, [&] { return Clock::now() >= until; });
    (void)locker->exec("ROLLBACK");
    locked = false;
    for (auto& writer : writers) writer.join();
    samples.report(state);
    state.counters["writes_answered"] = writes.load();
  }
}
BENCHMARK(BM_SqliteLocked)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- the sweep after a key/create flood -------------------------------------------------

void BM_SweepAfterFlood(benchmark::State& state) {
  const int keyCount = static_cast<int>(state.range(0));
  constexpr int kClients = 8;
  constexpr int kKeysPerDevice = 100;
  for (auto _ : state) {
    fvtest::TemporaryDirectory folder("store-bench-sweep");
    ServerProcess server(folder.file("data"), std::string(kConfiguration) + "sweep_interval_seconds = 1\n");
    std::atomic<int> made = 0;
    const Clock::time_point floodStart = Clock::now();
    std::vector<std::thread> flooders;
    for (int i = 0; i < kClients; ++i) {
      flooders.emplace_back([&, i] {
        ApiClient client(server, "127.0.2." + std::to_string(i + 1));
        TestDevice device;
        for (int n = 0; n < keyCount / kClients; ++n) {
          if (n % kKeysPerDevice == 0) device = client.device("flood");
          // Eight-character keys ("secure" 1): no text is drawn twice, so
          // that every key made is one the sweep deletes.
          const RawReply reply = client.api("key/create",
                                            platform::Dictionary{{"secure", 1},
                                                                 {"timeout", 40},
                                                                 {"async", false},
                                                                 {"file", fvtest::files({{"a", 1}})}},
                                            device.bearer());
          if (reply.status == 200) ++made;
        }
      });
    }
    for (auto& flooder : flooders) flooder.join();
    const double floodSeconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
    const double expiredBefore = metric(server, "ferrovane_keys_expired_total");
    // Until the sweep has begun (the keys' time has passed).
    const Clock::time_point waitEnd = Clock::now() + std::chrono::seconds(90);
    while (metric(server, "ferrovane_keys_expired_total") <= expiredBefore && Clock::now() < waitEnd)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Clock::time_point sweepStart = Clock::now();
    Clock::time_point checked = sweepStart;
    bool swept = false;
    const HealthSamples samples = askHealthUntil(server, [&] {
      if (Clock::now() - checked < std::chrono::milliseconds(250)) return false;
      checked = Clock::now();
      swept = metric(server, "ferrovane_keys_expired_total") >= made;
      return swept;
    });
    samples.report(state);
    state.counters["keys"] = made.load();
    state.counters["expired_during_flood"] = expiredBefore;
    state.counters["flood_s"] = floodSeconds;
    state.counters["sweep_s"] = swept ? std::chrono::duration<double>(Clock::now() - sweepStart).count() : -1;
  }
}
BENCHMARK(BM_SweepAfterFlood)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- a stopped PostgreSQL -----------------------------------------------------------------

// `parent` and its children (a PostgreSQL server's backends and helpers).
std::vector<pid_t> processAndChildren(pid_t parent) {
  std::vector<pid_t> found{parent};
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto pid = platform::parseInt64(entry.path().filename().string());
    if (!pid) continue;
    std::ifstream stat(entry.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos) continue;
    std::istringstream rest(text.substr(nameEnd + 1));
    char status = 0;
    pid_t ppid = 0;
    if (rest >> status >> ppid && ppid == parent) found.push_back(static_cast<pid_t>(*pid));
  }
  return found;
}

void BM_PostgresStopped(benchmark::State& state) {
  for (auto _ : state) {
    fvtest::TemporaryDirectory folder("store-bench-postgres");
    fvtest::PostgresServer postgres;
    ServerProcess server(folder.file("data"), std::string(kConfiguration) + "database = " +
                                                  postgres.createDatabase() + "\n");
    ApiClient client(server, "127.0.3.1");
    const std::string download = parkedDownload(server, client);
    const std::vector<pid_t> stopped = processAndChildren(postgres.pid());
    for (pid_t pid : stopped) ::kill(pid, SIGSTOP);
    std::atomic<bool> done = false;
    double slowestGet = 0;
    int gets = 0;
    std::thread reader([&] {
      RawConnection connection(server.address(), server.port(), "127.0.3.2");
      while (!done) {
        const Clock::time_point asked = Clock::now();
        connection.send(fvtest::rawRequest("GET", download, ""));
        if (connection.read(std::chrono::seconds(15)).status != 200) break;
        slowestGet = std::max(slowestGet, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        ++gets;
      }
    });
    const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
    const HealthSamples samples = askHealthUntil(server, [&] { return Clock::now() >= until; });
    done = true;
    reader.join();
    for (pid_t pid : stopped) ::kill(pid, SIGCONT);
    samples.report(state);
    state.counters["gets"] = gets;
    state.counters["get_max_ms"] = slowestGet;
  }
}
BENCHMARK(BM_PostgresStopped)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
