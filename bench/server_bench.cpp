// ferrovane-server under load on loopback, each figure beside its goal or
// its peer measured in the same run (all servers are child processes):
//
// - Pairs: 1,000 sender/receiver pairs at once, 64 KiB each, device to
//   device. Every receiver asks first (a long-poll), then every sender puts.
//   "delivered" pairs whose receiver got every byte; "p50_ms" and "p99_ms"
//   from the start of all pairs to each receiver's "complete". The clients
//   are threads of this process, their devices registered and their keys
//   made before the clock starts: the server's share of a pair alone.
// - CommandPairs, ClientPairs: 100 and 1,000 pairs at once, each sender and
//   each receiver a process of its own: `ferrovane send` and `ferrovane
//   receive --yes` with a home each (CommandPairs), or pairs_client
//   (ClientPairs: the same requests from a small program, each pair from a
//   loopback address of its own, against the default budgets). Each
//   pair's receiver starts once its sender printed the key; "p50_s",
//   "p99_s" and "max_s" from the receiver's start to its "saved: " line
//   (its last byte in), "key_p50_s" from the sender's start to its key,
//   "client_cpu_ms" the CPU of one client process on average,
//   "server_cpu_s" the server's over the run. The server's access log is
//   summed up on stderr by request and status (count, p50, p99, max), and
//   so are the pairs not delivered, by how each side ended (its exit status
//   and last line), with the last lines of both sides of the first few.
// - IdleConnections: 4,000 connections held open without a request (the
//   server counts four descriptors a connection, and this machine's
//   open-file hard limit is 20,000): the server's resident memory before
//   and while they are held, per connection, and the time /health takes
//   meanwhile; then the same count held on nginx, its worker's memory
//   measured the same way ("nginx_KiB_per_connection").
// - Download: a parked 1 GiB file fetched by the curl command from
//   ferrovane-server and from nginx serving the same file on disk (run
//   unprivileged on loopback from a configuration in a temporary folder,
//   as this process's user), and the same 1 GiB sent device to device
//   between two `ferrovane` processes (the receive's wall, start to exit,
//   into /dev/shm). Each round runs the four in a rotated order; "*_x" is
//   the median of the rounds' ratios to nginx (goals: download 1.1x,
//   relay 1.3x). "receive_s": `ferrovane receive` of the parked file, the
//   relay's receiving end alone (the server sends it with sendfile, no
//   sender behind it), which a relay cannot beat; "relay_vs_receive" the
//   median ratio of the two. "put_s": curl's put of the parked file, once.
// - PutPerFile: a parked key of 10, 100 and 1,000 files of 4 KiB, every
//   file put over one connection; "us_per_put" is the mean time of a PUT,
//   which should not grow with the key's files.
// - SmallFiles: a parked key of 1,000 files of 4 KiB received by
//   `ferrovane receive` (start to exit, into /dev/shm), against one curl
//   process fetching the same 1,000 files from nginx over one connection
//   (a config of url and output pairs), and the same curl fetching them
//   from ferrovane-server's data URLs. Each round runs the three in a
//   rotated order; "receive_x" is the median of the rounds' ratios of the
//   receive to curl from nginx (goal 1.1x), "server_curl_x" the same for
//   curl from ferrovane-server (the server's share alone).
// - ManyFilesKey: a parked key of 100,000 files of 1 byte (a list of about
//   4 MB) on a server of default settings: "create_ms" its key/create,
//   "send_ms" the owner's first file-list message (every file's URL),
//   "put_ms" a PUT of its last file, "recv_ms" a receiver's message;
//   "rss_MiB" what the server's resident memory grew by with the key (a
//   new owner each round, the receiver the same).
// - WebDownload: the key page's download of a parked 1 GiB file by curl,
//   against curl of the same file from nginx ("web_x", goal 1.1x).
// - WebZip: "Download all" (all.zip) of a parked key of 1,000 files of
//   4,000 bytes by curl, against curl of the same archive as one file from
//   nginx ("zip_x", goal: no slower).
// - Folder: a folder of 1,000 and 10,000 files of 4 KiB (folders of 100)
//   sent (parked, encrypted as by default) and received by the command,
//   against `tar c | curl -T -` to nginx and `curl | tar x` from it
//   ("send_x", "receive_x", goal 1.2x); SERVER_BENCH_BASELINE names another
//   build of the command to run in the same rounds.
// - EncryptedGiB: 1 GiB sent (parked) and received encrypted by the
//   command against curl's put and get of it to and from the same server
//   (goal 1.0x wall, 1.3x CPU); SERVER_BENCH_BASELINE as for Folder.
// - TypedExchange: a typed device-to-device key's exchange as the
//   receiving command's log shows it coming (goal under 50 ms).
// - KeyGuessing: one client guessing 6-digit keys as fast as it can for
//   10 s (key/search and the link page in turn, on one connection) against
//   the default budgets: "beyond_budget" answers that told anything (200 or
//   404) past what the wrong-key budget allows in that time (goal: 0).
//
// The load server raises the limits one machine would hit (connections and
// registrations per address, look-ups, the header time-out, so that idle
// connections stay); the guessing server keeps the defaults. Every wait has
// a deadline; the run ends by itself.
//
//   server_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/OpenFileLimit.h"
#include "bench/SampleFile.h"
#include "bench/ProcessMemory.h"
#include "server/ServerTestSupport.h"
#include "testing/ChildProcess.h"
#include "testing/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using fvtest::ApiClient;
using fvtest::RawConnection;
using fvtest::RawReply;
using fvtest::ServerProcess;
using fvtest::TestDevice;

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr int kWrongKeysPerMinute = 10;  // the server's default

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size()))) - 1;
  return values[std::min(at, values.size() - 1)];
}
double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// The files of the run and the servers, made when first needed and gone at
// the end.
class Run {
 public:
  static Run& shared() {
    static Run run;
    return run;
  }

  const fs::path& root() const { return root_.path(); }

  ServerProcess& loadServer() {
    if (!load_) load_ = std::make_unique<ServerProcess>(root() / "load", kLoadConfiguration);
    return *load_;
  }
  // A load server of its own, so that its memory is not what earlier
  // benchmarks left in the shared one's heap.
  ServerProcess& idleServer() {
    if (!idle_) idle_ = std::make_unique<ServerProcess>(root() / "idle", kLoadConfiguration);
    return *idle_;
  }
  ServerProcess& guessingServer() {
    if (!guessing_) guessing_ = std::make_unique<ServerProcess>(root() / "guessing", "");
    return *guessing_;
  }

  static constexpr const char* kLoadConfiguration =
      "max_connections_per_address = 20000\n"
      "header_timeout_seconds = 120\n"
      "lookups_per_minute = 1000000\n"
      "wrong_keys_per_minute = 1000000\n"
      "address_lookups_per_minute = 1000000\n"
      "address_wrong_keys_per_minute = 1000000\n"
      "server_wrong_keys_per_minute = 1000000\n"
      "registrations_per_hour = 1000000\n"
      "key_creations_per_minute = 1000000\n"
      "address_key_creations_per_minute = 1000000\n"
      "max_keys_per_device = 1000000\n"
      "device_quota_bytes = 10737418240\n";

 private:
  Run() : root_("server-bench") {}

  fvtest::TemporaryDirectory root_;
  std::unique_ptr<ServerProcess> load_;
  std::unique_ptr<ServerProcess> idle_;
  std::unique_ptr<ServerProcess> guessing_;
};

// --- 1,000 pairs at once ---------------------------------------------------------------

// Asks again while the server is busy (503, after the Retry-After it gives,
// a few times), as the clients do: the server answers 503 at once to what
// its store's queue has no room for, and a sender that gave up on that
// would leave its receiver waiting for bytes that never come.
template <class Ask>
RawReply askedAgainWhileBusy(Ask&& ask) {
  RawReply reply;
  for (int attempt = 0; attempt < 5; ++attempt) {
    reply = ask();
    if (reply.status != 503) break;
    const auto after = platform::parseInt64(reply.header("Retry-After")).value_or(1);
    std::this_thread::sleep_for(std::chrono::seconds(std::clamp<std::int64_t>(after, 1, 10)));
  }
  return reply;
}

