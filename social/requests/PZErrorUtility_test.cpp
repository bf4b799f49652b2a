/*
 * Checks the classification table case by case through the free functions, the reading of codes
 * from a batch response at a given index, and the detection of system-account sessions. Errors are
 * built with the same nested shape the request connection produces. Each test installs a fresh
 * client, a fixed domain and a manual clock, so messages and token dates come out the same on
 * every run.
 */
#include "social/requests/PZErrorUtility.h"

#include <gtest/gtest.h>

#include "platform/core/Clock.h"
#include "platform/device/AccountStore.h"
#include "social/base/PZError.h"
#include "social/base/PZSettings.h"
#include "social/SocialTestSupport.h"
#include "social/session/PZAccessTokenData.h"
#include "social/session/PZSession.h"
#include "social/session/PZSessionTokenCachingStrategy.h"

using namespace fv;
using platform::Dictionary;
using platform::Error;
using platform::Value;

namespace {

// A request error as the connection makes it: the entry {"code": 400,
// "body": {"error": {...}}} as parsed response.
Error graphFailure(long code, std::optional<long> subcode, Dictionary extra = {}) {
  // The subcode is left out entirely when absent, so the reader keeps its default of 0 and the
  // refused-session rules take their default branch.
  Dictionary graphError{{"code", code}};
  if (subcode) graphError.set("error_subcode", *subcode);
  Dictionary userInfo{{kPZErrorParsedJSONResponseKey,
                       Dictionary{{"code", 400}, {"body", Dictionary{{"error", graphError}}}}}};
  // Extra keys are copied afterwards, so they can add a session or an inner error beside the
  // parsed response.
  for (const auto& [key, value] : extra) userInfo.set(key, value);
  return Error(kPZErrorDomain, static_cast<long>(PZErrorCode::HTTPError), std::move(userInfo));
}

// The same, marked as coming from a system-account session by its inner
// error.
Error systemGraphFailure(long code, std::optional<long> subcode) {
  // An inner error in the account-store domain is enough for pzerrorIsErrorFromSystemSession; no
  // session is attached.
  return graphFailure(code, subcode,
                      {{kPZErrorInnerErrorKey, platform::errorValue(Error(platform::kAccountErrorDomain, 7))}});
}

// Login failures carry only a reason and any extras, with no parsed response, so the reason rules
// decide their kind.
Error loginFailure(std::string reason, Dictionary extra = {}) {
  Dictionary userInfo{{kPZErrorLoginFailedReason, std::move(reason)}};
  for (const auto& [key, value] : extra) userInfo.set(key, value);
  return Error(kPZErrorDomain, static_cast<long>(PZErrorCode::LoginFailed), std::move(userInfo));
}

// Expects the host name derived from the domain set in SetUp.
constexpr const char* kLockedText = "Your Plaza account is locked. Please log into www.plaza.test to continue.";
constexpr const char* kReconnect = "Please log into this app again to reconnect your Plaza account.";
constexpr const char* kDeviceSettings =
    "To use your Plaza account with this app, open Settings > Plaza and make sure this app is turned on.";
constexpr const char* kDevicePassword =
    "Your Plaza password has changed. To confirm your password, open Settings > Plaza and tap your name.";

class PZErrorUtilityTest : public ::testing::Test {
 protected:
  // Fresh client state for each test. The manual clock stays installed for the fixture's lifetime,
  // so token dates are computed against it.
  fvtest::ScopedFreshSocialClient fresh;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock useClock{clock};

