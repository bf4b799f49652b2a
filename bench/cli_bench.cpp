// What the command-line program costs as a process, beside the curl command
// doing the same in the same run: `ferrovane --help` beside `curl --help`
// (and `--version` beside `--version`),
// and `ferrovane receive` of a parked key holding one file of 1 KiB or
// 1 GiB beside `curl -o` getting the same file from the same local file
// server. Each iteration is one round: the program once, then curl once,
// each a child process; the counters are medians over the rounds.
//
// Per side: "cpu_ms" the child's user and system CPU time and "rss_MiB"
// its peak resident size (both from wait4, through child_rusage), "libs"
// the shared objects the dynamic loader mapped into it (counted in one
// extra, untimed run with LD_DEBUG=files, libraries loaded later included);
// "*_x" the program's figure over curl's. The program's receive includes
// everything it does for the key (its device's login, the key look-up, the
// file server's list); curl gets the bytes from the URL that the engine,
// run in this process, negotiated for it.
//
// The files (the parked source, the server's copy, the received ones) live
// in /dev/shm unless TMPDIR says otherwise.
//
//   cli_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/BenchSandbox.h"
#include "bench/LocalKeyServer.h"
#include "engine/DefaultValue.h"
#include "engine/DownloadTask.h"
#include "engine/UploadTask.h"
#include "platform/core/Log.h"
#include "platform/runtime/RunLoop.h"
#include "testing/TemporaryDirectory.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench::LocalKeyServer;
using fv::BaseTask;

// What one child process cost.
struct Cost {
  bool ok = false;
  double cpuMs = 0;
  double rssMiB = 0;
};