void BM_Pairs(benchmark::State& state) {
  ServerProcess& server = Run::shared().loadServer();
  const int pairCount = static_cast<int>(state.range(0));
  constexpr int kPairsPerAddress = 50;
  std::string content(64 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 9));

  for (auto _ : state) {
    struct Group {
      std::unique_ptr<ApiClient> client;
      TestDevice owner;
      TestDevice receiver;
    };
    struct Pair {
      Group* group = nullptr;
      std::string key;
      bool sent = false;
      bool received = false;
      double ms = 0;
    };
    static int round = 0;
    ++round;
    // Each group of pairs from an address of its own, as from many homes.
    const Clock::time_point setupStart = Clock::now();
    std::vector<Group> groups((pairCount + kPairsPerAddress - 1) / kPairsPerAddress);
    std::vector<Pair> pairs(static_cast<std::size_t>(pairCount));
    {
      std::vector<std::thread> setup;
      for (std::size_t g = 0; g < groups.size(); ++g) {
        setup.emplace_back([&, g] {
          Group& group = groups[g];
          group.client = std::make_unique<ApiClient>(
              server, "127.0." + std::to_string(10 + round) + "." + std::to_string(g + 1));
          group.owner = group.client->device("owner");
          group.receiver = group.client->device("receiver");
          for (std::size_t i = g * kPairsPerAddress; i < std::min(pairs.size(), (g + 1) * kPairsPerAddress); ++i) {
            pairs[i].group = &group;
            pairs[i].key = askedAgainWhileBusy([&] {
                             return fvtest::createKey(*group.client, group.owner, fvtest::files({{"a.bin", 64 * 1024}}),
                                                      600, /*parked=*/false);
                           })
                               .json()["key"]
                               .asString();
          }
        });
      }
      for (auto& thread : setup) thread.join();
    }
    const double setupSeconds = secondsSince(setupStart);

    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    threads.reserve(pairs.size() * 2);
    for (auto& pair : pairs) {
      threads.emplace_back([&pair, &server, &content, start] {
        if (pair.key.empty()) return;
        ApiClient& client = *pair.group->client;
        RawReply list =
            askedAgainWhileBusy([&] { return fvtest::negotiate(client, pair.group->receiver, "recv", pair.key); });
        if (list.json()["state"].asString() != "transfer") return;
        const std::string path = fvtest::pathOfUrl(server, list.json()["file"][0]["url"].asString());
        pair.received = askedAgainWhileBusy([&] { return client.call("GET", path, ""); }).body == content;
        askedAgainWhileBusy(
            [&] { return fvtest::fileList(client, pair.group->receiver, "recv", pair.key, "complete"); });
        pair.ms = secondsSince(start) * 1e3;
      });
    }
    for (auto& pair : pairs) {
      threads.emplace_back([&pair, &server, &content] {
        if (pair.key.empty()) return;
        ApiClient& client = *pair.group->client;
        RawReply list =
            askedAgainWhileBusy([&] { return fvtest::negotiate(client, pair.group->owner, "send", pair.key); });
        if (list.json()["state"].asString() != "transfer") return;
        const std::string path = fvtest::pathOfUrl(server, list.json()["file"][0]["url"].asString());
        pair.sent = askedAgainWhileBusy([&] { return client.call("PUT", path, content); }).status == 200;
      });
    }
    for (auto& thread : threads) thread.join();
    const double wall = secondsSince(start);

    std::vector<double> times;
    for (const auto& pair : pairs)
      if (pair.sent && pair.received) times.push_back(pair.ms);
    state.counters["pairs"] = pairCount;
    state.counters["delivered"] = static_cast<double>(times.size());
    state.counters["p50_ms"] = percentile(times, 0.50);
    state.counters["p99_ms"] = percentile(times, 0.99);
    state.counters["max_ms"] = percentile(times, 1.0);
    state.counters["wall_s"] = wall;
    state.counters["setup_s"] = setupSeconds;
  }
}
BENCHMARK(BM_Pairs)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- pairs of processes at once ---------------------------------------------------------

// How one pair's two processes are started: the send's command line, and
// the receive's given the key the send printed.
struct PairCommands {
  std::string executable;
  std::vector<std::string> send;
  std::function<std::vector<std::string>(const std::string& key)> receive;
};

// One side of a pair as it ended: its exit status (none: still running at
// the deadline, then killed) and the last lines it wrote, so that a pair
// not delivered says why.
struct SideEnd {
  bool started = false;
  std::optional<int> exit;
  std::vector<std::string> lastLines;
};

// One pair: the send and, once it printed "key: ", the receive of that key.
struct ProcessPair {
  double keySeconds = -1;   // the send's start to its "key: " line
  double pairSeconds = -1;  // the receive's start to its "saved: " line (its last byte is in)
  double exitSeconds = -1;  // the receive's start to its exit
  bool delivered = false;
  SideEnd send;
  SideEnd receive;
};

constexpr std::size_t kLinesKept = 4;

// The last `kLinesKept` non-empty lines of `output` (what a side printed on
// standard output, as read) followed by those of its standard error's file.
std::vector<std::string> lastLinesOf(const std::vector<std::string>& output, const fs::path& errorLog) {
  std::vector<std::string> lines;
  const auto keep = [&lines](const std::string& line) {
    if (line.empty()) return;
    lines.push_back(line);
    if (lines.size() > kLinesKept) lines.erase(lines.begin());
  };
  for (const auto& line : output) keep(line);
  std::ifstream in(errorLog);
  for (std::string line; std::getline(in, line);) keep(line);
  return lines;
}

ProcessPair runProcessPair(const PairCommands& commands, const fs::path& folder) {
  ProcessPair pair;
  constexpr auto kWait = std::chrono::seconds(180);
  // Reads lines until one starts with `prefix` (its rest), keeping each.
  const auto lineStarting = [kWait](fvtest::ChildProcess& child, const std::string& prefix,
                                    std::vector<std::string>& seen) -> std::optional<std::string> {
    const Clock::time_point deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
      const auto line = child.nextLine(kWait);
      if (!line) return std::nullopt;
      seen.push_back(*line);
      if (line->starts_with(prefix)) return line->substr(prefix.size());
    }
    return std::nullopt;
  };
  // What is left of a side's output once it ended, kept with the rest.
  const auto drain = [](fvtest::ChildProcess& child, std::vector<std::string>& seen) {
    while (const auto line = child.nextLine(std::chrono::milliseconds(100))) seen.push_back(*line);
  };
  std::vector<std::string> sendOutput;
  std::vector<std::string> receiveOutput;
  const Clock::time_point sendStart = Clock::now();
  fvtest::ChildProcess sender(commands.executable, commands.send, (folder / "send.log").string());
  pair.send.started = true;
  const auto key = lineStarting(sender, "key: ", sendOutput);
  if (key) {
    pair.keySeconds = secondsSince(sendStart);
    const Clock::time_point start = Clock::now();
    fvtest::ChildProcess receiver(commands.executable, commands.receive(*key), (folder / "receive.log").string());
    pair.receive.started = true;
    if (lineStarting(receiver, "saved: ", receiveOutput)) pair.pairSeconds = secondsSince(start);
    pair.receive.exit = receiver.waitForExit(kWait);
    pair.exitSeconds = secondsSince(start);
    drain(receiver, receiveOutput);
  }
  pair.send.exit = sender.waitForExit(kWait);
  drain(sender, sendOutput);
  pair.delivered = pair.pairSeconds >= 0 && pair.receive.exit == 0 && pair.send.exit == 0;
  if (!pair.delivered) {
    pair.send.lastLines = lastLinesOf(sendOutput, folder / "send.log");
    if (pair.receive.started) pair.receive.lastLines = lastLinesOf(receiveOutput, folder / "receive.log");
  }
  return pair;
}

// The pairs not delivered, on stderr: how many ended each way (each side's
// exit status and last line), and the last lines of both sides of the first
// few, so that every loss is explained.
void printLostPairs(const std::vector<ProcessPair>& pairs) {
  const auto exitText = [](const SideEnd& side) {
    if (!side.started) return std::string("not started");
    return side.exit ? "exit " + std::to_string(*side.exit) : std::string("still running, killed");
  };
  // A side's last line with its numbers (times, keys, ports) as '#', so
  // that the same ending counts as one.
  const auto lastLine = [](const SideEnd& side) {
    std::string line = side.lastLines.empty() ? std::string() : side.lastLines.back();
    std::string shape;
    for (const char c : line)
      if (!(c >= '0' && c <= '9'))
        shape += c;
      else if (shape.empty() || shape.back() != '#')
        shape += '#';
    return shape;
  };
  std::map<std::string, int> ends;
  constexpr int kShown = 10;
  int shown = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const ProcessPair& pair = pairs[i];
    if (pair.delivered) continue;
    ++ends["send " + exitText(pair.send) + " (" + lastLine(pair.send) + "); receive " + exitText(pair.receive) + " (" +
           lastLine(pair.receive) + ")"];
    if (shown++ >= kShown) continue;
    std::fprintf(stderr, "  lost pair %zu: send %s, receive %s\n", i, exitText(pair.send).c_str(),
                 exitText(pair.receive).c_str());
    for (const auto& line : pair.send.lastLines) std::fprintf(stderr, "    send| %s\n", line.c_str());
    for (const auto& line : pair.receive.lastLines) std::fprintf(stderr, "    receive| %s\n", line.c_str());
  }
  if (ends.empty()) return;
  std::fprintf(stderr, "  lost pairs by how each side ended:\n");
  for (const auto& [end, count] : ends) std::fprintf(stderr, "  %6d  %s\n", count, end.c_str());
}

// The server's access log (`address method endpoint status in=N <ms>ms`) by
// method, endpoint and status: how many, and their median and p99 times,
// on stderr.
void printAccessLog(const fs::path& log) {
  std::map<std::string, std::vector<double>> times;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const auto words = platform::split(line, " ");
    if (words.size() != 6 || !words[5].ends_with("ms")) continue;
    const auto ms = platform::parseDouble(words[5].substr(0, words[5].size() - 2));
    if (ms) times[words[1] + " " + words[2] + " " + words[3]].push_back(*ms);
  }
  for (const auto& [request, values] : times)
    std::fprintf(stderr, "  %-28s %6zu  p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms\n", request.c_str(), values.size(),
                 percentile(values, 0.5), percentile(values, 0.99), percentile(values, 1.0));
}

