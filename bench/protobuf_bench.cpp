// Parsing and writing container resources with the protobuf runtime, beside
// the reference protocol-buffer library (heap and arena) on the same bytes
// in the same run. Resources of about 1 KB, 100 KB and 5 MB, each once wide
// (many flat table entries) and once deep (values nested 48 levels). Bytes
// per second that stay level from 1 KB to 5 MB show that no case grows
// faster than the input.
//
// The *LiveTree cases parse while the tree of the last parse is still alive
// and then drop that one (as when a container is refreshed while the old
// one is in use): the memory a tree frees then lies among a tree that
// stays, where a heap that gave it back would fault it in again at the
// next parse. Their counter gives the minor page faults per parse.
//
// BM_SerializeFerro writes the same tree again and again, which answers its
// kept size; BM_SerializeFerroAfterChange changes the tree before each
// write, so that it is sized again, as the reference always does;
// BM_SerializeFerroAfterDeepChange changes a message deep in the tree.
//
// The *TreeMemory cases give the heap one parsed tree holds while alive
// (malloc's bytes in use, less the free blocks our slab pool keeps for the
// next parse). BM_TreeCensusFerro says where those bytes go: it counts the
// messages, non-empty repeated fields, texts and extension entries of a
// parsed tree, with the bytes each takes in the slab by the runtime's
// layout (slab pieces are carved in steps of 8 bytes); what the parts do
// not explain is the slack of the slab's blocks. The *FirstParse cases run the first parse of a fresh process
// (a child of this one, which reads the resource from a file first) and give
// its time and minor page faults; the bench's own time there is the child's
// whole run and means nothing.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <google/protobuf/arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "container_format.pb.h"
#include "protobuf/TAGPBString.h"
#include "protobuf/TAGPBTestSupport.h"
#include "protobuf/TAGPContainerFormat.h"

