// libFuzzer target over what a downloaded container goes through: the bytes
// are parsed as a resource with the serving extension's registry, expanded,
// and evaluated by a rule runtime over a data layer without a store, as the
// manager does: the tags for a few events, every macro by name, and a push
// with "event" whose listener evaluates the tags. Pixel and analytics hits
// go to recording sinks. Parsing may fail only with the parse exceptions,
// expansion only with "InvalidResourceException"; evaluation never raises
// (the push may end with the data layer's listener-loop exception), and
// ASan and libFuzzer's memory limit catch unbounded recursion and growth.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "analytics/LMA.h"
#include "analytics/LMATracker.h"
#include "platform/core/Error.h"
#include "protobuf/TAGPContainerFormat.h"
#include "tagmanager/datalayer/TAGDataLayer.h"
#include "tagmanager/evaluation/TAGRuntime.h"
#include "tagmanager/resource/TAGResourceUtil.h"
#include "tagmanager/tags/TAGArbitraryPixel.h"

namespace {

[[noreturn]] void resourceFuzzFail(const std::string& what) {
  std::fprintf(stderr, "tag manager fuzz: %s\n", what.c_str());
  std::abort();
}

class ResourceFuzzTracker final : public fv::LMATracker {
 public:
  explicit ResourceFuzzTracker(std::string name) : name_(std::move(name)) {}
  void set(std::string_view, const platform::OptionalText&) override {}
  platform::OptionalText get(std::string_view) override { return {}; }
  void send(const platform::Dictionary&) override {}
  std::string name() const override { return name_; }
  void lma_set(std::string_view key, const platform::OptionalText& value) override { set(key, value); }
  platform::OptionalText lma_get(std::string_view key) override { return get(key); }
  void lma_send(const platform::Dictionary& hit) override { send(hit); }

 private:
  const std::string name_;
};

// The manager's listener: every update with "event" evaluates the tags.
class ResourceFuzzListener final : public fv::TAGDataLayerListener {
 public:
  explicit ResourceFuzzListener(std::shared_ptr<fv::TAGRuntime> runtime) : runtime_(std::move(runtime)) {}
  void changed(const platform::Dictionary& update) override {
    if (const auto* event = update.find("event"); event && event->isString()) runtime_->evaluateTags(event->asString());
  }

 private:
  const std::shared_ptr<fv::TAGRuntime> runtime_;
};

// Hits go nowhere while this lives.
class ResourceFuzzSinks {
 public:
  ResourceFuzzSinks()
      : previousPixel_(fv::TAGArbitraryPixel::setHitSender([](std::string) {})),
        previousTracker_(fv::LMA::sharedInstance().trackerImplClass()) {
    fv::LMA::sharedInstance().setTrackerImplClass([](std::shared_ptr<fv::LMADispatchSender>, std::string name) {
      return std::make_shared<ResourceFuzzTracker>(std::move(name));
    });
  }
  ~ResourceFuzzSinks() {
    fv::TAGArbitraryPixel::setHitSender(std::move(previousPixel_));
    fv::LMA::sharedInstance().setTrackerImplClass(std::move(previousTracker_));
  }
  ResourceFuzzSinks(const ResourceFuzzSinks&) = delete;
  ResourceFuzzSinks& operator=(const ResourceFuzzSinks&) = delete;

 private:
  fv::TAGArbitraryPixel::HitSender previousPixel_;
  fv::LMA::TrackerImplClass previousTracker_;
};

void evaluateResourceFuzzInput(const std::shared_ptr<fv::TAGExpandedResource>& expanded) {
  auto dataLayer = fv::TAGDataLayer::create();
  auto runtime = fv::TAGRuntime::runtimeWithResource(expanded, dataLayer, nullptr, nullptr);
  if (!runtime) resourceFuzzFail("no runtime for an expanded resource");
  try {
    for (const char* event : {"", "click", "screen", "app.start"}) runtime->evaluateTags(event);
    for (const auto& [name, calls] : expanded->macros()) runtime->evaluateMacroReference(name);
  } catch (const std::exception& e) {
    resourceFuzzFail(std::string("evaluation raised ") + e.what());
  }
  auto listener = std::make_shared<ResourceFuzzListener>(runtime);
  dataLayer->registerListener(listener);
  try {
    dataLayer->push({{"event", "fuzz"}});
  } catch (const platform::Exception& e) {
    if (e.name() != fv::TAGDataLayer::kListenerPushLoopException) resourceFuzzFail("push raised " + e.name());
  } catch (const std::exception& e) {
    resourceFuzzFail(std::string("push raised ") + e.what());
  }
  // The listener holds the runtime, which holds the data layer.
  dataLayer->unregisterListener(listener);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::shared_ptr<fv::TAGPResource> resource;
  try {
    resource = fv::TAGPResource::parseFromData({data, size}, fv::TAGPServingRoot::extensionRegistry());
  } catch (const platform::Exception& e) {
    if (e.name() != platform::exception_names::kParseError && e.name() != platform::exception_names::kInvalidArgument)
      resourceFuzzFail("parse raised " + e.name());
    return 0;
  }
  std::shared_ptr<fv::TAGExpandedResource> expanded;
  try {
    expanded = fv::TAGResourceUtil::expandResource(*resource);
  } catch (const platform::Exception& e) {
    if (e.name() != fv::TAGResourceUtil::kInvalidResourceException) resourceFuzzFail("expansion raised " + e.name());
    return 0;
  }
  ResourceFuzzSinks sinks;
  evaluateResourceFuzzInput(expanded);
  return 0;
}