// CPU seconds (user and system) of the children reaped so far.
double childrenCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds (user and system) a running process has spent, from /proc.
double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  const auto fields = platform::split(text.substr(close + 2), " ");
  // After the name: state is field 3 of the line; utime and stime are 14 and 15.
  if (fields.size() < 13) return 0;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return static_cast<double>(platform::parseInt64(fields[11]).value_or(0) + platform::parseInt64(fields[12]).value_or(0)) /
         ticks;
}

// `pairs` pairs at once on a server of their own (so that its access log,
// its stderr, is theirs alone), each side a process: "p50_s", "p99_s" and
// "max_s" of each pair from its receiver's start to its last byte.
void runProcessPairs(benchmark::State& state, const std::string& kind, const std::string& configuration,
                     const std::function<PairCommands(const ServerProcess&, const fs::path& pairFolder, int pair)>& commandsOf) {
  const int pairCount = static_cast<int>(state.range(0));
  for (auto _ : state) {
    static int round = 0;
    const fs::path folder = Run::shared().root() / ("process-pairs-" + std::to_string(++round));
    ServerProcess server(folder / "server", configuration);
    std::vector<ProcessPair> pairs(static_cast<std::size_t>(pairCount));
    const double cpuBefore = childrenCpuSeconds();
    const double serverCpuBefore = processCpuSeconds(server.pid());
    const Clock::time_point start = Clock::now();
    {
      std::vector<std::thread> threads;
      threads.reserve(pairs.size());
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        threads.emplace_back([&, i] {
          const fs::path own = folder / ("pair-" + std::to_string(i));
          fs::create_directories(own);
          try {
            pairs[i] = runProcessPair(commandsOf(server, own, static_cast<int>(i)), own);
          } catch (const std::exception&) {
            // Not started (out of processes or descriptors): not delivered.
          }
        });
      }
      for (auto& thread : threads) thread.join();
    }
    const double wall = secondsSince(start);
    const double serverCpu = processCpuSeconds(server.pid()) - serverCpuBefore;
    const double clientCpu = childrenCpuSeconds() - cpuBefore;
    std::vector<double> times;
    std::vector<double> exits;
    std::vector<double> keys;
    for (const auto& pair : pairs) {
      if (pair.keySeconds >= 0) keys.push_back(pair.keySeconds);
      if (!pair.delivered) continue;
      times.push_back(pair.pairSeconds);
      exits.push_back(pair.exitSeconds);
    }
    state.counters["pairs"] = pairCount;
    state.counters["delivered"] = static_cast<double>(times.size());
    state.counters["p50_s"] = percentile(times, 0.50);
    state.counters["p99_s"] = percentile(times, 0.99);
    state.counters["max_s"] = percentile(times, 1.0);
    state.counters["exit_p50_s"] = percentile(exits, 0.50);
    state.counters["key_p50_s"] = percentile(keys, 0.50);
    state.counters["key_p99_s"] = percentile(keys, 0.99);
    state.counters["wall_s"] = wall;
    state.counters["client_cpu_ms"] = clientCpu / (2.0 * pairCount) * 1e3;  // per process
    state.counters["server_cpu_s"] = serverCpu;
    std::fprintf(stderr, "%d pairs of %s processes, the server's access log:\n", pairCount, kind.c_str());
    printAccessLog(server.logPath());
    printLostPairs(pairs);
  }
}

// `ferrovane send` of a 64 KiB file device to device and `ferrovane receive
// --yes` of its key, each with a home of its own (so each registers a
// device and logs in). The command names no source address: every
// connection comes from 127.0.0.1, so the server is given the budgets of a
// population behind that one address.
void BM_CommandPairs(benchmark::State& state) {
  const fs::path source = Run::shared().root() / "pairs-source" / "a.bin";
  fs::create_directories(source.parent_path());
  std::ofstream(source, std::ios::binary) << std::string(64 * 1024, 'p');
  runProcessPairs(state, "ferrovane", Run::kLoadConfiguration,
                  [&source](const ServerProcess& server, const fs::path& folder, int) {
                    const std::string api = server.apiUrl();
                    return PairCommands{
                        FERROVANE_EXECUTABLE,
                        {"send", "--plain", "--server", api, "--home", (folder / "sender").string(), source.string()},
                        [api, folder](const std::string& key) {
                          return std::vector<std::string>{"receive", "--yes", "--server", api, "--home",
                                                          (folder / "receiver").string(), "-o",
                                                          (folder / "into").string(), key};
                        }};
                  });
}
BENCHMARK(BM_CommandPairs)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same pairs with pairs_client on both sides, each pair from a
// loopback address of its own (one home: 127.0.x.y), against the server's
// default budgets but for connections per address, of which the default
// is what one home needs.
void BM_ClientPairs(benchmark::State& state) {
  runProcessPairs(state, "pairs_client", "", [](const ServerProcess& server, const fs::path&, int pair) {
    const std::string home = "127.0." + std::to_string(40 + pair / 250) + "." + std::to_string(1 + pair % 250);
    const std::string port = std::to_string(server.port());
    const std::string address = server.address();
    return PairCommands{PAIRS_CLIENT_EXECUTABLE,
                        {"send", address, port, home},
                        [address, port, home](const std::string& key) {
                          return std::vector<std::string>{"receive", address, port, home, key};
                        }};
  });
}
BENCHMARK(BM_ClientPairs)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- a PUT's cost against the key's size -------------------------------------------------