namespace {

namespace ref = ferrovane::crosscheck;

std::string numbered(const char* prefix, long long number) {
  std::string text(prefix);
  text += std::to_string(number);
  return text;
}

// Whether `resource`, after `steps` additions, has reached `targetBytes`.
// Sizing the whole resource at every step would make building it quadratic,
// so it is sized again only halfway to where the last size predicts the end.
bool reached(const ref::Resource& resource, int steps, std::size_t targetBytes) {
  static int nextCheck = 0;
  if (steps == 0) nextCheck = 0;
  if (steps < nextCheck) return false;
  const std::size_t size = resource.ByteSizeLong();
  if (size >= targetBytes) return true;
  if (steps == 0) return false;
  const std::size_t perStep = std::max<std::size_t>(size / static_cast<std::size_t>(steps), 1);
  nextCheck = steps + std::max<int>(1, static_cast<int>((targetBytes - size) / perStep / 2));
  return false;
}

void addServingValue(ref::Resource& resource, int i) {
  ref::Value* value = resource.add_value();
  switch (i % 4) {
    case 0:
      value->set_type(ref::Value::STRING);
      value->set_string(numbered("page_view_", i));
      break;
    case 1:
      value->set_type(ref::Value::INTEGER);
      value->set_integer(1000003LL * i);
      break;
    case 2: {
      value->set_type(ref::Value::LIST);
      ref::ServingValue* serving = value->MutableExtension(ref::ServingValue::ext);
      for (int k = 0; k < 4; ++k) serving->add_list_item(i - k);
      for (int k = 0; k < 3; ++k) value->add_list_item()->set_type(ref::Value::BOOLEAN);
      break;
    }
    default:
      value->set_type(ref::Value::MACRO_REFERENCE);
      value->set_macro_reference(numbered("macro_", i % 97));
      value->add_escaping(ref::Value::ESCAPE_HTML);
      value->add_escaping(ref::Value::ESCAPE_JS_STRING);
      break;
  }
}

void addFunctionCall(ref::FunctionCall* call, int i) {
  call->set_function(i % 50);
  call->set_name(i);
  for (int k = 0; k < 5; ++k) call->add_property(i * 5 + k);
  if (i % 3 == 0) call->set_live_only(true);
}

// Flat tables of keys, values, properties, macros, tags, predicates and rules.
std::string wideResource(std::size_t targetBytes) {
  ref::Resource resource;
  resource.set_version("42");
  resource.mutable_live_js_cache_option()->set_expiration_seconds(3600);
  for (int i = 0; !reached(resource, i, targetBytes); ++i) {
    resource.add_key(numbered("key_", i));
    addServingValue(resource, i);
    ref::Property* property = resource.add_property();
    property->set_key(i);
    property->set_value(i * 2);
    addFunctionCall(i % 3 == 0 ? resource.add_macro() : i % 3 == 1 ? resource.add_tag() : resource.add_predicate(), i);
    if (i % 4 == 0) {
      ref::Rule* rule = resource.add_rule();
      for (int k = 0; k < 3; ++k) rule->add_positive_predicate(i + k);
      rule->add_add_tag(i);
      rule->add_add_macro(i + 1);
    }
  }
  return resource.SerializeAsString();
}

// Values whose lists and maps nest 48 levels deep.
std::string deepResource(std::size_t targetBytes) {
  constexpr int kDepth = 48;
  ref::Resource resource;
  for (int i = 0; !reached(resource, i, targetBytes); ++i) {
    ref::Value* value = resource.add_value();
    for (int level = 0; level < kDepth; ++level) {
      value->set_type(level % 2 ? ref::Value::MAP : ref::Value::LIST);
      if (level % 2) {
        ref::Value* key = value->add_map_key();
        key->set_type(ref::Value::STRING);
        key->set_string(numbered("k", level));
        value->MutableExtension(ref::ServingValue::ext)->add_map_key(level);
        value = value->add_map_value();
      } else {
        value = value->add_list_item();
      }
    }
    value->set_type(ref::Value::STRING);
    value->set_string(numbered("leaf ", i));
  }
  return resource.SerializeAsString();
}

struct Document {
  const char* name;
  std::string (*make)(std::size_t);
  std::size_t targetBytes;
  std::string bytes;  // made on first use, so that a filtered run builds only its own
};

Document gDocuments[] = {
    {"wide 1 KB", wideResource, 1 << 10, {}},     {"wide 100 KB", wideResource, 100 << 10, {}},
    {"wide 5 MB", wideResource, 5 << 20, {}},     {"deep 1 KB", deepResource, 1 << 10, {}},
    {"deep 100 KB", deepResource, 100 << 10, {}}, {"deep 5 MB", deepResource, 5 << 20, {}},
};

const Document& document(benchmark::State& state) {
  Document& doc = gDocuments[state.range(0)];
  if (doc.bytes.empty()) doc.bytes = doc.make(doc.targetBytes);
  return doc;
}

void finish(benchmark::State& state, const Document& doc) {
  state.SetLabel(std::string(doc.name) + " (" + std::to_string(doc.bytes.size()) + " bytes)");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.bytes.size()));
}

void BM_ParseFerro(benchmark::State& state) {
  const Document& doc = document(state);
  const fv::TAGPBExtensionRegistry* registry = fv::TAGPServingRoot::extensionRegistry();
  for (auto _ : state) {
    auto resource = fv::TAGPResource::parseFromData(fv::pbtest::spanOf(doc.bytes), registry);
    benchmark::DoNotOptimize(resource);
  }
  finish(state, doc);
}

