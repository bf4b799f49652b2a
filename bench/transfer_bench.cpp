// The transfer engine moving one large file through the key server on
// loopback, beside the curl command doing the same PUT and GET against the
// same server. Both go through the same key and file-list negotiation (the
// engine's); only the mover of the bytes differs. The key server runs as a
// child process, so this process's memory is the engine's. It is
// ferrovane-server (on 127.0.0.1, its look-up and key budgets lifted), or
// with TRANSFER_BENCH_SERVER=stand-in the test stand-in ferro-keyserver. Run
// it under /usr/bin/time -v with --benchmark_filter=Engine for the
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
// ManyFilesVsCurl sends 1,000 files of 4 KiB as one upload, the engine
// beside the same upload whose data phase is one curl process putting all
// the files (a config file of URL and file pairs, so one connection as
// curl keeps it), interleaved: one of each per round, the order
// alternating, medians over the rounds. The key server keeps connections
// open (the stand-in with --keep-alive), so each client can send every
// file over one.
// "engine_s" and "curl_s" are the wall times of the whole upload (the key,
// the file-list messages and the data), "engine_cpu_s" and "curl_cpu_s" the
// CPU time of this process and of the curl process. (The connections each
// side opens: count them under `strace -f -e trace=connect`.)
//
// ReceiveFolder receives a parked key of N files of 4 KiB (a folder of 100
// files a subfolder, as `send` of a tree announces it) with the engine, at
// N = 1,000 and 10,000: "us_per_file" is the receive's wall time over N,
// "cpu_us_per_file" this process's CPU time over N, "loop_cpu_us_per_file"
// that of the thread running the task's loop alone. A receive whose work per
// file does not grow with the folder shows the same figure at both N.
//
// The files (the source, the server's copy, the received one) live in
// /dev/shm unless TMPDIR says otherwise: on a disk, write-back of the
// gigabytes written before throttles whichever benchmark comes next, and the
// comparison would measure the disk.
//
//   transfer_bench [--benchmark_filter=...]   (sizes: 64 MiB, 256 MiB and 1 GiB;
//                                              ManyFilesVsCurl: 1,000 x 4 KiB;
//                                              ReceiveFolder: 1,000 and 10,000 x 4 KiB)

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
#include <ctime>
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
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Url.h"
#include "platform/net/UrlConnection.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"
#include "platform/storage/FileHandle.h"
#include "platform/storage/FileManager.h"
#include "server/ServerTestSupport.h"
#include "testing/TemporaryDirectory.h"

extern char** environ;

namespace {

using fv::BaseTask;

using bench::resetPeakMemory;
using bench::statusKiB;

// The file is there and holds `size` bytes.
bool hasSize(const std::string& path, std::uint64_t size) {
  auto actual = platform::FileManager::fileSize(path);
  return actual && *actual == size;
}

// CPU seconds used so far by this process and its waited-for children.
// CPU seconds the calling thread has used (the engine's loop, where a
// task's per-file work runs).
double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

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

// One round of ours beside curl: our time is the benchmark's; "<ours>_s",
// "curl_s" and their quotient "wall_ratio", the same for CPU.
void reportRound(benchmark::State& state, const std::string& ours, const Timed& our, const Timed& curl) {
  state.SetIterationTime(our.seconds);
  state.counters[ours + "_s"] = our.seconds;
  state.counters["curl_s"] = curl.seconds;
  state.counters["wall_ratio"] = our.seconds / curl.seconds;
  state.counters[ours + "_cpu_s"] = our.cpu;
  state.counters["curl_cpu_s"] = curl.cpu;
  state.counters["cpu_ratio"] = our.cpu / curl.cpu;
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

// The same upload with one curl process putting every file still to send
// when the data phase reaches the first; the files after it are then found
// delivered, one turn of the loop each.
class CurlBatchUploadTask : public fv::UploadTask {
 public:
  using UploadTask::UploadTask;

  std::string configFile;

 protected:
  void doTransferData() override {
    auto file = currentFile();
    beginDataRequest();
    if (!batchSent_) {
      batchSent_ = true;
      std::string config;
      for (const auto& each : getFileStateList()) {
        if (each->isComplete()) continue;
        config += "upload-file = \"" + *each->path() + "\"\nurl = \"" + each->url()->absoluteString() +
                  "\"\noutput = \"/dev/null\"\n";
      }
      {
        std::ofstream out(configFile);
        out << config;
      }
      batchOk_ = runProgram({"curl", "-sS", "-f", "-H", "Expect:", "-K", configFile}) == 0;
      if (batchOk_)
        for (const auto& each : getFileStateList()) each->setTransferSize(each->totalSize());
    }
    // Ended from the loop, as a connection's callback would end it.
    platform::RunLoop::current()->post(platform::bindWeak(shared_from_this(), [](BaseTask& task) {
      auto& self = static_cast<CurlBatchUploadTask&>(task);
      self.endDataRequest(self.batchOk_ ? 200 : 500);
    }));
  }

 private:
  bool batchSent_ = false;
  bool batchOk_ = false;
};

// The key server (a child process), the files to send and the options.
class Bench {
 public:
  static Bench& shared() {
    static Bench bench;
    return bench;
  }

  ~Bench() {
    if (standIn_ > 0) {
      kill(standIn_, SIGTERM);
      waitpid(standIn_, nullptr, 0);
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
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - written));
      (void)file->write({block.data(), n});
    }
    return path;
  }