void BM_PutPerFile(benchmark::State& state) {
  ServerProcess& server = Run::shared().loadServer();
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string content(4096, 'x');
  ApiClient client(server, "127.0.4.1");
  const TestDevice owner = client.device("owner");
  platform::Array list;
  for (std::size_t i = 0; i < count; ++i)
    // Appended: GCC 12 warns falsely (-Wrestrict) about a literal + std::string.
    list.push_back(
        platform::Dictionary{{"name", std::string("f").append(std::to_string(i))}, {"size", content.size()}});
  for (auto _ : state) {
    const std::string key = fvtest::createKey(client, owner, list).json()["key"].asString();
    const platform::Value reply = fvtest::negotiate(client, owner, "send", key).json();
    const platform::Value& files = reply["file"];
    if (files.count() != count) {
      state.SkipWithError("no file list");
      return;
    }
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < count; ++i) paths.push_back(fvtest::pathOfUrl(server, files[i]["url"].asString()));
    // Every file over one connection, one after the other, as a client sends them.
    RawConnection connection(server.address(), server.port(), client.source());
    const Clock::time_point start = Clock::now();
    std::size_t stored = 0;
    for (const auto& path : paths) {
      connection.send(fvtest::rawRequest("PUT", path, content));
      if (connection.read().status == 200) ++stored;
    }
    const double seconds = secondsSince(start);
    state.SetIterationTime(seconds);
    state.counters["stored"] = static_cast<double>(stored);
    state.counters["us_per_put"] = seconds / static_cast<double>(count) * 1e6;
    client.api("key/delete/" + key, platform::Dictionary{}, owner.bearer());
  }
}
BENCHMARK(BM_PutPerFile)->Arg(10)->Arg(100)->Arg(1000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- 4,000 idle connections --------------------------------------------------------------

// nginx serving `root` on 127.0.0.1, from a configuration of its own in
// `folder`, as this process's user; stopped when the object goes.
class Nginx {
 public:
  // `directives` go into the server block (a folder taking PUTs, say).
  Nginx(const fs::path& folder, const fs::path& root, int connections = 64, const std::string& directives = "")
      : port_(fvtest::freePort("127.0.0.1")) {
    fs::create_directories(folder);
    const std::string f = folder.string();
    std::ofstream(folder / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << f << "/nginx.pid;\n"
        << "error_log " << f << "/error.log;\nevents { worker_connections " << connections << "; }\n"
        << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
        << "  default_type application/octet-stream;\n"
        << "  client_body_temp_path " << f << "/body;\n  proxy_temp_path " << f << "/proxy;\n"
        << "  fastcgi_temp_path " << f << "/fastcgi;\n  uwsgi_temp_path " << f << "/uwsgi;\n"
        << "  scgi_temp_path " << f << "/scgi;\n"
        << "  server { listen 127.0.0.1:" << port_ << "; root " << root.string() << "; " << directives << " }\n}\n";
    process_ = std::make_unique<fvtest::ChildProcess>(
        "/usr/sbin/nginx", std::vector<std::string>{"-e", f + "/error.log", "-p", f, "-c", f + "/nginx.conf"},
        f + "/stderr.log");
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      try {
        RawConnection probe("127.0.0.1", port_);
        return;
      } catch (const std::exception&) {
        if (Clock::now() > deadline) throw std::runtime_error("nginx did not start (see " + f + "/error.log)");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int port() const { return port_; }
  // The one process that serves (no master process).
  pid_t pid() const { return process_->pid(); }

 private:
  int port_;
  std::unique_ptr<fvtest::ChildProcess> process_;
};


// A gauge of the server's /metrics, or -1.
double metric(const ServerProcess& server, const std::string& name) {
  ApiClient client(server, "127.0.0.9");
  const RawReply reply = client.call("GET", "/metrics", "");
  for (const auto& line : platform::split(reply.body, "\n")) {
    if (line.starts_with(name + " ")) return platform::parseDouble(line.substr(name.size() + 1)).value_or(-1);
  }
  return -1;
}

void BM_IdleConnections(benchmark::State& state) {
  ServerProcess& server = Run::shared().idleServer();
  const int count = static_cast<int>(state.range(0));
  const std::string pid = std::to_string(server.pid());
  for (auto _ : state) {
    const double before = static_cast<double>(bench::statusKiB("VmRSS", pid));
    const double openBefore = metric(server, "ferrovane_connections_open");
    std::vector<std::unique_ptr<RawConnection>> held;
    held.reserve(static_cast<std::size_t>(count));
    try {
      for (int i = 0; i < count; ++i)
        held.push_back(std::make_unique<RawConnection>(server.address(), server.port(),
                                                       "127.0.3." + std::to_string(1 + i / 1000)));
    } catch (const std::exception& failure) {
      state.SkipWithError(("opened " + std::to_string(held.size()) + ": " + failure.what()).c_str());
      return;
    }
    // Until the server has taken every one (its own count says so).
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    double open = 0;
    while ((open = metric(server, "ferrovane_connections_open")) < count && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double with = static_cast<double>(bench::statusKiB("VmRSS", pid));
    const Clock::time_point asked = Clock::now();
    ApiClient health(server, "127.0.0.9");
    const bool healthy = health.call("GET", "/health", "").status == 200;
    const double healthMs = secondsSince(asked) * 1e3;
    // Both counts include the metrics request's own connection.
    state.counters["held"] = open - openBefore;
    state.counters["rss_before_MiB"] = before / 1024;
    state.counters["rss_held_MiB"] = with / 1024;
    state.counters["KiB_per_connection"] = (with - before) / count;
    state.counters["health_ms"] = healthy ? healthMs : -1;
    held.clear();

    // nginx, the same count from the same addresses, each connection
    // accepted when a request sent afterwards on another is answered (one
    // worker takes them in order).
    Nginx nginx(Run::shared().root() / "nginx-idle", Run::shared().root(), count + 64);
    const std::string nginxPid = std::to_string(nginx.pid());
    const double nginxBefore = static_cast<double>(bench::statusKiB("VmRSS", nginxPid));
    try {
      for (int i = 0; i < count; ++i)
        held.push_back(std::make_unique<RawConnection>("127.0.0.1", nginx.port(),
                                                       "127.0.3." + std::to_string(1 + i / 1000)));
    } catch (const std::exception& failure) {
      state.SkipWithError(("nginx: opened " + std::to_string(held.size()) + ": " + failure.what()).c_str());
      return;
    }
    RawConnection last("127.0.0.1", nginx.port(), "127.0.0.9");
    last.send("GET /none HTTP/1.1\r\nHost: test\r\n\r\n");
    const bool answered = last.read(std::chrono::seconds(60)).status == 404;
    const double nginxWith = static_cast<double>(bench::statusKiB("VmRSS", nginxPid));
    state.counters["nginx_KiB_per_connection"] = answered ? (nginxWith - nginxBefore) / count : -1;
    held.clear();
  }
}
BENCHMARK(BM_IdleConnections)->Arg(4000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- 1 GiB: a parked download beside nginx, and a relay between two programs -----------

// Seconds `executable` took to exit 0 (at most `limit`), or nothing.
std::optional<double> timed(const std::string& executable, std::vector<std::string> arguments,
                            std::chrono::seconds limit = std::chrono::seconds(300)) {
  const Clock::time_point start = Clock::now();
  fvtest::ChildProcess child(executable, std::move(arguments));
  const auto status = child.waitForExit(limit);
  if (status != 0) return std::nullopt;
  return secondsSince(start);
}

std::optional<double> curlDownload(const std::string& url) {
  return timed("/usr/bin/curl", {"-sS", "-f", "--max-time", "300", "-o", "/dev/null", url});
}

// A 1 GiB file parked on the load server: the URL it is fetched by, where
// the server keeps it on disk, and how long curl took to put it.
struct Parked {
  std::string key;
  std::string url;
  fs::path stored;
  double putSeconds = 0;
};

std::optional<Parked> parkOneGiB(ServerProcess& server, const fs::path& source) {
  ApiClient client(server, "127.0.4.1");
  const TestDevice owner = client.device("owner");
  const TestDevice receiver = client.device("receiver");
  const std::string key =
      fvtest::createKey(client, owner, fvtest::files({{"big.bin", static_cast<int64_t>(kGiB)}})).json()["key"].asString();
  const RawReply sent = fvtest::fileList(client, owner, "send", key);
  const std::string put = sent.json()["file"][0]["url"].asString();
  const auto putSeconds =
      put.empty() ? std::nullopt : timed("/usr/bin/curl", {"-sS", "-f", "--max-time", "300", "-T", source.string(), put});
  if (!putSeconds) return std::nullopt;
  fvtest::fileList(client, owner, "send", key, "complete");
  const RawReply asked = fvtest::negotiate(client, receiver, "recv", key);
  Parked parked{key, asked.json()["file"][0]["url"].asString(), {}, *putSeconds};
  for (const auto& entry : fs::recursive_directory_iterator(server.data() / "files")) {
    if (entry.is_regular_file() && entry.file_size() == kGiB && entry.path().extension().empty())
      parked.stored = entry.path();
  }
  if (parked.url.empty() || parked.stored.empty()) return std::nullopt;
  return parked;
}

// `ferrovane send` of `source` device to device and `ferrovane receive` of
// its key into `into`: the receive's wall, or nothing.
std::optional<double> relay(ServerProcess& server, const fs::path& source, const fs::path& homes, const fs::path& into) {
  fs::remove_all(into);
  fs::create_directories(into);
  fvtest::ChildProcess sender(FERROVANE_EXECUTABLE, {"send", "--plain", "--server", server.apiUrl(), "--home",
                                                     (homes / "sender").string(), source.string()});
  std::string key;
  for (int line = 0; line < 10 && key.empty(); ++line) {
    const std::string text = sender.readLine(std::chrono::seconds(60));
    if (text.starts_with("key: ")) key = text.substr(5);
  }
  if (key.empty()) return std::nullopt;
  auto wall = timed(FERROVANE_EXECUTABLE, {"receive", "--yes", "--server", server.apiUrl(), "--home",
                                           (homes / "receiver").string(), "-o", into.string(), key});
  const auto sent = sender.waitForExit(std::chrono::seconds(60));
  std::error_code error;
  if (sent != 0 || fs::file_size(into / source.filename(), error) != kGiB) wall.reset();
  fs::remove_all(into);
  return wall;
}

// `ferrovane receive` of the parked key into `into`: its wall, or nothing.
std::optional<double> parkedReceive(ServerProcess& server, const Parked& parked, const fs::path& home,
                                    const fs::path& into, const std::string& name) {
  fs::remove_all(into);
  fs::create_directories(into);
  auto wall = timed(FERROVANE_EXECUTABLE,
                    {"receive", "--yes", "--server", server.apiUrl(), "--home", home.string(), "-o", into.string(), parked.key});
  std::error_code error;
  if (fs::file_size(into / name, error) != kGiB) wall.reset();
  fs::remove_all(into);
  return wall;
}

void BM_Download(benchmark::State& state) {
  Run& run = Run::shared();
  ServerProcess& server = run.loadServer();
  const fs::path source = run.root() / "big.bin";
  bench::writeSampleFile(source, kGiB);
  const auto parked = parkOneGiB(server, source);
  if (!parked) {
    state.SkipWithError("the 1 GiB file could not be parked");
    return;
  }
  Nginx nginx(run.root() / "nginx", server.data() / "files");
  const std::string nginxUrl = nginx.url() + fs::relative(parked->stored, server.data() / "files").string();
  const fs::path into = fs::exists("/dev/shm") ? fs::path("/dev/shm") / ("server-bench-" + std::to_string(::getpid()))
                                               : run.root() / "received";
  std::vector<double> nginxSeconds, serverSeconds, relaySeconds, receiveSeconds, serverRatios, relayRatios,
      relayToReceive;
  int round = 0;
  for (auto _ : state) {
    std::optional<double> n, s, r, c;
    // A rotated order each round, so that no side always goes first.
    for (int step = 0; step < 4; ++step) {
      switch ((step + round) % 4) {
        case 0: n = curlDownload(nginxUrl); break;
        case 1: s = curlDownload(parked->url); break;
        case 2: r = relay(server, source, run.root() / "homes", into); break;
        case 3:
          c = parkedReceive(server, *parked, run.root() / "homes" / ("parked-" + std::to_string(round)), into,
                            source.filename().string());
          break;
      }
    }
    ++round;
    if (!n || !s || !r || !c) {
      state.SkipWithError(!n   ? "the nginx download failed"
                          : !s ? "the server download failed"
                          : !r ? "the relay failed"
                               : "the parked receive failed");
      return;
    }
    nginxSeconds.push_back(*n);
    serverSeconds.push_back(*s);
    relaySeconds.push_back(*r);
    receiveSeconds.push_back(*c);
    serverRatios.push_back(*s / *n);
    relayRatios.push_back(*r / *n);
    relayToReceive.push_back(*r / *c);
  }
  state.counters["nginx_s"] = median(nginxSeconds);
  state.counters["server_s"] = median(serverSeconds);
  state.counters["relay_s"] = median(relaySeconds);
  state.counters["receive_s"] = median(receiveSeconds);
  state.counters["relay_vs_receive"] = median(relayToReceive);
  state.counters["server_x"] = median(serverRatios);
  state.counters["relay_x"] = median(relayRatios);
  state.counters["server_x_max"] = percentile(serverRatios, 1.0);
  state.counters["relay_x_max"] = percentile(relayRatios, 1.0);
  state.counters["put_s"] = parked->putSeconds;
}
BENCHMARK(BM_Download)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- 1,000 small files: the receive against curl from nginx ---------------------------------

// A parked key of `count` files of `size` bytes: its key, the data URL of
// each file, and the folder of the server's files that holds them.
struct ParkedFiles {
  std::string key;
  std::vector<std::string> urls;
  std::vector<std::string> names;
  std::string storage;
};

// (The folder is found by its files: run on a server where no other key has
// as many files of that size.)
std::optional<ParkedFiles> parkSmallFiles(ServerProcess& server, std::size_t count, std::size_t size) {
  ApiClient client(server, "127.0.6.1");
  const TestDevice owner = client.device("owner");
  const TestDevice receiver = client.device("receiver");
  platform::Array list;
  ParkedFiles parked;
  for (std::size_t i = 0; i < count; ++i) {
    parked.names.push_back(std::string("f").append(std::to_string(i)).append(".txt"));
    list.push_back(platform::Dictionary{{"name", parked.names.back()}, {"size", static_cast<int64_t>(size)}});
  }
  parked.key = fvtest::createKey(client, owner, list).json()["key"].asString();
  const platform::Value sent = fvtest::negotiate(client, owner, "send", parked.key).json();
  if (sent["file"].count() != count) return std::nullopt;
  RawConnection connection(server.address(), server.port(), client.source());
  std::string content(size, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t b = 0; b < size; ++b) content[b] = static_cast<char>('a' + (i + b) % 26);
    connection.send(fvtest::rawRequest("PUT", fvtest::pathOfUrl(server, sent["file"][i]["url"].asString()), content));
    if (connection.read().status != 200) return std::nullopt;
  }
  fvtest::fileList(client, owner, "send", parked.key, "complete");
  const platform::Value asked = fvtest::negotiate(client, receiver, "recv", parked.key).json();
  if (asked["file"].count() != count) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) parked.urls.push_back(asked["file"][i]["url"].asString());
  // On disk "files/<storage id>/<index>": the folder of this key is the one
  // with its files (the data URLs name a token, not the folder).
  for (const auto& folder : fs::directory_iterator(server.data() / "files")) {
    std::error_code error;
    if (fs::file_size(folder.path() / std::to_string(count - 1), error) == size &&
        !fs::exists(folder.path() / std::to_string(count))) {
      parked.storage = folder.path().filename().string();
    }
  }
  if (parked.storage.empty()) return std::nullopt;
  return parked;
}

// One curl process fetching every URL into `into` (one connection, as a
// client fetching a list would); its wall, or nothing.
std::optional<double> curlMany(const std::vector<std::string>& urls, const fs::path& into, const fs::path& config) {
  fs::remove_all(into);
  fs::create_directories(into);
  {
    std::ofstream out(config);
    for (std::size_t i = 0; i < urls.size(); ++i)
      out << "url = \"" << urls[i] << "\"\noutput = \"" << (into / std::to_string(i)).string() << "\"\n";
  }
  auto wall = timed("/usr/bin/curl", {"-sS", "-f", "--max-time", "300", "-K", config.string()});
  std::size_t got = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(into)) ++got;
  if (got != urls.size()) wall.reset();
  fs::remove_all(into);
  return wall;
}

// `ferrovane receive` of the key into `into` with a fresh home: its wall, or
// nothing unless the last file arrived whole.
std::optional<double> smallFilesReceive(ServerProcess& server, const ParkedFiles& parked, const fs::path& home,
                                        const fs::path& into) {
  fs::remove_all(into);
  fs::create_directories(into);
  auto wall = timed(FERROVANE_EXECUTABLE,
                    {"receive", "--yes", "--server", server.apiUrl(), "--home", home.string(), "-o", into.string(), parked.key});
  std::error_code error;
  if (fs::file_size(into / parked.names.back(), error) != 4096) wall.reset();
  fs::remove_all(into);
  return wall;
}

void BM_SmallFiles(benchmark::State& state) {
  Run& run = Run::shared();
  ServerProcess& server = run.loadServer();
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto parked = parkSmallFiles(server, count, 4096);
  if (!parked) {
    state.SkipWithError("the files could not be parked");
    return;
  }
  Nginx nginx(run.root() / "nginx-small", server.data() / "files");
  std::vector<std::string> nginxUrls, serverUrls = parked->urls;
  for (std::size_t i = 0; i < count; ++i) nginxUrls.push_back(nginx.url() + parked->storage + "/" + std::to_string(i));
  const fs::path into = fs::exists("/dev/shm") ? fs::path("/dev/shm") / ("server-bench-small-" + std::to_string(::getpid()))
                                               : run.root() / "received-small";
  std::vector<double> nginxSeconds, serverSeconds, receiveSeconds, receiveRatios, serverRatios;
  int round = 0;
  for (auto _ : state) {
    std::optional<double> n, s, r;
    for (int step = 0; step < 3; ++step) {
      switch ((step + round) % 3) {
        case 0: n = curlMany(nginxUrls, into, run.root() / "curl-nginx.conf"); break;
        case 1: s = curlMany(serverUrls, into, run.root() / "curl-server.conf"); break;
        case 2:
          r = smallFilesReceive(server, *parked, run.root() / "homes" / ("small-" + std::to_string(round)), into);
          break;
      }
    }
    ++round;
    if (!n || !s || !r) {
      state.SkipWithError(!n ? "curl from nginx failed" : !s ? "curl from the server failed" : "the receive failed");
      return;
    }
    nginxSeconds.push_back(*n);
    serverSeconds.push_back(*s);
    receiveSeconds.push_back(*r);
    receiveRatios.push_back(*r / *n);
    serverRatios.push_back(*s / *n);
  }
  state.counters["files"] = static_cast<double>(count);
  state.counters["nginx_curl_s"] = median(nginxSeconds);
  state.counters["server_curl_s"] = median(serverSeconds);
  state.counters["receive_s"] = median(receiveSeconds);
  state.counters["receive_x"] = median(receiveRatios);
  state.counters["receive_x_max"] = percentile(receiveRatios, 1.0);
  state.counters["server_curl_x"] = median(serverRatios);
}
BENCHMARK(BM_SmallFiles)->Arg(1000)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- a folder of 10,000 files: the command against tar and curl -------------------------

// `folders` folders of `perFolder` files of `size` bytes each under
// `root/name`, every file's bytes its own.
void writeFolder(const fs::path& root, const std::string& name, int folders, int perFolder, std::size_t size) {
  std::string content(size, '\0');
  for (int d = 0; d < folders; ++d) {
    const fs::path folder = root / name / ("d" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < perFolder; ++f) {
      for (std::size_t b = 0; b < size; ++b) content[b] = static_cast<char>('a' + (d * 7 + f + b) % 26);
      std::ofstream(folder / ("f" + std::to_string(f) + ".txt"), std::ios::binary) << content;
    }
  }
}

// A child run to its exit, its output read as it comes (a command that
// prints a line a file must never block on a full pipe): its wall, its CPU
// and that of what it waited for, and the last line starting with
// `wanted`, if any.
struct Ran {
  std::optional<double> seconds;
  double cpu = 0;
  std::string wanted;
};
// Which of `steps` runs goes at `step` of `round`: the order turns each
// round and goes backwards every other one, so that a run follows other
// runs in turn (the disk writes a put or a send leaves behind weigh on
// whatever comes next), not always the same one, and no side always goes
// first.
int runAt(int round, int step, int steps) {
  const int turn = round % 2 == 0 ? step : steps - 1 - step;
  return (turn + round / 2) % steps;
}

Ran runToExit(const std::string& executable, std::vector<std::string> arguments, const std::string& wanted = "") {
  Ran ran;
  const double cpuBefore = childrenCpuSeconds();
  const Clock::time_point start = Clock::now();
  fvtest::ChildProcess child(executable, std::move(arguments));
  while (auto line = child.nextLine(std::chrono::seconds(300))) {
    if (!wanted.empty() && line->starts_with(wanted)) ran.wanted = line->substr(wanted.size());
  }
  const auto status = child.waitForExit(std::chrono::seconds(300));
  if (status == 0) ran.seconds = secondsSince(start);
  ran.cpu = childrenCpuSeconds() - cpuBefore;
  return ran;
}

// What failed of a round's runs: the words of the first that did not end
// well, or none.
const char* failedRun(std::initializer_list<std::pair<const Ran*, const char*>> runs) {
  for (const auto& [ran, words] : runs)
    if (!ran->seconds) return words;
  return nullptr;
}

// The rounds of the command's send and receive, each beside a peer's.
struct SendReceiveRounds {
  std::vector<double> sends, peerSends, receives, peerReceives, sendRatios, receiveRatios, sendCpuRatios,
      receiveCpuRatios, sendCpu, peerSendCpu, receiveCpu, peerReceiveCpu;

  void add(const Ran& send, const Ran& peerSend, const Ran& receive, const Ran& peerReceive) {
    sends.push_back(*send.seconds);
    peerSends.push_back(*peerSend.seconds);
    receives.push_back(*receive.seconds);
    peerReceives.push_back(*peerReceive.seconds);
    sendRatios.push_back(*send.seconds / *peerSend.seconds);
    receiveRatios.push_back(*receive.seconds / *peerReceive.seconds);
    sendCpuRatios.push_back(send.cpu / peerSend.cpu);
    receiveCpuRatios.push_back(receive.cpu / peerReceive.cpu);
    sendCpu.push_back(send.cpu);
    peerSendCpu.push_back(peerSend.cpu);
    receiveCpu.push_back(receive.cpu);
    peerReceiveCpu.push_back(peerReceive.cpu);
  }
  // "send_s", "<peerSend>_s", "send_x", "send_x_max", "send_cpu_x", and the
  // same for the receive.
  void report(benchmark::State& state, const std::string& peerSend, const std::string& peerReceive) const {
    state.counters["send_s"] = median(sends);
    state.counters[peerSend + "_s"] = median(peerSends);
    state.counters["send_x"] = median(sendRatios);
    state.counters["send_x_max"] = percentile(sendRatios, 1.0);
    state.counters["send_cpu_x"] = median(sendCpuRatios);
    state.counters["send_cpu_s"] = median(sendCpu);
    state.counters[peerSend + "_cpu_s"] = median(peerSendCpu);
    state.counters["receive_s"] = median(receives);
    state.counters[peerReceive + "_s"] = median(peerReceives);
    state.counters["receive_x"] = median(receiveRatios);
    state.counters["receive_x_max"] = percentile(receiveRatios, 1.0);
    state.counters["receive_cpu_x"] = median(receiveCpuRatios);
    state.counters["receive_cpu_s"] = median(receiveCpu);
    state.counters[peerReceive + "_cpu_s"] = median(peerReceiveCpu);
  }
};

// Every file of the folder `name` under `root` is under `into` too, with its size.
bool sameTree(const fs::path& root, const fs::path& into, const std::string& name, std::size_t files, std::size_t size) {
  std::size_t seen = 0;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(into / name, error)) {
    if (!entry.is_regular_file()) continue;
    if (entry.file_size() != size || !fs::exists(root / name / fs::relative(entry.path(), into / name))) return false;
    ++seen;
  }
  return !error && seen == files;
}

// A folder of 100 folders of 100 files of 4 KiB (10,000 files), encrypted
// as the command sends by default: `ferrovane send --park` of it against
// `tar c | curl -T -` of it to nginx (a PUT of the archive), and `ferrovane
// receive` of the parked key (by its link) against `curl | tar x` of that
// archive from nginx. Each round runs the four in an order that turns each
// round and goes backwards every other one, every
// receive into a fresh folder on /dev/shm with a fresh home. "send_x" and
// "receive_x" are the medians of the rounds' wall ratios (goals 1.2x);
// "*_cpu_x" the same for the client's CPU (tar and curl together), the
// server's CPU beside it. With SERVER_BENCH_BASELINE naming another build
// of `ferrovane`, its send and receive run in the same rounds too
// ("baseline_*_x"): a change measured beside what it changed, under the
// same load.
void BM_Folder(benchmark::State& state) {
  Run& run = Run::shared();
  ServerProcess& server = run.loadServer();
  const int folders = static_cast<int>(state.range(0)) / 100;
  const std::size_t files = static_cast<std::size_t>(folders) * 100;
  const fs::path source = run.root() / "folder-source";
  const std::string name = "tree";
  writeFolder(source, name, folders, 100, 4096);
  const fs::path served = run.root() / "folder-served";
  fs::create_directories(served);
  Nginx nginx(run.root() / "nginx-folder", served, 64,
              "client_max_body_size 0; location / { dav_methods PUT; create_full_put_path on; }");
  const fs::path shm = fs::exists("/dev/shm") ? fs::path("/dev/shm") : run.root();
  const fs::path into = shm / ("server-bench-folder-" + std::to_string(::getpid()));
  const std::string api = server.apiUrl();
  int homes = 0;
  const auto home = [&] { return (run.root() / "homes" / ("folder-" + std::to_string(++homes))).string(); };
  const char* baselineProgram = std::getenv("SERVER_BENCH_BASELINE");
  const std::string baseline = baselineProgram ? baselineProgram : "";
  const auto sendBy = [&](const std::string& program) {
    return runToExit(program, {"send", "--park", "--server", api, "--home", home(), (source / name).string()}, "link: ");
  };
  const auto send = [&] { return sendBy(FERROVANE_EXECUTABLE); };
  const Ran parked = send();
  if (!parked.seconds || parked.wanted.empty()) {
    state.SkipWithError("the folder could not be parked");
    return;
  }
  const auto receiveBy = [&](const std::string& program) {
    fs::remove_all(into);
    fs::create_directories(into);
    Ran ran = runToExit(program, {"receive", "--yes", "--server", api, "--home", home(), "-o", into.string(), parked.wanted});
    if (!sameTree(source, into, name, files, 4096)) ran.seconds.reset();
    fs::remove_all(into);
    return ran;
  };
  const auto receive = [&] { return receiveBy(FERROVANE_EXECUTABLE); };
  const std::string tarUrl = nginx.url() + "tree.tar";
  const auto tarCurlPut = [&] {
    return runToExit("/bin/sh", {"-c", "set -e; tar c -C '" + source.string() + "' " + name +
                                           " | curl -sS -f --max-time 300 -T - '" + tarUrl + "'"});
  };
  const auto curlTarGet = [&] {
    fs::remove_all(into);
    fs::create_directories(into);
    Ran ran = runToExit("/bin/sh", {"-c", "set -e; curl -sS -f --max-time 300 '" + tarUrl + "' | tar x -C '" +
                                              into.string() + "'"});
    if (!sameTree(source, into, name, files, 4096)) ran.seconds.reset();
    fs::remove_all(into);
    return ran;
  };
  if (!tarCurlPut().seconds) {
    state.SkipWithError("tar | curl -T - to nginx failed");
    return;
  }
  SendReceiveRounds rounds;
  std::vector<double> serverSendCpu, serverReceiveCpu, baselineSendRatios, baselineReceiveRatios;
  const int steps = baseline.empty() ? 4 : 6;
  int round = 0;
  for (auto _ : state) {
    Ran s, r, tp, tg, bs, br;
    double serverCpuSend = 0, serverCpuReceive = 0;
    for (int step = 0; step < steps; ++step) {
      const double serverBefore = processCpuSeconds(server.pid());
      switch (runAt(round, step, steps)) {
        case 0:
          s = send();
          serverCpuSend = processCpuSeconds(server.pid()) - serverBefore;
          break;
        case 1: tp = tarCurlPut(); break;
        case 2:
          r = receive();
          serverCpuReceive = processCpuSeconds(server.pid()) - serverBefore;
          break;
        case 3: tg = curlTarGet(); break;
        case 4: bs = sendBy(baseline); break;
        case 5: br = receiveBy(baseline); break;
      }
    }
    ++round;
    if (const char* failed = failedRun({{&s, "the send failed"},
                                        {&r, "the receive failed"},
                                        {&tp, "tar | curl -T - failed"},
                                        {&tg, "curl | tar x failed"}})) {
      state.SkipWithError(failed);
      return;
    }
    rounds.add(s, tp, r, tg);
    serverSendCpu.push_back(serverCpuSend);
    serverReceiveCpu.push_back(serverCpuReceive);
    if (!baseline.empty()) {
      if (!bs.seconds || !br.seconds) {
        state.SkipWithError("the baseline's send or receive failed");
        return;
      }
      baselineSendRatios.push_back(*bs.seconds / *tp.seconds);
      baselineReceiveRatios.push_back(*br.seconds / *tg.seconds);
    }
  }
  state.counters["files"] = static_cast<double>(files);
  rounds.report(state, "tar_curl_put", "curl_tar_get");
  state.counters["send_server_cpu_s"] = median(serverSendCpu);
  state.counters["receive_server_cpu_s"] = median(serverReceiveCpu);
  if (!baseline.empty()) {
    state.counters["baseline_send_x"] = median(baselineSendRatios);
    state.counters["baseline_receive_x"] = median(baselineReceiveRatios);
  }
}
BENCHMARK(BM_Folder)->Arg(1000)->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- 1 GiB encrypted, and a typed key's exchange ------------------------------------------

// The command's encrypted send (parked) and receive (by its link) of 1 GiB
// against curl putting the same file to a plain key's data URL of the same
// server, and curl getting a plain parked copy. The server keeps its files
// on disk here (five parked GiB do not fit beside the machine's other work
// in memory); the receives go to /dev/shm. "send_x", "receive_x": medians
// of the rounds' wall ratios (goal 1.0x); "*_cpu_x" the clients' CPU
// (goal 1.3x), "*_cpu_s" the CPU seconds behind them. The order of the
// runs turns each round and goes backwards every other one. With
// SERVER_BENCH_BASELINE naming another build of `ferrovane`, its send and
// receive run in the same rounds too ("baseline_*_x", against the same
// curl runs).
void BM_EncryptedGiB(benchmark::State& state) {
  Run& run = Run::shared();
  const fs::path disk = fs::path("/var/tmp") / ("server-bench-gib-" + std::to_string(::getpid()));
  fs::create_directories(disk);
  struct Cleanup {
    fs::path path;
    ~Cleanup() { std::error_code ignored; fs::remove_all(path, ignored); }
  } cleanup{disk};
  ServerProcess server(disk / "server", Run::kLoadConfiguration);
  const fs::path source = run.root() / "gib.bin";
  bench::writeSampleFile(source, kGiB);
  const auto plain = parkOneGiB(server, source);
  if (!plain) {
    state.SkipWithError("the plain 1 GiB file could not be parked");
    return;
  }
  const std::string api = server.apiUrl();
  int homes = 0;
  const auto home = [&] { return (run.root() / "homes" / ("gib-" + std::to_string(++homes))).string(); };
  const char* baselineProgram = std::getenv("SERVER_BENCH_BASELINE");
  const std::string baseline = baselineProgram ? baselineProgram : "";
  const auto sendBy = [&](const std::string& program) {
    return runToExit(program, {"send", "--park", "--server", api, "--home", home(), source.string()}, "link: ");
  };
  const auto send = [&] { return sendBy(FERROVANE_EXECUTABLE); };
  const Ran parked = send();
  if (!parked.seconds || parked.wanted.empty()) {
    state.SkipWithError("the encrypted 1 GiB file could not be parked");
    return;
  }
  const fs::path into = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : run.root()) /
                        ("server-bench-gib-" + std::to_string(::getpid()));
  const auto receiveBy = [&](const std::string& program) {
    fs::remove_all(into);
    fs::create_directories(into);
    Ran ran = runToExit(program, {"receive", "--yes", "--server", api, "--home", home(), "-o", into.string(), parked.wanted});
    std::error_code error;
    if (fs::file_size(into / source.filename(), error) != kGiB) ran.seconds.reset();
    fs::remove_all(into);
    return ran;
  };
  const auto receive = [&] { return receiveBy(FERROVANE_EXECUTABLE); };
  ApiClient client(server, "127.0.4.2");
  const TestDevice owner = client.device("curl-owner");
  const auto curlPut = [&] {
    const std::string key =
        fvtest::createKey(client, owner, fvtest::files({{"big.bin", static_cast<int64_t>(kGiB)}})).json()["key"].asString();
    const std::string put = fvtest::fileList(client, owner, "send", key).json()["file"][0]["url"].asString();
    Ran ran = put.empty() ? Ran{} : runToExit("/usr/bin/curl", {"-sS", "-f", "--max-time", "300", "-T", source.string(), put});
    client.api("key/delete/" + key, platform::Dictionary{}, owner.bearer());
    return ran;
  };
  // Into a file beside where the command writes, as the command does.
  const auto curlGet = [&] {
    fs::remove_all(into);
    fs::create_directories(into);
    Ran ran = runToExit("/usr/bin/curl", {"-sS", "-f", "--max-time", "300", "-o", (into / "curl.bin").string(), plain->url});
    fs::remove_all(into);
    return ran;
  };
  SendReceiveRounds rounds, baselineRounds;
  const int steps = baseline.empty() ? 4 : 6;
  int round = 0;
  for (auto _ : state) {
    Ran s, r, p, g, bs, br;
    for (int step = 0; step < steps; ++step) {
      switch (runAt(round, step, steps)) {
        case 0: s = send(); break;
        case 1: p = curlPut(); break;
        case 2: r = receive(); break;
        case 3: g = curlGet(); break;
        case 4: bs = sendBy(baseline); break;
        case 5: br = receiveBy(baseline); break;
      }
    }
    ++round;
    if (const char* failed = failedRun({{&s, "the send failed"},
                                        {&r, "the receive failed"},
                                        {&p, "curl's put failed"},
                                        {&g, "curl's get failed"}})) {
      state.SkipWithError(failed);
      return;
    }
    rounds.add(s, p, r, g);
    if (!baseline.empty()) {
      if (!bs.seconds || !br.seconds) {
        state.SkipWithError("the baseline's send or receive failed");
        return;
      }
      baselineRounds.add(bs, p, br, g);
    }
  }
  rounds.report(state, "curl_put", "curl_get");
  if (!baseline.empty()) {
    state.counters["baseline_send_x"] = median(baselineRounds.sendRatios);
    state.counters["baseline_send_cpu_x"] = median(baselineRounds.sendCpuRatios);
    state.counters["baseline_receive_x"] = median(baselineRounds.receiveRatios);
    state.counters["baseline_receive_cpu_x"] = median(baselineRounds.receiveCpuRatios);
  }
}
BENCHMARK(BM_EncryptedGiB)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// A device-to-device send of a 1 KiB file received by its typed key, the
// receive's log (-v) read line by line as it comes: "exchange_ms" from its
// first exchange request to its key look-up, which follows the exchange's
// end (the messages through the server's mailbox and the CPace on both
// sides, on loopback; goal under 50 ms); "typed_ms" the receive's wall.
void BM_TypedExchange(benchmark::State& state) {
  Run& run = Run::shared();
  ServerProcess& server = run.loadServer();
  const fs::path source = run.root() / "typed-source" / "note.bin";
  fs::create_directories(source.parent_path());
  std::ofstream(source, std::ios::binary) << std::string(1024, 't');
  const std::string api = server.apiUrl();
  int homes = 0;
  const auto home = [&] { return (run.root() / "homes" / ("typed-" + std::to_string(++homes))).string(); };
  const fs::path into = run.root() / "typed-into";
  std::vector<double> exchanges, walls;
  for (auto _ : state) {
    fvtest::ChildProcess sender(FERROVANE_EXECUTABLE, {"send", "--server", api, "--home", home(), source.string()});
    std::string typed;
    for (int line = 0; line < 20 && typed.empty(); ++line) {
      const auto text = sender.nextLine(std::chrono::seconds(60));
      if (!text) break;
      if (text->starts_with("typed key: ")) typed = text->substr(11);
    }
    if (typed.empty()) {
      state.SkipWithError("the send printed no typed key");
      return;
    }
    fs::remove_all(into);
    const Clock::time_point start = Clock::now();
    // The log comes on stderr: joined to the output, which is read.
    fvtest::ChildProcess receiver("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>&1", FERROVANE_EXECUTABLE, "receive", "-v",
                                              "--yes", "--server", api, "--home", home(), "-o", into.string(), typed});
    std::optional<Clock::time_point> exchangeStart, exchangeEnd;
    while (auto line = receiver.nextLine(std::chrono::seconds(60))) {
      if (!exchangeStart && line->find("/files/exchange") != std::string::npos) exchangeStart = Clock::now();
      if (exchangeStart && !exchangeEnd && line->find("/key/search/") != std::string::npos) exchangeEnd = Clock::now();
    }
    const auto received = receiver.waitForExit(std::chrono::seconds(60));
    const double wall = secondsSince(start);
    while (sender.nextLine(std::chrono::seconds(60))) {
    }
    std::error_code error;
    if (received != 0 || sender.waitForExit(std::chrono::seconds(60)) != 0 || !exchangeEnd ||
        fs::file_size(into / source.filename(), error) != 1024) {
      state.SkipWithError("the typed key's receive failed");
      return;
    }
    exchanges.push_back(std::chrono::duration<double>(*exchangeEnd - *exchangeStart).count());
    walls.push_back(wall);
  }
  state.counters["exchange_ms"] = median(exchanges) * 1e3;
  state.counters["exchange_max_ms"] = percentile(exchanges, 1.0) * 1e3;
  state.counters["typed_ms"] = median(walls) * 1e3;
}
BENCHMARK(BM_TypedExchange)->Iterations(11)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- a key of 100,000 files --------------------------------------------------------------