void BM_ParseReferenceHeap(benchmark::State& state) {
  const Document& doc = document(state);
  for (auto _ : state) {
    auto resource = std::make_unique<ref::Resource>();
    if (!resource->ParseFromString(doc.bytes)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(resource);
  }
  finish(state, doc);
}

void BM_ParseReferenceArena(benchmark::State& state) {
  const Document& doc = document(state);
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* resource = google::protobuf::Arena::CreateMessage<ref::Resource>(&arena);
    if (!resource->ParseFromString(doc.bytes)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(resource);
  }
  finish(state, doc);
}

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void countFaults(benchmark::State& state, long before) {
  state.counters["faults/parse"] =
      static_cast<double>(minorFaults() - before) / static_cast<double>(state.iterations());
}

// A new tree is parsed while the last one is alive, and replaces it; two
// rounds before the timed ones bring the heap to its steady state.
template <class Parse>
void parseReplacingTheLiveTree(benchmark::State& state, Parse parse) {
  auto live = parse();
  for (int warm = 0; warm < 2; ++warm) live = parse();
  const long faults = minorFaults();
  for (auto _ : state) {
    auto next = parse();
    benchmark::DoNotOptimize(next);
    live = std::move(next);
  }
  countFaults(state, faults);
}

void BM_ParseFerroLiveTree(benchmark::State& state) {
  const Document& doc = document(state);
  const fv::TAGPBExtensionRegistry* registry = fv::TAGPServingRoot::extensionRegistry();
  parseReplacingTheLiveTree(state, [&] {
    return fv::TAGPResource::parseFromData(fv::pbtest::spanOf(doc.bytes), registry);
  });
  finish(state, doc);
}

void BM_ParseReferenceHeapLiveTree(benchmark::State& state) {
  const Document& doc = document(state);
  parseReplacingTheLiveTree(state, [&] {
    auto resource = std::make_unique<ref::Resource>();
    if (!resource->ParseFromString(doc.bytes)) state.SkipWithError("parse failed");
    return resource;
  });
  finish(state, doc);
}

void BM_SerializeFerro(benchmark::State& state) {
  const Document& doc = document(state);
  auto resource =
      fv::TAGPResource::parseFromData(fv::pbtest::spanOf(doc.bytes), fv::TAGPServingRoot::extensionRegistry());
  if (resource->data().size() != doc.bytes.size()) state.SkipWithError("written bytes differ");
  for (auto _ : state) {
    platform::Bytes bytes = resource->data();
    benchmark::DoNotOptimize(bytes);
  }
  finish(state, doc);
}

// A write after a change (as after a container is edited): our kept sizes
// are stale then, and the tree is sized again before it is written.
void BM_SerializeFerroAfterChange(benchmark::State& state) {
  const Document& doc = document(state);
  auto resource =
      fv::TAGPResource::parseFromData(fv::pbtest::spanOf(doc.bytes), fv::TAGPServingRoot::extensionRegistry());
  const std::string version = resource->version();
  for (auto _ : state) {
    resource->setVersion(version);
    platform::Bytes bytes = resource->data();
    benchmark::DoNotOptimize(bytes);
  }
  finish(state, doc);
}

// A write after a change to the deepest message at the end of the tree
// (the last value, then its last list item or map value, down to a leaf):
// every message above it is sized again, and as long as a change does not
// tell which messages hold the one it changes, so is the rest of the tree.
void BM_SerializeFerroAfterDeepChange(benchmark::State& state) {
  const Document& doc = document(state);
  auto resource =
      fv::TAGPResource::parseFromData(fv::pbtest::spanOf(doc.bytes), fv::TAGPServingRoot::extensionRegistry());
  auto value = resource->valueArray()->lastObject().asObject<fv::TAGPValue>();
  for (;;) {
    const auto items = value->listItemArray()->count() ? value->listItemArray() : value->mapValueArray();
    if (items->count() == 0) break;
    value = items->lastObject().asObject<fv::TAGPValue>();
  }
  const std::int32_t type = value->type();
  for (auto _ : state) {
    value->setType(type);
    platform::Bytes bytes = resource->data();
    benchmark::DoNotOptimize(bytes);
  }
  finish(state, doc);
}

void BM_SerializeReferenceHeap(benchmark::State& state) {
  const Document& doc = document(state);
  ref::Resource resource;
  resource.ParseFromString(doc.bytes);
  for (auto _ : state) {
    std::string bytes;
    resource.SerializeToString(&bytes);
    benchmark::DoNotOptimize(bytes);
  }
  finish(state, doc);
}

void BM_SerializeReferenceArena(benchmark::State& state) {
  const Document& doc = document(state);
  google::protobuf::Arena arena;
  auto* resource = google::protobuf::Arena::CreateMessage<ref::Resource>(&arena);
  resource->ParseFromString(doc.bytes);
  for (auto _ : state) {
    std::string bytes;
    resource->SerializeToString(&bytes);
    benchmark::DoNotOptimize(bytes);
  }
  finish(state, doc);
}

// --- Heap a live tree holds

std::size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

template <class Parse>
void measureTreeHeap(benchmark::State& state, Parse parse, std::size_t (*keptFree)()) {
  double bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    const std::size_t before = heapInUse() - keptFree();
    state.ResumeTiming();
    auto tree = parse();
    state.PauseTiming();
    bytes = static_cast<double>(heapInUse() - keptFree()) - static_cast<double>(before);
    state.ResumeTiming();
    benchmark::DoNotOptimize(tree);
  }
  state.counters["tree_bytes"] = bytes;
}