  void SetUp() override {
    // Fixes the domain that the locked-account text reads through PZSettings.
    PZSettings::setPlazaDomain("plaza.test");
    PZSettings::setShouldAutoPublishInstall(false);
  }
};

TEST_F(PZErrorUtilityTest, ClassificationFollowsTheCodesSubcodesAndSession) {
  struct Case {
    const char* name;
    Error error;
    // Each case holds the expected kind, message and notify flag for one error.
    PZErrorCategoryKind kind;
    std::optional<std::string> message;
    bool notify;
  } cases[] = {
      {"other domain", Error("NSURLErrorDomain", -1001), PZErrorCategoryKind::None, std::nullopt, false},
      {"cancelled exchange", Error(kPZErrorDomain, 1), PZErrorCategoryKind::Other, std::nullopt, false},
      {"user cancelled login", loginFailure(kPZLoginFailedReasonUserCancelled), PZErrorCategoryKind::UserCancelled,
       std::nullopt, false},
      {"reauthorize cancelled on device", loginFailure(kPZReauthorizeFailedReasonUserCancelledSystem),
       PZErrorCategoryKind::UserCancelled, std::nullopt, false},
      {"device disallowed", loginFailure(kPZLoginFailedReasonSystemDisallowedWithoutError),
       PZErrorCategoryKind::Server, kDeviceSettings, true},
      {"device error with inner text",
       loginFailure(kPZLoginFailedReasonSystemError,
                    {{kPZErrorInnerErrorKey,
                      platform::errorValue(Error("x", 1, {{platform::kLocalizedDescriptionKey, "Store is down"}}))}}),
       PZErrorCategoryKind::Server, "Store is down", true},
      {"device error without inner", loginFailure(kPZLoginFailedReasonSystemError), PZErrorCategoryKind::Server,
       "Something went wrong. Please make sure you're connected to the internet and try again.", true},
      {"dialog closed (code 15)", loginFailure("other", {{kPZErrorLoginFailedOriginalErrorCode, 15}}),
       PZErrorCategoryKind::UserCancelled, std::nullopt, false},
      {"other login failure", loginFailure("other"), PZErrorCategoryKind::Retry, std::nullopt, false},
      {"458 app removed", graphFailure(190, 458), PZErrorCategoryKind::ReopenSession, kReconnect, false},
      {"459 web login", graphFailure(190, 459), PZErrorCategoryKind::Retry, kLockedText, true},
      {"460 web session", graphFailure(190, 460), PZErrorCategoryKind::ReopenSession,
       "Your Plaza password has changed. Please log into this app again to reconnect your Plaza account.", false},
      {"460 system session", systemGraphFailure(190, 460), PZErrorCategoryKind::ReopenSession, kDevicePassword, true},
      {"463 web session", graphFailure(190, 463), PZErrorCategoryKind::ReopenSession, kReconnect, false},
      {"463 system session", systemGraphFailure(190, 463), PZErrorCategoryKind::ReopenSession, std::nullopt, false},
      {"464 unconfirmed", graphFailure(102, 464), PZErrorCategoryKind::ReopenSession, kLockedText, true},
      {"190 without subcode", graphFailure(190, std::nullopt), PZErrorCategoryKind::ReopenSession, std::nullopt,
       false},
      {"190 system session", systemGraphFailure(190, std::nullopt), PZErrorCategoryKind::ReopenSession,
       kDeviceSettings, true},
      {"102 system session", systemGraphFailure(102, std::nullopt), PZErrorCategoryKind::ReopenSession, std::nullopt,
       false},
      {"graph code 2", graphFailure(2, std::nullopt), PZErrorCategoryKind::Server, std::nullopt, false},
      {"graph code 17", graphFailure(17, std::nullopt), PZErrorCategoryKind::Throttling, std::nullopt, false},
      {"graph code 250", graphFailure(250, std::nullopt), PZErrorCategoryKind::Permissions,
       "This app doesn't have permission to do this. To change permissions, try logging into the app again.", false},
      {"graph code 100", graphFailure(100, std::nullopt), PZErrorCategoryKind::Other, std::nullopt, false},
      {"synthetic retry", PZErrorUtility::pzerrorForRetry(std::nullopt), PZErrorCategoryKind::Retry, std::nullopt,
       false},
      {"synthetic password change", PZErrorUtility::pzerrorForSystemPasswordChange(std::nullopt),
       PZErrorCategoryKind::ReopenSession, kDevicePassword, true},
  };
  // Kinds are compared through toString so a failure prints names rather than numbers.
  // SCOPED_TRACE labels each failure with its case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(toString(pzerrorCategory(c.error)), toString(c.kind));
    // Messages compare as optionals, so a case expecting no message fails if any text comes back.
    EXPECT_EQ(pzerrorUserMessage(c.error), c.message);
    EXPECT_EQ(pzerrorShouldNotifyUser(c.error), c.notify);
  }
}

