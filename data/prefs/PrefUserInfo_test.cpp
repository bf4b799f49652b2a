/*
 * Tests PrefUserInfo, each in its own temporary sandbox. It checks the key layout in the
 * preferences and the secure store, reloading after a new process, separation by login type,
 * removal of none fields, sign-out versus a sign-in under way, and moving plain tokens into the
 * secure store. fullAccount derives every field from a tag, so the fields of two accounts can be
 * told apart and compared whole.
 */
#include "data/prefs/PrefUserInfo.h"

#include <gtest/gtest.h>

#include "data/prefs/PrefSecrets.h"
#include "data/DataTestSupport.h"
#include "platform/storage/SecureStore.h"
#include "platform/storage/UserDefaults.h"

namespace fv {
namespace {

using platform::UserDefaults;

PrefUserInfo::Fields fullAccount(const std::string& tag) {
  PrefUserInfo::Fields f;
  f.uid = tag + "-id";
  f.accessToken = tag + "-access";
  f.refreshToken = tag + "-refresh";
  f.email = tag + "@example.org";
  f.name = tag + " Name";
  f.familyName = tag + "-family";
  f.middleName = tag + "-middle";
  f.givenName = tag + "-given";
  f.picturePath = "https://example.org/" + tag + ".png";
  f.link = "https://example.org/" + tag;
  return f;
}

// Reads a token straight from the secure store under the account service, bypassing the cached
// fields. Any failure reads as none.
OptionalText secret(const std::string& key) {
  auto value = platform::SecureStore::standard().copyString(pref_secrets::kAccountService, key);
  if (!value) return std::nullopt;
  return *value;
}

class PrefUserInfoTest : public ::testing::Test {
 protected:
  // A sandbox per test, so each test's sharedInstance and stored keys start empty.
  platform::ScopedTemporarySandbox box_;
};

TEST_F(PrefUserInfoTest, FieldsLieUnderAccountTypeAndSuffix) {
  auto info = PrefUserInfo::sharedInstance();
  // The fields are written before the account becomes current, so the reset inside
  // changeUserAccount loads them.
  info->writeUserAccount("alice", "PLAZA", fullAccount("a"));
  info->changeUserAccount("alice", "PLAZA");

  auto& stored = UserDefaults::standard();
  EXPECT_EQ(stored.stringForKey("pui_kua"), "alice");
  EXPECT_EQ(stored.stringForKey("pui_kt"), "PLAZA");
  // The two token keys must be absent from the plain preferences; their values are checked in the
  // secure store below.
  struct Case {
    const char* key;
    OptionalText expected;
  } plain[] = {
      {"alice_PLAZA_id", "a-id"},
      {"alice_PLAZA_email", "a@example.org"},
      {"alice_PLAZA_name", "a Name"},
      {"alice_PLAZA_family_name", "a-family"},
      {"alice_PLAZA_middle_name", "a-middle"},
      {"alice_PLAZA_given_name", "a-given"},
      {"alice_PLAZA_picture", "https://example.org/a.png"},
      {"alice_PLAZA_link", "https://example.org/a"},
      {"alice_PLAZA_access_token", std::nullopt},
      {"alice_PLAZA_refresh_token", std::nullopt},
  };
  for (const auto& c : plain) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(stored.stringForKey(c.key), c.expected);
  }
  EXPECT_EQ(secret("alice_PLAZA_access_token"), "a-access");
  EXPECT_EQ(secret("alice_PLAZA_refresh_token"), "a-refresh");