std::size_t ourPoolFreeBytes() { return fv::TAGPBParseSlab::poolUsage().freeBytes; }
std::size_t nothingKept() { return 0; }

void BM_TreeMemoryFerro(benchmark::State& state) {
  const Document& doc = document(state);
  const fv::TAGPBExtensionRegistry* registry = fv::TAGPServingRoot::extensionRegistry();
  measureTreeHeap(
      state, [&] { return fv::TAGPResource::parseFromData(fv::pbtest::spanOf(doc.bytes), registry); },
      ourPoolFreeBytes);
  finish(state, doc);
}

// What the parts of a parsed tree take, by the layout the runtime gives them.
struct Census {
  static std::size_t carved(std::size_t bytes) { return (bytes + 7) / 8 * 8; }
  static constexpr std::size_t kTaggedHeader = 8;  // a block that remembers its slab

  double messages = 0, messageBytes = 0;
  double arrays = 0, elements = 0, arrayBytes = 0;
  double texts = 0, textBytes = 0;
  double extensions = 0, extensionBytes = 0;

  template <class M>
  void message(const M&) {
    ++messages;
    // The control block (24 bytes) and the head, then the storage block.
    messageBytes += static_cast<double>(
        carved(carved(24 + sizeof(M)) + M::messageClass().descriptor().storageSize()));
  }
  // A text held apart, and its characters beyond the string's own room.
  void heldText(const std::string& text) {
    if (text.empty()) return;
    ++texts;
    textBytes += static_cast<double>(carved(kTaggedHeader + sizeof(std::string)) + charactersApart(text));
  }
  static std::size_t charactersApart(const std::string& text) { return text.size() > 15 ? carved(text.size() + 1) : 0; }
  void array(const fv::TAGPBArray& a) {
    if (a.count() == 0) return;
    ++arrays;
    elements += static_cast<double>(a.count());
    // Messages are kept as shared pointers, other objects as Values and
    // their object pointers.
    const bool messages = a.count() > 0 && a.valueType() == fv::TAGPBArrayValueType::Object &&
                          dynamic_cast<const fv::TAGPBGeneratedMessage*>(a.objectPointerAtIndex(0)) != nullptr;
    const std::size_t element = messages ? sizeof(std::shared_ptr<platform::Object>)
                                : a.valueType() == fv::TAGPBArrayValueType::Object
                                    ? sizeof(platform::Value) + sizeof(void*)
                                    : a.valueType() == fv::TAGPBArrayValueType::Bool ? 1
                                    : a.valueType() == fv::TAGPBArrayValueType::Int64 ||
                                              a.valueType() == fv::TAGPBArrayValueType::UInt64 ||
                                              a.valueType() == fv::TAGPBArrayValueType::Double
                                        ? 8
                                        : 4;
    // The block: its tag, the count and capacity, the elements.
    arrayBytes += static_cast<double>(carved(kTaggedHeader + sizeof(fv::TAGPBArrayStorage::Header) + a.capacity() * element));
    if (a.valueType() != fv::TAGPBArrayValueType::Object) return;
    for (std::size_t i = 0; i < a.count(); ++i) {
      const platform::Value element = a.objectAtIndex(i);
      if (const auto text = fv::TAGPBStringValueText(element)) textBytes += static_cast<double>(charactersApart(*text));
    }
  }
  // The extension values of a message: the block of its rare parts (48
  // bytes, made for them) and a vector of entries.
  void extensionEntries(std::size_t count) {
    if (count == 0) return;
    extensions += static_cast<double>(count);
    extensionBytes += static_cast<double>(carved(kTaggedHeader + 48) + carved(kTaggedHeader + count * 48));
  }