// A two-entry batch: entry 0 has no body, entry 1 is a refused token with subcode 463, and index 2
// lies past the end. Entries 0 and 2 must leave the -1 sentinels untouched.
TEST_F(PZErrorUtilityTest, CodesAreReadFromTheEntryAtTheIndex) {
  const Dictionary refused{{"code", 400}, {"body", Dictionary{{"error", Dictionary{{"code", 190}, {"error_subcode", 463}}}}}};
  const Error batch(kPZErrorDomain, 5,
                    {{kPZErrorParsedJSONResponseKey, platform::Array{Dictionary{{"code", 200}}, refused}}});
  struct Case {
    std::size_t index;
    long code;
    long subcode;
  } cases[] = {{0, -1, -1}, {1, 190, 463}, {2, -1, -1}};
  for (const auto& c : cases) {
    long code = -1;
    long subcode = -1;
    PZErrorUtility::pzerrorGetCodeValueForError(batch, c.index, &code, &subcode);
    EXPECT_EQ(code, c.code) << c.index;
    EXPECT_EQ(subcode, c.subcode) << c.index;
  }
  // A code that is no number is not read.
  long code = 7;
  // The subcode pointer is null here, which the reader must accept.
  PZErrorUtility::pzerrorGetCodeValueForError(
      Error(kPZErrorDomain, 5, {{kPZErrorParsedJSONResponseKey, Dictionary{{"body", Dictionary{{"error", Dictionary{{"code", "190"}}}}}}}}),
      0, &code, nullptr);
  EXPECT_EQ(code, 7);
}

TEST_F(PZErrorUtilityTest, ASessionWhoseTokenCameFromTheSystemAccountMakesASystemError) {
  // Opens a session from a token with the system-account login type, expiring one hour after the
  // manual clock's now.
  auto session = PZSession::create("123", std::nullopt, std::nullopt, PZSessionTokenCachingStrategy::nullCacheInstance());
  ASSERT_TRUE(session->openFromAccessTokenData(
      PZAccessTokenData::createTokenFromString("SYSTOKEN", std::vector<std::string>{"email"},
                                               clock->now().addingSeconds(3600), PZSessionLoginType::SystemAccount,
                                               clock->now()),
      nullptr));
  // The session travels in the error's user info under the session key, the first place the
  // system-session check looks.
  const Error error = graphFailure(
      190, 463, {{kPZErrorSessionKey, Value(std::static_pointer_cast<platform::Object>(session))}});
  EXPECT_TRUE(PZErrorUtility::pzerrorIsErrorFromSystemSession(error));
  // Subcode 463 from a system session is reopened without a message, unlike the reconnect text a
  // web session gets.
  EXPECT_EQ(pzerrorUserMessage(error), std::nullopt);
  // Without a session or an inner error, the same failure does not count as a system one.
  EXPECT_FALSE(PZErrorUtility::pzerrorIsErrorFromSystemSession(graphFailure(190, 463)));

  const Error inner("x", 3);
  const Error retry = PZErrorUtility::pzerrorForRetry(inner);
  // The inner error given to pzerrorForRetry must come back unchanged from the inner-error key.
  EXPECT_EQ(platform::errorFromValue(retry.userInfo().get(kPZErrorInnerErrorKey)), inner);
}

}  // namespace
