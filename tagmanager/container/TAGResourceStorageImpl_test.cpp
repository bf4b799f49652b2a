/*
 * Exercises TAGResourceStorageImpl inside a temporary sandbox. Disk loads are watched through a
 * callback that records each call and the thread it came on. Background saves are watched through
 * their result blocks, and the main run loop is spun until the outcomes arrive. The cases cover a
 * missing, broken, oversized or previewed cache file, a callback that raises, a data directory
 * that cannot be made, a failed write, and save order from one thread and from several. They also
 * cover ids that are no plain file name and the bundle loaders for binary, JSON and property-list
 * files. The fixture's destructor resets preview state and the bundle directory, so no test
 * inherits them from another.
 */
#include "tagmanager/container/TAGResourceStorageImpl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/device/Bundle.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/Sandbox.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/container/TAGPreviewManager.h"
#include "testing/ScopedFileSizeLimit.h"
#include "testing/tagserver/ContainerResourceBuilder.h"

namespace fv {
namespace {

using platform::RunLoop;

// Upper bound on each runUntil wait, so a load or save that never reports fails its EXPECT instead
// of hanging the suite.
const platform::Duration kStoragePatience{20.0};

// What a disk load told its callback, one line per call: "start",
// "success <timeStamp>" or "failure <code>", each with " (main)" when it
// came on the main thread.
class RecordingDiskCallback final : public TAGDiskLoadCallbackBase {
 public:
  // Raising makes startLoad throw after it has recorded "start". This checks that the storage
  // still reports exactly one outcome when its own callback fails at the start.
  enum class Start { Quietly, Raising };
  explicit RecordingDiskCallback(Start start = Start::Quietly) : start_(start) {}

