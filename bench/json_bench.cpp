// Reading and writing JSON documents with the http library's reader and
// writer, beside RapidJSON (DOM read, Writer) on the same documents in the
// same run. Run with repetitions and random interleaving so
// that the sides share the machine's load:
//   json_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//              --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>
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
  for (auto _ : state) {
    auto text = writer.stringWithObject(value);
    if (!text) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(text);
  }
  label(state, doc);
}

void BM_WriteRapid(benchmark::State& state) {
  const std::string& doc = documents()[static_cast<std::size_t>(state.range(0))];
  rapidjson::Document value;
  value.Parse(doc.data(), doc.size());
  for (auto _ : state) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    value.Accept(writer);
    benchmark::DoNotOptimize(text.GetString());
  }
  label(state, doc);
}

BENCHMARK(BM_ReadFerro)->DenseRange(0, 8);
BENCHMARK(BM_ReadRapid)->DenseRange(0, 8);
BENCHMARK(BM_WriteFerro)->DenseRange(0, 8);
BENCHMARK(BM_WriteRapid)->DenseRange(0, 8);

}  // namespace

BENCHMARK_MAIN();
