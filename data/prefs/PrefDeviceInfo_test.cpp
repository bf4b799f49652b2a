/*
 * Tests PrefDeviceInfo through PrefValue in a temporary sandbox. Credentials are kept per API
 * server and survive fvtest::ScopedNewProcess, while the password never reaches the preferences
 * file. A password left there moves to the secure store, and a secure store that refuses writes
 * keeps the new credentials for the process while the stored id stays. Reload reports the device
 * id, and setting an unchanged push id writes nothing.
 */
#include "data/prefs/PrefDeviceInfo.h"

#include <gtest/gtest.h>

#include "analytics/StatusEvent.h"
#include "data/prefs/PrefManager.h"
#include "data/prefs/PrefValue.h"
#include "data/DataTestSupport.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/SecureStore.h"
#include "platform/storage/UserDefaults.h"

namespace fv {
namespace {

using platform::UserDefaults;

class PrefDeviceInfoTest : public ::testing::Test {
 protected:
  // What an old installation left: the whole preferences file, as bytes.
  std::string preferencesFile() const {
    // Raw file text, so a test can search it for a password; "" when the file cannot be read.
    auto bytes = platform::FileManager::readContents(UserDefaults::standard().path());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

  platform::ScopedTemporarySandbox box_;
  // The first two servers of the list; these tests need at least two.
  const std::string serverA_ = PrefManager::getApiServerList()[0];
  const std::string serverB_ = PrefManager::getApiServerList()[1];
};

TEST_F(PrefDeviceInfoTest, CredentialsAreKeptPerApiServerAndSurviveANewProcess) {
  {
    PrefValue options;
    options.setDeviceAuth("dev-a", "secret-a");
    EXPECT_EQ(options.getDeviceId(), "dev-a");
    EXPECT_EQ(options.getDevicePassword(), "secret-a");
  }
  EXPECT_EQ(UserDefaults::standard().stringForKey(serverA_ + ":uid"), "dev-a");
  // Nothing under ":upw" in the preferences: the password went to the secure store.
  EXPECT_TRUE(UserDefaults::standard().objectForKey(serverA_ + ":upw").isNull());
  EXPECT_EQ(preferencesFile().find("secret-a"), std::string::npos);

  {
    // The new process rereads everything from storage.
    fvtest::ScopedNewProcess next;
    PrefValue options;
    EXPECT_EQ(options.getDeviceId(), "dev-a");
    EXPECT_EQ(options.getDevicePassword(), "secret-a");

    PrefManager::setApiServer(serverB_);
    // reload must follow setApiServer; without it the instance would still hold server A's
    // credentials.
    PrefDeviceInfo::sharedInstance()->reload();
    EXPECT_EQ(options.getDeviceId(), std::nullopt);
    EXPECT_EQ(options.getDevicePassword(), std::nullopt);
    options.setDeviceAuth("dev-b", "secret-b");
    EXPECT_EQ(options.getDeviceId(), "dev-b");
  }

  fvtest::ScopedNewProcess third;
  PrefValue options;
  // The chosen server persisted across processes, so this process starts on server B.
  EXPECT_EQ(options.getApiServer(), serverB_);
  EXPECT_EQ(options.getDeviceId(), "dev-b");
  EXPECT_EQ(options.getDevicePassword(), "secret-b");
  PrefManager::setApiServer(serverA_);
  PrefDeviceInfo::sharedInstance()->reload();
  // Switching back finds server A's credentials untouched by B's.
  EXPECT_EQ(options.getDeviceId(), "dev-a");
  EXPECT_EQ(options.getDevicePassword(), "secret-a");
}

TEST_F(PrefDeviceInfoTest, APasswordLeftInThePreferencesMovesToTheSecureStore) {
  auto& defaults = UserDefaults::standard();
  // Reproduces the old layout, with the password stored as a plain preference.
  defaults.setObject(serverA_ + ":uid", "dev-old");
  defaults.setObject(serverA_ + ":upw", "secret-old");
  ASSERT_TRUE(defaults.synchronize());

  PrefValue options;
  EXPECT_EQ(options.getDeviceId(), "dev-old");
  EXPECT_EQ(options.getDevicePassword(), "secret-old");
  // After PrefValue has read them, the plain entry is removed from the preferences.
  EXPECT_TRUE(defaults.objectForKey(serverA_ + ":upw").isNull());
  EXPECT_EQ(preferencesFile().find("secret-old"), std::string::npos);

  fvtest::ScopedNewProcess next;
  // The moved password is read back in a new process from the secure store.
  EXPECT_EQ(PrefValue().getDevicePassword(), "secret-old");
}

TEST_F(PrefDeviceInfoTest, ASecureStoreThatRefusesTheNewPasswordLeavesTheCredentialsInUse) {
  // Stored while the secure store still accepts writes.
  PrefValue().setDeviceAuth("dev-old", "secret-old");
  // A damaged store refuses every change and is left as it is.
  fvtest::writeFileCreatingDirectory(platform::SecureStore::standard().path(), "not a list");

  PrefValue options;
  options.setDeviceAuth("dev-new", "secret-new");
  EXPECT_EQ(options.getDeviceId(), "dev-new");
  EXPECT_EQ(options.getDevicePassword(), "secret-new");
  // The stored id still belongs to the stored password.
  EXPECT_EQ(UserDefaults::standard().stringForKey(serverA_ + ":uid"), "dev-old");
  // The refused password did not fall back into the preferences file.
  EXPECT_EQ(preferencesFile().find("secret-new"), std::string::npos);
}

TEST_F(PrefDeviceInfoTest, ReloadReportsTheDeviceIdToTheUsageReporter) {
  PrefValue().setDeviceAuth("dev-r", "secret-r");
  // The last recorded call must be the device id report made after storing the credentials.
  const auto calls = StatusEvent::sharedInstance().recordedCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().method, "setDeviceId");
  EXPECT_EQ(calls.back().arguments, platform::Array{"dev-r"});
}

TEST_F(PrefDeviceInfoTest, SettingTheSamePushIdWritesNothing) {
  auto info = PrefDeviceInfo::sharedInstance();
  info->setPushId("aa11");
  EXPECT_EQ(UserDefaults::standard().stringForKey("kPid"), "aa11");

  // Another writer changes the entry behind this instance's back; setting
  // the id the instance already holds must not overwrite it.
  UserDefaults other(UserDefaults::standard().path());
  // Written through a second UserDefaults on the same file and synchronized, so the shared
  // instance's cached field still holds "aa11".
  other.setObject("kPid", "ff99");
  ASSERT_TRUE(other.synchronize());
  info->setPushId("aa11");
  // Still "ff99": setPushId compared against its own field, not the file, and wrote nothing.
  EXPECT_EQ(UserDefaults::standard().stringForKey("kPid"), "ff99");

  info->setPushId("bb22");
  // A fresh UserDefaults reads the file, which shows the new id reached disk.
  EXPECT_EQ(UserDefaults(UserDefaults::standard().path()).stringForKey("kPid"), "bb22");
  EXPECT_EQ(PrefValue().getPushId(), "bb22");
}

}  // namespace
}  // namespace fv