void BM_ManyFilesKey(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  ServerProcess server(Run::shared().root() / "many-files", "");
  ApiClient client(server, "127.0.7.1");
  const TestDevice receiver = client.device("receiver");
  platform::Array list;
  for (std::size_t i = 0; i < count; ++i) {
    list.push_back(platform::Dictionary{{"name", "folder/file-" + std::to_string(i) + ".txt"}, {"size", 1}});
  }
  const std::string pid = std::to_string(server.pid());
  std::vector<double> create, send, put, recv, rss;
  for (auto _ : state) {
    // A device of its own each round: one device's live keys list at most
    // 200,000 files together.
    const TestDevice owner = client.device("owner");
    const long before = bench::statusKiB("VmRSS", pid);
    Clock::time_point start = Clock::now();
    const RawReply made = fvtest::createKey(client, owner, list);
    create.push_back(secondsSince(start) * 1e3);
    const std::string key = made.json()["key"].asString();
    start = Clock::now();
    const RawReply sent = fvtest::negotiate(client, owner, "send", key);
    send.push_back(secondsSince(start) * 1e3);
    if (made.status != 200 || sent.json()["file"].count() != count) {
      state.SkipWithError(("the key was not made: " + made.body.substr(0, 200)).c_str());
      return;
    }
    start = Clock::now();
    const int putStatus =
        client.call("PUT", fvtest::pathOfUrl(server, sent.json()["file"][count - 1]["url"].asString()), "x").status;
    put.push_back(secondsSince(start) * 1e3);
    start = Clock::now();
    const RawReply asked = fvtest::negotiate(client, receiver, "recv", key);
    recv.push_back(secondsSince(start) * 1e3);
    rss.push_back(static_cast<double>(bench::statusKiB("VmRSS", pid) - before) / 1024.0);
    if (putStatus != 200 || asked.json()["file"].count() != count) {
      state.SkipWithError("the key's files could not be put or listed");
      return;
    }
  }
  state.counters["files"] = static_cast<double>(count);
  state.counters["create_ms"] = median(create);
  state.counters["send_ms"] = median(send);
  state.counters["put_ms"] = median(put);
  state.counters["recv_ms"] = median(recv);
  state.counters["rss_MiB"] = median(rss);
}
BENCHMARK(BM_ManyFilesKey)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- the pages: a parked 1 GiB file and "Download all" of 1,000 files -------------------------

