// A large body from a loopback HTTP server downloaded into a file by
// LTKHTTPFetcher, beside plain libcurl writing the same body to a file in
// the same run. The fetcher receives into a temporary file of its sandbox
// and renames it over the target; both the sandbox and the targets live in
// /dev/shm (unless TMPDIR names another folder), so that the rename is one
// rename and the comparison does not measure a disk. "peak_growth_MiB" is
// how far this process's resident size rose above where it stood before
// each download (the server runs in this process too).
//
//   http_bench [--benchmark_filter=...]   (sizes: 64 MiB and 1 GiB)

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "bench/ProcessMemory.h"
#include "http/LTKHTTPFetcher.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"
#include "testing/LoopbackServer.h"

namespace {

using bench::resetPeakMemory;
using bench::statusKiB;

constexpr std::uint64_t kMiB = 1024 * 1024;

// The file is there and holds `size` bytes.
bool hasSize(const std::string& path, std::uint64_t size) {
  auto actual = platform::FileManager::fileSize(path);
  return actual && *actual == size;
}

std::string scratchFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/dev/shm";
  return base + "/ferro-http-bench-" + std::to_string(::getpid());
}

struct Setup {
  Setup() : folder(scratchFolder()), server() {
    (void)platform::FileManager::createDirectory(folder, platform::Intermediates::Create, 0700);
    platform::Sandbox::setCurrent(platform::Sandbox::create(folder + "/sandbox"));
    // "/body/<MiB>": that many mebibytes, streamed.
    server.route("GET", fvtest::PathMatch::prefix("/body/"), [](fvtest::ServerRequest& in, fvtest::ServerResponse& out) {
      static const std::string piece(256 * 1024, 'x');
      const std::uint64_t size = std::stoull(in.path().substr(6)) * kMiB;
      out.setStreamedBody(size, [size](std::uint64_t offset, fvtest::BodySink& sink) {
        return sink.write(piece.data(), static_cast<size_t>(std::min<std::uint64_t>(piece.size(), size - offset)));
      });
    });
  }
  ~Setup() { (void)platform::FileManager::removeItem(folder); }

  std::string folder;
  fvtest::LoopbackServer server;
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_FetcherToFile(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) * kMiB;
  const std::string url = setup().server.url("/body/" + std::to_string(state.range(0)));
  const std::string target = setup().folder + "/fetched.bin";
  auto loop = platform::RunLoop::current();
  long peakGrowthKiB = 0;
  for (auto _ : state) {
    const long before = statusKiB("VmRSS");
    resetPeakMemory();
    auto fetcher = fv::LTKHTTPFetcher::fetcherWithURLString(url);
    fetcher->setDownloadPath(target);
    bool done = false;
    std::optional<platform::Error> failure;
    fetcher->beginFetchWithCompletionHandler([&](const fv::LTKData&, const std::optional<platform::Error>& error) {
      failure = error;
      done = true;
    });
    loop->runUntil([&] { return done; }, platform::Duration(600));
    peakGrowthKiB = std::max(peakGrowthKiB, statusKiB("VmHWM") - before);
    state.PauseTiming();
    if (failure || !hasSize(target, size)) state.SkipWithError("incomplete download");
    (void)platform::FileManager::removeItem(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["peak_growth_MiB"] = static_cast<double>(peakGrowthKiB) / 1024;
}
BENCHMARK(BM_FetcherToFile)->ArgName("MiB")->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibcurlToFile(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) * kMiB;
  const std::string url = setup().server.url("/body/" + std::to_string(state.range(0)));
  const std::string target = setup().folder + "/curl.bin";
  long peakGrowthKiB = 0;
  for (auto _ : state) {
    const long before = statusKiB("VmRSS");
    resetPeakMemory();
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 64L * 1024);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fd);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
      const size_t length = size * count;
      size_t written = 0;
      while (written < length) {
        ssize_t n = ::write(*static_cast<int*>(user), data + written, length - written);
        if (n <= 0) return 0;
        written += static_cast<size_t>(n);
      }
      return length;
    });
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    ::close(fd);
    peakGrowthKiB = std::max(peakGrowthKiB, statusKiB("VmHWM") - before);
    state.PauseTiming();
    if (result != CURLE_OK || !hasSize(target, size)) state.SkipWithError("incomplete download");
    (void)platform::FileManager::removeItem(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["peak_growth_MiB"] = static_cast<double>(peakGrowthKiB) / 1024;
}
BENCHMARK(BM_LibcurlToFile)->ArgName("MiB")->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
