/*
 * Tests TAGContainer on its own: which packaged resource it loads from the bundle, the defaults
 * and logging when there is none, the refresh token bucket with its minimum spacing, a repeated
 * load, the state after close, function-call handlers, and the time stamp written when it saves.
 * The fixture fixes a manual clock, a temporary sandbox, an error log and a scoped tag manager.
 * bundleFile writes files into a temporary bundle directory, and the fixture's destructor unsets
 * that directory again. SavingStorage stands in for disk storage so that a save can be inspected.
 */
#include "tagmanager/container/TAGContainer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Error.h"
#include "platform/device/Bundle.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/Sandbox.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/container/TAGManager.h"
#include "tagmanager/container/TAGResourceStorageImpl.h"
#include "testing/PumpUntil.h"
#include "testing/tagserver/ContainerResourceBuilder.h"

namespace fv {
namespace {

using fvtest::pumpUntil;

// Counts exact matches of a line, used to check that a message was logged a given number of times.
std::size_t countOf(const std::vector<std::string>& lines, std::string_view line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Tag and macro handlers that record what they were asked.
class RecordingTagHandler final : public TAGFunctionCallTagHandler {
 public:
  void execute(const std::string& tagName, const platform::Dictionary& parameters) override {
    std::lock_guard lock(mutex_);
    fired_.push_back(tagName + " " + platform::Value(parameters).description());
  }
  std::vector<std::string> fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> fired_;
};

// Returns the same value for any macro name and any parameters.
class ConstantMacroHandler final : public TAGFunctionCallMacroHandler {
 public:
  explicit ConstantMacroHandler(TAGObject value) : value_(std::move(value)) {}
  TAGObject valueForMacro(const std::string&, const platform::Dictionary&) override { return value_; }

 private:
  const TAGObject value_;
};

// Keeps what a container saves; has no bundle and no saved copy.
class SavingStorage final : public TAGResourceStorage {
 public:
  void loadResourceFromDiskInBackground() override {}
  void saveResourceToDiskInBackground(std::shared_ptr<TAGPResourceWithMetadata> resource) override {
    saved.push_back(std::move(resource));
  }
  void removeResourceFromDiskInBackground() override {}
  std::shared_ptr<TAGPResource> loadResourceFromContainerFile(const std::string&) override { return nullptr; }
  std::shared_ptr<TAGExpandedResource> loadExpandedResourceFromJsonFile(const std::string&) override {
    return nullptr;
  }
  std::shared_ptr<TAGExpandedResource> loadExpandedResourceFromPlistFile(const std::string&) override {
    return nullptr;
  }
  std::shared_ptr<TAGDiskLoadCallbackBase> loadCallback() const override { return nullptr; }
  void setLoadCallback(std::shared_ptr<TAGDiskLoadCallbackBase>) override {}

  std::vector<std::shared_ptr<TAGPResourceWithMetadata>> saved;
};

class TAGContainerTest : public ::testing::Test {
 protected:
  // Clears the resource directory that bundleFile set on the shared main bundle, so the next test
  // does not read this test's files.
  ~TAGContainerTest() override { platform::Bundle::main().setResourceDirectory(""); }

  // A file of the test bundle.
  void bundleFile(const std::string& fileName, const platform::Bytes& bytes) {
    // The bundle lives under the sandbox's temporary directory, so its files go away with the
    // sandbox.
    const std::string directory = sandbox.sandbox().temporaryDirectory() + "/bundle";
    std::filesystem::create_directories(directory);
    platform::Bundle::main().setResourceDirectory(directory);
    std::ofstream(directory + "/" + fileName, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void bundleFile(const std::string& fileName, std::string_view text) {
    bundleFile(fileName, platform::Bytes(text.begin(), text.end()));
  }

  std::shared_ptr<TAGContainer> make(const std::string& id) { return TAGContainer::create(id, tags.manager()); }

  // Time starts at a fixed 1.7e9 s and moves only when a test advances it, which makes time stamps
  // and token refills repeatable.
  std::shared_ptr<platform::ManualClock> clock =
      std::make_shared<platform::ManualClock>(platform::Date::fromSeconds(1.7e9));
  platform::ScopedClock scopedClock{clock};
  platform::ScopedTemporarySandbox sandbox;
  fvtest::TagErrorLog log;
  fvtest::ScopedTagManager tags;
};

// Creating a container with no packaged resource logs its error exactly once; reading keys
// afterwards answers false, 0 or an empty string and logs nothing more.
TEST_F(TAGContainerTest, WithoutAPackagedResourceTheContainerLogsOnceAndAnswersDefaults) {
  auto container = make("CTR-EMPTY");
  EXPECT_EQ(countOf(log.errors(), "No default container found; creating an empty container."), 1u);
  EXPECT_FALSE(container->booleanForKey("m"));
  EXPECT_EQ(container->doubleForKey("m"), 0.0);
  EXPECT_EQ(container->int64ForKey("m"), 0);
  EXPECT_EQ(container->stringForKey("m"), "");
  EXPECT_TRUE(container->isDefault());
  EXPECT_EQ(countOf(log.errors(), "No default container found; creating an empty container."), 1u);
}

// CTR-ALL has all three formats and protobuf wins. CTR-TWO has plist and JSON, and plist wins.
// CTR-JSON shows JSON strings being converted: "12.5" reads as the double 12.5 and the int64 12,
// and "true" reads as true.
TEST_F(TAGContainerTest, PackagedResourcesArePreferredProtobufThenPlistThenJson) {
  bundleFile("CTR-ALL", fvtest::resourceWithMacroValue("protobuf", "7")->data());
  bundleFile("CTR-ALL.json", R"({"m": "json"})");
  bundleFile("CTR-TWO.json", R"({"m": "json"})");
  bundleFile("CTR-JSON.json", R"({"m": "json", "n": "12.5", "t": "true"})");
  const std::string directory = sandbox.sandbox().temporaryDirectory() + "/bundle/";
  (void)platform::PropertyList::writeFile(directory + "CTR-ALL.plist", platform::Value(platform::Dictionary{{"m", "plist"}}));
  (void)platform::PropertyList::writeFile(directory + "CTR-TWO.plist", platform::Value(platform::Dictionary{{"m", "plist"}}));

  auto all = make("CTR-ALL");
  EXPECT_EQ(all->stringForKey("m"), "protobuf");
  EXPECT_EQ(all->resourceVersion(), "7");
  EXPECT_EQ(make("CTR-TWO")->stringForKey("m"), "plist");
  auto json = make("CTR-JSON");
  EXPECT_EQ(json->stringForKey("m"), "json");
  EXPECT_EQ(json->doubleForKey("n"), 12.5);
  EXPECT_EQ(json->int64ForKey("n"), 12);
  EXPECT_TRUE(json->booleanForKey("t"));
  EXPECT_EQ(countOf(log.errors(), "No default container found; creating an empty container."), 0u);
}

// The open raises InvalidResourceException, logs "Not loading resource: ", enters nothing under
// the id, and sends the callback no event.
TEST_F(TAGContainerTest, AnInvalidPackagedResourceRaisesToTheOpenerAndNothingIsEntered) {
  fvtest::ContainerResourceBuilder builder;
  builder.rawCall(fvtest::ContainerResourceBuilder::CallList::Macros, {builder.rawProperty(builder.key("function"), 999)});
  bundleFile("CTR-BAD", builder.data());
  auto callback = std::make_shared<fvtest::RecordingContainerCallback>();
  try {
    tags->openContainerById("CTR-BAD", callback);
    ADD_FAILURE() << "no exception";
  } catch (const platform::Exception& exception) {
    EXPECT_EQ(exception.name(), "InvalidResourceException");
  }
  EXPECT_EQ(tags->getContainerById("CTR-BAD"), nullptr);
  ASSERT_FALSE(log.errors().empty());
  EXPECT_TRUE(log.errors().back().starts_with("Not loading resource: ")) << log.errors().back();
  EXPECT_TRUE(callback->events().empty());
}

// Thirty refreshes 5 s apart are all accepted and empty the bucket, and a thirty-first is refused.
// 895 s later, 900 s after the last accepted refresh, one token has come back and is used at once.
TEST_F(TAGContainerTest, TheTokenBucketAllowsABurstOfThirtyThenOneTokenPerQuarterHour) {
  fvtest::ScopedTagLogLevel verbose(TAGLogLevel::Verbose);
  auto container = make("CTR-TOKENS");
  auto refreshAfter = [&](double seconds) {
    clock->advance(platform::Duration(seconds));
    log.clear();
    container->refresh();
    return log.all();
  };
  const std::vector<std::string> accepted{"verbose: Container refresh requested."};
  const std::vector<std::string> refused{"verbose: Container refresh was called too often. Ignored."};
  // Spacing the refreshes by exactly 5 s keeps each one clear of the minimum-interval refusal.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(refreshAfter(i == 0 ? 0 : 5), accepted) << i;
  EXPECT_EQ(container->numTokens(), 0u);
  EXPECT_EQ(refreshAfter(5), refused);
  // 15 minutes after the last accepted refresh a token has come back.
  EXPECT_EQ(refreshAfter(900 - 5), accepted);
  EXPECT_EQ(container->numTokens(), 0u);
}

// A refresh 4.9 s after the last one is refused and keeps its token; at 5.0 s it is accepted and
// the count drops from 29 to 28.
TEST_F(TAGContainerTest, ARefreshWithinFiveSecondsIsRefusedWithoutUsingAToken) {
  fvtest::ScopedTagLogLevel verbose(TAGLogLevel::Verbose);
  auto container = make("CTR-BURST");
  container->refresh();
  EXPECT_EQ(container->numTokens(), 29u);
  clock->advance(platform::Duration(4.9));
  log.clear();
  container->refresh();
  EXPECT_EQ(log.all(), std::vector<std::string>{"verbose: Container refresh was called too often. Ignored."});
  EXPECT_EQ(container->numTokens(), 29u);
  clock->advance(platform::Duration(0.1));
  container->refresh();
  EXPECT_EQ(container->numTokens(), 28u);
  // A very long pause refills the bucket to its limit and no further.
  clock->advance(platform::Duration(1e12));
  container->refresh();
  EXPECT_EQ(container->numTokens(), TAGContainer::maximumTokenCount() - 1);
}

// A second loadWithCallback raises ContainerAlreadyLoadedException in both refresh modes, with the
// container id in its reason.
TEST_F(TAGContainerTest, ASecondLoadRaisesAlsoInTheDefaultContainerMode) {
  for (auto mode : {TAGRefreshMode::Standard, TAGRefreshMode::DefaultContainer}) {
    tags->setRefreshMode(mode);
    auto container = make(mode == TAGRefreshMode::Standard ? "CTR-TWICE-0" : "CTR-TWICE-1");
    auto callback = std::make_shared<fvtest::RecordingContainerCallback>();
    container->loadWithCallback(callback);
    try {
      container->loadWithCallback(callback);
      ADD_FAILURE() << mode;
    } catch (const platform::Exception& exception) {
      EXPECT_EQ(exception.name(), "ContainerAlreadyLoadedException") << mode;
      EXPECT_EQ(exception.reason(), "Container already loaded: container Id:" + container->containerId()) << mode;
    }
    container->close();
  }
}

// In DefaultContainer mode, refresh logs a warning and leaves the bucket full.
TEST_F(TAGContainerTest, InTheDefaultContainerModeRefreshIsIgnoredWithAWarning) {
  tags->setRefreshMode(TAGRefreshMode::DefaultContainer);
  auto container = make("CTR-MODE");
  log.clear();
  container->refresh();
  EXPECT_EQ(log.warnings(), std::vector<std::string>{"Container is in DEFAULT_CONTAINER mode. Refresh request is ignored."});
  EXPECT_EQ(container->numTokens(), TAGContainer::maximumTokenCount());
}

// After close, the getters log an error and answer defaults, and refresh logs a warning. The id
// can then be opened again as a new container. Closing the old container a second time does not
// take the new one out of the manager.
TEST_F(TAGContainerTest, AfterCloseGettersLogAndAnswerDefaultsAndTheIdCanBeOpenedAgain) {
  bundleFile("CTR-CLOSE.json", R"({"m": "json"})");
  auto callback = std::make_shared<fvtest::RecordingContainerCallback>();
  auto container = tags->openContainerById("CTR-CLOSE", callback);
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(container->stringForKey("m"), "json");
  container->close();
  EXPECT_EQ(tags->getContainerById("CTR-CLOSE"), nullptr);
  log.clear();
  EXPECT_EQ(container->stringForKey("m"), "");
  EXPECT_FALSE(container->booleanForKey("m"));
  EXPECT_EQ(log.errors(), (std::vector<std::string>{"stringForKey called for closed container",
                                                     "booleanForKey called for closed container"}));
  container->refresh();
  EXPECT_EQ(log.warnings(), std::vector<std::string>{"refresh called for closed container"});

  auto again = tags->openContainerById("CTR-CLOSE", callback);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, container);
  // Closing the old one again leaves the new one in the table.
  container->close();
  EXPECT_EQ(tags->getContainerById("CTR-CLOSE"), again);
}

// The rule's predicate compares "a" with "a" and always holds, so evaluating it fires both tags;
// only "fire" has a handler. A macro reads empty until its handler is registered, and a macro
// whose name has no handler stays empty.
TEST_F(TAGContainerTest, CustomMacrosAndTagsReachTheirHandlersAndDoNothingWithoutOne) {
  fvtest::ContainerResourceBuilder builder;
  builder.macro("custom", "_func", {{"function_call_macro_name", builder.string("answer")}});
  builder.macro("unhandled", "_func", {{"function_call_macro_name", builder.string("nobody")}});
  auto tag = builder.tag("_func", {{"function_call_macro_name", builder.string("fire")},
                                   {"additional_params", builder.map({{builder.string("k"), builder.string("v")}})}});
  auto orphan = builder.tag("_func", {{"function_call_macro_name", builder.string("orphan")}});
  auto always = builder.predicate("_eq", {{"arg0", builder.string("a")}, {"arg1", builder.string("a")}});
  builder.rule({.positivePredicates = {always}, .addTags = {tag, orphan}});
  bundleFile("CTR-FUNC", builder.data());

  auto container = make("CTR-FUNC");
  EXPECT_EQ(container->stringForKey("custom"), "");
  auto handler = std::make_shared<RecordingTagHandler>();
  container->registerFunctionCallTagHandler(handler, "fire");
  container->registerFunctionCallMacroHandler(std::make_shared<ConstantMacroHandler>(TAGObject(42)), "answer");
  // After registration, the macro handler's 42 is what the container answers for the macro.
  EXPECT_EQ(container->int64ForKey("custom"), 42);
  EXPECT_EQ(container->functionCallMacroHandlerForMacro("nobody"), nullptr);
  EXPECT_EQ(container->stringForKey("unhandled"), "");

  container->evaluateTags("anything");
  ASSERT_EQ(handler->fired().size(), 1u);
  EXPECT_TRUE(handler->fired()[0].starts_with("fire ")) << handler->fired()[0];

  // A handler registered again replaces the first.
  auto second = std::make_shared<RecordingTagHandler>();
  container->registerFunctionCallTagHandler(second, "fire");
  container->evaluateTags("anything");
  EXPECT_EQ(handler->fired().size(), 1u);
  EXPECT_EQ(second->fired().size(), 1u);
}

// The saved record's time stamp is the refresh time truncated toward zero and saturated to int64:
// 1234.9 becomes 1234, and ±1e300 become the int64 maximum and minimum.
TEST_F(TAGContainerTest, SavingStampsTheRecordWithTheRefreshTimeSaturated) {
  const struct {
    double refreshTime;
    std::int64_t stamp;
  } cases[] = {
      {1234.9, 1234},
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {-1e300, std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto storage = std::make_shared<SavingStorage>();
    auto container = TAGContainer::create("CTR-SAVE", tags.manager(), storage);
    container->setLastRefreshTime(c.refreshTime);
    container->saveResourceToDisk(fvtest::supplementedWithMacroValue("saved", "3", "fp"));
    ASSERT_EQ(storage->saved.size(), 1u);
    EXPECT_EQ(storage->saved[0]->timeStamp(), c.stamp) << c.refreshTime;
    EXPECT_EQ(storage->saved[0]->supplementedResource()->fingerprint(), "fp");
  }
}

}  // namespace
}  // namespace fv