  void value(const fv::TAGPValue& v) {
    message(v);
    for (const std::string* text : {&v.string(), &v.macroReference(), &v.functionId(), &v.tagReference()}) {
      heldText(*text);
    }
    for (const auto& items : {v.listItemArray(), v.mapKeyArray(), v.mapValueArray(), v.templateTokenArray()}) {
      array(*items);
      for (std::size_t i = 0; i < items->count(); ++i) value(*items->objectAtIndex(i).asObject<fv::TAGPValue>());
    }
    array(*v.escapingArray());
    if (v.hasExtension(fv::TAGPServingValue::ext())) {
      extensionEntries(1);
      const auto serving = v.getExtension(fv::TAGPServingValue::ext()).asObject<fv::TAGPServingValue>();
      message(*serving);
      for (const auto& items :
           {serving->listItemArray(), serving->mapKeyArray(), serving->mapValueArray(), serving->templateTokenArray()}) {
        array(*items);
      }
    }
  }
  void call(const fv::TAGPFunctionCall& c) {
    message(c);
    array(*c.propertyArray());
  }
  void resource(const fv::TAGPResource& r) {
    message(r);
    heldText(r.version());
    array(*r.keyArray());
    for (const auto& values : {r.valueArray()}) {
      array(*values);
      for (std::size_t i = 0; i < values->count(); ++i) value(*values->objectAtIndex(i).asObject<fv::TAGPValue>());
    }
    array(*r.propertyArray());
    for (std::size_t i = 0; i < r.propertyArray()->count(); ++i) {
      message(*r.propertyArray()->objectAtIndex(i).asObject<fv::TAGPProperty>());
    }
    for (const auto& calls : {r.macroArray(), r.tagArray(), r.predicateArray()}) {
      array(*calls);
      for (std::size_t i = 0; i < calls->count(); ++i) call(*calls->objectAtIndex(i).asObject<fv::TAGPFunctionCall>());
    }
    array(*r.ruleArray());
    for (std::size_t i = 0; i < r.ruleArray()->count(); ++i) {
      const auto rule = r.ruleArray()->objectAtIndex(i).asObject<fv::TAGPRule>();
      message(*rule);
      for (const auto& items : {rule->positivePredicateArray(), rule->negativePredicateArray(), rule->addTagArray(),
                                rule->removeTagArray(), rule->addMacroArray(), rule->removeMacroArray()}) {
        array(*items);
      }
    }
    if (r.hasLiveJsCacheOption()) message(*r.liveJsCacheOption());
  }
};

void BM_TreeCensusFerro(benchmark::State& state) {
  const Document& doc = document(state);
  const fv::TAGPBExtensionRegistry* registry = fv::TAGPServingRoot::extensionRegistry();
  Census census;
  for (auto _ : state) {
    auto tree = fv::TAGPResource::parseFromData(fv::pbtest::spanOf(doc.bytes), registry);
    census = Census();
    census.resource(*tree);
  }
  state.counters["messages"] = census.messages;
  state.counters["message_bytes"] = census.messageBytes;
  state.counters["arrays"] = census.arrays;
  state.counters["elements"] = census.elements;
  state.counters["array_bytes"] = census.arrayBytes;
  state.counters["texts"] = census.texts;
  state.counters["text_bytes"] = census.textBytes;
  state.counters["ext_entries"] = census.extensions;
  state.counters["ext_bytes"] = census.extensionBytes;
  finish(state, doc);
}

void BM_TreeMemoryReferenceHeap(benchmark::State& state) {
  const Document& doc = document(state);
  measureTreeHeap(
      state,
      [&] {
        auto resource = std::make_unique<ref::Resource>();
        if (!resource->ParseFromString(doc.bytes)) state.SkipWithError("parse failed");
        return resource;
      },
      nothingKept);
  finish(state, doc);
}

// --- The first parse of a fresh process

// In the child: reads `file`, parses it once with `side` ("ferro" or
// "reference"), then writes "<µs> <minor faults> <tree heap bytes>" to
// standard output.
int firstParseChild(const std::string& side, const char* file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  const std::string bytes = content.str();
  const std::size_t heapBefore = heapInUse();
  const long faultsBefore = minorFaults();
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<void> tree;
  if (side == "ferro") {
    tree = fv::TAGPResource::parseFromData(fv::pbtest::spanOf(bytes), fv::TAGPServingRoot::extensionRegistry());
  } else {
    auto resource = std::make_shared<ref::Resource>();
    if (!resource->ParseFromString(bytes)) return 1;
    tree = resource;
  }
  const auto micros =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  const long faults = minorFaults() - faultsBefore;
  const std::size_t heap = heapInUse() - heapBefore;
  std::printf("%.1f %ld %zu\n", micros, faults, heap);
  return 0;
}

