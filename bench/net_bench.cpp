// Loading a large body over loopback HTTP with UrlConnection, beside a plain
// libcurl transfer of the same body in the same run; and how much memory a
// load takes when its delegate is slower than the network. With a sink
// (UrlConnectionGetToSink) the body is taken on the network thread, as the
// plain transfer's write callback takes it.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <fstream>
#include <string>

#include "platform/net/UrlConnection.h"
#include "testing/LoopbackServer.h"

namespace {

using namespace platform;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kBodySize = 256 * kMiB;

fvtest::LoopbackServer& server() {
  static fvtest::LoopbackServer* s = [] {
    auto* made = new fvtest::LoopbackServer();
    made->route("GET", "/body", [](fvtest::ServerRequest&, fvtest::ServerResponse& out) {
      static const std::string piece(256 * 1024, 'x');
      out.setStreamedBody(kBodySize, [](std::uint64_t offset, fvtest::BodySink& sink) {
        return sink.write(piece.data(), static_cast<size_t>(std::min<std::uint64_t>(piece.size(), kBodySize - offset)));
      });
    });
    return made;
  }();
  return *s;
}

// Kibibytes of a "VmXXX:" line of /proc/self/status.
long statusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

// Resets the peak resident size, so that VmHWM shows the peak from now on.
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

class Consumer : public UrlConnectionDelegate {
 public:
  explicit Consumer(int passes) : passes_(passes) {}
  void didReceiveData(UrlConnection&, ByteView data) override {
    // Work on every byte, `passes` times: a consumer slower than the network.
    for (int p = 0; p < passes_; ++p) {
      for (auto b : data) checksum = checksum * 31 + b + p;
    }
    received += data.size();
  }
  void didFinishLoading(UrlConnection&) override { done = true; }
  void didFail(UrlConnection&, const Error&) override { done = true; }

  std::uint64_t received = 0;
  std::uint64_t checksum = 0;
  bool done = false;

 private:
  int passes_;
};

void BM_UrlConnectionGet(benchmark::State& state) {
  const int passes = static_cast<int>(state.range(0));
  const std::string url = server().url("/body");
  auto loop = RunLoop::current();
  long peakGrowthKiB = 0;
  for (auto _ : state) {
    long before = statusKiB("VmRSS");
    resetPeakMemory();
    auto consumer = std::make_shared<Consumer>(passes);
    auto connection = UrlConnection::start(UrlRequest(*Url::parse(url)), consumer);
    loop->runUntil([&] { return consumer->done; }, Duration(600));
    if (consumer->received != kBodySize) state.SkipWithError("incomplete body");
    peakGrowthKiB = std::max(peakGrowthKiB, statusKiB("VmHWM") - before);
    benchmark::DoNotOptimize(consumer->checksum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
  state.counters["peak_growth_MiB"] = static_cast<double>(peakGrowthKiB) / 1024;
}
BENCHMARK(BM_UrlConnectionGet)->ArgName("consumer_passes")->Arg(0)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// Counts the body where the network thread hands it over.
class CountingSink : public UrlBodySink {
 public:
  std::optional<Error> write(ByteView bytes) override {
    taken += bytes.size();
    return std::nullopt;
  }
  std::uint64_t taken = 0;
};

class SinkNamer : public UrlConnectionDelegate {
 public:
  std::shared_ptr<UrlBodySink> bodySink(UrlConnection&, const HttpResponse&) override { return sink; }
  void didWriteData(UrlConnection&, std::uint64_t bytesWritten) override { reported += bytesWritten; }
  void didFinishLoading(UrlConnection&) override { done = true; }
  void didFail(UrlConnection&, const Error&) override { done = true; }

  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  std::uint64_t reported = 0;
  bool done = false;
};

void BM_UrlConnectionGetToSink(benchmark::State& state) {
  const std::string url = server().url("/body");
  auto loop = RunLoop::current();
  for (auto _ : state) {
    auto namer = std::make_shared<SinkNamer>();
    auto connection = UrlConnection::start(UrlRequest(*Url::parse(url)), namer);
    loop->runUntil([&] { return namer->done; }, Duration(600));
    if (namer->sink->taken != kBodySize || namer->reported != kBodySize) state.SkipWithError("incomplete body");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_UrlConnectionGetToSink)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainLibcurlGet(benchmark::State& state) {
  const std::string url = server().url("/body");
  for (auto _ : state) {
    CURL* curl = curl_easy_init();
    std::uint64_t received = 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 64L * 1024);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void* user) {
      *static_cast<std::uint64_t*>(user) += size * count;
      return size * count;
    });
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (received != kBodySize) state.SkipWithError("incomplete body");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_PlainLibcurlGet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
