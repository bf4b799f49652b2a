// The system account store adapter against the device's account store
// stand-in: what it asks the store, what it answers, and on which thread.

#include "social/session/PZSystemAccountStoreAdapter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/core/Log.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/UserDefaults.h"
#include "social/base/PZError.h"
#include "social/base/PZSettings.h"
#include "social/base/PZTask.h"
#include "social/SocialTestSupport.h"
#include "social/requests/PZErrorUtility.h"
#include "social/session/PZSession.h"

namespace fv {
namespace {

using platform::AccountStore;
using platform::Value;

// The token installed on the test account by default; answers compared with it show that the
// adapter read the first account's credential.
constexpr const char* kAdapterToken = "EAAB-system-token-7f3";

struct AccessAnswer {
  std::optional<std::string> token;
  std::optional<platform::Error> error;
  // Recorded because the adapter promises main-queue answers on every path except the missing
  // type.
  bool onMainThread = false;
};

struct RenewAnswer {
  // -1 marks an unanswered renewal, distinct from the 0 and 1 the adapter reports.
  long result = -1;
  std::optional<platform::Error> error;
  bool onMainThread = false;
};

std::string loginReason(const std::optional<platform::Error>& error) {
  // Returns the login failure reason from the error's user info, or empty when there is no error.
  return error ? error->userInfo().get(kPZErrorLoginFailedReason).asString() : "";
}

class PZSystemAccountStoreAdapterTest : public ::testing::Test {
 protected:
  // Settings are changed before PZSession::create so the session is built with them.
  PZSystemAccountStoreAdapterTest() {
    PZSettings::setShouldAutoPublishInstall(false);
    PZSettings::setDefaultAppID("123");
    session = PZSession::create();
  }

  // The stand-in with the social network's type; access granted once when
  // asked to, with an account holding `token` when given.
  void installAccounts(std::optional<std::string> token = kAdapterToken) {
    // Replaces any earlier accounts; the type exists, but access is not granted until grantAccess
    // runs.
    accounts.emplace();
    if (token) {
      ASSERT_TRUE(store()->installAccount(platform::kAccountTypeIdentifierPlaza, "erin", *token).ok());
    }
    // Made after the accounts, because the adapter loads the store and checks the type only in its
    // constructor.
    adapter = std::make_shared<PZSystemAccountStoreAdapter>();
  }
  void grantAccess() {
    const auto type = *store()->accountTypeWithIdentifier(platform::kAccountTypeIdentifierPlaza);
    bool done = false;
    // Asks the store directly, not through the adapter, so a grant can be set up without the
    // adapter's options or handlers.
    store()->requestAccessToAccountsWithType(type, {}, [&](bool, const std::optional<platform::Error>&) {
      // The flag is set on the main run loop, which runUntil drives, so the wait ends only once
      // the store has answered.
      platform::RunLoop::main()->post([&] { done = true; });
    });
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return done; }, fvtest::kSocialPatience));
  }
  const std::shared_ptr<AccountStore>& store() { return accounts->store(); }
  platform::Dictionary lastOptions() {
    const auto requests = store()->accessRequests();
    // The options of the most recent access request, or an empty dictionary when the store was
    // never asked.
    return requests.empty() ? platform::Dictionary{} : requests.back().options;
  }

  AccessAnswer requestAccess(std::vector<std::string> permissions,
                             PZSessionDefaultAudience audience = PZSessionDefaultAudience::None,
                             bool isReauthorize = false) {
    std::optional<AccessAnswer> answer;
    // An app ID is always passed, so these calls never hit the missing app ID exception.
    adapter->requestAccessToPlazaAccountStore(
        std::move(permissions), audience, isReauthorize, std::string("123"), session,
        [&](const std::optional<std::string>& token, const std::optional<platform::Error>& error) {
          answer = AccessAnswer{token, error, platform::RunLoop::isMainThread()};
        });
    // Drives the main run loop until the handler runs or patience runs out; a timeout fails the
    // test and returns a default answer.
    EXPECT_TRUE(platform::RunLoop::main()->runUntil([&] { return answer.has_value(); }, fvtest::kSocialPatience));
    return answer.value_or(AccessAnswer{});
  }
  RenewAnswer renew() {
    std::optional<RenewAnswer> answer;
    adapter->renewSystemAuthorization([&](long result, const std::optional<platform::Error>& error) {
      answer = RenewAnswer{result, error, platform::RunLoop::isMainThread()};
    });
    // Renewals must not answer inside the call on any path, including the failing ones.
    EXPECT_FALSE(answer) << "answered inside the call";
    EXPECT_TRUE(platform::RunLoop::main()->runUntil([&] { return answer.has_value(); }, fvtest::kSocialPatience));
    return answer.value_or(RenewAnswer{});
  }

  // Declared first, so it is destroyed last, after the adapter, accounts and session are gone.
  fvtest::ScopedFreshSocialClient fresh;
  std::shared_ptr<PZSession> session;
  std::optional<fvtest::ScopedSystemAccounts> accounts;
  std::shared_ptr<PZSystemAccountStoreAdapter> adapter;
};

