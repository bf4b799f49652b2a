// One large file through the application's screens (ferrovane-ui walking
// the send and the receive road, drawing off, the progress screens live)
// beside the command-line program (ferrovane send and receive) moving the
// same file through the same local key server in the same run.
//
// Both sides are timed alike: from the start of the sending process to the
// moment the receiving side reports the transfer complete, that is the
// receiving program's summary line ("1 files, ... in ... s") and the
// receiving road's "result screen" line, printed as its result screen comes
// on top. So both include their start-up and the key negotiation; neither
// includes what follows the receive (the walk home, the sender's own end,
// the processes' exits). The screens keep their own pace: the receive
// screen starts the receive half a second after Start, and the progress
// screen leaves for the result half a second after the session ended; both
// are in the screens' time. "MiB_per_s" is the file's size over that time.
//
// "recv_redraws_per_report" and "send_redraws_per_report": the rows the
// receiver's and the sender's progress screens redrew per engine report
// they took (the screens redraw at most one row for a byte report); 0 for a
// sender whose progress screen came after the last byte.
//
// The files (the sender's document, the server's copy, the received one)
// live in /dev/shm unless TMPDIR says otherwise, so that the disk's
// write-back does not decide the comparison.
//
//   ui_road_bench [--benchmark_filter=...]   (sizes: 64 MiB and 1 GiB)

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/LocalKeyServer.h"
#include "testing/ChildProcess.h"
#include "testing/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RoadBench {
 public:
  static RoadBench& shared() {
    auto& bench = instance();
    if (!bench) bench.reset(new RoadBench());
    return *bench;
  }
  // Stops the key server and removes the files; at the end of the run.
  static void close() { instance().reset(); }

  const std::string& api() const { return server_.api(); }

  // The sender's home with one document of `size` bytes, "big.bin".
  fs::path senderHome(std::uint64_t size) {
    const fs::path home = dir_.path() / ("sender-" + std::to_string(size));
    bench::writeSampleFile(home / "Documents" / "big.bin", size);
    return home;
  }

  // An empty receiver's home (the last one's files removed).
  fs::path freshReceiverHome() {
    const fs::path home = dir_.path() / "receiver";
    fs::remove_all(home);
    return home;
  }

  // Removes the key server's copies of the transfers that are over: the
  // server keeps every file it relayed, so a few runs of 1 GiB would
  // otherwise fill the memory /dev/shm lives in.
  void dropServerCopies() {
    std::error_code ec;
    for (const auto& store : fs::directory_iterator(dir_.path(), ec))
      if (store.path().filename().string().starts_with("keyserver-"))
        for (const auto& transfer : fs::directory_iterator(store.path(), ec)) fs::remove_all(transfer.path(), ec);
  }

 private:
  static std::unique_ptr<RoadBench>& instance() {
    static std::unique_ptr<RoadBench> bench;
    return bench;
  }

  RoadBench() = default;

  fvtest::TemporaryDirectory dir_{"ui-road-bench"};
  bench::LocalKeyServer server_{dir_.path()};
};

// The rest of the line of `child` that starts with `prefix`; none when the
// output ends (or stalls for ten minutes) first.
std::optional<std::string> lineStartingWith(fvtest::ChildProcess& child, const std::string& prefix) {
  for (std::string line = child.readLine(600s); !line.empty(); line = child.readLine(600s))
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  return std::nullopt;
}

enum class Mover { Screens, Command };

// What one send and receive took.
struct Moved {
  bool ok = false;
  double seconds = 0;
  // Both progress screens' counts (screens only).
  std::uint64_t receiverReports = 0, receiverRows = 0, senderReports = 0, senderRows = 0;
};

// Reads "progress screen: N reports, M row redraws" among `child`'s
// remaining lines, if it prints one.
void readRedraws(fvtest::ChildProcess& child, std::uint64_t& reports, std::uint64_t& rows) {
  const auto counts = lineStartingWith(child, "progress screen: ");
  unsigned long long r = 0, m = 0;
  if (counts && std::sscanf(counts->c_str(), "%llu reports, %llu row redraws", &r, &m) == 2) {
    reports = r;
    rows = m;
  }
}

