// The transfer engine moving one large file through the local key server on
// loopback, beside the curl command doing the same PUT and GET against the
// same server. Both go through the same key and file-list negotiation (the
// engine's); only the mover of the bytes differs. The key server runs as a
// child process (ferro-keyserver), so this process's memory is the engine's:
// run it under /usr/bin/time -v with --benchmark_filter=Engine for the
// engine's peak. "peak_MiB" is this process's peak resident size after each
// benchmark, counted afresh for each. "cpu_s_per_GiB" is the CPU time
// (user and system) spent per GiB moved by this process and the children it
// waited for (the curl commands; the key server is not among them).
//
// ReceiveVsCurl compares the commands: `ferrovane receive` of a parked key
// beside `curl -o` of the same file's URL, each a child process of this one,
// one after the other in each round (the order alternates from round to
// round), against the same key server. A round is one repetition; take the
// medians. "recv_s" and "curl_s" are wall times from the start of the
// process to its exit ("wall_ratio" their quotient, the receive's time is
// the benchmark's), "recv_cpu_s" and "curl_cpu_s" the CPU time (user and
// system, all threads) each process used, "server_cpu_ratio" the key
// server's CPU time serving the receive over its time serving curl. The
// receive's time includes what the command does before and after the bytes
// (its start, the key look-up and negotiation, the move into place); curl's
// URL was found beforehand. "recv_start_s" and "curl_start_s" are the wall
// times of each program only starting and ending (`ferrovane` printing its
// usage, `curl --version`) in the same round: what loading the program
// costs, apart from the receive. FERROVANE=<path> runs another build of the
// command (an older one, for a before-and-after comparison).
//
// The files (the source, the server's copy, the received one) live in
// /dev/shm unless TMPDIR says otherwise: on a disk, write-back of the
// gigabytes written before throttles whichever benchmark comes next, and the
// comparison would measure the disk.
//
//   transfer_bench [--benchmark_filter=...]   (sizes: 64 MiB and 1 GiB)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/ProcessMemory.h"
#include "engine/DownloadTask.h"
#include "engine/UploadTask.h"
#include "platform/core/Log.h"
#include "platform/core/Url.h"
#include "platform/net/UrlConnection.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/FileHandle.h"
#include "platform/storage/FileManager.h"
#include "testing/TemporaryDirectory.h"

extern char** environ;

namespace {

using fv::BaseTask;

using bench::resetPeakMemory;
using bench::statusKiB;

// CPU seconds used so far by this process and its waited-for children.
double cpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    for (const timeval& t : {usage.ru_utime, usage.ru_stime})
      total += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  }
  return total;
}

// Sets the CPU-per-GiB counter from the CPU spent moving `bytes` in all.
void reportCpu(benchmark::State& state, double cpu, std::uint64_t bytes) {
  state.counters["cpu_s_per_GiB"] = bytes == 0 ? 0.0 : cpu / (static_cast<double>(bytes) / (1u << 30));
}

// CPU seconds used by the children waited for so far.
double childCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  double total = 0;
  for (const timeval& t : {usage.ru_utime, usage.ru_stime})
    total += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  return total;
}

// Runs a program (its standard output dropped) and waits for it; its exit
// status, or -1.
int runProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The wall and CPU time of one program run.
struct Timed {
  bool ok = false;
  double seconds = 0;
  double cpu = 0;
};

