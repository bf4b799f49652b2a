/*
 * Checks the information dictionary the application ships and the loading of resources and
 * deployment settings into the main bundle. The first test reads the shipped Info.plist straight
 * from disk and checks every key in kKeysTheCodeReads against the shape its value must have, and
 * that the keys listed as never shipped are absent. The fixture loads the resources as start-up
 * does, keeps a copy of the shipped entries as the baseline, and empties the main bundle again in
 * its destructor. The other tests write deployment files into a temporary sandbox and check their
 * layering, their refusal with the bundle left as shipped, a FIFO refused without blocking, no
 * Library directory being created, and the counted file texts of the strings table.
 */
#include "ui/ApplicationResources.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analytics/LMA.h"
#include "analytics/StatusEvent.h"
#include "data/files/Utils.h"
#include "engine/DeviceInfo.h"
#include "signin/LTKOAuth2ViewControllerTouchContainer.h"
#include "platform/core/Url.h"
#include "platform/device/Bundle.h"
#include "platform/device/Localized.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/Sandbox.h"
#include "social/base/PZSettings.h"
#include "tagmanager/dispatch/TAGNetworking.h"
#include "transfer/launch/MakeKeepAlive.h"
#include "transfer/sharing/GooglURLGenerator.h"
#include "transfer/sharing/IntroduceApp.h"
#include "transfer/sharing/MicroblogBase.h"
#include "ui/pickers/PickerSupport.h"
#include "ui/share/ShareKeySend2Device.h"