// curl's own time for a download, from its start to the last byte
// (`time_total`): without the process's start, which on a loaded machine
// varies more than a small download takes.
std::optional<double> curlOwnTime(const std::string& url) {
  fvtest::ChildProcess child("/usr/bin/curl",
                             {"-sS", "-f", "--max-time", "300", "-o", "/dev/null", "-w", "%{time_total}\n", url});
  const std::string line = child.readLine(std::chrono::seconds(300));
  if (child.waitForExit(std::chrono::seconds(300)) != 0 || line.empty()) return std::nullopt;
  return std::strtod(line.c_str(), nullptr);
}

// The key page's download of the parked 1 GiB file, by curl, against curl
// of the same file from nginx: "web_x" is the median of the rounds' ratios
// (goal 1.1x). A browser's own download cannot be timed reliably from
// here (its download manager reports when it renames the file, after its
// own checks), so curl stands in for it, fetching the page's link.
void BM_WebDownload(benchmark::State& state) {
  Run& run = Run::shared();
  ServerProcess& server = run.loadServer();
  const fs::path source = run.root() / "web-big.bin";
  bench::writeSampleFile(source, kGiB);
  const auto parked = parkOneGiB(server, source);
  fs::remove(source);
  if (!parked) {
    state.SkipWithError("the 1 GiB file could not be parked");
    return;
  }
  Nginx nginx(run.root() / "nginx-web", server.data() / "files");
  const std::string nginxUrl = nginx.url() + fs::relative(parked->stored, server.data() / "files").string();
  const std::string pageUrl = server.url() + "r/" + parked->key + "/0/big.bin";
  std::vector<double> nginxSeconds, webSeconds, ratios;
  int round = 0;
  for (auto _ : state) {
    std::optional<double> n, w;
    for (int step = 0; step < 2; ++step) {
      if ((step + round) % 2 == 0) {
        n = curlDownload(nginxUrl);
      } else {
        w = curlDownload(pageUrl);
      }
    }
    ++round;
    if (!n || !w) {
      state.SkipWithError(!n ? "the nginx download failed" : "the page's download failed");
      return;
    }
    nginxSeconds.push_back(*n);
    webSeconds.push_back(*w);
    ratios.push_back(*w / *n);
  }
  state.counters["nginx_s"] = median(nginxSeconds);
  state.counters["web_s"] = median(webSeconds);
  state.counters["web_x"] = median(ratios);
  state.counters["web_x_max"] = percentile(ratios, 1.0);
}
BENCHMARK(BM_WebDownload)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// "Download all" of a parked key of 1,000 files of 4,000 bytes (all.zip,
// written as it is sent), by curl, against curl fetching the same bytes as
// one file from nginx (the archive saved once): "zip_x" is the median of
// the rounds' ratios (goal: no slower, 1.0x). Timed by curl itself
// (`time_total`): the two take a few tens of milliseconds, less than
// curl's start varies by on a shared machine.
void BM_WebZip(benchmark::State& state) {
  Run& run = Run::shared();
  ServerProcess& server = run.loadServer();
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto parked = parkSmallFiles(server, count, 4000);
  if (!parked) {
    state.SkipWithError("the files could not be parked");
    return;
  }
  const fs::path root = run.root() / "zip-root";
  fs::create_directories(root);
  const std::string zipUrl = server.url() + "r/" + parked->key + "/all.zip";
  if (!timed("/usr/bin/curl", {"-sS", "-f", "--max-time", "300", "-o", (root / "all.zip").string(), zipUrl})) {
    state.SkipWithError("the first all.zip failed");
    return;
  }
  Nginx nginx(run.root() / "nginx-zip", root);
  const std::string nginxUrl = nginx.url() + "all.zip";
  std::vector<double> nginxSeconds, zipSeconds, ratios;
  int round = 0;
  for (auto _ : state) {
    std::optional<double> n, z;
    for (int step = 0; step < 2; ++step) {
      if ((step + round) % 2 == 0) {
        n = curlOwnTime(nginxUrl);
      } else {
        z = curlOwnTime(zipUrl);
      }
    }
    ++round;
    if (!n || !z) {
      state.SkipWithError(!n ? "the nginx download failed" : "all.zip failed");
      return;
    }
    nginxSeconds.push_back(*n);
    zipSeconds.push_back(*z);
    ratios.push_back(*z / *n);
  }
  std::error_code error;
  state.counters["files"] = static_cast<double>(count);
  state.counters["zip_bytes"] = static_cast<double>(fs::file_size(root / "all.zip", error));
  state.counters["nginx_s"] = median(nginxSeconds);
  state.counters["zip_s"] = median(zipSeconds);
  state.counters["zip_x"] = median(ratios);
  state.counters["zip_x_max"] = percentile(ratios, 1.0);
}
BENCHMARK(BM_WebZip)->Arg(1000)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- a key-guessing client ------------------------------------------------------------------

