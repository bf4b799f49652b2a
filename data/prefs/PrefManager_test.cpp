/*
 * Tests the general settings, each test in its own temporary sandbox. The tests cover a new
 * install's defaults, the keys and types the setters write, how out-of-set durations and the
 * profile name fall back, and the rules for key-server selection, invitations and the web root.
 * Many rows check both PrefManager and PrefValue, the view the tasks read, which answers durations
 * in seconds. `SelectApiServerTest` clears the login token after each test, since its tests set
 * it.
 */
#include "data/prefs/PrefManager.h"

#include <gtest/gtest.h>

#include "data/prefs/PrefDeviceInfo.h"
#include "data/prefs/PrefFriends.h"
#include "data/prefs/PrefMakeDiscoverable.h"
#include "data/prefs/PrefUserInfo.h"
#include "data/prefs/PrefValue.h"
#include "data/prefs/PrefWriteReview.h"
#include "data/DataTestSupport.h"
#include "engine/KeyServerTask.h"
#include "platform/device/Bundle.h"
#include "platform/device/Device.h"
#include "platform/core/Strings.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/UserDefaults.h"

namespace fv {
namespace {

using platform::UserDefaults;
using platform::Value;

// Turns an optional text into a string Value or a null Value, so absent text compares equal to an
// absent entry.
Value text(const OptionalText& t) { return t ? Value(*t) : Value(); }

class PrefManagerTest : public ::testing::Test {
 protected:
  // Fixes the device name, so the last profile-name fallback is predictable.
  void SetUp() override { platform::Device::current().setName("Test Phone"); }