namespace fv {
namespace {

using platform::Bundle;
using platform::Dictionary;
using platform::Value;

// The file is read from the directory named by FERRO_UI_RESOURCES_DIR, the same directory the
// fixture loads, so this check does not depend on what the main bundle holds.
std::string shippedInfoFile() { return std::string(FERRO_UI_RESOURCES_DIR) + "/" + platform::kBundleInfoFile; }

// What a shipped entry must look like to be of use.
enum class Shape { Text, MayBeBlank, Url, HostName, List, Table };

struct ReadKey {
  const char* key;
  Shape shape;
};

// Every information key the code reads, by the readers' own constants.
const ReadKey kKeysTheCodeReads[] = {
    {platform::kBundleIdentifierKey, Shape::Text},
    {platform::kBundleNameKey, Shape::Text},
    {platform::kBundleExecutableKey, Shape::Text},
    {platform::kBundleShortVersionStringKey, Shape::Text},
    {platform::kBundleVersionKey, Shape::Text},
    {DeviceInfo::kBundleShortVersionPostfixKey, Shape::MayBeBlank},
    {platform::kBundleUrlTypesKey, Shape::List},
    {platform::kBundleIconsKey, Shape::Table},
    {StatusEvent::kTrackingIdInfoKey, Shape::Text},
    {kLMASecureCollectionUrlInfoKey, Shape::Url},
    {kLMAPlainCollectionUrlInfoKey, Shape::Url},
    {Utils::kAppStoreUrlInfoKey, Shape::Url},
    {IntroduceApp::kHomePageUrlInfoKey, Shape::Url},
    {ShareKeySend2Device::kFeedPictureUrlInfoKey, Shape::Url},
    {GooglURLGenerator::kServiceInfoKey, Shape::Url},
    {MicroblogBase::kApiHostInfoKey, Shape::HostName},
    {kMakeKeepAliveTokenURLInfoKey, Shape::Url},
    {kMakeKeepAliveUserInfoURLInfoKey, Shape::Url},
    {kLTKOAuth2ClientIDInfoKey, Shape::Text},
    {kLTKOAuth2ClientSecretInfoKey, Shape::Text},
    {kPZPlistAppIDKey, Shape::MayBeBlank},
    {kPZPlistDisplayNameKey, Shape::Text},
    {kPZPlistUrlSchemeSuffixKey, Shape::MayBeBlank},
    {kPZPlistDomainKey, Shape::HostName},
    {kPZPlistWebHostKey, Shape::HostName},
    {kPZPlistDeveloperSiteHostKey, Shape::HostName},
    {kPZPlistCDNHostSuffixesKey, Shape::List},
    {TAGNetworking::kReachabilityHostInfoKey, Shape::HostName},
};

// Keys the code reads that the application deliberately does not ship.
const char* const kKeysNeverShipped[] = {
    // The social client's resource bundle, which the application does not
    // have: without it the client uses its built-in images and texts.
    kPZPlistBundleNameKey,
};

// Returns an empty string when the entry fits the shape and a short reason otherwise, so the
// EXPECT_EQ against "" prints the reason when it fails. Text needs a non-empty string, while
// MayBeBlank also accepts an empty one; numbers, lists and dictionaries fail both.
std::string shapeFault(const Value& entry, Shape shape) {
  const bool text = entry.isString();
  switch (shape) {
    case Shape::Text: return text && !entry.asString().empty() ? "" : "not a text";
    case Shape::MayBeBlank: return text ? "" : "not a text";
    case Shape::Url: {
      // A non-text entry gives no URL and so falls to the fault. An "ftp" URL parses but fails on
      // its scheme, and an https URL with an empty host fails too.
      const auto url = text ? platform::Url::parse(entry.asString()) : std::nullopt;
      const bool web = url && (url->scheme() == "https" || url->scheme() == "http") && !url->host().empty();
      return web ? "" : "not an http or https URL";
    }
    case Shape::HostName: {
      // A host name is non-empty text with no slash, colon or space in it, so a value carrying a
      // scheme, a path or a port is refused.
      const bool host = text && !entry.asString().empty() &&
                        entry.asString().find_first_of("/: ") == std::string::npos;
      return host ? "" : "not a host name";
    }
    // An empty array counts as unusable, not only a value of another kind.
    case Shape::List: return entry.isArray() && !entry.asArray().empty() ? "" : "not a list";
    case Shape::Table: return entry.isDictionary() ? "" : "not a dictionary";
  }
  // Every case above returns, so this is reached only by a Shape value outside the enumerators.
  return "unknown shape";
}

TEST(ShippedConfigurationTest, EveryKeyTheCodeReadsIsShippedInAUsableShape) {
  const auto shipped = Bundle::readInfoFile(shippedInfoFile());
  ASSERT_TRUE(shipped.ok()) << shipped.error().localizedDescription();
  for (const auto& read : kKeysTheCodeReads) {
    SCOPED_TRACE(read.key);
    const Value* entry = shipped->find(read.key);
    // ASSERT stops the whole test at the first absent key, since shapeFault needs an entry to look
    // at.
    ASSERT_TRUE(entry) << "the shipped Info.plist lacks a key the code reads";
    EXPECT_EQ(shapeFault(*entry, read.shape), "") << entry->description();
  }
  // These keys must be absent: a key the code reads but the application does not ship fails here
  // if it ever appears in the file.
  for (const char* key : kKeysNeverShipped) EXPECT_FALSE(shipped->find(key)) << key;
}

// The main bundle as the application has it after start-up, put back to
// empty at the end.
class ApplicationConfigurationTest : public ::testing::Test {
 protected:
  // The constructor cannot return early, so a failed load is only recorded with EXPECT and the
  // test still runs.
  ApplicationConfigurationTest() {
    const auto loaded = loadApplicationResources(FERRO_UI_RESOURCES_DIR);
    EXPECT_TRUE(loaded.ok()) << loaded.error().localizedDescription();
    // Taken right after loading, this copy is the baseline that failed or empty applications must
    // leave in place.
    shipped_ = Bundle::main().infoDictionary();
    // Tests that read raw keys without a strings table leave them recorded
    // as missing; only this test's own look-ups count here.
    Bundle::main().clearMissingLocalizedKeys();
  }
  // Bundle::main() is one object for the whole process, so each test puts it back to empty instead
  // of leaving its settings for the next one.
  ~ApplicationConfigurationTest() override {
    Bundle::main().setInfoDictionary({});
    Bundle::main().setLocalizedStrings({});
    Bundle::main().setResourceDirectory("");
    Bundle::main().clearMissingLocalizedKeys();
  }

  std::string libraryFile() const {
    return sandbox_.sandbox().libraryDirectory() + "/" + kDeploymentConfigurationFile;
  }
  std::string ownFile(const char* name) const { return sandbox_.sandbox().homeDirectory() + "/" + name; }
  // A fatal assertion in a helper only returns from the helper, so a failed write does not stop
  // the calling test by itself.
  static void write(const std::string& path, const Dictionary& entries, platform::PropertyListFormat format) {
    ASSERT_TRUE(platform::PropertyList::writeFile(path, Value(entries), format)) << path;
  }
  static Value entry(const char* key) { return Bundle::main().infoDictionary().get(key); }

