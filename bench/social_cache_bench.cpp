// The social client's data disk cache at volume: 2,000 entries of 2 to 50 KB
// read back by URL from the memory layer and from disk (memory layer
// emptied first), beside reading the same files directly with the
// platform's FileHandle in the same run. Files live in /dev/shm when it is
// there, so the disk figures measure the cache rather than the device.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/core/Url.h"
#include "platform/storage/FileHandle.h"
#include "social/cache/PZDataDiskCache.h"

namespace {

constexpr int kEntries = 2000;

struct Corpus {
  std::filesystem::path directory;
  std::shared_ptr<fv::PZDataDiskCache> cache;
  std::vector<platform::Url> urls;
  std::vector<std::string> paths;  // the data file of each URL
  std::size_t totalBytes = 0;
};

Corpus& corpus() {
  static Corpus* made = [] {
    auto* c = new Corpus();
    const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    c->directory = base / ("social_cache_bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(c->directory);
    c->cache = fv::PZDataDiskCache::create(c->directory.string());
    // Room for every entry: the trim is not what is measured.
    c->cache->index()->setDiskCapacity(200u * 1024 * 1024);
    c->cache->index()->setEntryCacheCountLimit(kEntries * 2);
    c->cache->setCacheSizeMemory(200u * 1024 * 1024);
    std::mt19937 random(53);
    std::uniform_int_distribution<std::size_t> size(2 * 1024, 50 * 1024);
    for (int i = 0; i < kEntries; ++i) {
      auto bytes = std::make_shared<platform::Bytes>(size(random), static_cast<std::uint8_t>(i));
      c->totalBytes += bytes->size();
      c->urls.push_back(*platform::Url::parse("https://graph.example/pictures/" + std::to_string(i) +
                                              "?type=large&access_token=EAAB-bench"));
      c->cache->setData(bytes, c->urls.back());
    }
    c->cache->waitUntilIdle();
    for (const auto& url : c->urls) {
      const auto name = c->cache->index()->fileNameForKey(fv::PZDataDiskCache::cacheKeyForURL(url));
      c->paths.push_back((c->directory / *name).string());
    }
    return c;
  }();
  return *made;
}

void setBytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(kEntries) * state.iterations());
}

void BM_MemoryHit(benchmark::State& state) {
  Corpus& c = corpus();
  for (const auto& url : c.urls) benchmark::DoNotOptimize(c.cache->dataForURL(url));  // warm every entry
  for (auto _ : state) {
    for (const auto& url : c.urls) {
      auto data = c.cache->dataForURL(url);
      benchmark::DoNotOptimize(data);
    }
  }
  setBytes(state, c.totalBytes);
}

void BM_DiskHit(benchmark::State& state) {
  Corpus& c = corpus();
  for (auto _ : state) {
    state.PauseTiming();
    c.cache->removeAllMemoryData();
    state.ResumeTiming();
    for (const auto& url : c.urls) {
      auto data = c.cache->dataForURL(url);
      benchmark::DoNotOptimize(data);
    }
  }
  setBytes(state, c.totalBytes);
}

void BM_DirectFileHandleRead(benchmark::State& state) {
  Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& path : c.paths) {
      auto file = platform::FileHandle::openForReading(path);
      auto bytes = file->read(64 * 1024);
      benchmark::DoNotOptimize(bytes);
    }
  }
  setBytes(state, c.totalBytes);
}

BENCHMARK(BM_DirectFileHandleRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryHit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiskHit)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(corpus().directory);
  return 0;
}