void firstParseInFreshProcess(benchmark::State& state, const char* side) {
  const Document& doc = document(state);
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("protobuf_bench_" + std::to_string(getpid()) + ".bin");
  std::ofstream(file, std::ios::binary) << doc.bytes;
  double micros = 0, faults = 0, heap = 0;
  for (auto _ : state) {
    int out[2];
    if (pipe(out) != 0) state.SkipWithError("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string mode = std::string("--first-parse=") + side;
    std::string path = file.string();
    char* argv[] = {exe.data(), mode.data(), path.data(), nullptr};
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char line[128] = {};
    const ssize_t got = failed ? -1 : read(out[0], line, sizeof line - 1);
    close(out[0]);
    int status = 0;
    if (!failed) waitpid(pid, &status, 0);
    if (got <= 0 || status != 0 || std::sscanf(line, "%lf %lf %lf", &micros, &faults, &heap) != 3) {
      state.SkipWithError("child failed");
      break;
    }
  }
  std::filesystem::remove(file);
  state.counters["first_parse_us"] = micros;
  state.counters["faults"] = faults;
  state.counters["tree_bytes"] = heap;
  finish(state, doc);
}

void BM_FirstParseFerro(benchmark::State& state) { firstParseInFreshProcess(state, "ferro"); }
void BM_FirstParseReferenceHeap(benchmark::State& state) { firstParseInFreshProcess(state, "reference"); }

void documentsArgs(benchmark::internal::Benchmark* b) {
  for (std::size_t i = 0; i < std::size(gDocuments); ++i) b->Arg(static_cast<std::int64_t>(i));
  b->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(BM_ParseFerro)->Apply(documentsArgs);
BENCHMARK(BM_ParseReferenceHeap)->Apply(documentsArgs);
BENCHMARK(BM_ParseReferenceArena)->Apply(documentsArgs);
BENCHMARK(BM_ParseFerroLiveTree)->Apply(documentsArgs);
BENCHMARK(BM_ParseReferenceHeapLiveTree)->Apply(documentsArgs);
BENCHMARK(BM_SerializeFerro)->Apply(documentsArgs);
BENCHMARK(BM_SerializeFerroAfterChange)->Apply(documentsArgs);
BENCHMARK(BM_SerializeFerroAfterDeepChange)->Apply(documentsArgs);
BENCHMARK(BM_SerializeReferenceHeap)->Apply(documentsArgs);
BENCHMARK(BM_SerializeReferenceArena)->Apply(documentsArgs);
BENCHMARK(BM_TreeMemoryFerro)->Apply(documentsArgs)->Iterations(3);
BENCHMARK(BM_TreeMemoryReferenceHeap)->Apply(documentsArgs)->Iterations(3);
BENCHMARK(BM_TreeCensusFerro)->Apply(documentsArgs)->Iterations(1);
BENCHMARK(BM_FirstParseFerro)->Apply(documentsArgs)->Iterations(1);
BENCHMARK(BM_FirstParseReferenceHeap)->Apply(documentsArgs)->Iterations(1);

int main(int argc, char** argv) {
  constexpr std::string_view kFirstParse = "--first-parse=";
  if (argc == 3 && std::string_view(argv[1]).starts_with(kFirstParse)) {
    return firstParseChild(std::string(argv[1] + kFirstParse.size()), argv[2]);
  }
  // Writes resource <index> (the benchmarks' argument) to <file>, for
  // running the child mode above many times or under a profiler.
  constexpr std::string_view kWriteResource = "--write-resource=";
  if (argc == 3 && std::string_view(argv[1]).starts_with(kWriteResource)) {
    const std::size_t index = std::strtoul(argv[1] + kWriteResource.size(), nullptr, 10);
    if (index >= std::size(gDocuments)) return 2;
    Document& doc = gDocuments[index];
    std::ofstream(argv[2], std::ios::binary) << doc.make(doc.targetBytes);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
