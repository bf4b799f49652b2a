// Reading and writing JSON documents with the http library's reader and
// writer, beside RapidJSON (DOM read, Writer) on the same documents in the
// same run. Run with repetitions and random interleaving so
// that the sides share the machine's load:
//   json_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//              --benchmark_report_aggregates_only=true
//
// The write sweep (BM_WriteSweep*) writes feed documents of 1 KB to 8 MB, each
// size in a fresh process that writes it again and again: in one long
// process the heap grown by earlier large documents hides what a size costs
// on its own (a size whose room the writer did not keep paid for fresh pages
// on every write). Each run starts a child (this executable with
// --write-sweep-child) and reports the child's median write time and its
// minor page faults per write after the first.
//
// The DOM memory (BM_Memory*) is the heap a tree read from each document
// holds, measured in a fresh process (this executable with
// --memory-child=side,index): malloc's bytes in use (mallinfo2, mapped
// chunks included) with the tree alive and its reader gone, less those in
// use before the read. Our side's block pool slabs are in that figure.
#include <benchmark/benchmark.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "JsonDocuments.h"
#include "http/TXJsonParser.h"
#include "http/TXJsonWriter.h"

namespace {

std::string keyServerReply() {
  return R"({"key":"K7Q2-XM4P","link":"https://keys.example.net/k/K7Q2-XM4P","expiresIn":3600,)"
         R"("created":1718035200,"sender":{"device":"Pixel \"7\"","name":"Ana\u00efs"},)"
         R"("files":[{"name":"holiday.jpg","size":2483221,"type":"image/jpeg"},)"
         R"({"name":"notes.txt","size":1532,"type":"text/plain"}],"resumable":true,"server":null})";
}

std::string arrayOfObjects(std::size_t targetBytes) {
  std::string out = "[";
  for (int i = 0; out.size() < targetBytes; ++i) {
    if (i) out += ',';
    out += R"({"id":)" + std::to_string(i) + R"(,"name":"file-)" + std::to_string(i) +
           R"(.dat","size":)" + std::to_string(i * 1031) + R"(,"progress":0.)" + std::to_string(i % 997) +
           R"(,"done":)" + (i % 3 ? "true" : "false") + R"(,"tags":["sent","wifi"],"parent":null})";
  }
  return out + "]";
}

std::string deepNesting(int levels) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += i % 2 ? "[" : R"({"level":)" + std::to_string(i) + R"(,"child":)";
  out += "0";
  for (int i = levels - 1; i >= 0; --i) out += i % 2 ? "]" : "}";
  return out;
}

std::string escapedStrings(int count, std::size_t length) {
  const std::string piece = R"(line \"quoted\"\twith tab\n caf\u00e9 \uD83D\uDE00 path\/x \\ )";
  std::string text;
  while (text.size() < length) text += piece;
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? ",\"" : "\"") + text + "\"";
  return out + "]";
}

// Records as a file server's listing would give them: nested objects and
// arrays, numbers with fractions and exponents, short and long strings, a
// few escapes, literals.
std::string structured(std::size_t targetBytes) {
  std::string out = R"({"server":"files.example.net","generated":1718035200,"items":[)";
  for (int i = 0; out.size() < targetBytes; ++i) {
    if (i) out += ',';
    const std::string n = std::to_string(i);
    out += R"({"id":)" + n + R"(,"path":"/home/ana/Pictures/2024/holiday-)" + n + R"(.jpg","size":)" +
           std::to_string(1000003LL * i % 9999991) + R"(,"ratio":)" + std::to_string(i % 100) + "." +
           std::to_string(i % 89 + 10) + R"(,"weight":)" + std::to_string(i % 7 + 1) + ".5e-" +
           std::to_string(i % 9 + 1) + R"(,"owner":{"name":"Ana \"A\" )" + n +
           R"(","devices":["phone","tablet"],"quota":{"used":)" + std::to_string(i * 37) +
           R"(,"limit":1073741824}},"shared":)" + (i % 2 ? "true" : "false") +
           R"(,"checksum":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)" +
           R"("tags":["sent","wifi",)" + n + R"(,null],"note":null})";
  }
  return out + "]}";
}

const std::vector<std::string>& documents() {
  static const std::vector<std::string> docs = {
      keyServerReply(),
      arrayOfObjects(1 << 20),
      deepNesting(500),
      escapedStrings(64, 16 << 10),
      structured(100 << 10),
      structured(2 << 20),
      fvbench::socialFeed(),
      fvbench::mapFeatures(),
      fvbench::catalogue(),
  };
  return docs;
}

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Minor page faults per iteration since `before`: a write whose memory is
// not reused pays for fresh pages every time.
void countFaults(benchmark::State& state, long before) {
  state.counters["faults/write"] = static_cast<double>(minorFaults() - before) / static_cast<double>(state.iterations());
}

