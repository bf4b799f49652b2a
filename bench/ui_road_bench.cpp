// One large file through the application's screens (ferrovane-ui walking
// the send and the receive road, drawing off, the progress screen live)
// beside the command-line program (ferrovane send and receive) moving the
// same file through the same local key server in the same run. Each side
// is timed from the start of its sender to the end of both processes, so
// both include their start-up, the key negotiation and the end of the
// session; "MiB_per_s" is the file's size over that time.
//
// The files (the sender's document, the server's copy, the received one)
// live in /dev/shm unless TMPDIR says otherwise, so that the disk's
// write-back does not decide the comparison.
//
//   ui_road_bench [--benchmark_filter=...]   (sizes: 64 MiB and 1 GiB)

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/ChildProcess.h"
#include "testing/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RoadBench {
 public:
  static RoadBench& shared() {
    static auto* bench = new RoadBench();
    return *bench;
  }

  const std::string& api() const { return api_; }

  // The sender's home with one document of `size` bytes, "big.bin".
  fs::path senderHome(std::uint64_t size) {
    const fs::path home = dir_.path() / ("sender-" + std::to_string(size));
    const fs::path file = home / "Documents" / "big.bin";
    if (!fs::exists(file)) {
      fs::create_directories(file.parent_path());
      std::ofstream out(file, std::ios::binary);
      std::vector<char> block(1 << 20);
      std::uint32_t x = 12345;
      for (auto& b : block) b = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
      for (std::uint64_t written = 0; written < size; written += block.size()) {
        block[0] = static_cast<char>(written >> 20);  // no two blocks alike
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - written)));
      }
    }
    return home;
  }

  // An empty receiver's home (the last one's files removed).
  fs::path freshReceiverHome() {
    const fs::path home = dir_.path() / "receiver";
    fs::remove_all(home);
    return home;
  }

 private:
  RoadBench() {
    server_ = std::make_unique<fvtest::ChildProcess>(
        FERRO_KEYSERVER_EXECUTABLE, std::vector<std::string>{"--data", dir_.path().string()});
    const std::string line = server_->readLine(30s);
    const std::string prefix = "ferro-keyserver listening on ";
    if (!line.starts_with(prefix)) throw std::runtime_error("the key server did not start");
    api_ = line.substr(prefix.size());
  }

  fvtest::TemporaryDirectory dir_{"ui-road-bench"};
  std::unique_ptr<fvtest::ChildProcess> server_;
  std::string api_;
};

// The line of `child` that starts with `prefix`, without it; "" when none.
std::string lineStartingWith(fvtest::ChildProcess& child, const std::string& prefix) {
  for (std::string line = child.readLine(600s); !line.empty(); line = child.readLine(600s))
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  return {};
}

enum class Mover { Screens, Command };

// One send and receive; its seconds, or a negative number when it failed.
double moveOnce(Mover mover, std::uint64_t size) {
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
  const auto start = std::chrono::steady_clock::now();
  const std::string document =
      mover == Mover::Screens ? std::string("big.bin") : (sender / "Documents" / "big.bin").string();
  fvtest::ChildProcess send(program, arguments(sender, {"send", document}));
  const std::string key = lineStartingWith(send, "key: ");
  if (key.empty()) return -1;
  fvtest::ChildProcess receive(program, arguments(receiver, {"receive", key}));
  const int received = receive.waitForExit();
  const int sent = send.waitForExit();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (received != 0 || sent != 0 || fs::file_size(receiver / "Documents" / "big.bin") != size) return -1;
  return seconds;
}

void moveFile(benchmark::State& state, Mover mover) {
  const auto size = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    const double seconds = moveOnce(mover, size);
    if (seconds < 0) {
      state.SkipWithError("the transfer failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
  state.counters["MiB_per_s"] = benchmark::Counter(static_cast<double>(size) / (1 << 20) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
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
  return 0;
}