// One send and receive.
Moved moveOnce(Mover mover, std::uint64_t size) {
  auto& bench = RoadBench::shared();
  const fs::path sender = bench.senderHome(size);
  const fs::path receiver = bench.freshReceiverHome();
  const std::string program = mover == Mover::Screens ? FERRO_UI_EXECUTABLE : FERRO_COMMAND_EXECUTABLE;
  auto arguments = [&](const fs::path& home, std::vector<std::string> road) {
    std::vector<std::string> all;
    if (mover == Mover::Command) all.push_back(road.front());
    all.insert(all.end(), {"--home", home.string(), "--server", bench.api()});
    if (mover == Mover::Screens) {
      all.insert(all.end(), {"--no-screenshots", "--drive", road.front()});
    }
    all.insert(all.end(), road.begin() + 1, road.end());
    return all;
  };
  Moved moved;
  const auto start = std::chrono::steady_clock::now();
  const std::string document =
      mover == Mover::Screens ? std::string("big.bin") : (sender / "Documents" / "big.bin").string();
  fvtest::ChildProcess send(program, arguments(sender, {"send", document}));
  const auto key = lineStartingWith(send, "key: ");
  if (!key || key->empty()) return moved;
  std::vector<std::string> road = {"receive", *key};
  if (mover == Mover::Command) {
    // The command receives into the folder it is given (else the current one).
    fs::create_directories(receiver / "Documents");
    road = {"receive", "-o", (receiver / "Documents").string(), *key};
  }
  fvtest::ChildProcess receive(program, arguments(receiver, road));
  // The receiving side's word that the transfer is complete.
  const bool complete =
      lineStartingWith(receive, mover == Mover::Screens ? "result screen" : "received 1 file, ").has_value();
  moved.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (mover == Mover::Screens) {
    readRedraws(receive, moved.receiverReports, moved.receiverRows);
    readRedraws(send, moved.senderReports, moved.senderRows);
  }
  const int received = receive.waitForExit();
  const int sent = send.waitForExit();
  std::error_code ec;
  moved.ok = complete && received == 0 && sent == 0 && fs::file_size(receiver / "Documents" / "big.bin", ec) == size;
  bench.dropServerCopies();
  return moved;
}

double perReport(std::uint64_t rows, std::uint64_t reports) {
  return reports == 0 ? 0.0 : static_cast<double>(rows) / static_cast<double>(reports);
}

void moveFile(benchmark::State& state, Mover mover) {
  const auto size = static_cast<std::uint64_t>(state.range(0));
  Moved all;
  for (auto _ : state) {
    const Moved moved = moveOnce(mover, size);
    if (!moved.ok) {
      state.SkipWithError("the transfer failed");
      return;
    }
    state.SetIterationTime(moved.seconds);
    all.receiverReports += moved.receiverReports;
    all.receiverRows += moved.receiverRows;
    all.senderReports += moved.senderReports;
    all.senderRows += moved.senderRows;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
  state.counters["MiB_per_s"] = benchmark::Counter(static_cast<double>(size) / (1 << 20) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
  if (mover == Mover::Screens) {
    state.counters["recv_redraws_per_report"] = perReport(all.receiverRows, all.receiverReports);
    state.counters["send_redraws_per_report"] = perReport(all.senderRows, all.senderReports);
    state.counters["recv_reports"] =
        benchmark::Counter(static_cast<double>(all.receiverReports), benchmark::Counter::kAvgIterations);
  }
}

void BM_Screens(benchmark::State& state) { moveFile(state, Mover::Screens); }
void BM_Command(benchmark::State& state) { moveFile(state, Mover::Command); }

// Interleaved, so that a change in the machine's load hits both sides.
BENCHMARK(BM_Screens)->Arg(64 << 20)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Command)->Arg(64 << 20)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Screens)->Arg(1 << 30)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Command)->Arg(1 << 30)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("TMPDIR")) setenv("TMPDIR", "/dev/shm", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  RoadBench::close();
  return 0;
}