TEST_F(PZSystemAccountStoreAdapterTest, OptionsCarryTheAppIdPermissionsAndTheAudienceConstant) {
  installAccounts();
  const struct {
    std::vector<std::string> permissions;
    PZSessionDefaultAudience audience;
    platform::Array sent;
    Value audienceSent;
  } cases[] = {
      {{"user_likes"}, PZSessionDefaultAudience::None, {"user_likes", "email"}, Value()},
      {{"email", "user_likes"}, PZSessionDefaultAudience::JustMe, {"email", "user_likes"}, Value("me")},
      {{}, PZSessionDefaultAudience::Friends, {"email"}, Value("friends")},
      {{"publish_actions"}, PZSessionDefaultAudience::Everyone, {"publish_actions"}, Value("everyone")},
      {{"user_likes", "publish_stream"}, PZSessionDefaultAudience::None, {"user_likes", "publish_stream"}, Value()},
  };
  // Each case sends one request. The sent list shows the basic info permission added only when
  // every permission is a read one, and the audience key is absent for None.
  for (const auto& c : cases) {
    SCOPED_TRACE(Value(c.sent).description());
    const AccessAnswer answer = requestAccess(c.permissions, c.audience);
    EXPECT_EQ(answer.token, kAdapterToken);
    const platform::Dictionary options = lastOptions();
    EXPECT_EQ(options.get("ACPlazaAppIdKey"), Value("123"));
    EXPECT_EQ(options.get("ACPlazaPermissionsKey"), Value(c.sent));
    EXPECT_EQ(options.get("ACPlazaAudienceKey"), c.audienceSent);
  }
}

TEST_F(PZSystemAccountStoreAdapterTest, OnlyAReauthorisationToPublishWithoutAudienceRaises) {
  installAccounts();
  const auto ask = [&](bool isReauthorize) {
    return fvtest::raised([&] {
      // A null handler is enough, because any exception is thrown before the store is asked.
      adapter->requestAccessToPlazaAccountStore(std::vector<std::string>{"publish_x"}, PZSessionDefaultAudience::None,
                                                isReauthorize, std::string("123"), session, nullptr);
    });
  };
  EXPECT_EQ(ask(true),
            "com.plaza.sdk:InvalidOperationException: PZSession: One or more publish permission was requested "
            "without specifying an audience; use PZSessionDefaultAudienceJustMe, PZSessionDefaultAudienceFriends, "
            "or PZSessionDefaultAudienceEveryone");
  // An empty text means nothing was raised: the same publish request without re-authorisation is
  // allowed.
  EXPECT_EQ(ask(false), "");
  // The app ID check comes first, even with no permissions.
  EXPECT_EQ(fvtest::raised([&] {
              adapter->requestAccessToPlazaAccountStore(std::nullopt, PZSessionDefaultAudience::None, false,
                                                        std::nullopt, session, nullptr);
            }),
            "NSInvalidArgumentException: appID cannot be nil");
}

TEST_F(PZSystemAccountStoreAdapterTest, ABlockingRenewWithoutAnyAccountIsSkipped) {
  installAccounts(std::nullopt);
  // The renewal would be rejected, so a passing test shows it was never tried: without an account,
  // the request goes straight to the store and the flag stays set.
  store()->setRenewAnswer(platform::kAccountTypeIdentifierPlaza,
                          {platform::AccountCredentialRenewResult::Rejected, std::nullopt});
  adapter->setForceBlockingRenew(true);
  const AccessAnswer answer = requestAccess({"user_likes"});
  EXPECT_EQ(store()->accessRequests().size(), 1u);
  // Granted, but nothing to hand out.
  EXPECT_EQ(loginReason(answer.error), kPZLoginFailedReasonSystemDisallowedWithoutError);
  EXPECT_TRUE(adapter->forceBlockingRenew());
}

