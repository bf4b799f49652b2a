// Reading and writing JSON documents with the http library's reader and
// writer, beside nlohmann-json on the same documents in the same run.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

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

const std::vector<std::string>& documents() {
  static const std::vector<std::string> docs = {
      keyServerReply(),
      arrayOfObjects(1 << 20),
      deepNesting(500),
      escapedStrings(64, 16 << 10),
  };
  return docs;
}

void label(benchmark::State& state, const std::string& doc) {
  static const char* const names[] = {"key-server reply", "1 MB array of objects", "nesting 500",
                                      "escaped strings 1 MB"};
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

void BM_ReadNlohmann(benchmark::State& state) {
  const std::string& doc = documents()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    auto value = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(value);
  }
  label(state, doc);
}

void BM_WriteFerro(benchmark::State& state) {
  const std::string& doc = documents()[static_cast<std::size_t>(state.range(0))];
  const platform::Value value = *fv::JSONValue(doc);
  fv::TXJsonWriter writer;
  for (auto _ : state) {
    auto text = writer.stringWithObject(value);
    if (!text) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(text);
  }
  label(state, doc);
}

void BM_WriteNlohmann(benchmark::State& state) {
  const std::string& doc = documents()[static_cast<std::size_t>(state.range(0))];
  const nlohmann::json value = nlohmann::json::parse(doc);
  for (auto _ : state) {
    auto text = value.dump();
    benchmark::DoNotOptimize(text);
  }
  label(state, doc);
}

BENCHMARK(BM_ReadFerro)->DenseRange(0, 3);
BENCHMARK(BM_ReadNlohmann)->DenseRange(0, 3);
BENCHMARK(BM_WriteFerro)->DenseRange(0, 3);
BENCHMARK(BM_WriteNlohmann)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