  // `count` files of `size` bytes each, made once.
  const std::vector<fv::UploadFileInfo>& smallFiles(std::size_t count, std::uint64_t size) {
    auto& files = smallFiles_[{count, size}];
    if (!files.empty()) return files;
    const std::string folder = dir_.file("small-" + std::to_string(count) + "x" + std::to_string(size)).string();
    (void)platform::FileManager::createDirectory(folder, platform::Intermediates::Create);
    platform::Bytes bytes(size);
    std::uint32_t x = 777;
    for (std::size_t i = 0; i < count; ++i) {
      for (auto& b : bytes) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
      const std::string name = platform::format("f%05u.bin", static_cast<unsigned>(i));
      (void)platform::FileHandle::create(folder + "/" + name)->write(bytes);
      files.emplace_back(name, folder + "/" + name);
    }
    return files;
  }

  // `count` files of `size` bytes each in folders of 100 ("d000/f00000.bin"),
  // made once.
  const std::vector<fv::UploadFileInfo>& folderFiles(std::size_t count, std::uint64_t size) {
    auto& files = folderFiles_[{count, size}];
    if (!files.empty()) return files;
    const std::string folder = dir_.file("tree-" + std::to_string(count) + "x" + std::to_string(size)).string();
    platform::Bytes bytes(size);
    std::uint32_t x = 4242;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string sub = platform::format("d%03u", static_cast<unsigned>(i / 100));
      if (i % 100 == 0) (void)platform::FileManager::createDirectory(folder + "/" + sub, platform::Intermediates::Create);
      for (auto& b : bytes) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
      const std::string name = sub + platform::format("/f%05u.bin", static_cast<unsigned>(i));
      (void)platform::FileHandle::create(folder + "/" + name)->write(bytes);
      files.emplace_back(name, folder + "/" + name);
    }
    return files;
  }

  // Runs the task to its end on this thread's loop; true when it succeeded
  // with every file complete (`files` of them).
  template <class Task>
  bool run(Task& task, std::size_t files = 1) {
    task.setOptionValues(options_);
    task.run();
    platform::RunLoop::current()->runUntil([&] { return task.isFinished(); });
    if (task.isCancelled() || task.getFileStateList().size() != files) return false;
    for (const auto& file : task.getFileStateList())
      if (!file->isComplete()) return false;
    return true;
  }

  // A fresh, empty download directory.
  void freshDownloads() {
    const std::string path = dir_.file("received").string();
    (void)platform::FileManager::removeItem(path);
    (void)platform::FileManager::createDirectory(path, platform::Intermediates::Create);
    options_->downloadPath = path;
  }

  std::string receivedFile() const { return *options_->downloadPath + "/big.bin"; }

  std::string api() const { return *options_->getApiServer(); }
  // A folder of the bench's own.
  std::string folder(const std::string& name) const { return dir_.file(name).string(); }

  // CPU seconds the key server has used so far.
  double serverCpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(serverPid()) + "/stat");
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
    // The API takes only bodies declared JSON (an empty one is an empty object).
    request.setHeader("Content-Type", "application/json");
    request.setHeader("Authorization", "Bearer " + fv::KeyServerTask::getAuthToken().value_or(""));
    platform::UrlConnection::sendSynchronousRequest(request, platform::Duration(30));
  }

 private:
  Bench() {
    const char* chosen = getenv("TRANSFER_BENCH_SERVER");
    std::string api;
    if (chosen && std::string_view(chosen) == "stand-in") {
      api = startStandIn();
    } else {
      // The limits a bench's hundreds of keys and look-ups would meet are
      // lifted; the rest are the defaults.
      product_ = std::make_unique<fvtest::ServerProcess>(dir_.file("ferrovane-server"),
                                                         "lookups_per_minute = 1000000\n"
                                                         "wrong_keys_per_minute = 1000000\n"
                                                         "address_lookups_per_minute = 1000000\n"
                                                         "address_wrong_keys_per_minute = 1000000\n"
                                                         "server_wrong_keys_per_minute = 1000000\n"
                                                         "registrations_per_hour = 1000000\n"
                                                         "key_creations_per_minute = 1000000\n"
                                                         "address_key_creations_per_minute = 1000000\n"
                                                         "logins_per_hour = 1000000\n"
                                                         "max_keys_per_device = 1000000\n"
                                                         "max_files_per_key = 100000\n",
                                                         "127.0.0.1");
      api = product_->apiUrl();
    }
    options_ = std::make_shared<Options>(api);
    freshDownloads();
  }

  // Starts the test stand-in of the key server; its API URL.
  std::string startStandIn() {
    const std::string out = dir_.file("keyserver.out").string();
    // Connections stay open across requests, so that a client sending many
    // files can send them all over one.
    const std::string command = std::string("exec '") + FERRO_KEYSERVER_EXECUTABLE + "' --keep-alive 100000 --data '" +
                                dir_.path().string() + "' >'" + out + "' 2>/dev/null";
    std::vector<char*> args{const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command.c_str()),
                            nullptr};
    if (posix_spawnp(&standIn_, "sh", nullptr, nullptr, args.data(), environ) != 0)
      throw std::runtime_error("cannot start the key server");
    std::string api;
    for (int i = 0; i < 300 && api.empty(); ++i) {
      std::ifstream in(out);
      std::string line;
      if (std::getline(in, line) && line.starts_with("ferro-keyserver listening on ")) api = line.substr(29);
      if (api.empty()) usleep(100'000);
    }
    if (api.empty()) throw std::runtime_error("the key server did not start");
    return api;
  }

  pid_t serverPid() const { return product_ ? product_->pid() : standIn_; }

  fvtest::TemporaryDirectory dir_{"transfer-bench"};
  // One of the two: ferrovane-server, or the stand-in (a child of its own).
  std::unique_ptr<fvtest::ServerProcess> product_;
  pid_t standIn_ = -1;
  std::map<std::uint64_t, std::string> sources_;
  std::map<std::pair<std::size_t, std::uint64_t>, std::vector<fv::UploadFileInfo>> smallFiles_;
  std::map<std::pair<std::size_t, std::uint64_t>, std::vector<fv::UploadFileInfo>> folderFiles_;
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
    if (!bench.run(*task) || !hasSize(bench.receivedFile(), size)) {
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
  if (command) (void)platform::FileManager::createDirectory(home + "/Documents", platform::Intermediates::Create);
  Timed timed = command ? timeProgram({commandPath(), "receive", "--home", home, "--server", bench.api(), "-o",
                                       home + "/Documents", key})
                        : timeProgram({"curl", "-sS", "-f", "-o", received, url});
  serverCpu = bench.serverCpuSeconds() - serverBefore;
  timed.ok = timed.ok && hasSize(received, size);
  (void)platform::FileManager::removeItem(received);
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
    reportRound(state, "recv", sides[1], sides[0]);
    state.counters["server_cpu_ratio"] = serverCpus[0] > 0 ? serverCpus[1] / serverCpus[0] : 0.0;
    state.counters["recv_start_s"] = starts[1].seconds;
    state.counters["curl_start_s"] = starts[0].seconds;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}