// Runs `argv` (found on PATH) with standard output and error going nowhere,
// with `extraEnvironment` ("NAME=value") added; waits for it. Its exit
// status, or -1.
int runQuietly(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (const auto& e : extraEnvironment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (failed != 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `argv` as runQuietly does, through child_rusage (see there why), and
// answers what it cost; not ok unless it exited with `acceptedStatus`.
Cost runMeasured(const std::vector<std::string>& argv, int acceptedStatus, const fs::path& scratch) {
  const fs::path report = scratch / "rusage";
  std::vector<std::string> measured{FERRO_CHILD_RUSAGE_EXECUTABLE, report.string()};
  measured.insert(measured.end(), argv.begin(), argv.end());
  Cost cost;
  if (runQuietly(measured) != 0) return cost;
  std::ifstream in(report);
  int status = -1;
  double userUs = 0, systemUs = 0, peakKiB = 0;
  if (!(in >> status >> userUs >> systemUs >> peakKiB)) return cost;
  cost.ok = status == acceptedStatus;
  cost.cpuMs = (userUs + systemUs) / 1e3;
  cost.rssMiB = peakKiB / 1024;
  return cost;
}

// One run of `argv` with the shared objects the dynamic loader mapped into
// it counted into `libraries` (0 when the run failed); it is not measured.
Cost countLibraries(const std::vector<std::string>& argv, int acceptedStatus, const fs::path& scratch,
                    int& libraries) {
  const fs::path prefix = scratch / "ld-debug";
  Cost run;
  run.ok = runQuietly(argv, {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + prefix.string()}) == acceptedStatus;
  std::set<std::string> objects;
  for (const auto& entry : fs::directory_iterator(scratch)) {
    if (!entry.path().filename().string().starts_with("ld-debug.")) continue;
    std::ifstream log(entry.path());
    for (std::string line; std::getline(log, line);) {
      const auto file = line.find("file=");
      if (file != std::string::npos && line.find("generating link map") != std::string::npos)
        objects.insert(line.substr(file + 5, line.find(' ', file) - file - 5));
    }
    fs::remove(entry.path());
  }
  libraries = run.ok ? static_cast<int>(objects.size()) : 0;
  return run;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The costs of the rounds for one side.
struct Side {
  std::vector<double> cpuMs, rssMiB;
  int libraries = 0;

  void add(const Cost& cost) {
    cpuMs.push_back(cost.cpuMs);
    rssMiB.push_back(cost.rssMiB);
  }
};

void report(benchmark::State& state, const Side& program, const Side& curl) {
  auto ratio = [](double ours, double theirs) { return theirs > 0 ? ours / theirs : 0.0; };
  state.counters["cpu_ms"] = median(program.cpuMs);
  state.counters["curl_cpu_ms"] = median(curl.cpuMs);
  state.counters["cpu_x"] = ratio(median(program.cpuMs), median(curl.cpuMs));
  state.counters["rss_MiB"] = median(program.rssMiB);
  state.counters["curl_rss_MiB"] = median(curl.rssMiB);
  state.counters["rss_x"] = ratio(median(program.rssMiB), median(curl.rssMiB));
  state.counters["libs"] = program.libraries;
  state.counters["curl_libs"] = curl.libraries;
  state.counters["libs_x"] = ratio(program.libraries, curl.libraries);
}

class Options : public fv::DefaultValue {
 public:
  explicit Options(std::string api) : api_(std::move(api)) {}
  fv::OptionalText getApiServer() const override { return api_; }
  fv::OptionalText getDownloadPath() const override { return downloadPath; }
  fv::OptionalText downloadPath;

 private:
  std::string api_;
};

// How CurlDownloadTask runs curl (measured, or counting its libraries),
// and what the last run cost.
std::function<Cost(const std::vector<std::string>&)> runCurl;
Cost lastCurl;

// The engine's receive of a key with the bytes got by the curl command.
class CurlDownloadTask : public fv::DownloadTask {
 public:
  using DownloadTask::DownloadTask;

 protected:
  void doTransferData() override {
    auto file = currentFile();
    beginDataRequest();
    lastCurl = runCurl({"curl", "-sS", "-f", "-o", currentPartialPath(), file->url()->absoluteString()});
    if (lastCurl.ok) file->setTransferSize(file->totalSize());
    endDataRequest(lastCurl.ok ? 200 : 500);
  }
};

// The key server (a child process), the parked keys and the homes.
class Bench {
 public:
  static Bench& shared() {
    auto& bench = instance();
    if (!bench) bench.reset(new Bench());
    return *bench;
  }
  // Stops the key server and removes the files; at the end of the run.
  static void close() { instance().reset(); }

  const fs::path& scratch() const { return scratch_; }
  const std::string& api() const { return server_.api(); }

  // A parked key holding one file "big.bin" of `size` bytes; empty when the
  // upload failed.
  const std::string& parkedKey(std::uint64_t size) {
    auto& key = keys_[size];
    if (!key.empty()) return key;
    const std::string source = (dir_.path() / ("source-" + std::to_string(size))).string();
    bench::writeSampleFile(source, size);
    auto task =
        BaseTask::create<fv::UploadTask>({}, std::vector<fv::UploadFileInfo>{{"big.bin", source}}, true);
    if (run(*task)) key = *task->key();
    fs::remove(source);
    return key;
  }

  // The program's receiving home, kept from round to round as a user's is.
  fs::path receiverHome() const { return dir_.path() / "receiver"; }
  // Where the program receives (-o): emptied before each round.
  void emptyReceivedDocuments() {
    fs::remove_all(receiverHome() / "Documents");
    fs::create_directories(receiverHome() / "Documents");
  }
  bool receivedWhole(std::uint64_t size) const {
    std::error_code ec;
    return fs::file_size(receiverHome() / "Documents" / "big.bin", ec) == size;
  }

  // Receives `key` with curl getting the bytes through `curl`, into a fresh
  // directory; what that run of curl cost (not ok unless the whole file
  // came).
  Cost receiveWithCurl(const std::string& key, std::uint64_t size,
                       std::function<Cost(const std::vector<std::string>&)> curl) {
    const fs::path received = dir_.path() / "curl-received";
    fs::remove_all(received);
    fs::create_directories(received);
    options_->downloadPath = received.string();
    lastCurl = {};
    runCurl = std::move(curl);
    auto task = BaseTask::create<CurlDownloadTask>({}, key);
    std::error_code ec;
    if (!run(*task) || fs::file_size(received / "big.bin", ec) != size) return {};
    return lastCurl;
  }

 private:
  static std::unique_ptr<Bench>& instance() {
    static std::unique_ptr<Bench> bench;
    return bench;
  }

  Bench() { fs::create_directories(scratch_); }

  // Runs the task to its end on this thread's loop; true when it succeeded.
  template <class Task>
  bool run(Task& task) {
    task.setOptionValues(options_);
    task.run();
    platform::RunLoop::current()->runUntil([&] { return task.isFinished(); });
    return !task.isCancelled() && task.getFileStateList().size() == 1 && task.getFileStateList()[0]->isComplete();
  }

  fvtest::TemporaryDirectory dir_{"cli-bench"};
  // This process's own device (the uploads, curl's receives).
  bench::BenchSandbox sandbox_{"cli-bench-sandbox"};
  fs::path scratch_ = dir_.path() / "scratch";
  LocalKeyServer server_{dir_.path()};
  std::shared_ptr<Options> options_ = std::make_shared<Options>(server_.api());
  std::map<std::uint64_t, std::string> keys_;
};

// `ferrovane WORD` beside `curl WORD`, both ending with status 0: what the
// program costs before it does any work (its libraries, its start).
void measureBesideCurl(benchmark::State& state, const std::string& word) {
  const std::vector<std::string> program{FERRO_COMMAND_EXECUTABLE, word}, curl{"curl", word};
  const fs::path& scratch = Bench::shared().scratch();
  Side ours, theirs;
  countLibraries(program, 0, scratch, ours.libraries);
  countLibraries(curl, 0, scratch, theirs.libraries);
  for (auto _ : state) {
    const Cost a = runMeasured(program, 0, scratch), b = runMeasured(curl, 0, scratch);
    if (!a.ok || !b.ok) {
      state.SkipWithError("a run failed");
      return;
    }
    ours.add(a);
    theirs.add(b);
  }
  report(state, ours, theirs);
}

void BM_Help(benchmark::State& state) { measureBesideCurl(state, "--help"); }
void BM_Version(benchmark::State& state) { measureBesideCurl(state, "--version"); }

void BM_Receive(benchmark::State& state) {
  auto& bench = Bench::shared();
  const auto size = static_cast<std::uint64_t>(state.range(0));
  const std::string key = bench.parkedKey(size);
  if (key.empty()) {
    state.SkipWithError("the parked upload failed");
    return;
  }
  const std::vector<std::string> program{FERRO_COMMAND_EXECUTABLE, "receive", "--home",
                                        bench.receiverHome().string(), "--server", bench.api(),
                                        "-o", (bench.receiverHome() / "Documents").string(), key};
  auto measured = [&](const std::vector<std::string>& argv) { return runMeasured(argv, 0, bench.scratch()); };
  Side ours, theirs;
  // The counting runs, which also make the program's device and bring the
  // file into the page cache.
  bench.emptyReceivedDocuments();
  countLibraries(program, 0, bench.scratch(), ours.libraries);
  bench.receiveWithCurl(key, size, [&](const std::vector<std::string>& argv) {
    return countLibraries(argv, 0, bench.scratch(), theirs.libraries);
  });
  for (auto _ : state) {
    bench.emptyReceivedDocuments();
    const Cost a = runMeasured(program, 0, bench.scratch());
    const bool whole = a.ok && bench.receivedWhole(size);
    const Cost b = bench.receiveWithCurl(key, size, measured);
    if (!whole || !b.ok) {
      state.SkipWithError("a receive failed");
      return;
    }
    ours.add(a);
    theirs.add(b);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
  report(state, ours, theirs);
}

BENCHMARK(BM_Help)->Iterations(21)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Version)->Iterations(21)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Receive)->Arg(1 << 10)->Iterations(11)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Receive)->Arg(1 << 30)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("TMPDIR") && fs::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
  // The engine logs every state change; a benchmark wants none of it.
  platform::setLogSink(platform::discardLogLine);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Bench::close();
  return 0;
}