  // After ScopedNewProcess the instance is expected to load everything back from storage,
  // including the tokens from the secure store.
  fvtest::ScopedNewProcess next;
  auto reloaded = PrefUserInfo::sharedInstance();
  EXPECT_TRUE(reloaded->isLoggedIn());
  EXPECT_EQ(reloaded->userAccount(), "alice");
  EXPECT_EQ(reloaded->loginType(), "PLAZA");
  EXPECT_EQ(reloaded->fields(), fullAccount("a"));
}

TEST_F(PrefUserInfoTest, AccountsOfTwoLoginTypesKeepSeparateFields) {
  auto info = PrefUserInfo::sharedInstance();
  // The same account text under two login types yields keys such as "same_PLAZA_email" and
  // "same_LUMO_OAUTH20_email", so neither write overwrites the other.
  info->writeUserAccount("same", "PLAZA", fullAccount("p"));
  info->writeUserAccount("same", "LUMO_OAUTH20", fullAccount("o"));
  info->changeUserAccount("same", "PLAZA");
  EXPECT_EQ(info->fields(), fullAccount("p"));
  info->changeUserAccount("same", "LUMO_OAUTH20");
  EXPECT_EQ(info->fields(), fullAccount("o"));
}

TEST_F(PrefUserInfoTest, WritingANoneFieldRemovesTheStoredOne) {
  auto info = PrefUserInfo::sharedInstance();
  info->writeUserAccount("bob", "LUMO_OAUTH20", fullAccount("b"));
  auto without = fullAccount("b");
  without.email = std::nullopt;
  without.refreshToken = std::nullopt;
  // Covers both storage kinds: email is plain, while refreshToken is secret.
  info->writeUserAccount("bob", "LUMO_OAUTH20", without);
  EXPECT_TRUE(UserDefaults::standard().objectForKey("bob_LUMO_OAUTH20_email").isNull());
  EXPECT_EQ(secret("bob_LUMO_OAUTH20_refresh_token"), std::nullopt);

  // Writing does not make the account current or reload the fields.
  EXPECT_FALSE(info->isLoggedIn());
  // No account is current and nothing reloaded after the writes, so every field still reads none.
  EXPECT_EQ(info->email(), std::nullopt);
  info->changeUserAccount("bob", "LUMO_OAUTH20");
  EXPECT_EQ(info->fields(), without);
}

TEST_F(PrefUserInfoTest, SignOutForgetsTheTokensButKeepsTheOtherFields) {
  auto info = PrefUserInfo::sharedInstance();
  info->writeUserAccount("carol", "PLAZA", fullAccount("c"));
  info->changeUserAccount("carol", "PLAZA");
  ASSERT_TRUE(info->isLoggedIn());

  // A sign-in under way keeps the type and the tokens.
  info->changeUserAccount(std::nullopt, "LUMO_OAUTH20");
  // No account but a login type is not a sign-out, so no token is removed. The fields read empty
  // because no account is current.
  EXPECT_FALSE(info->isLoggedIn());
  EXPECT_EQ(info->loginType(), "LUMO_OAUTH20");
  EXPECT_EQ(info->fields(), PrefUserInfo::Fields{});
  EXPECT_EQ(secret("carol_PLAZA_access_token"), "c-access");

  info->changeUserAccount("carol", "PLAZA");
  // Both none is a sign-out. Carol's tokens leave the secure store, while her plain fields stay in
  // the preferences.
  info->changeUserAccount(std::nullopt, std::nullopt);
  EXPECT_FALSE(info->isLoggedIn());
  EXPECT_EQ(info->userAccount(), std::nullopt);
  EXPECT_EQ(info->loginType(), std::nullopt);
  EXPECT_EQ(info->accessToken(), std::nullopt);
  EXPECT_EQ(info->name(), std::nullopt);
  EXPECT_TRUE(UserDefaults::standard().objectForKey("pui_kua").isNull());
  EXPECT_TRUE(UserDefaults::standard().objectForKey("pui_kt").isNull());
  EXPECT_EQ(UserDefaults::standard().stringForKey("carol_PLAZA_name"), "c Name");
  EXPECT_EQ(secret("carol_PLAZA_access_token"), std::nullopt);
  EXPECT_EQ(secret("carol_PLAZA_refresh_token"), std::nullopt);

  // Selected again, the account has its fields back, without tokens.
  info->changeUserAccount("carol", "PLAZA");
  auto expected = fullAccount("c");
  // Only the tokens lived in the secure store, so only they are missing.
  expected.accessToken = expected.refreshToken = std::nullopt;
  EXPECT_EQ(info->fields(), expected);
}

TEST_F(PrefUserInfoTest, TokensLeftInThePreferencesMoveToTheSecureStore) {
  auto& defaults = UserDefaults::standard();
  // Sets up the state of an installation that kept the token in the plain preferences.
  defaults.setObject("pui_kua", "dave");
  defaults.setObject("pui_kt", "PLAZA");
  defaults.setObject("dave_PLAZA_access_token", "d-access");
  defaults.setObject("dave_PLAZA_name", "Dave");
  ASSERT_TRUE(defaults.synchronize());

  // The first sharedInstance in this sandbox runs reset. Its secret read moves the token into the
  // store and drops the plain copy.
  auto info = PrefUserInfo::sharedInstance();
  EXPECT_EQ(info->accessToken(), "d-access");
  EXPECT_EQ(info->name(), "Dave");
  EXPECT_TRUE(defaults.objectForKey("dave_PLAZA_access_token").isNull());
  EXPECT_EQ(secret("dave_PLAZA_access_token"), "d-access");
}

}  // namespace
}  // namespace fv
