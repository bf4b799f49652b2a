// The system-account store: what a program installs, what an application
// sees before and after the person's answer, and where the tokens live.

#include "platform/device/AccountStore.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/core/Clock.h"
#include "platform/core/Format.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/Sandbox.h"

namespace platform {
namespace {

// A recognizable token: the tests look for it in the secure store and check that an account's
// description never contains it.
constexpr const char* kStoreToken = "tok-3c8e1f-secret";

// Each test gets a fresh temporary sandbox and that sandbox's own store.
class AccountStoreTest : public ::testing::Test {
 protected:
  // Asks for access and waits for the answer on the main loop.
  std::pair<bool, std::optional<Error>> requestAccess(const AccountType& type, Dictionary options = {}) {
    // Stays empty until the completion runs, so the check right after the call shows that the
    // answer came on a later turn.
    std::optional<std::pair<bool, std::optional<Error>>> answer;
    store->requestAccessToAccountsWithType(type, std::move(options), [&](bool granted, const std::optional<Error>& e) {
      // With the default delivery, the completion must run on the main thread.
      EXPECT_TRUE(RunLoop::isMainThread());
      answer.emplace(granted, e);
    });
    EXPECT_FALSE(answer) << "answered inside the call";
    // Spins the main loop until the completion fills `answer`, giving up after 10 seconds.
    EXPECT_TRUE(RunLoop::main()->runUntil([&] { return answer.has_value(); }, Duration(10.0)));
    // On a timeout the caller gets a refusal without an error instead of an exception from
    // value().
    return answer.value_or(std::pair<bool, std::optional<Error>>{false, std::nullopt});
  }
  // AccountType is a snapshot, so its accessGranted shows the grant only as of this call; tests
  // fetch it again after each request.
  AccountType microblog() { return *store->accountTypeWithIdentifier(kAccountTypeIdentifierMicroblog); }
  // Reads the secure store file's raw bytes, so a test can show that a removed token's text is
  // gone from the file, not merely unreachable.
  std::string secureStoreFile() {
    std::ifstream in(sandbox.sandbox().secureStore().path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  ScopedTemporarySandbox sandbox;
  // `sandbox` is declared first, so it is built first, and standard() returns the store of this
  // temporary sandbox.
  std::shared_ptr<AccountStore> store = AccountStore::standard();
};

TEST_F(AccountStoreTest, AccountsAndTokensStayHiddenUntilThePersonGrantsAccess) {
  const Account alice = *store->installAccount(kAccountTypeIdentifierMicroblog, "alice", kStoreToken);
  const Account bob = *store->installAccount(kAccountTypeIdentifierMicroblog, "bob", "tok-bob");

  EXPECT_FALSE(microblog().accessGranted);
  EXPECT_TRUE(store->accountsWithAccountType(microblog()).empty());
  // Before any request, the accounts stay hidden and the token is refused with PermissionDenied.
  EXPECT_EQ(store->credentialToken(alice).error().code(), AccountErrorCode::PermissionDenied);

  const auto [granted, error] = requestAccess(microblog(), {{"purpose", "tweets"}});
  EXPECT_TRUE(granted);
  EXPECT_FALSE(error);
  EXPECT_TRUE(microblog().accessGranted);
  // Once access is granted, both accounts come back in the order they were installed.
  EXPECT_EQ(store->accountsWithAccountType(microblog()), (std::vector<Account>{alice, bob}));
  EXPECT_EQ(*store->credentialToken(alice), kStoreToken);
  ASSERT_EQ(store->accessRequests().size(), 1u);
  EXPECT_EQ(store->accessRequests()[0].accountTypeIdentifier, kAccountTypeIdentifierMicroblog);
  // The recorded request keeps the options exactly as passed.
  EXPECT_EQ(store->accessRequests()[0].options, (Dictionary{{"purpose", "tweets"}}));
}

TEST_F(AccountStoreTest, ARefusalComesWithItsErrorAndWithdrawsAnEarlierGrant) {
  const Account alice = *store->installAccount(kAccountTypeIdentifierMicroblog, "alice", kStoreToken);
  ASSERT_TRUE(requestAccess(microblog()).first);

  const Error declined(kAccountErrorDomain, AccountErrorCode::PermissionDenied);
  // Later requests of the type get this refusal; the grant from the first request is then
  // withdrawn.
  store->setAccessAnswer(kAccountTypeIdentifierMicroblog, {false, declined});
  const auto [granted, error] = requestAccess(microblog());
  EXPECT_FALSE(granted);
  EXPECT_EQ(error, declined);
  EXPECT_TRUE(store->accountsWithAccountType(microblog()).empty());
  // The withdrawn grant hides the account and makes its token unreadable again.
  EXPECT_FALSE(store->credentialToken(alice).ok());
}

TEST_F(AccountStoreTest, TypesTheDeviceDoesNotKnowAreMissingAndRefused) {
  EXPECT_FALSE(store->accountTypeWithIdentifier("com.example.other"));
  // Even an unknown type is answered on a later turn, with AccountTypeInvalid.
  const auto [granted, error] = requestAccess(AccountType{"com.example.other", "", false});
  EXPECT_FALSE(granted);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), AccountErrorCode::AccountTypeInvalid);