TEST_F(PZSystemAccountStoreAdapterTest, AFailingBlockingRenewAnswersThePasswordChangeErrorOnTheMainQueue) {
  installAccounts();
  grantAccess();
  const platform::Error expired(platform::kAccountErrorDomain, platform::AccountErrorCode::Unknown);
  store()->setRenewAnswer(platform::kAccountTypeIdentifierPlaza,
                          {platform::AccountCredentialRenewResult::Rejected, expired});
  adapter->setForceBlockingRenew(true);
  // Counted after grantAccess, so the later comparison shows that the failed renewal made no
  // access request of its own.
  const std::size_t asked = store()->accessRequests().size();

  const AccessAnswer answer = requestAccess({"user_likes"});
  EXPECT_TRUE(answer.onMainThread);
  EXPECT_FALSE(answer.token);
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(*answer.error, PZErrorUtility::pzerrorForSystemPasswordChange(expired));
  EXPECT_EQ(answer.error->code(), 5);
  // The parsed response and the inner error checked here are both built by
  // pzerrorForSystemPasswordChange from the store's error.
  const Value& graphError = answer.error->userInfo().get(kPZErrorParsedJSONResponseKey)["body"]["error"];
  EXPECT_EQ(graphError["code"], Value(190));
  EXPECT_EQ(graphError["error_subcode"], Value(65001));
  EXPECT_EQ(platform::errorFromValue(answer.error->userInfo().get(kPZErrorInnerErrorKey)), expired);
  EXPECT_EQ(store()->accessRequests().size(), asked) << "no access request after a failed renewal";
  EXPECT_TRUE(adapter->forceBlockingRenew());
}

TEST_F(PZSystemAccountStoreAdapterTest, ASuccessfulBlockingRenewClearsTheFlagInThePreferences) {
  installAccounts();
  grantAccess();
  adapter->setForceBlockingRenew(true);
  {
    // A second reader on the same preferences file shows that the flag was written through, not
    // only held in memory.
    platform::UserDefaults other(platform::UserDefaults::standard().path());
    EXPECT_TRUE(other.boolForKey(kPZForceBlockingRenewKey));
  }
  const AccessAnswer answer = requestAccess({"user_likes"});
  EXPECT_EQ(answer.token, kAdapterToken);
  EXPECT_FALSE(adapter->forceBlockingRenew());
  platform::UserDefaults other(platform::UserDefaults::standard().path());
  EXPECT_FALSE(other.boolForKey(kPZForceBlockingRenewKey));
  // A new adapter reads the cleared flag from the preferences.
  EXPECT_FALSE(std::make_shared<PZSystemAccountStoreAdapter>()->forceBlockingRenew());
}

TEST_F(PZSystemAccountStoreAdapterTest, AGrantWithNeitherTokenNorErrorIsDisallowed) {
  // An account with an empty token: access is granted, but no token can be handed out.
  installAccounts("");
  const AccessAnswer answer = requestAccess({});
  EXPECT_TRUE(answer.onMainThread);
  EXPECT_FALSE(answer.token);
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->domain(), kPZErrorDomain);
  EXPECT_EQ(answer.error->code(), 2);
  EXPECT_EQ(loginReason(answer.error), "com.plaza.sdk:SystemLoginDisallowedWithoutError");
}

TEST_F(PZSystemAccountStoreAdapterTest, RefusalsThatLookLikeAnAppIdMismatchLogTheDeveloperHint) {
  installAccounts();
  const struct {
    long code;
    std::optional<std::string> description;
    bool hint;
  } cases[] = {
      {7, "Error: remote_app_id does not match stored id", true},
      {7, std::nullopt, true},
      {7, "The user declined", false},
      {6, std::nullopt, false},
  };
  // Code 7 with a matching or missing description logs the hint; a different description or a
  // different code does not. In every case, the refusal reaches the handler unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description.value_or("(none)"));
    platform::Dictionary userInfo;
    if (c.description) userInfo.set(platform::kLocalizedDescriptionKey, *c.description);
    const platform::Error refusal(platform::kAccountErrorDomain, c.code, userInfo);
    store()->setAccessAnswer(platform::kAccountTypeIdentifierPlaza, {false, refusal});
    // Captures only the log lines of this iteration's request.
    platform::LogCapture log;
    const AccessAnswer answer = requestAccess({});
    EXPECT_EQ(answer.error, refusal);
    EXPECT_TRUE(answer.onMainThread);
    EXPECT_EQ(log.contains("System authorization failed:'"), c.hint);
    if (c.hint) {
      EXPECT_TRUE(log.contains("https://" + PZSettings::developerSiteHostName()));
    }
  }
}