Timed timeProgram(const std::vector<std::string>& argv, int success = 0) {
  Timed timed;
  const double cpuBefore = childCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  timed.ok = runProgram(argv) == success;
  timed.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  timed.cpu = childCpuSeconds() - cpuBefore;
  return timed;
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

// The same upload with curl putting the bytes.
class CurlUploadTask : public fv::UploadTask {
 public:
  using UploadTask::UploadTask;

 protected:
  void doTransferData() override {
    auto file = currentFile();
    beginDataRequest();
    const int status = runProgram({"curl", "-sS", "-f", "-H", "Expect:", "-T", *file->path(), "-o", "/dev/null",
                                   file->url()->absoluteString()});
    if (status == 0) file->setTransferSize(file->totalSize());
    endDataRequest(status == 0 ? 200 : 500);
  }
};

// The same download with curl getting the bytes.
class CurlDownloadTask : public fv::DownloadTask {
 public:
  using DownloadTask::DownloadTask;

  // The URL of the last file fetched.
  std::string url;

 protected:
  void doTransferData() override {
    auto file = currentFile();
    url = file->url()->absoluteString();
    beginDataRequest();
    const int status = runProgram({"curl", "-sS", "-f", "-o", currentPartialPath(), file->url()->absoluteString()});
    if (status == 0) file->setTransferSize(file->totalSize());
    endDataRequest(status == 0 ? 200 : 500);
  }
};

// The key server (a child process), the files to send and the options.
class Bench {
 public:
  static Bench& shared() {
    static Bench bench;
    return bench;
  }

  ~Bench() {
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
  }

  const std::string& source(std::uint64_t size) {
    auto& path = sources_[size];
    if (!path.empty()) return path;
    path = dir_.file("source-" + std::to_string(size)).string();
    auto file = platform::FileHandle::create(path);
    platform::Bytes block(1 << 20);
    std::uint32_t x = 12345;
    for (std::uint64_t written = 0; written < size; written += block.size()) {
      for (auto& b : block) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
      file->write({block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - written))});
    }
    return path;
  }

  // Runs the task to its end on this thread's loop; true when it succeeded.
  template <class Task>
  bool run(Task& task) {
    task.setOptionValues(options_);
    task.run();
    platform::RunLoop::current()->runUntil([&] { return task.isFinished(); });
    return !task.isCancelled() && task.getFileStateList().size() == 1 && task.getFileStateList()[0]->isComplete();
  }

  // A fresh, empty download directory.
  void freshDownloads() {
    const std::string path = dir_.file("received").string();
    platform::FileManager::removeItem(path);
    platform::FileManager::createDirectory(path, platform::Intermediates::Create);
    options_->downloadPath = path;
  }

  std::string receivedFile() const { return *options_->downloadPath + "/big.bin"; }

  std::string api() const { return *options_->getApiServer(); }
  // A folder of the bench's own.
  std::string folder(const std::string& name) const { return dir_.file(name).string(); }

  // CPU seconds the key server has used so far.
  double serverCpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(server_) + "/stat");
    std::string line;
    std::getline(stat, line);
    // After the command's name in parentheses: fields 3 on; utime and
    // stime are the 14th and 15th.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n)
      if (n >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  // Deletes a key and its bytes on the server, so that repeated uploads do
  // not pile up gigabytes there.
  void deleteKey(const std::string& key) {
    auto url = platform::Url::parse("key/delete/" + platform::percentEscape(key, platform::kAllReservedCharacters),
                                    *platform::Url::parse(*options_->getApiServer()));
    platform::UrlRequest request(*url);
    request.setMethod("POST");
    request.setHeader("Authorization", "Bearer " + fv::KeyServerTask::getAuthToken().value_or(""));
    platform::UrlConnection::sendSynchronousRequest(request, platform::Duration(30));
  }

 private:
  Bench() {
    const std::string out = dir_.file("keyserver.out").string();
    const std::string command = std::string("exec '") + FERRO_KEYSERVER_EXECUTABLE + "' --data '" +
                                dir_.path().string() + "' >'" + out + "' 2>/dev/null";
    std::vector<char*> args{const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command.c_str()),
                            nullptr};
    if (posix_spawnp(&server_, "sh", nullptr, nullptr, args.data(), environ) != 0)
      throw std::runtime_error("cannot start the key server");
    std::string api;
    for (int i = 0; i < 300 && api.empty(); ++i) {
      std::ifstream in(out);
      std::string line;
      if (std::getline(in, line) && line.starts_with("ferro-keyserver listening on ")) api = line.substr(29);
      if (api.empty()) usleep(100'000);
    }
    if (api.empty()) throw std::runtime_error("the key server did not start");
    options_ = std::make_shared<Options>(api);
    freshDownloads();
  }

  fvtest::TemporaryDirectory dir_{"transfer-bench"};
  pid_t server_ = -1;
  std::map<std::uint64_t, std::string> sources_;
  std::shared_ptr<Options> options_;
};

// A parked key holding the file of `size` bytes, uploaded by the engine.
std::string parkedKey(std::uint64_t size) {
  static std::map<std::uint64_t, std::string> keys;
  auto& key = keys[size];
  if (!key.empty()) return key;
  auto& bench = Bench::shared();
  auto task = BaseTask::create<fv::UploadTask>({}, std::vector<fv::UploadFileInfo>{{"big.bin", bench.source(size)}},
                                               true);
  if (bench.run(*task)) key = *task->key();
  return key;
}