void label(benchmark::State& state, const std::string& doc) {
  static const char* const names[] = {"key-server reply", "1 MB array of objects", "nesting 500",
                                      "escaped strings 1 MB", "structured 100 KB", "structured 2 MB",
                                      "social feed 630 KB", "map 2.5 MB", "catalogue 360 KB"};
  state.SetLabel(names[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_ReadFerro(benchmark::State& state) {
  const std::string& doc = documents()[static_cast<std::size_t>(state.range(0))];
  fv::TXJsonParser parser;
  for (auto _ : state) {
    auto value = parser.objectWithString(doc);
    if (!value) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
  label(state, doc);
}

void BM_ReadRapid(benchmark::State& state) {
  const std::string& doc = documents()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    rapidjson::Document value;
    value.Parse(doc.data(), doc.size());
    if (value.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
  label(state, doc);
}

void BM_WriteFerro(benchmark::State& state) {
  const std::string& doc = documents()[static_cast<std::size_t>(state.range(0))];
  fv::TXJsonParser parser;
  auto parsed = parser.objectWithString(doc);
  if (!parsed) {
    state.SkipWithError("read failed");
    return;
  }
  const platform::Value value = *parsed;
  fv::TXJsonWriter writer;
  const long faults = minorFaults();
  for (auto _ : state) {
    auto text = writer.stringWithObject(value);
    if (!text) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(text);
  }
  countFaults(state, faults);
  label(state, doc);
}

void BM_WriteRapid(benchmark::State& state) {
  const std::string& doc = documents()[static_cast<std::size_t>(state.range(0))];
  rapidjson::Document value;
  value.Parse(doc.data(), doc.size());
  const long faults = minorFaults();
  for (auto _ : state) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    value.Accept(writer);
    benchmark::DoNotOptimize(text.GetString());
  }
  countFaults(state, faults);
  label(state, doc);
}


// DOM memory, one document per fresh process.
std::size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

enum class Side { Ferro, Rapid };

// In the child: reads document `index` once and prints the heap its tree
// holds.
int runMemoryChild(Side side, std::size_t index) {
  const std::string& doc = documents()[index];
  std::size_t before = 0, after = 0;
  if (side == Side::Ferro) {
    std::optional<platform::Value> value;
    before = heapInUse();
    {
      fv::TXJsonParser parser;
      value = platform::valueOrNone(parser.objectWithString(doc));
    }
    after = heapInUse();
    if (!value) return 1;
  } else {
    before = heapInUse();
    rapidjson::Document value;
    value.Parse(doc.data(), doc.size());
    after = heapInUse();
    if (value.HasParseError()) return 1;
  }
  std::printf("%zu\n", after - before);
  return 0;
}

std::string selfPath() {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {};
  return self;
}

void BM_Memory(benchmark::State& state, Side side) {
  const auto index = static_cast<std::size_t>(state.range(0));
  const std::string self = selfPath();
  if (self.empty()) {
    state.SkipWithError("no path to this executable");
    return;
  }
  const std::string command = "'" + self + "' --memory-child=" + (side == Side::Ferro ? "ferro," : "rapid,") +
                              std::to_string(index);
  double bytes = 0;
  for (auto _ : state) {
    FILE* child = popen(command.c_str(), "r");
    if (!child || std::fscanf(child, "%lf", &bytes) != 1) {
      if (child) pclose(child);
      state.SkipWithError("the memory child failed");
      return;
    }
    pclose(child);
  }
  state.counters["dom_bytes"] = bytes;
  state.counters["dom_per_text_byte"] = bytes / static_cast<double>(documents()[index].size());
  label(state, documents()[index]);
}
void BM_MemoryFerro(benchmark::State& state) { BM_Memory(state, Side::Ferro); }
void BM_MemoryRapid(benchmark::State& state) { BM_Memory(state, Side::Rapid); }

// The write sweep.
constexpr std::size_t kSweepSizes[] = {1 << 10,   16 << 10,  128 << 10, 512 << 10, 691 << 10,  1 << 20,
                                       1100 << 10, 2 << 20,   4 << 20,   8 << 20};
constexpr const char* kSweepNames[] = {"1 KB",    "16 KB", "128 KB", "512 KB", "691 KB",
                                       "1 MB",    "1.1 MB", "2 MB",  "4 MB",   "8 MB"};

// In the child: writes the document of `bytes` again and again; prints the
// median write in nanoseconds and the minor faults per write after the first.
int runSweepChild(Side side, std::size_t bytes) {
  const std::string doc = fvbench::socialFeed(bytes);
  const int writes = static_cast<int>(std::clamp<std::size_t>((std::size_t{256} << 20) / doc.size(), 20, 400));
  std::vector<double> times;
  long faultsAfterFirst = 0;
  auto measure = [&](auto&& writeOnce) {
    for (int i = 0; i < writes; ++i) {
      const long faults = minorFaults();
      const auto start = std::chrono::steady_clock::now();
      writeOnce();
      times.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
      if (i > 0) faultsAfterFirst += minorFaults() - faults;
    }
  };
  if (side == Side::Ferro) {
    fv::TXJsonParser parser;
    auto parsed = parser.objectWithString(doc);
    if (!parsed) return 1;
    const platform::Value value = *parsed;
    fv::TXJsonWriter writer;
    measure([&] {
      auto text = writer.stringWithObject(value);
      benchmark::DoNotOptimize(text);
    });
  } else {
    rapidjson::Document value;
    value.Parse(doc.data(), doc.size());
    if (value.HasParseError()) return 1;
    measure([&] {
      rapidjson::StringBuffer text;
      rapidjson::Writer<rapidjson::StringBuffer> writer(text);
      value.Accept(writer);
      benchmark::DoNotOptimize(text.GetString());
    });
  }
  std::nth_element(times.begin(), times.begin() + writes / 2, times.end());
  std::printf("%.0f %.2f %zu\n", times[static_cast<std::size_t>(writes / 2)],
              static_cast<double>(faultsAfterFirst) / (writes - 1), doc.size());
  return 0;
}

void BM_WriteSweep(benchmark::State& state, Side side) {
  const auto index = static_cast<std::size_t>(state.range(0));
  const std::string self = selfPath();
  if (self.empty()) {
    state.SkipWithError("no path to this executable");
    return;
  }
  const std::string command = "'" + self + "' --write-sweep-child=" +
                              (side == Side::Ferro ? "ferro," : "rapid,") + std::to_string(kSweepSizes[index]);
  double faults = 0;
  std::size_t docBytes = 0;
  for (auto _ : state) {
    FILE* child = popen(command.c_str(), "r");
    double medianNs = 0;
    if (!child || std::fscanf(child, "%lf %lf %zu", &medianNs, &faults, &docBytes) != 3) {
      if (child) pclose(child);
      state.SkipWithError("the sweep's child failed");
      return;
    }
    pclose(child);
    state.SetIterationTime(medianNs / 1e9);
  }
  state.SetLabel(kSweepNames[index]);
  state.counters["faults/write"] = faults;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * docBytes));
}
void BM_WriteSweepFerro(benchmark::State& state) { BM_WriteSweep(state, Side::Ferro); }
void BM_WriteSweepRapid(benchmark::State& state) { BM_WriteSweep(state, Side::Rapid); }

BENCHMARK(BM_ReadFerro)->DenseRange(0, 8);
BENCHMARK(BM_ReadRapid)->DenseRange(0, 8);
BENCHMARK(BM_WriteFerro)->DenseRange(0, 8);
BENCHMARK(BM_WriteRapid)->DenseRange(0, 8);
BENCHMARK(BM_MemoryFerro)->DenseRange(0, 8)->Iterations(1);
BENCHMARK(BM_MemoryRapid)->DenseRange(0, 8)->Iterations(1);
BENCHMARK(BM_WriteSweepFerro)->DenseRange(0, std::size(kSweepSizes) - 1)->UseManualTime()->Iterations(3);
BENCHMARK(BM_WriteSweepRapid)->DenseRange(0, std::size(kSweepSizes) - 1)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kChild = "--write-sweep-child=";
  if (argc == 2 && std::string_view(argv[1]).starts_with(kChild)) {
    const std::string_view what = std::string_view(argv[1]).substr(kChild.size());
    const Side side = what.starts_with("ferro,") ? Side::Ferro : Side::Rapid;
    return runSweepChild(side, std::stoul(std::string(what.substr(what.find(',') + 1))));
  }
  constexpr std::string_view kMemoryChild = "--memory-child=";
  if (argc == 2 && std::string_view(argv[1]).starts_with(kMemoryChild)) {
    const std::string_view what = std::string_view(argv[1]).substr(kMemoryChild.size());
    const Side side = what.starts_with("ferro,") ? Side::Ferro : Side::Rapid;
    return runMemoryChild(side, std::stoul(std::string(what.substr(what.find(',') + 1))));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
