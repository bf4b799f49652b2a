/*
 * Tests SecureStore on the store of a temporary sandbox: status codes over a fixed sequence of
 * operations, the owner-only modes of the file and its directory, the secret kept out of the
 * preferences file, and a damaged file that every operation reports and leaves untouched. Each
 * test gets a fresh sandbox from the fixture, so no item carries over between tests.
 */
#include "platform/storage/SecureStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/UserDefaults.h"

namespace platform {
namespace {

using namespace secure_status;

class SecureStoreTest : public ::testing::Test {
 protected:
  // Declared before store_, so the temporary sandbox exists when store_ is bound, and standard()
  // then answers the store of that sandbox.
  ScopedTemporarySandbox box_;
  SecureStore& store_ = SecureStore::standard();
};

// The steps run in order and each depends on the state the earlier ones left: "add again" is a
// duplicate only because "add" succeeded, and "copy after remove" misses only because "remove"
// did.
TEST_F(SecureStoreTest, StatusCodesFollowThePlatform) {
  const std::string secret = "refresh-token-123";
  const Bytes bytes(secret.begin(), secret.end());
  std::string text;
  Bytes out;
  // The copies keep what they read, as the platform's out-parameters did.
  auto copy = [&](SecureStore& store, std::string_view account) {
    auto secret = store.copy("svc", account);
    // out changes only on success, so after the last step it holds the other account's single byte
    // even though "copy after remove" failed.
    if (secret) out = *secret;
    return secureStatusOf(secret);
  };
  struct Step {
    const char* name;
    std::function<int()> run;
    int status;
  } steps[] = {
      {"copy before anything exists", [&] { return copy(store_, "OAuth"); }, kItemNotFound},
      {"remove before anything exists", [&] { return secureStatusOf(store_.remove("svc", "OAuth")); }, kItemNotFound},
      {"update a missing item", [&] { return secureStatusOf(store_.update("svc", "OAuth", bytes)); }, kItemNotFound},
      {"add", [&] { return secureStatusOf(store_.add("svc", "OAuth", bytes)); }, kSuccess},
      {"add again", [&] { return secureStatusOf(store_.add("svc", "OAuth", bytes)); }, kDuplicateItem},
      {"add for another account", [&] { return secureStatusOf(store_.add("svc", "other", Bytes{1})); }, kSuccess},
      {"copy",
       [&] {
         auto copied = store_.copyString("svc", "OAuth");
         // text is taken before "set replaces" writes "second", so it still holds the first secret
         // when checked after the loop.
         if (copied) text = *copied;
         return secureStatusOf(copied);
       },
       kSuccess},
      {"set replaces", [&] { return secureStatusOf(store_.setString("svc", "OAuth", "second")); }, kSuccess},
      {"empty service", [&] { return secureStatusOf(store_.setString("", "OAuth", "x")); }, kParam},
      {"remove", [&] { return secureStatusOf(store_.remove("svc", "OAuth")); }, kSuccess},
      {"copy after remove", [&] { return copy(store_, "OAuth"); }, kItemNotFound},
      {"the other account stays", [&] { return copy(store_, "other"); }, kSuccess},
  };
  for (const auto& s : steps) EXPECT_EQ(s.run(), s.status) << s.name;
  EXPECT_EQ(text, secret);
  EXPECT_EQ(out, Bytes{1});

  // A second instance on the same file sees the same items.
  SecureStore other(store_.path());
  // Every operation re-reads the file, so an instance made afterwards on the same path sees the
  // items written through store_.
  EXPECT_EQ(copy(other, "other"), kSuccess);
}

// The service string is saved as a preference value while the secret goes only to the store, and
// the test checks that the secret's bytes are in one file and not the other.
TEST_F(SecureStoreTest, SecretsStayInAnOwnerOnlyFileApartFromPreferences) {
  const std::string secret = "s3cr3t-password-value";
  UserDefaults& prefs = UserDefaults::standard();
  prefs.setObject("kAS_1", "https://keys.example/api/v1/");
  ASSERT_EQ(secureStatusOf(store_.setString("https://keys.example/api/v1/", "upw", secret)), kSuccess);
  ASSERT_TRUE(prefs.synchronize());

  struct stat st;
  ASSERT_EQ(::stat(store_.path().c_str(), &st), 0);
  // The 07777 mask keeps the setuid, setgid and sticky bits, so any extra bit fails the check and
  // not only group or other access.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(store_.path()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  auto contains = [&](const std::string& path) {
    auto bytes = FileManager::readContents(path);
    // An unreadable or missing file counts as not containing the secret.
    return bytes && std::search(bytes->begin(), bytes->end(), secret.begin(), secret.end()) != bytes->end();
  };
  EXPECT_FALSE(contains(prefs.path()));
  EXPECT_TRUE(contains(store_.path()));
}

// The file is overwritten with bytes that are not a valid store, after which a read, a write and a
// removal all answer kDecode and the bytes on disk stay exactly as written.
TEST_F(SecureStoreTest, DamagedFileIsReportedAndLeftAlone) {
  ASSERT_EQ(secureStatusOf(store_.setString("svc", "acct", "x")), kSuccess);
  const Bytes damaged = {'n', 'o', 't', ' ', 'a', ' ', 'l', 'i', 's', 't'};
  ASSERT_TRUE(FileManager::writeAtomically(store_.path(), damaged, 0600, ModeFromUmask::Ignore));
  EXPECT_EQ(secureStatusOf(store_.copyString("svc", "acct")), kDecode);
  EXPECT_EQ(secureStatusOf(store_.setString("svc", "acct", "y")), kDecode);
  EXPECT_EQ(secureStatusOf(store_.remove("svc", "acct")), kDecode);
  EXPECT_EQ(*FileManager::readContents(store_.path()), damaged);
}

}  // namespace
}  // namespace platform