  platform::ScopedTemporarySandbox sandbox_;
  Dictionary shipped_;
};

TEST_F(ApplicationConfigurationTest, TheShippedEntriesAreInTheMainBundleAfterStartUp) {
  // The bundle must hold exactly what the file holds, and loadApplicationResources clears the
  // missing-key record, so no key is reported missing.
  EXPECT_EQ(shipped_, Bundle::readInfoFile(shippedInfoFile()).value());
  EXPECT_FALSE(shipped_.empty());
  EXPECT_TRUE(Bundle::main().missingInfoKeys().empty());
}

// The library file sets the tracking id and the shortener, and the config file sets the shortener
// again plus a key that is not shipped. Traced through: the tracking id keeps the library's value,
// the shortener takes the config file's because that file is applied later, FVDeploymentOnly is
// added, and the home page keeps its shipped value. The two files are written in XML and binary
// format.
TEST_F(ApplicationConfigurationTest, TheLibraryFileOverridesTheShippedEntriesAndTheConfigFileOverridesBoth) {
  const char* tracking = StatusEvent::kTrackingIdInfoKey;
  const char* shortener = GooglURLGenerator::kServiceInfoKey;
  const char* home = IntroduceApp::kHomePageUrlInfoKey;
  write(libraryFile(), Dictionary{{tracking, "UA-11111111-1"}, {shortener, "https://library.test"}},
        platform::PropertyListFormat::Xml);
  write(ownFile("deployment.plist"), Dictionary{{shortener, "https://config.test"}, {"FVDeploymentOnly", true}},
        platform::PropertyListFormat::Binary);

  ASSERT_TRUE(applyDeploymentConfiguration(ownFile("deployment.plist")).ok());
  EXPECT_EQ(entry(tracking), Value("UA-11111111-1"));
  EXPECT_EQ(entry(shortener), Value("https://config.test"));
  EXPECT_EQ(entry("FVDeploymentOnly"), Value(true));
  EXPECT_EQ(entry(home), shipped_.get(home));
}

TEST_F(ApplicationConfigurationTest, WithoutDeploymentFilesTheShippedEntriesStand) {
  // With no library file and no config file, the list of files is empty and nothing is added to
  // the bundle.
  ASSERT_TRUE(applyDeploymentConfiguration(std::nullopt).ok());
  EXPECT_EQ(Bundle::main().infoDictionary(), shipped_);
}

TEST_F(ApplicationConfigurationTest, ABadFileIsNamedAndNothingChanges) {
  const std::string good = ownFile("good.plist");
  write(good, Dictionary{{StatusEvent::kTrackingIdInfoKey, "UA-22222222-2"}}, platform::PropertyListFormat::Xml);
  const std::string list = ownFile("list.plist");
  ASSERT_TRUE(platform::PropertyList::writeFile(list, Value::array({"a"}), platform::PropertyListFormat::Xml));
  const std::string garbage = ownFile("garbage.plist");
  std::ofstream(garbage) << "tracking id = UA-1";
  const std::string absent = ownFile("absent.plist");
  const std::string wrongKind = ownFile("wrong-kind.plist");
  // A number where the shipped entry is text: sameKind compares a string with an integer and
  // refuses the file.
  write(wrongKind, Dictionary{{GooglURLGenerator::kServiceInfoKey, int64_t{5}}}, platform::PropertyListFormat::Xml);
  const std::string wrongKindInList = ownFile("wrong-kind-list.plist");
  // Text where the shipped entry is an array, refused in the same way.
  write(wrongKindInList, Dictionary{{platform::kBundleUrlTypesKey, "ferrovane"}}, platform::PropertyListFormat::Xml);

  struct Case {
    const char* name;
    // named is what the error description must contain: the file's path for read failures, or the
    // key for kind mismatches, since the reason there names the key.
    std::string library;  // copied into Library/ferrovane.plist when set
    std::string config;
    std::string named;
  } cases[] = {
      {"config file missing", good, absent, absent},
      {"config file not a property list", good, garbage, garbage},
      {"config file holding a list", "", list, list},
      {"library file not a property list", garbage, good, libraryFile()},
      {"number where an address is read", "", wrongKind, GooglURLGenerator::kServiceInfoKey},
      {"text where a list is read", good, wrongKindInList, platform::kBundleUrlTypesKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // copy_file refuses an existing destination by default, so the file left by the previous case
    // is removed first.
    std::filesystem::remove(libraryFile());
    if (!c.library.empty()) std::filesystem::copy_file(c.library, libraryFile());
    // The size is recorded to check that a failed application does not write to the config file;
    // an absent file stays absent and the check is skipped.
    const auto before = std::filesystem::exists(c.config) ? std::filesystem::file_size(c.config) : 0;

    const auto applied = applyDeploymentConfiguration(c.config);
    ASSERT_FALSE(applied.ok());
    EXPECT_NE(applied.error().localizedDescription().find(c.named), std::string::npos)
        << applied.error().localizedDescription();
    // All files are read and checked before any entry is added, so even when a good library file
    // comes before the bad one, the bundle keeps only the shipped entries.
    EXPECT_EQ(Bundle::main().infoDictionary(), shipped_);
    if (std::filesystem::exists(c.config)) {
      EXPECT_EQ(std::filesystem::file_size(c.config), before);
    }
  }
}

TEST_F(ApplicationConfigurationTest, TextsThatCountFilesSayOneFileAndTwoFiles) {
  // For a count of 1 each text must say "1 file" and never "1 files"; for 2 it must say "2 files"
  // and never "2 file ". The trailing space keeps "2 files" itself from matching the wrong form.
  for (const long long count : {1LL, 2LL}) {
    SCOPED_TRACE(count);
    const std::string files = count == 1 ? "1 file" : "2 files";
    const std::string texts[] = {
        selectionSummaryText(4096, static_cast<int>(count)),
        platform::localizedFormat(platform::countedKey("get_files_1_from_2_count_3_size", count), "Alder", count,
                                  "4 KB"),
        platform::localizedFormat(platform::countedKey("get_files_do_you_1_from_2_count_3_size", count), "Alder",
                                  count, "4 KB"),
    };
    for (const auto& text : texts) {
      EXPECT_NE(text.find(files), std::string::npos) << text;
      EXPECT_EQ(text.find(count == 1 ? "1 files" : "2 file "), std::string::npos) << text;
    }
  }
  // The constructor cleared earlier records, so any key listed here was looked up by these texts
  // and is missing from the merged strings table.
  EXPECT_EQ(Bundle::main().missingLocalizedKeys(), std::vector<std::string>{});
}

TEST_F(ApplicationConfigurationTest, AFileThatIsNotARegularFileIsRefusedWithoutBeingOpened) {
  const std::string fifo = ownFile("fifo.plist");
  // stat does not open the FIFO, so refuseUnlessRegular can refuse it without waiting for a
  // writer.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Run aside, so that a reader blocked in open() fails the test instead of
  // hanging it: the write end opened at the deadline lets it go.
  auto done = std::make_shared<std::promise<bool>>();
  auto applied = done->get_future();
  std::thread([done, fifo] { done->set_value(applyDeploymentConfiguration(fifo).ok()); }).detach();
  if (applied.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the configuration reader blocked on a FIFO";
    // Opening the write end releases a reader blocked in open(); after the close the reader sees
    // end of file and the call finishes.
    const int writer = ::open(fifo.c_str(), O_WRONLY);
    ::close(writer);
    // Waiting keeps the thread from touching the main bundle after the fixture has reset it.
    applied.wait();
    return;
  }
  EXPECT_FALSE(applied.get());
  EXPECT_EQ(Bundle::main().infoDictionary(), shipped_);
}

TEST_F(ApplicationConfigurationTest, LookingForTheLibraryFileCreatesNothing) {
  ASSERT_TRUE(applyDeploymentConfiguration(std::nullopt).ok());
  // The code only asks whether the file exists, so looking for it must not create the sandbox's
  // Library directory.
  EXPECT_FALSE(std::filesystem::exists(sandbox_.sandbox().homeDirectory() + "/Library"));
}

}  // namespace
}  // namespace fv