  // A fresh sandbox per test, so preferences and per-sandbox shared instances start from nothing.
  platform::ScopedTemporarySandbox box_;
};

TEST_F(PrefManagerTest, FreshInstallAnswersEveryDefault) {
  // Each row pairs an answer with what a new install must give. Everything is held as a Value, so
  // bools, numbers and text fit in one table. The task rows are in seconds, e.g. 600000 ms / 1000
  // = 600.
  PrefValue options;
  struct Case {
    const char* what;
    Value actual;
    Value expected;
  } cases[] = {
      {"profile name", PrefManager::getProfileName(), "Test Phone"},
      {"digits-only keys", PrefManager::isOnlyNumberOfSecureKey(), true},
      {"key lifetime ms", PrefManager::getTimeout(), 600000},
      {"key lifetime label", PrefManager::getTimeoutString(), "pref_timeout_10min"},
      {"server storage ms", PrefManager::getFileStorageTimeOnServer(), 86400000},
      {"server storage label", PrefManager::getFileStorageTimeOnServerString(), "pref_timeout_24hour"},
      {"save to album", PrefManager::isSaveToAlbum(), true},
      {"region text", PrefManager::getRegionText(), "auto"},
      {"region sent", text(PrefManager::getRegionValue()), Value()},
      {"API server", PrefManager::getApiServer(), PrefManager::getApiServerList().front()},
      {"startup key help", PrefManager::isEnableStartupKeyHelp(), true},
      {"upload notice", PrefManager::isShowAlertUploadToServer(), true},
      {"rename duplicates", PrefManager::isRenameOfDuplicated(), true},
      {"keep time stamps", PrefManager::isPreserveOriginalTimeStamp(), true},
      {"debug", PrefManager::isEnableDebug(), false},
      {"download path", PrefManager::getDownloadPath(), box_.sandbox().documentsDirectory()},
      {"discoverable", PrefMakeDiscoverable::sharedInstance()->isEnable(), true},
      {"auto friends", PrefFriends::sharedInstance()->isEnableAddFriendAutomatically(), false},
      {"auto friends question pending", PrefFriends::sharedInstance()->isShowAlertEnableAutoRegister(), true},
      {"review countdown", PrefWriteReview::sharedInstance()->countdown(), 2},
      {"review prompt may show", PrefWriteReview::sharedInstance()->isEnableShow(), false},
      {"task: mixed keys", options.isMixNumNAlphOfSecureKey(), false},
      {"task: key lifetime s", options.getTimeout(), 600},
      {"task: server storage s", options.getSaveToServerTimeout(), 86400},
      {"task: region", text(options.getRegion()), Value()},
      {"task: API server", text(options.getApiServer()), PrefManager::getApiServerList().front()},
      {"task: search server", text(options.getSearchServer()), PrefManager::getApiServerList().front()},
      {"task: profile name", text(options.getProfileName()), "Test Phone"},
      {"task: device id", text(options.getDeviceId()), Value()},
      {"task: device password", text(options.getDevicePassword()), Value()},
      {"task: push id", text(options.getPushId()), Value()},
  };
  // SCOPED_TRACE names the failing row, since every row goes through the same EXPECT_EQ.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST_F(PrefManagerTest, SettersWriteTheirKeysAndReadBack) {
  // Moves every plain setter away from its default, so a readback that merely answered defaults
  // would fail.
  PrefManager::setMixNumNAlphOfSecureKey(true);
  PrefManager::setTimeout(300000);
  PrefManager::setFileStorageTimeOnServer(172800000);
  PrefManager::setSaveToAlbum(false);
  PrefManager::setRegion("eu-west-1");
  PrefManager::setApiServer("https://127.0.0.1:8443/api/v1/");
  PrefManager::setEnableStartupKeyHelp(false);
  PrefManager::setShowAlertUploadToServer(false);
  PrefManager::setProfileName("Kim");

  // Another process reads what was written, under the keys other builds use.
  fvtest::ScopedNewProcess next;
  // Reads the raw entries, checking key names and stored types: durations come back as doubles,
  // e.g. 300000.0, and switches as bools.
  UserDefaults& stored = UserDefaults::standard();
  struct Case {
    const char* key;
    Value expected;
  } cases[] = {
      {"kMNAOSK", true},        {"kT", 300000.0},     {"kFSTOS", 172800000.0},
      {"kSTA", false},          {"kR_1", "eu-west-1"}, {"kAS_1", "https://127.0.0.1:8443/api/v1/"},
      {"kSKHE", false},         {"kSAUTS", false},    {"kPN", "Kim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(stored.objectForKey(c.key), c.expected);
  }
  // PrefValue converts to seconds: 300000 ms gives 300 and 172800000 ms gives 172800.
  PrefValue options;
  EXPECT_TRUE(options.isMixNumNAlphOfSecureKey());
  EXPECT_EQ(options.getTimeout(), 300);
  EXPECT_EQ(options.getSaveToServerTimeout(), 172800);
  EXPECT_EQ(options.getRegion(), "eu-west-1");
  EXPECT_EQ(options.getApiServer(), "https://127.0.0.1:8443/api/v1/");
  EXPECT_EQ(options.getProfileName(), "Kim");
  EXPECT_FALSE(PrefManager::isSaveToAlbum());
  // 300000 selects the 5 min label; 172800000 reaches the 48 hour label through the default
  // branch.
  EXPECT_EQ(PrefManager::getTimeoutString(), "pref_timeout_5min");
  EXPECT_EQ(PrefManager::getFileStorageTimeOnServerString(), "pref_timeout_48hour");
}

// Each value is written to both duration keys. Only members of a key's own set survive, so
// 43200000 is a valid storage time but an invalid lifetime, and reads as 600000 there.
TEST_F(PrefManagerTest, DurationsOutsideTheirSetsReadAsTheDefault) {
  struct Case {
    std::uint64_t stored;
    std::uint64_t timeout;
    std::uint64_t storage;
  } cases[] = {
      {120000, 600000, 86400000},
      {300000, 300000, 86400000},
      {1800000, 1800000, 86400000},
      {43200000, 600000, 43200000},
      {172800000, 600000, 172800000},
      {0, 600000, 86400000},
  };
  // One PrefValue for every row: it must follow each newly written entry rather than hold an
  // earlier one.
  PrefValue options;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    PrefManager::setTimeout(c.stored);
    PrefManager::setFileStorageTimeOnServer(c.stored);
    // The raw entry keeps the out-of-set value; only reading maps it to the default.
    EXPECT_EQ(UserDefaults::standard().doubleForKey("kT"), static_cast<double>(c.stored));
    EXPECT_EQ(PrefManager::getTimeout(), c.timeout);
    EXPECT_EQ(PrefManager::getFileStorageTimeOnServer(), c.storage);
    // Seconds for the task, e.g. 600000 / 1000 = 600; 0 stored still reads as 600.
    EXPECT_EQ(options.getTimeout(), static_cast<int>(c.timeout / 1000));
    EXPECT_EQ(options.getSaveToServerTimeout(), static_cast<int>(c.storage / 1000));
  }
}

TEST_F(PrefManagerTest, ProfileNameFallsBackToTheAccountThenTheDevice) {
  PrefUserInfo::Fields fields;
  fields.name = "Alice Account";
  // Writes an account and switches to it, so the second fallback has a name to answer.
  PrefUserInfo::sharedInstance()->writeUserAccount("alice", "PLAZA", fields);
  PrefUserInfo::sharedInstance()->changeUserAccount("alice", "PLAZA");
  EXPECT_EQ(PrefManager::getProfileName(), "Alice Account");

  PrefManager::setProfileName("Kim");
  EXPECT_EQ(PrefManager::getProfileName(), "Kim");
  // An empty name removes the entry instead of storing "", so the account name shows again.
  PrefManager::setProfileName("");
  EXPECT_TRUE(UserDefaults::standard().objectForKey("kPN").isNull());
  EXPECT_EQ(PrefManager::getProfileName(), "Alice Account");

  // With no account selected, the device name set in SetUp is the last resort.
  PrefUserInfo::sharedInstance()->changeUserAccount(std::nullopt, std::nullopt);
  EXPECT_EQ(PrefManager::getProfileName(), "Test Phone");
}

TEST_F(PrefManagerTest, RegionAutoMeansNoRegionSent) {
  const auto& regions = PrefManager::getRegionList();
  ASSERT_EQ(regions.size(), 9u);
  EXPECT_EQ(regions.front(), "auto");
  EXPECT_EQ(regions.back(), "random");
  for (const std::string& region : regions) {
    SCOPED_TRACE(region);
    // Every listed region reads back unchanged through `getRegionText`; only "auto" maps to none
    // in `getRegionValue`.
    PrefManager::setRegion(region);
    EXPECT_EQ(PrefManager::getRegionText(), region);
    EXPECT_EQ(PrefManager::getRegionValue(), region == "auto" ? std::nullopt : OptionalText(region));
  }
}

TEST_F(PrefManagerTest, ApiServersAreHttpsApiBases) {
  const auto& servers = PrefManager::getApiServerList();
  ASSERT_EQ(servers.size(), 3u);
  for (const std::string& server : servers) {
    SCOPED_TRACE(server);
    EXPECT_TRUE(server.starts_with("https://"));
    EXPECT_TRUE(server.ends_with("/api/v1/"));
  }
  // The third, development server carries an explicit port.
  EXPECT_NE(servers[2].find(":3443/"), std::string::npos);
}

TEST_F(PrefManagerTest, VersionJoinsTheBundleVersionAndItsPostfix) {
  // Without the postfix key the version is the short version alone, since a missing key reads as
  // empty.
  platform::Bundle::main().setInfoDictionary({{"CFBundleShortVersionString", "2.1"}, {"CFBundleVersion", "210"}});
  EXPECT_EQ(PrefManager::getVersion(), "2.1");
  platform::Bundle::main().setInfoDictionary({{"CFBundleShortVersionString", "2.1"},
                                              {"CFBundleShortVersionString_Postfix", "b3"},
                                              {"CFBundleVersion", "210"}});
  EXPECT_EQ(PrefManager::getVersion(), "2.1b3");
  EXPECT_EQ(PrefManager::getBuild(), "210");
  // Empties the info dictionary, so the values set here are not left behind for other tests.
  platform::Bundle::main().setInfoDictionary({});
}

// Selecting the key server: what is stored, what is refused, and what a
// change lets go of.
class SelectApiServerTest : public PrefManagerTest {
 protected:
  // Clears the token these tests set, so none is left for later tests.
  void TearDown() override { KeyServerTask::setAuthToken(std::nullopt); }