template <class Task>
void BM_Upload(benchmark::State& state) {
  auto& bench = Bench::shared();
  const auto size = static_cast<std::uint64_t>(state.range(0));
  const std::string& source = bench.source(size);
  resetPeakMemory();
  double cpu = 0;
  for (auto _ : state) {
    const double before = cpuSeconds();
    auto task = BaseTask::create<Task>({}, std::vector<fv::UploadFileInfo>{{"big.bin", source}}, true);
    if (!bench.run(*task)) {
      state.SkipWithError("the upload failed");
      return;
    }
    cpu += cpuSeconds() - before;
    state.PauseTiming();
    bench.deleteKey(*task->key());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
  state.counters["peak_MiB"] = static_cast<double>(statusKiB("VmHWM")) / 1024;
  reportCpu(state, cpu, size * state.iterations());
}

template <class Task>
void BM_Download(benchmark::State& state) {
  auto& bench = Bench::shared();
  const auto size = static_cast<std::uint64_t>(state.range(0));
  const std::string key = parkedKey(size);
  if (key.empty()) {
    state.SkipWithError("the parked upload failed");
    return;
  }
  resetPeakMemory();
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench.freshDownloads();
    state.ResumeTiming();
    const double before = cpuSeconds();
    auto task = BaseTask::create<Task>({}, key);
    if (!bench.run(*task) || platform::FileManager::fileSize(bench.receivedFile()) != size) {
      state.SkipWithError("the download failed");
      return;
    }
    cpu += cpuSeconds() - before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
  state.counters["peak_MiB"] = static_cast<double>(statusKiB("VmHWM")) / 1024;
  reportCpu(state, cpu, size * state.iterations());
}

// The URL a download of the parked key of `size` bytes fetches its file
// from, found by a download (curl fetching the bytes).
std::string parkedUrl(std::uint64_t size) {
  static std::map<std::uint64_t, std::string> urls;
  auto& url = urls[size];
  if (!url.empty()) return url;
  auto& bench = Bench::shared();
  const std::string key = parkedKey(size);
  if (key.empty()) return url;
  bench.freshDownloads();
  auto task = BaseTask::create<CurlDownloadTask>({}, key);
  if (bench.run(*task)) url = task->url;
  return url;
}

const char* commandPath() {
  const char* chosen = getenv("FERROVANE");
  return chosen && *chosen ? chosen : FERRO_COMMAND_EXECUTABLE;
}

// One side of a round: the command or curl, its file removed afterwards.
Timed receiveOnce(bool command, const std::string& key, const std::string& url, std::uint64_t size,
                  double& serverCpu) {
  auto& bench = Bench::shared();
  const std::string home = bench.folder("command-home");
  const std::string received = command ? home + "/Documents/big.bin" : bench.folder("curl-big.bin");
  const double serverBefore = bench.serverCpuSeconds();
  if (command) platform::FileManager::createDirectory(home + "/Documents", platform::Intermediates::Create);
  Timed timed = command ? timeProgram({commandPath(), "receive", "--home", home, "--server", bench.api(), "-o",
                                       home + "/Documents", key})
                        : timeProgram({"curl", "-sS", "-f", "-o", received, url});
  serverCpu = bench.serverCpuSeconds() - serverBefore;
  timed.ok = timed.ok && platform::FileManager::fileSize(received) == size;
  platform::FileManager::removeItem(received);
  return timed;
}

void BM_ReceiveVsCurl(benchmark::State& state) {
  static int round = 0;
  const auto size = static_cast<std::uint64_t>(state.range(0));
  const std::string key = parkedKey(size);
  const std::string url = parkedUrl(size);
  static bool registered = false;
  double serverCpu = 0;
  // The command's first run registers its device: not part of a receive.
  const bool ready = !key.empty() && !url.empty() &&
                     (std::exchange(registered, true) || receiveOnce(true, key, url, size, serverCpu).ok);
  if (!ready) {
    state.SkipWithError("the parked upload or the first receive failed");
    return;
  }
  for (auto _ : state) {
    Timed sides[2];
    double serverCpus[2] = {};
    const bool commandFirst = round++ % 2 == 0;
    for (bool command : {commandFirst, !commandFirst})
      sides[command] = receiveOnce(command, key, url, size, serverCpus[command]);
    // Without arguments the command prints its usage and exits with 2.
    const Timed starts[2] = {timeProgram({"curl", "--version"}), timeProgram({commandPath()}, 2)};
    if (!sides[0].ok || !sides[1].ok || !starts[0].ok || !starts[1].ok) {
      state.SkipWithError("a receive failed");
      return;
    }
    state.SetIterationTime(sides[1].seconds);
    state.counters["recv_s"] = sides[1].seconds;
    state.counters["curl_s"] = sides[0].seconds;
    state.counters["wall_ratio"] = sides[1].seconds / sides[0].seconds;
    state.counters["recv_cpu_s"] = sides[1].cpu;
    state.counters["curl_cpu_s"] = sides[0].cpu;
    state.counters["cpu_ratio"] = sides[1].cpu / sides[0].cpu;
    state.counters["server_cpu_ratio"] = serverCpus[0] > 0 ? serverCpus[1] / serverCpus[0] : 0.0;
    state.counters["recv_start_s"] = starts[1].seconds;
    state.counters["curl_start_s"] = starts[0].seconds;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(std::int64_t{64} << 20)->Arg(std::int64_t{1} << 30)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Upload<fv::UploadTask>)->Name("EnginePut")->Apply(sizes);
BENCHMARK(BM_Upload<CurlUploadTask>)->Name("CurlPut")->Apply(sizes);
BENCHMARK(BM_Download<fv::DownloadTask>)->Name("EngineGet")->Apply(sizes);
BENCHMARK(BM_Download<CurlDownloadTask>)->Name("CurlGet")->Apply(sizes);
BENCHMARK(BM_ReceiveVsCurl)
    ->Name("ReceiveVsCurl")
    ->Arg(std::int64_t{64} << 20)
    ->Arg(std::int64_t{1} << 30)
    ->Iterations(1)
    ->Repetitions(9)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!getenv("TMPDIR") && platform::FileManager::isDirectory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
  // The engine logs every state change; a benchmark wants none of it.
  platform::setLogSink([](std::string_view) {});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