// One upload of many small files, by the engine or with curl's data phase;
// its wall and CPU time (this process and the curl process).
Timed uploadMany(bool engine, const std::vector<fv::UploadFileInfo>& files) {
  auto& bench = Bench::shared();
  Timed timed;
  const double cpuBefore = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<fv::UploadTask> task;
  if (engine) {
    task = BaseTask::create<fv::UploadTask>({}, files, true);
  } else {
    auto curl = BaseTask::create<CurlBatchUploadTask>({}, files, true);
    curl->configFile = bench.folder("curl-batch.cfg");
    task = curl;
  }
  timed.ok = bench.run(*task, files.size());
  timed.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  timed.cpu = cpuSeconds() - cpuBefore;
  if (task->key()) bench.deleteKey(*task->key());
  return timed;
}

void BM_ManyFilesVsCurl(benchmark::State& state) {
  static int round = 0;
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto size = static_cast<std::uint64_t>(state.range(1));
  auto& bench = Bench::shared();
  const auto& files = bench.smallFiles(count, size);
  // The first upload of the process logs the device in: not part of either.
  static bool warm = false;
  if (!std::exchange(warm, true) && !uploadMany(true, files).ok) {
    state.SkipWithError("the first upload failed");
    return;
  }
  for (auto _ : state) {
    Timed sides[2];
    const bool engineFirst = round++ % 2 == 0;
    for (bool engine : {engineFirst, !engineFirst}) sides[engine] = uploadMany(engine, files);
    if (!sides[0].ok || !sides[1].ok) {
      state.SkipWithError("an upload failed");
      return;
    }
    reportRound(state, "engine", sides[1], sides[0]);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(count * size) * state.iterations());
}