  // The first listed server; each case stores it before selecting, so every case starts from the
  // same entry.
  const std::string builtIn_ = PrefManager::getApiServerList().front();
};

TEST_F(SelectApiServerTest, UsableUrlsAreStoredAsTheTasksTakeThemAndOthersChangeNothing) {
  struct Case {
    const char* url;
    // What is stored and handed to the tasks; nullptr: refused.
    const char* stored;
  } cases[] = {
      {"https://keys.example.test/api/v1/", "https://keys.example.test/api/v1/"},
      {"https://keys.example.test/api/v1", "https://keys.example.test/api/v1/"},
      {"http://127.0.0.1:8080/api/v1/", "http://127.0.0.1:8080/api/v1/"},
      {"https://keys.example.test", "https://keys.example.test/"},
      {"https://keys.example.test:3443/deep/path/api/v1", "https://keys.example.test:3443/deep/path/api/v1/"},
      {"HTTPS://keys.example.test/api/v1/", "HTTPS://keys.example.test/api/v1/"},
      {"ftp://keys.example.test/api/v1/", nullptr},
      {"https:///api/v1/", nullptr},
      {"keys.example.test/api/v1/", nullptr},
      {"not a url", nullptr},
      {"", nullptr},
  };
  // A URL without a trailing slash gains one and an upper-case scheme is kept as typed. The ftp
  // URL, the missing host, the missing scheme, plain text and "" are all refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Resetting first lets a refused case check that the built-in server is still stored.
    PrefManager::setApiServer(builtIn_);
    const auto selected = PrefManager::selectApiServer(c.url);
    if (!c.stored) {
      EXPECT_FALSE(selected.ok());
      EXPECT_EQ(PrefManager::getApiServer(), builtIn_) << "nothing changed";
      continue;
    }
    ASSERT_TRUE(selected.ok()) << selected.error().description();
    EXPECT_EQ(PrefManager::getApiServer(), c.stored);
    // The URL handed to tasks must match what `selectApiServer` answered, which shows the cache in
    // `getApiServerUrl` follows the new text.
    const auto handed = PrefValue().getApiServerUrl();
    ASSERT_TRUE(handed && handed->ok());
    EXPECT_EQ(handed->value().absoluteString(), selected.value().absoluteString());
  }
}

TEST_F(SelectApiServerTest, AnotherServerDropsTheLoginAndLoadsItsOwnCredentials) {
  const std::string other = PrefManager::getApiServerList().at(1);
  PrefManager::setApiServer(builtIn_);
  // Credentials are kept per server: dev-a under the built-in server, then dev-b under the other
  // one after switching.
  PrefValue().setDeviceAuth("dev-a", "secret-a");
  ASSERT_TRUE(PrefManager::selectApiServer(other).ok());
  PrefValue().setDeviceAuth("dev-b", "secret-b");

  // The same server again keeps the login.
  KeyServerTask::setAuthToken("token-b");
  // The server already in use is selected again, so nothing counts as changed and token-b stays.
  ASSERT_TRUE(PrefManager::selectApiServer(other).ok());
  EXPECT_EQ(KeyServerTask::getAuthToken(), "token-b");
  EXPECT_EQ(PrefDeviceInfo::sharedInstance()->did(), "dev-b");

  // Another one drops it: the token was made by the former server.
  ASSERT_TRUE(PrefManager::selectApiServer(builtIn_).ok());
  EXPECT_EQ(KeyServerTask::getAuthToken(), std::nullopt);
  EXPECT_EQ(PrefDeviceInfo::sharedInstance()->did(), "dev-a");

  // A refused URL changes nothing, the login included.
  KeyServerTask::setAuthToken("token-a");
  // Refused at parsing, before anything is written, so token-a survives.
  EXPECT_FALSE(PrefManager::selectApiServer("ftp://keys.example.test/").ok());
  EXPECT_EQ(KeyServerTask::getAuthToken(), "token-a");
}

// An invitation is kept with the server in use, out of the plain
// preferences; another one forgets the device (it registers again with it),
// the same one again does not, unless the caller was refused as not invited.
TEST_F(PrefManagerTest, AnInvitationIsKeptSecretAndAnotherOneRegistersTheDeviceAgain) {
  // Invitations are kept under this server text, so every case below reads and writes the same
  // entry.
  PrefManager::setApiServer("https://keys.example.test/api/v1/");
  const struct {
    const char* what;
    std::string code;
    PrefManager::Reregistration again;
    bool forgetsTheDevice;
  } cases[] = {
      {"a first one", "aaaa-1111", PrefManager::Reregistration::forAnotherInvitation, true},
      {"the same again", " aaaa-1111 ", PrefManager::Reregistration::forAnotherInvitation, false},
      {"the same, refused as not invited", "aaaa-1111", PrefManager::Reregistration::always, true},
      {"another", "bbbb-2222", PrefManager::Reregistration::forAnotherInvitation, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round sets the device and token afresh, so `forgetsTheDevice` reflects this call alone.
    PrefValue().setDeviceAuth("dev-1", "secret-1");
    KeyServerTask::setAuthToken("token-1");
    ASSERT_TRUE(PrefManager::acceptInvitation(c.code, c.again).ok());
    // The stored code is the trimmed one: " aaaa-1111 " is kept as "aaaa-1111", which is why the
    // second row counts as the same.
    EXPECT_EQ(PrefManager::getInvitation(), platform::trim(c.code));
    EXPECT_EQ(PrefDeviceInfo::sharedInstance()->did(), c.forgetsTheDevice ? OptionalText() : OptionalText("dev-1"));
    EXPECT_EQ(KeyServerTask::getAuthToken(), c.forgetsTheDevice ? OptionalText() : OptionalText("token-1"));
    // The whole plain preferences dictionary, as text, must not contain the code; it is kept only
    // in the secure store.
    const std::string plain = platform::Value(UserDefaults::standard().dictionaryRepresentation()).description();
    EXPECT_EQ(plain.find(platform::trim(c.code)), std::string::npos) << plain;
  }
  // A blank code trims to empty and is refused, leaving the last invitation in place.
  EXPECT_FALSE(PrefManager::acceptInvitation("  ").ok()) << "an empty invitation";
  EXPECT_EQ(PrefManager::getInvitation(), "bbbb-2222");
  KeyServerTask::setAuthToken(std::nullopt);
}

TEST_F(SelectApiServerTest, RestoringPutsTheEntryBackAsItWasStored) {
  const std::string other = PrefManager::getApiServerList().at(1);
  struct Case {
    const char* what;
    OptionalText stored;
    std::string inUse;
  } cases[] = {
      {"an entry", other, other},
      {"no entry: the built-in server", std::nullopt, builtIn_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Selecting a third server first makes each restore a real change, so the token must be
    // dropped both times.
    ASSERT_TRUE(PrefManager::selectApiServer("https://keys.example.test/api/v1/").ok());
    KeyServerTask::setAuthToken("token");
    PrefManager::restoreApiServer(c.stored);
    // Restoring none removes the entry, which reads back null, while `getApiServer` falls back to
    // the built-in server.
    EXPECT_EQ(UserDefaults::standard().objectForKey(PrefManager::kApiServerKey), text(c.stored));
    EXPECT_EQ(PrefManager::getApiServer(), c.inUse);
    EXPECT_EQ(KeyServerTask::getAuthToken(), std::nullopt);
  }
}

TEST_F(PrefManagerTest, TheWebServerIsTheHomePageOfTheApiServerInUse) {
  struct Case {
    const char* api;
    const char* web;
  } cases[] = {
      {"https://keys.ferrovane.io/api/v1/", "https://keys.ferrovane.io/"},
      {"http://127.0.0.2:8080/api/v1/", "http://127.0.0.2:8080/"},
      {"https://files.example.org/ferro/api/v1/", "https://files.example.org/ferro/"},
      {"https://files.example.org/ferro/api/v1", "https://files.example.org/ferro/"},
      {"https://files.example.org/other/place/", "https://files.example.org/"},
      {"https://files.example.org", "https://files.example.org/"},
      {"https://files.example.org/api/v1/?x=1", "https://files.example.org/"},
  };
  // The rows cover a plain API base, a port, a proxy prefix with and without the final slash, a
  // layout without the API path, a bare host, and a trailing query.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api);
    EXPECT_EQ(PrefManager::webRootOf(c.api), c.web);
  }
  // What the application opens follows the server it uses.
  PrefManager::setApiServer("http://127.0.0.2:8080/api/v1/");
  // `getWebServer` derives from the stored API server each time, so a new entry shows at once.
  EXPECT_EQ(PrefManager::getWebServer(), "http://127.0.0.2:8080/");
  PrefManager::setApiServer("https://files.example.org/ferro/api/v1/");
  EXPECT_EQ(PrefManager::getWebServer(), "https://files.example.org/ferro/");
}

}  // namespace
}  // namespace fv