  void startLoad() override {
    record("start");
    if (start_ == Start::Raising) throw std::runtime_error("the callback gave up");
  }
  void onSuccess(std::shared_ptr<TAGPResourceWithMetadata> loaded) override {
    // The time stamp tells which saved record came back, since each savedRecord call in a test is
    // stamped differently.
    record("success " + std::to_string(loaded->timeStamp()));
  }
  void onFailure(TAGLoadFailure failure) override {
    record("failure " + std::to_string(static_cast<int>(failure)));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // "start" is recorded first, so a second entry is the outcome; the helpers wait on this and then
  // read events().
  bool hasOutcome() const {
    std::lock_guard lock(mutex_);
    return events_.size() >= 2;
  }

 private:
  void record(std::string event) {
    // The suffix lets the expected lists prove that outcomes reach the main thread; it is added
    // before locking, so the lock guards only the vector.
    if (RunLoop::isMainThread()) event += " (main)";
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  const Start start_;
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// A saved record stamped `timeStamp`, whose resource's version tells it apart.
std::shared_ptr<TAGPResourceWithMetadata> savedRecord(std::int64_t timeStamp, int macros = 1) {
  // `macros` changes the encoded length, so tests can make one record longer than another. For
  // example, savedRecord(1000, 3) is longer than savedRecord(2000, 1), which the replacement test
  // relies on.
  fvtest::ContainerResourceBuilder builder;
  for (int i = 0; i < macros; ++i) builder.macro("m" + std::to_string(i), "_c", {{"value", builder.integer(i)}});
  // Version "v<timeStamp>" lets the bundle test check which record a binary file held, for example
  // "v9".
  builder.setVersion("v" + std::to_string(timeStamp));
  auto record = TAGPResourceWithMetadata::message();
  record->setTimeStamp(timeStamp);
  record->setResource(builder.build());
  return record;
}

void writeStorageFile(const std::string& path, const platform::Bytes& bytes) {
  // Writes straight to the path, around the storage, so tests can plant bytes a save would never
  // produce. The temporary stream is flushed and closed at the end of the statement.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class TAGResourceStorageTest : public ::testing::Test {
 protected:
  // Preview state and the main bundle's resource directory are process-wide. Without this reset, a
  // previewed id or a bundle path would carry into later tests.
  ~TAGResourceStorageTest() override {
    TAGPreviewManager::instance().clear();
    platform::Bundle::main().setResourceDirectory("");
  }

  // Runs a disk load and waits for its outcome on the main loop.
  std::vector<std::string> loadFromDisk(const std::shared_ptr<TAGResourceStorageImpl>& storage,
                                        RecordingDiskCallback::Start start = RecordingDiskCallback::Start::Quietly) {
    auto callback = std::make_shared<RecordingDiskCallback>(start);
    storage->setLoadCallback(callback);
    storage->loadResourceFromDiskInBackground();
    // Outcomes are delivered on the main thread, so the main loop must be spun. After
    // kStoragePatience the wait fails the test but still returns whatever was recorded.
    EXPECT_TRUE(RunLoop::main()->runUntil([&] { return callback->hasOutcome(); }, kStoragePatience));
    return callback->events();
  }

  // Runs saves in the background and waits for all their answers.
  std::vector<bool> saveInBackground(const std::shared_ptr<TAGResourceStorageImpl>& storage,
                                     const std::vector<std::shared_ptr<TAGPResourceWithMetadata>>& records) {
    // Held by a shared pointer, so a result block that arrives after a timed-out wait still writes
    // into a live vector.
    auto answers = std::make_shared<std::vector<bool>>();
    for (const auto& record : records)
      storage->saveResourceToDiskInBackground(record, [answers](bool written) { answers->push_back(written); });
    EXPECT_TRUE(RunLoop::main()->runUntil([&] { return answers->size() == records.size(); }, kStoragePatience));
    return *answers;
  }

  // A bundle resource file with these bytes.
  void bundleFile(const std::string& fileName, const platform::Bytes& bytes) {
    // All bundle files share one directory under the sandbox's temporary directory, and the main
    // bundle is pointed at it; the destructor undoes that.
    const std::string directory = sandbox.sandbox().temporaryDirectory() + "/bundle";
    std::filesystem::create_directories(directory);
    platform::Bundle::main().setResourceDirectory(directory);
    writeStorageFile(directory + "/" + fileName, bytes);
  }
  void bundleFile(const std::string& fileName, std::string_view text) {
    bundleFile(fileName, platform::Bytes(text.begin(), text.end()));
  }

  platform::ScopedTemporarySandbox sandbox;
  fvtest::TagErrorLog log;
};

TEST_F(TAGResourceStorageTest, WithoutACacheFileTheLoadStartsInTheBackgroundAndFailsWithNothingAvailable) {
  auto storage = TAGResourceStorageImpl::create("CTR-NONE");
  EXPECT_EQ(loadFromDisk(storage), (std::vector<std::string>{"start", "failure 1 (main)"}));
  // The cache file is "resource_" followed by the id, under the sandbox's library directory.
  EXPECT_EQ(storage->resourceFilename(),
            sandbox.sandbox().libraryDirectory() + "/Application Support/Lumo/TagManager/resource_CTR-NONE");
}

TEST_F(TAGResourceStorageTest, ASavedResourceLoadsBackAndASecondSaveReplacesIt) {
  auto storage = TAGResourceStorageImpl::create("CTR-SAVE");
  EXPECT_EQ(saveInBackground(storage, {savedRecord(1000, 3)}), std::vector<bool>{true});
  EXPECT_EQ(saveInBackground(storage, {savedRecord(2000, 1)}), std::vector<bool>{true});
  EXPECT_EQ(loadFromDisk(storage), (std::vector<std::string>{"start", "success 2000 (main)"}));
  // Nothing of the longer first resource is left behind the second.
  platform::Bytes onDisk = *platform::FileManager::readContents(storage->resourceFilename());
  EXPECT_EQ(onDisk, savedRecord(2000, 1)->data());
}

TEST_F(TAGResourceStorageTest, BrokenCacheFilesFailAsUnreadable) {
  // Each record lacks one of the two fields the load requires, so the bytes parse but are rejected
  // as not initialized.
  auto withoutResource = TAGPResourceWithMetadata::message();
  withoutResource->setTimeStamp(5);
  auto withoutTimeStamp = TAGPResourceWithMetadata::message();
  withoutTimeStamp->setResource(savedRecord(5)->resource());
  const struct {
    std::string name;
    platform::Bytes bytes;
    std::string warning;
  } cases[] = {
      {"no resource", withoutResource->data(), "Resource from disk not initialized."},
      {"no time stamp", withoutTimeStamp->data(), "Resource from disk not initialized."},
      {"not a message", {0x0a, 0xff, 0xff, 0xff}, "Error reading resource from disk"},
  };
  // Each case gets a fresh storage, but all share one id and so one cache file, each case
  // overwriting the last. The log is cleared so exactly one warning per case is counted.
  for (const auto& c : cases) {
    auto storage = TAGResourceStorageImpl::create("CTR-BROKEN");
    writeStorageFile(storage->resourceFilename(), c.bytes);
    log.clear();
    EXPECT_EQ(loadFromDisk(storage), (std::vector<std::string>{"start", "failure 2 (main)"})) << c.name;
    ASSERT_EQ(log.warnings().size(), 1u) << c.name;
    EXPECT_TRUE(log.warnings()[0].starts_with(c.warning)) << c.name << ": " << log.warnings()[0];
  }
}

TEST_F(TAGResourceStorageTest, AnOversizedCacheFileIsNotReadIn) {
  auto storage = TAGResourceStorageImpl::create("CTR-HUGE");
  writeStorageFile(storage->resourceFilename(), savedRecord(7)->data());
  // The file is padded to one byte past kMaxResourceFileBytes, so its size alone is what makes an
  // otherwise valid record fail like an unreadable one.
  std::filesystem::resize_file(storage->resourceFilename(), TAGResourceStorageImpl::kMaxResourceFileBytes + 1);
  EXPECT_EQ(loadFromDisk(storage), (std::vector<std::string>{"start", "failure 2 (main)"}));
}

TEST_F(TAGResourceStorageTest, APreviewedContainerFailsWithNothingAvailableAndKeepsItsFile) {
  auto storage = TAGResourceStorageImpl::create("CTR-PREVIEW");
  // Saved synchronously first, so the file exists and the failure can only come from the preview.
  ASSERT_TRUE(storage->saveResourceToDisk(savedRecord(3000)));
  ASSERT_TRUE(TAGPreviewManager::instance().generatePreviewDataForUrl(
      platform::Url::parse("tagmanager.c.com.example.app://preview/p?id=CTR-PREVIEW&ltk_auth=s3cret&ltk_preview=4")));
  EXPECT_EQ(loadFromDisk(storage), (std::vector<std::string>{"start", "failure 1 (main)"}));
  // The load fails, yet the cache file is left byte for byte as it was saved.
  EXPECT_EQ(*platform::FileManager::readContents(storage->resourceFilename()), savedRecord(3000)->data());
  // Another container is not affected.
  auto other = TAGResourceStorageImpl::create("CTR-OTHER");
  ASSERT_TRUE(other->saveResourceToDisk(savedRecord(4000)));
  EXPECT_EQ(loadFromDisk(other), (std::vector<std::string>{"start", "success 4000 (main)"}));
}

TEST_F(TAGResourceStorageTest, ALoadThatRaisesStillDeliversOneOutcome) {
  auto storage = TAGResourceStorageImpl::create("CTR-RAISE");
  ASSERT_TRUE(storage->saveResourceToDisk(savedRecord(1)));
  EXPECT_EQ(loadFromDisk(storage, RecordingDiskCallback::Start::Raising),
            (std::vector<std::string>{"start", "failure 2 (main)"}));
  // The warning is the fixed text with the exception's message appended directly, with no
  // separator between them.
  EXPECT_EQ(log.warnings(), std::vector<std::string>{"Error reading resource from diskthe callback gave up"});
}

TEST_F(TAGResourceStorageTest, ADataDirectoryThatCannotBeMadeIsLoggedAndFailsLoadAndSave) {
  // An empty regular file sits where the Application Support directory must go, so the directory
  // cannot be created.
  writeStorageFile(sandbox.sandbox().libraryDirectory() + "/Application Support", {});
  auto storage = TAGResourceStorageImpl::create("CTR-NODIR");
  EXPECT_FALSE(storage->saveResourceToDisk(savedRecord(1)));
  EXPECT_EQ(loadFromDisk(storage), (std::vector<std::string>{"start", "failure 2 (main)"}));
  // The save and the load each log one error; the load then also logs the read warning.
  ASSERT_EQ(log.errors().size(), 2u);
  EXPECT_TRUE(log.errors()[0].starts_with("Create directory error: ")) << log.errors()[0];
  EXPECT_EQ(log.warnings().back(), "Error reading resource from disk");
}

TEST_F(TAGResourceStorageTest, AFailedWriteKeepsTheOldResourceAndAnswersNo) {
  auto storage = TAGResourceStorageImpl::create("CTR-FULL");
  ASSERT_TRUE(storage->saveResourceToDisk(savedRecord(1)));
  {
    fvtest::ScopedFileSizeLimit diskAlmostFull(64);
    // The fifty-macro record is made large so that its write fails under diskAlmostFull; the scope
    // closes before the load, so only the save is affected.
    EXPECT_FALSE(storage->saveResourceToDisk(savedRecord(2, 50)));
  }
  // Time stamp 1 comes back, so the failed write left the earlier file whole rather than a partial
  // one.
  EXPECT_EQ(loadFromDisk(storage), (std::vector<std::string>{"start", "success 1 (main)"}));
  ASSERT_EQ(log.warnings().size(), 1u);
  EXPECT_TRUE(log.warnings()[0].starts_with("Error writing resource to disk.")) << log.warnings()[0];
}

TEST_F(TAGResourceStorageTest, BackgroundSavesLeaveTheResourceAskedForLast) {
  auto storage = TAGResourceStorageImpl::create("CTR-ORDER");
  std::vector<std::shared_ptr<TAGPResourceWithMetadata>> records;
  // (i * 7) % 13 varies the macro count: i=1 gives 8 macros and i=2 gives 2. File sizes therefore
  // go up and down, and a later, shorter record must fully replace a longer one.
  for (int i = 1; i <= 20; ++i) records.push_back(savedRecord(i, 1 + (i * 7) % 13));
  EXPECT_EQ(saveInBackground(storage, records), std::vector<bool>(20, true));
  // The file ends with record 20, the last one asked for, even though all the saves ran in the
  // background.
  EXPECT_EQ(*platform::FileManager::readContents(storage->resourceFilename()), records.back()->data());
}

TEST_F(TAGResourceStorageTest, SavesFromSeveralThreadsLeaveOneWholeResource) {
  auto storage = TAGResourceStorageImpl::create("CTR-THREADS");
  std::vector<platform::Bytes> candidates;
  // Thread t saves i = t, t+4, t+8, ..., so each of the 20 records is saved once, and
  // candidates[i] holds the bytes of record i+1.
  for (int i = 1; i <= 20; ++i) candidates.push_back(savedRecord(i, 1 + (i * 5) % 17)->data());
  {
    // jthreads join when the block ends, so the file is read only after every save has returned.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = t; i < 20; i += 4) EXPECT_TRUE(storage->saveResourceToDisk(savedRecord(i + 1, 1 + ((i + 1) * 5) % 17)));
      });
  }
  auto onDisk = *platform::FileManager::readContents(storage->resourceFilename());
  // With no order between the threads, any one whole candidate is accepted; a mix of two records
  // would match none of them.
  EXPECT_NE(std::find(candidates.begin(), candidates.end(), onDisk), candidates.end());
  // No temporary file is left beside it.
  EXPECT_EQ(platform::FileManager::contentsOfDirectory(TAGResourceStorageImpl::dataPath())->size(), 1u);
}

TEST_F(TAGResourceStorageTest, IdsThatAreNoPlainFileNameAreRefusedEverywhere) {
  bundleFile("b.json", "{}");
  // The ids contain a slash, a parent reference, nothing at all, and an embedded NUL (built with
  // an explicit length of 3). The last id, with ".json" appended to the bundle directory, would
  // name the b.json written above.
  for (const std::string& id : {std::string("a/b"), std::string(".."), std::string(), std::string("a\0b", 3),
                               std::string("../bundle/b")}) {
    log.clear();
    auto storage = TAGResourceStorageImpl::create(id);
    EXPECT_EQ(loadFromDisk(storage), (std::vector<std::string>{"start", "failure 1 (main)"})) << id;
    EXPECT_FALSE(storage->saveResourceToDisk(savedRecord(1))) << id;
    EXPECT_EQ(storage->loadResourceFromContainerFile(id), nullptr) << id;
    EXPECT_EQ(storage->loadExpandedResourceFromJsonFile(id), nullptr) << id;
    EXPECT_EQ(storage->loadExpandedResourceFromPlistFile(id), nullptr) << id;
    // Each of the five calls logs one error and no warning, so a refused id is reported as an
    // error.
    EXPECT_EQ(log.errors().size(), 5u) << id;
    EXPECT_TRUE(log.warnings().empty()) << id;
  }
  // Nothing was written to the data directory for any of these ids.
  EXPECT_TRUE(platform::FileManager::contentsOfDirectory(TAGResourceStorageImpl::dataPath())->empty());
}

TEST_F(TAGResourceStorageTest, TheBundleLoadersReadEachFormAndWarnOfWhatIsMissingOrCorrupt) {
  auto storage = TAGResourceStorageImpl::create("CTR-BUNDLE");
  // The binary bundle file holds only the resource, not the metadata wrapper that the cache file
  // uses.
  bundleFile("CTR-BUNDLE", savedRecord(9)->resource()->data());
  bundleFile("CTR-BUNDLE.json", R"({"greeting": "hello"})");
  (void)platform::PropertyList::writeFile(sandbox.sandbox().temporaryDirectory() + "/bundle/CTR-BUNDLE.plist",
                                          platform::Value(platform::Dictionary{{"colour", "blue"}}));
  // Two bytes the binary loader cannot parse, as the last expected warning shows.
  bundleFile("corrupt", platform::Bytes{0x12, 0x80});
  bundleFile("fragment.json", R"("just text")");

  auto binary = storage->loadResourceFromContainerFile("CTR-BUNDLE");
  ASSERT_NE(binary, nullptr);
  EXPECT_EQ(binary->version(), "v9");
  // The JSON and plist loaders append ".json" and ".plist" to the name, as the missing-file
  // warnings below confirm.
  auto json = storage->loadExpandedResourceFromJsonFile("CTR-BUNDLE");
  ASSERT_NE(json, nullptr);
  EXPECT_NE(json->macrosByName("greeting"), nullptr);
  auto plist = storage->loadExpandedResourceFromPlistFile("CTR-BUNDLE");
  ASSERT_NE(plist, nullptr);
  EXPECT_NE(plist->macrosByName("colour"), nullptr);
  // A top level that is no map is still handed to the expansion.
  auto fragment = storage->loadExpandedResourceFromJsonFile("fragment");
  ASSERT_NE(fragment, nullptr);
  EXPECT_TRUE(fragment->macros().empty());
  // None of the successful loads warns, not even the fragment.
  EXPECT_TRUE(log.warnings().empty());

  EXPECT_EQ(storage->loadResourceFromContainerFile("missing"), nullptr);
  EXPECT_EQ(storage->loadExpandedResourceFromJsonFile("missing"), nullptr);
  EXPECT_EQ(storage->loadExpandedResourceFromPlistFile("missing"), nullptr);
  EXPECT_EQ(storage->loadResourceFromContainerFile("corrupt"), nullptr);
  auto warnings = log.warnings();
  // One warning for each failing call; the corrupt file's warning carries the parse message after
  // the fixed prefix.
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[0], "Cannot find binary resource file 'missing'.");
  EXPECT_EQ(warnings[1], "Cannot find resource file 'missing.json'.");
  EXPECT_EQ(warnings[2], "Cannot find resource file 'missing.plist'.");
  EXPECT_TRUE(warnings[3].starts_with("Error reading resource from binary container file: ")) << warnings[3];
}

}  // namespace
}  // namespace fv
