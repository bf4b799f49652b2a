/*
 * Exercises the keychain inside a temporary sandbox. The tests cover a round trip of secret and
 * accessibility, rejection of empty arguments, items holding zero bytes, the shape of the key and
 * query, and the default instance under concurrent first use. Each fixture test builds a fresh
 * sandbox before its keychain, so one test's items live only in that test's sandbox. The
 * default-instance test runs without the fixture and resets the shared slot before and after
 * itself.
 */
#include "http/LTKOAuth2Keychain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/storage/Sandbox.h"
#include "platform/storage/SecureStore.h"
#include "testing/RunTogether.h"

namespace fv {
namespace {

class LTKOAuth2KeychainTest : public ::testing::Test {
 protected:
  // Declared first, so it is set up before keychain_ and destroyed after it.
  platform::ScopedTemporarySandbox sandbox_;
  LTKOAuth2Keychain keychain_;
};

TEST_F(LTKOAuth2KeychainTest, AWrittenPasswordReadsBackAndRemovalForgetsIt) {
  ASSERT_TRUE(keychain_.setPassword("access_token=abc", "Item", std::nullopt, "OAuth").ok());
  auto read = keychain_.passwordForService("Item", "OAuth");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "access_token=abc");

  // Writing again replaces the secret and records the new accessibility in the same call.
  ASSERT_TRUE(keychain_.setPassword("refresh_token=xyz", "Item", std::string("WhenUnlocked"), "OAuth").ok());
  EXPECT_EQ(*keychain_.passwordForService("Item", "OAuth"), "refresh_token=xyz");
  EXPECT_EQ(keychain_.accessibilityForService("Item", "OAuth"), "WhenUnlocked");

  ASSERT_TRUE(keychain_.removePasswordForService("Item", "OAuth").ok());
  auto gone = keychain_.passwordForService("Item", "OAuth");
  // After removal, a read fails with the keychain domain and the store's not-found code, not the
  // bad-arguments code.
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().domain(), kLTKOAuth2KeychainErrorDomain);
  EXPECT_EQ(gone.error().code(), platform::secure_status::kItemNotFound);
  EXPECT_EQ(keychain_.accessibilityForService("Item", "OAuth"), std::nullopt);
  // Removing twice passes the store's not-found status through as the error code.
  EXPECT_EQ(keychain_.removePasswordForService("Item", "OAuth").error().code(), platform::secure_status::kItemNotFound);
}

TEST_F(LTKOAuth2KeychainTest, EmptyServiceAccountOrPasswordFailWithBadArguments) {
  ASSERT_TRUE(keychain_.setPassword("old", "Item", std::nullopt, "OAuth").ok());
  struct Case {
    const char* service;
    const char* account;
  };
  // Each case leaves exactly one of service or account empty. All three operations must reject it
  // with the keychain's own code before touching the store.
  for (const Case& c : std::vector<Case>{{"", "OAuth"}, {"Item", ""}}) {
    SCOPED_TRACE(std::string(c.service) + "/" + c.account);
    EXPECT_EQ(keychain_.passwordForService(c.service, c.account).error().code(), kLTKOAuth2KeychainErrorBadArguments);
    EXPECT_EQ(keychain_.removePasswordForService(c.service, c.account).error().code(),
              kLTKOAuth2KeychainErrorBadArguments);
    auto written = keychain_.setPassword("new", c.service, std::nullopt, c.account);
    EXPECT_EQ(written.error().domain(), kLTKOAuth2KeychainErrorDomain);
    EXPECT_EQ(written.error().code(), kLTKOAuth2KeychainErrorBadArguments);
  }
  // The rejected writes left the earlier secret untouched.
  EXPECT_EQ(*keychain_.passwordForService("Item", "OAuth"), "old");

  // An empty password still removes what was there.
  EXPECT_EQ(keychain_.setPassword("", "Item", std::nullopt, "OAuth").error().code(),
            kLTKOAuth2KeychainErrorBadArguments);
  // The empty password removed the item, so the read now fails as not found.
  EXPECT_EQ(keychain_.passwordForService("Item", "OAuth").error().code(), platform::secure_status::kItemNotFound);
}

TEST_F(LTKOAuth2KeychainTest, AnItemHoldingNoBytesReadsAsNoneWithoutError) {
  // Written straight to the store, because setPassword refuses an empty password.
  ASSERT_EQ(platform::secureStatusOf(platform::SecureStore::standard().setString("Item", "OAuth", "")),
            platform::secure_status::kSuccess);
  auto read = keychain_.passwordForService("Item", "OAuth");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, std::nullopt);
}

TEST_F(LTKOAuth2KeychainTest, KeyAndQueryNameTheServiceAndAccount) {
  EXPECT_EQ(LTKOAuth2Keychain::keyForService("Svc", "Acct"), "com.lumo.LTKOAuth.SvcAcct");
  const auto query = LTKOAuth2Keychain::keychainQueryForService("Svc", "Acct");
  EXPECT_EQ(query.get("svce"), platform::Value("Svc"));
  EXPECT_EQ(query.get("acct"), platform::Value("Acct"));
  EXPECT_EQ(query.get("gena"), platform::Value("OAuth"));
}

TEST(LTKOAuth2KeychainDefault, ThreadsAskingAtOnceGetOneInstance) {
  // Clears the slot so that the four concurrent calls below race on creating the instance.
  LTKOAuth2Keychain::setDefaultKeychain(nullptr);
  std::vector<LTKOAuth2Keychain*> seen(4);
  std::vector<std::function<void()>> roles;
  // Each role records the raw pointer it received. All four must match and none may be null.
  for (int i = 0; i < 4; ++i) roles.push_back([&seen, i] { seen[i] = LTKOAuth2Keychain::defaultKeychain().get(); });
  fvtest::runTogether(roles);
  for (auto* k : seen) EXPECT_EQ(k, seen[0]);
  EXPECT_NE(seen[0], nullptr);

  auto replacement = std::make_shared<LTKOAuth2Keychain>();
  // A replacement installed this way is returned as is, with no new instance created.
  LTKOAuth2Keychain::setDefaultKeychain(replacement);
  EXPECT_EQ(LTKOAuth2Keychain::defaultKeychain(), replacement);
  // Leaves the slot empty so that no later test inherits this replacement.
  LTKOAuth2Keychain::setDefaultKeychain(nullptr);
}

}  // namespace
}  // namespace fv