  store->addAccountType("com.example.other", "Other");
  ASSERT_TRUE(store->accountTypeWithIdentifier("com.example.other"));
  EXPECT_EQ(store->accountTypeWithIdentifier("com.example.other")->accountTypeDescription, "Other");
}

TEST_F(AccountStoreTest, InstallingRefusesWhatTheDeviceWouldNot) {
  ASSERT_TRUE(store->installAccount(kAccountTypeIdentifierMicroblog, "alice", kStoreToken).ok());
  // Each case must fail in the accounts domain with its code: unknown type, empty user name, and a
  // user name the type already has.
  const struct {
    const char* type;
    const char* username;
    long code;
  } cases[] = {
      {"com.example.unknown", "carol", AccountErrorCode::AccountTypeInvalid},
      {kAccountTypeIdentifierMicroblog, "", AccountErrorCode::AccountMissingRequiredProperty},
      {kAccountTypeIdentifierMicroblog, "alice", AccountErrorCode::AccountAlreadyExists},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case's type and user name.
    SCOPED_TRACE(format("%@ / '%@'", c.type, c.username));
    auto installed = store->installAccount(c.type, c.username, "t");
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().domain(), kAccountErrorDomain);
    EXPECT_EQ(installed.error().code(), c.code);
  }
}

TEST_F(AccountStoreTest, TokensLiveInTheSecureStoreOnlyAndGoWithTheirAccount) {
  const Account alice = *store->installAccount(kAccountTypeIdentifierMicroblog, "alice", kStoreToken);
  // The token is kept under kSecureStoreService, keyed by the account's identifier.
  auto kept = sandbox.sandbox().secureStore().copyString(AccountStore::kSecureStoreService, alice.identifier);
  ASSERT_EQ(secureStatusOf(kept), secure_status::kSuccess);
  EXPECT_EQ(*kept, kStoreToken);
  // The description names the user but never carries the token.
  EXPECT_EQ(alice.description().find(kStoreToken), std::string::npos);
  EXPECT_NE(alice.description().find("alice"), std::string::npos);

  ASSERT_TRUE(store->removeAccount(alice.identifier).ok());
  EXPECT_EQ(secureStatusOf(sandbox.sandbox().secureStore().copyString(AccountStore::kSecureStoreService,
                                                                       alice.identifier)),
            secure_status::kItemNotFound);
  // A second removal finds nothing and reports AccountNotFound.
  EXPECT_EQ(store->removeAccount(alice.identifier).error().code(), AccountErrorCode::AccountNotFound);

  // A type that goes takes its accounts and their tokens along.
  store->addAccountType("com.example.other", "Other");
  const Account other = *store->installAccount("com.example.other", "dave", "tok-dave");
  store->removeAccountType("com.example.other");
  EXPECT_EQ(secureStatusOf(sandbox.sandbox().secureStore().copyString(AccountStore::kSecureStoreService,
                                                                       other.identifier)),
            secure_status::kItemNotFound);
  // Removing the type erased the token's text from the file itself.
  EXPECT_EQ(secureStoreFile().find("tok-dave"), std::string::npos);
}

TEST_F(AccountStoreTest, EachSandboxHasAStoreOfItsOwn) {
  ASSERT_TRUE(store->installAccount(kAccountTypeIdentifierMicroblog, "alice", kStoreToken).ok());
  ASSERT_TRUE(requestAccess(microblog()).first);
  {
    // While the inner sandbox lives, standard() gives a separate store with no grant; afterwards
    // it returns the first store with its grant and account.
    ScopedTemporarySandbox other;
    auto elsewhere = AccountStore::standard();
    EXPECT_NE(elsewhere, store);
    EXPECT_FALSE(elsewhere->accountTypeWithIdentifier(kAccountTypeIdentifierMicroblog)->accessGranted);
  }
  EXPECT_EQ(AccountStore::standard(), store);
  EXPECT_EQ(store->accountsWithAccountType(microblog()).size(), 1u);
}

TEST_F(AccountStoreTest, RenewalsAnswerAsSetOnTheMainLoop) {
  const Account alice = *store->installAccount(kAccountTypeIdentifierMicroblog, "alice", kStoreToken);
  // Like requestAccess: the answer must not come inside the call and must arrive on the main loop
  // within 10 seconds.
  const auto renew = [&](const Account& account) {
    std::optional<std::pair<AccountCredentialRenewResult, std::optional<Error>>> answer;
    store->renewCredentialsForAccount(account, [&](AccountCredentialRenewResult r, const std::optional<Error>& e) {
      answer.emplace(r, e);
    });
    EXPECT_FALSE(answer);
    EXPECT_TRUE(RunLoop::main()->runUntil([&] { return answer.has_value(); }, Duration(10.0)));
    return *answer;
  };
  // With no answer set, a renewal reports Renewed.
  EXPECT_EQ(renew(alice).first, AccountCredentialRenewResult::Renewed);

  const Error expired(kAccountErrorDomain, AccountErrorCode::Unknown);
  store->setRenewAnswer(kAccountTypeIdentifierMicroblog, {AccountCredentialRenewResult::Rejected, expired});
  EXPECT_EQ(renew(alice), std::make_pair(AccountCredentialRenewResult::Rejected, std::optional<Error>(expired)));

  // For an account the store does not hold, the result is Failed with AccountNotFound, even though
  // a Rejected answer is set for the type.
  const auto gone = renew(Account{"no-such-id", kAccountTypeIdentifierMicroblog, "x"});
  EXPECT_EQ(gone.first, AccountCredentialRenewResult::Failed);
  EXPECT_EQ(gone.second->code(), AccountErrorCode::AccountNotFound);
}

TEST_F(AccountStoreTest, SetToItsOwnThreadTheStoreAnswersThereAndAnAccountMayHoldNoToken) {
  store->addAccountType(kAccountTypeIdentifierPlaza, "Plaza");
  // An empty token is accepted and leaves the account with no credential.
  const Account bare = *store->installAccount(kAccountTypeIdentifierPlaza, "erin", "");
  // Set before both requests, so both answers come on the store's thread.
  store->setAnswerDelivery(AccountStore::AnswerDelivery::StoreThread);

  // The answers come off the main thread, so the test waits on a condition instead of the main
  // loop; `mutex` guards both flags.
  std::mutex mutex;
  Condition answered;
  std::optional<bool> grantedOffMain;
  std::optional<bool> renewedOffMain;
  store->requestAccessToAccountsWithType(*store->accountTypeWithIdentifier(kAccountTypeIdentifierPlaza), {},
                                         [&](bool granted, const std::optional<Error>&) {
                                           std::lock_guard lock(mutex);
                                           // True only if access was granted and delivered off the
                                           // main thread.
                                           grantedOffMain = granted && !RunLoop::isMainThread();
                                           answered.notifyAll();
                                         });
  store->renewCredentialsForAccount(bare, [&](AccountCredentialRenewResult, const std::optional<Error>&) {
    std::lock_guard lock(mutex);
    renewedOffMain = !RunLoop::isMainThread();
    answered.notifyAll();
  });
  {
    std::unique_lock lock(mutex);
    // Waits up to 10 seconds on the system clock for both answers.
    ASSERT_TRUE(answered.waitFor(lock, Duration(10.0), [&] { return grantedOffMain && renewedOffMain; },
                                 *Clock::system()));
  }
  EXPECT_TRUE(*grantedOffMain);
  EXPECT_TRUE(*renewedOffMain);
  // Access is granted, yet the empty token yields CredentialNotFound.
  EXPECT_EQ(store->credentialToken(bare).error().code(), AccountErrorCode::CredentialNotFound);
}

}  // namespace
}  // namespace platform