// The engine's side of ManyFilesVsCurl alone, for profiling it (`perf
// record` of this process sees no curl and no setting up of the other side).
void BM_ManyFilesEngine(benchmark::State& state) {
  const auto& files = Bench::shared().smallFiles(static_cast<std::size_t>(state.range(0)),
                                                 static_cast<std::uint64_t>(state.range(1)));
  for (auto _ : state) {
    const Timed timed = uploadMany(true, files);
    if (!timed.ok) {
      state.SkipWithError("an upload failed");
      return;
    }
    state.SetIterationTime(timed.seconds);
    state.counters["engine_cpu_s"] = timed.cpu;
  }
}

// A parked key holding `count` files of `size` bytes in folders, uploaded
// by the engine once.
std::string parkedFolderKey(std::size_t count, std::uint64_t size) {
  static std::map<std::pair<std::size_t, std::uint64_t>, std::string> keys;
  auto& key = keys[{count, size}];
  if (!key.empty()) return key;
  auto& bench = Bench::shared();
  auto task = BaseTask::create<fv::UploadTask>({}, bench.folderFiles(count, size), true);
  if (bench.run(*task, count)) key = *task->key();
  return key;
}

void BM_ReceiveFolder(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto size = static_cast<std::uint64_t>(state.range(1));
  auto& bench = Bench::shared();
  const std::string key = parkedFolderKey(count, size);
  if (key.empty()) {
    state.SkipWithError("the parked upload failed");
    return;
  }
  for (auto _ : state) {
    bench.freshDownloads();
    const double cpuBefore = cpuSeconds();
    const double loopCpuBefore = threadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    auto task = BaseTask::create<fv::DownloadTask>({}, key);
    const bool ok = bench.run(*task, count);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuBefore;
    const double loopCpu = threadCpuSeconds() - loopCpuBefore;
    if (!ok) {
      state.SkipWithError("the receive failed");
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["us_per_file"] = seconds * 1e6 / static_cast<double>(count);
    state.counters["cpu_us_per_file"] = cpu * 1e6 / static_cast<double>(count);
    state.counters["loop_cpu_us_per_file"] = loopCpu * 1e6 / static_cast<double>(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(count * size) * state.iterations());
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(std::int64_t{64} << 20)
      ->Arg(std::int64_t{256} << 20)
      ->Arg(std::int64_t{1} << 30)
      ->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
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
BENCHMARK(BM_ManyFilesVsCurl)
    ->Name("ManyFilesVsCurl")
    ->Args({1000, 4096})
    ->Iterations(1)
    ->Repetitions(11)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyFilesEngine)
    ->Name("ManyFilesEngine")
    ->Args({1000, 4096})
    ->Iterations(1)
    ->Repetitions(11)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiveFolder)
    ->Name("ReceiveFolder")
    ->Args({1000, 4096})
    ->Args({10000, 4096})
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!getenv("TMPDIR") && platform::FileManager::isDirectory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
  // The engine logs every state change; a benchmark wants none of it.
  platform::setLogSink(platform::discardLogLine);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
