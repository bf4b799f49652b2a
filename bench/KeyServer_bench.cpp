// A file through the local key server and back: a streamed PUT of the whole
// file to a key parked on the server, then a streamed GET of it, checked
// byte for byte. Reports the throughput and how much the process's peak
// memory grew while the bytes moved (client and server share the process).

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "bench/ProcessMemory.h"
#include "platform/core/Value.h"
#include "testing/keyserver/KeyServer.h"
#include "testing/keyserver/KeyServerClient_test.h"

namespace {

using fvtest::scripted::Answer;

using bench::resetPeakMemory;
using bench::statusKiB;

void BM_KeyServerRoundTrip(benchmark::State& state) {
  const uint64_t size = static_cast<uint64_t>(state.range(0));
  constexpr unsigned kSeed = 9;
  double growthMiB = 0;
  for (auto _ : state) {
    fvtest::KeyServer server;
    fvtest::scripted::Client client(server);
    auto sender = client.signUp("sender");
    auto receiver = client.signUp("receiver");
    platform::Dictionary file{{"name", "big.bin"}, {"size", size}};
    Answer created = client.api(
        "key/create", platform::Dictionary{{"timeout", 3600}, {"async", true}, {"file", platform::Array{file}}},
        sender.bearer());
    const std::string key = created["key"].asString();
    Answer parking = client.fileList("send", sender, platform::Dictionary{{"key", key}, {"state", "transfer"}});
    Answer fetching = client.fileList("recv", receiver, platform::Dictionary{{"key", key}, {"state", "transfer"}});

    resetPeakMemory();
    const long before = statusKiB("VmRSS");
    if (client.put(parking["file"][0]["url"].asString(), 0, size, kSeed).status != 200) {
      state.SkipWithError("the upload failed");
      break;
    }
    uint64_t received = 0;
    bool same = true;
    client.get(fetching["file"][0]["url"].asString(), std::nullopt, [&](const char* data, size_t length) {
      same = same && fvtest::scripted::content(received, length, kSeed) == std::string_view(data, length);
      received += length;
    });
    if (received != size || !same) {
      state.SkipWithError("the download differs");
      break;
    }
    growthMiB = static_cast<double>(statusKiB("VmHWM") - before) / 1024;
  }
  state.SetBytesProcessed(static_cast<int64_t>(2 * size) * state.iterations());
  state.counters["peak_growth_MiB"] = growthMiB;
}

BENCHMARK(BM_KeyServerRoundTrip)
    ->Arg(int64_t{64} << 20)
    ->Arg(int64_t{2} << 30)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