TEST_F(PZSystemAccountStoreAdapterTest, WithoutTheFrameworkAccessFailsAtOnceAndRenewalsSayWhy) {
  // No accounts are installed, so the adapter is built without a store.
  adapter = std::make_shared<PZSystemAccountStoreAdapter>();
  EXPECT_FALSE(adapter->accountStore());
  std::optional<AccessAnswer> answer;
  adapter->requestAccessToPlazaAccountStore(
      {}, PZSessionDefaultAudience::None, false, std::string("123"), session,
      [&](const std::optional<std::string>& token, const std::optional<platform::Error>& error) {
        answer = AccessAnswer{token, error, platform::RunLoop::isMainThread()};
      });
  // The missing type path calls the handler synchronously, so no run loop is needed.
  ASSERT_TRUE(answer) << "answered at once";
  EXPECT_EQ(loginReason(answer->error), "com.plaza.sdk:SystemLoginError");

  // Even here, the renewal answer arrives later on the main thread.
  const RenewAnswer missing = renew();
  EXPECT_EQ(missing.result, 1);
  EXPECT_TRUE(missing.onMainThread);
  EXPECT_EQ(missing.error->code(), 9);
  EXPECT_EQ(missing.error->localizedDescription(), "The Plaza account has not been configured on the device.");

  // The framework and the type are there, access is not.
  installAccounts();
  // installAccounts rebuilt the adapter, so this renewal sees a store with the type but no grant.
  const RenewAnswer notGranted = renew();
  EXPECT_EQ(notGranted.result, 1);
  EXPECT_EQ(notGranted.error->code(), 9);
  EXPECT_EQ(notGranted.error->localizedDescription(),
            "Access has not been granted to the Plaza account. Verify device settings.");
}

TEST_F(PZSystemAccountStoreAdapterTest, AccessWithoutUINeedsAGrantedAccountWithAToken) {
  const struct {
    const char* name;
    bool framework;
    std::optional<std::string> token;
    bool granted;
    bool expected;
  } cases[] = {
      {"no framework", false, std::nullopt, false, false},
      {"not granted", true, kAdapterToken, false, false},
      {"no account", true, std::nullopt, true, false},
      {"empty token", true, "", true, false},
      {"token", true, kAdapterToken, true, true},
  };
  // Only the last case, a granted account with a non-empty token, can skip the prompt.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scoped to each case, so settings from one case do not carry into the next.
    fvtest::ScopedFreshSocialClient scenario;
    // Dropped before each case, so the "no framework" adapter is built with no accounts installed.
    accounts.reset();
    if (c.framework) {
      installAccounts(c.token);
      if (c.granted) grantAccess();
    } else {
      adapter = std::make_shared<PZSystemAccountStoreAdapter>();
    }
    EXPECT_EQ(adapter->canRequestAccessWithoutUI(), c.expected);
    accounts.reset();
  }
}

TEST_F(PZSystemAccountStoreAdapterTest, BothTasksCompleteOnceTheMainQueueRuns) {
  installAccounts();
  // Completing with the installed token shows that the store granted the request and the first
  // account's credential was read.
  auto access = adapter->requestAccessToPlazaAccountStoreAsTask(session);
  ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return access->isCompleted(); }, fvtest::kSocialPatience));
  EXPECT_EQ(access->result(), Value(kAdapterToken));

  auto renewal = adapter->renewSystemAuthorizationAsTask();
  // Not completed right after the call, because renewal answers go through the main queue.
  EXPECT_FALSE(renewal->isCompleted());
  ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return renewal->isCompleted(); }, fvtest::kSocialPatience));
  EXPECT_EQ(renewal->result(), Value(0));

  // A rejected renewal that carries an error fails the task with that error instead of completing
  // with the result.
  store()->setRenewAnswer(platform::kAccountTypeIdentifierPlaza,
                          {platform::AccountCredentialRenewResult::Rejected,
                           platform::Error(platform::kAccountErrorDomain, platform::AccountErrorCode::Unknown)});
  auto refused = adapter->renewSystemAuthorizationAsTask();
  ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return refused->isCompleted(); }, fvtest::kSocialPatience));
  EXPECT_EQ(refused->error()->domain(), platform::kAccountErrorDomain);
}

TEST_F(PZSystemAccountStoreAdapterTest, TheSessionRenewsThroughTheSharedAdapter) {
  installAccounts();
  grantAccess();
  // Installed so that PZSession::renewSystemCredentials uses this adapter; it is reset at the end
  // so later tests get a fresh one.
  PZSystemAccountStoreAdapter::setSharedInstance(adapter);
  std::optional<long> result;
  PZSession::renewSystemCredentials([&](long r, const std::optional<platform::Error>&) { result = r; });
  ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return result.has_value(); }, fvtest::kSocialPatience));
  EXPECT_EQ(*result, 0);
  PZSystemAccountStoreAdapter::setSharedInstance(nullptr);
}

}  // namespace
}  // namespace fv