void BM_KeyGuessing(benchmark::State& state) {
  ServerProcess& server = Run::shared().guessingServer();
  const double seconds = static_cast<double>(state.range(0));
  ApiClient owners(server, "127.0.5.1");
  const TestDevice owner = owners.device("owner");
  for (int i = 0; i < 20; ++i) fvtest::createKey(owners, owner, fvtest::files({{"a", 1}}));
  ApiClient guesser(server, "127.0.5.2");
  const TestDevice device = guesser.device("guesser");
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> digits(0, 999'999);

  for (auto _ : state) {
    std::int64_t asked = 0, told = 0, found = 0, limited = 0, other = 0;
    auto connection = std::make_unique<RawConnection>(server.address(), server.port(), guesser.source());
    const Clock::time_point start = Clock::now();
    while (secondsSince(start) < seconds) {
      char key[8];
      std::snprintf(key, sizeof key, "%06d", digits(random));
      const std::string request =
          asked % 2 ? fvtest::rawRequest("GET", "/r/" + std::string(key), "")
                    : fvtest::rawRequest("POST", "/api/v1/key/search/" + std::string(key), "{}",
                                         {device.bearer(), "Content-Type: application/json"});
      RawReply reply;
      if (connection->send(request)) reply = connection->read(std::chrono::seconds(5));
      if (reply.status == 0) {
        connection = std::make_unique<RawConnection>(server.address(), server.port(), guesser.source());
        continue;
      }
      ++asked;
      if (reply.status == 429) {
        ++limited;
      } else if (reply.status == 404 || reply.status == 200) {
        ++told;
        found += reply.status == 200 ? 1 : 0;
      } else {
        ++other;
      }
    }
    const double elapsed = secondsSince(start);
    // What the wrong-key budget refills in that time, on top of a full one.
    const double allowed = std::ceil(kWrongKeysPerMinute * (1 + elapsed / 60));
    state.counters["guesses_per_s"] = static_cast<double>(asked) / elapsed;
    state.counters["answered_429"] = static_cast<double>(limited);
    state.counters["told"] = static_cast<double>(told);
    state.counters["live_found"] = static_cast<double>(found);
    state.counters["other"] = static_cast<double>(other);
    state.counters["budget"] = allowed;
    state.counters["beyond_budget"] = std::max(0.0, static_cast<double>(told) - allowed);
  }
}
BENCHMARK(BM_KeyGuessing)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  fvbench::raiseOpenFileLimit();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
