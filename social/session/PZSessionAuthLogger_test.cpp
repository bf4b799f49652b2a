/*
 * Exercises the login logger through a recording session whose buffered app events are read back,
 * under a manual clock fixed at 1,400,000,000.5 seconds. One test walks a whole successful attempt
 * and checks every event's seven parameters, a table drives end events through different error
 * shapes, one checks that a released session silences the logger, and one drives the session's
 * completion paths and expects each to close the log. Tests that loop over cases reset the
 * app-event buffer per case so each sees only its own events.
 */
#include "social/session/PZSessionAuthLogger.h"

#include <gtest/gtest.h>

#include "platform/core/Clock.h"
#include "social/base/PZError.h"
#include "social/base/PZSettings.h"
#include "social/SocialTestSupport.h"
#include "social/session/PZSessionTokenCachingStrategy.h"

namespace fv {
namespace {

using fvtest::RecordingLoginSession;
using platform::Value;

// The exact key order every event must carry, compared against the dictionary's own key order.
const std::vector<std::string> kSevenKeys{"0_auth_logger_id", "1_timestamp_ms", "2_result",       "3_method",
                                          "4_error_code",     "5_error_message", "6_extras"};

struct Event {
  std::string name;
  platform::Dictionary params;
};

// The events buffered for the session: every one implicit, without a value
// to sum.
std::vector<Event> loggedEvents(const std::shared_ptr<PZSession>& session) {
  std::vector<Event> out;
  for (const auto& buffered : fvtest::bufferedAppEvents(session)) {
    // Each buffered event must be implicit and carry no summed value; failures are reported per
    // event name without stopping the collection.
    EXPECT_TRUE(buffered.implicit) << buffered.name;
    EXPECT_FALSE(buffered.event.contains("_valueToSum")) << buffered.name;
    out.push_back({buffered.name, buffered.parameters});
  }
  return out;
}

class PZSessionAuthLoggerTest : public ::testing::Test {
 protected:
  PZSessionAuthLoggerTest() {
    PZSettings::setShouldAutoPublishInstall(false);
    session = RecordingLoginSession::create("123", std::nullopt, PZSessionTokenCachingStrategy::nullCacheInstance());
  }

  fvtest::ScopedFreshSocialClient fresh;
  std::shared_ptr<platform::ManualClock> clock =
      std::make_shared<platform::ManualClock>(platform::Date::fromSeconds(1'400'000'000.5));
  platform::ScopedClock useClock{clock};
  std::shared_ptr<RecordingLoginSession> session;
};

TEST_F(PZSessionAuthLoggerTest, OneAttemptLogsItsEventsInOrderWithTheSevenKeys) {
  PZSessionAuthLogger logger(session);
  // A generated id has the 36-character text form of a UUID.
  EXPECT_EQ(logger.ID().size(), 36u);  // a UUID
  logger.logStartAuth();
  // Both extras are added after the start event, so they merge and ride together on the
  // method-start event, in the order added.
  logger.addExtrasForNextEvent({{"tryFallback", true}});
  logger.addExtrasForNextEvent({{"isReauthorize", false}});
  logger.logStartAuthMethod("browser_auth");
  logger.logEndAuthMethodWithResult("success", std::nullopt);
  logger.logEndAuthWithResult("success", std::nullopt);

  auto events = loggedEvents(session);
  ASSERT_EQ(events.size(), 4u);
  const char* names[] = {"pz_mobile_login_start", "pz_mobile_login_method_start", "pz_mobile_login_method_complete",
                         "pz_mobile_login_complete"};
  // The overall start blanks the method; the overall end shows it blank because the method-end
  // call cleared it.
  const char* methods[] = {"", "browser_auth", "browser_auth", ""};
  const char* results[] = {"", "", "success", "success"};
  // Only the second event has extras; each event empties them, so later events encode an empty
  // dictionary.
  const char* extras[] = {"{}", R"({"tryFallback":true,"isReauthorize":false})", "{}", "{}"};
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& params = events[i].params;
    EXPECT_EQ(events[i].name, names[i]);
    EXPECT_EQ(params.keys(), kSevenKeys) << i;
    EXPECT_EQ(params.get("0_auth_logger_id"), Value(logger.ID())) << i;
    // All four events share one timestamp because the manual clock never advances.
    EXPECT_EQ(params.get("1_timestamp_ms"), Value(1'400'000'000'500LL)) << i;
    EXPECT_EQ(params.get("2_result"), Value(results[i])) << i;
    EXPECT_EQ(params.get("3_method"), Value(methods[i])) << i;
    EXPECT_EQ(params.get("4_error_code"), Value("")) << i;
    EXPECT_EQ(params.get("5_error_message"), Value("")) << i;
    EXPECT_EQ(params.get("6_extras"), Value(extras[i])) << i;
  }
  EXPECT_FALSE(logger.authMethod());
}

TEST_F(PZSessionAuthLoggerTest, EndEventsCarryTheErrorsCodeAndMessage) {
  // A plaza-domain inner error whose reason and server code should reappear in the outer event's
  // extras as the inner message and code.
  const platform::Error inner(kPZErrorDomain, 2,
                              {{kPZErrorLoginFailedReason, "com.plaza.sdk:UserLoginCancelled"},
                               {kPZErrorLoginFailedOriginalErrorCode, "190"}});
  struct Case {
    const char* what;
    platform::Error error;
    Value code;
    Value message;
    Value extras;
  };
  // The message case shows "error_message" winning over the reason; the server-code case shows the
  // user-info code "15" replacing the error's own 2 with the message left blank; the inner cases
  // put inner details in this same event's extras, with only a code when the inner error has no
  // message; the other-domain case expects the numeric 7 and ignores its message.
  const Case cases[] = {
      {"message", platform::Error(kPZErrorDomain, 2, {{"error_message", "bad"}, {kPZErrorLoginFailedReason, "r"}}),
       "2", "bad", "{}"},
      {"reason only", platform::Error(kPZErrorDomain, 2, {{kPZErrorLoginFailedReason, "r"}}), "2", "r", "{}"},
      {"server code", platform::Error(kPZErrorDomain, 2, {{kPZErrorLoginFailedOriginalErrorCode, "15"}}), "15", "",
       "{}"},
      {"inner error", platform::Error(kPZErrorDomain, 5, {{kPZErrorInnerErrorKey, platform::errorValue(inner)}}), "5",
       "", R"({"inner_error_message":"com.plaza.sdk:UserLoginCancelled","inner_error_code":"190"})"},
      {"inner of another domain",
       platform::Error(kPZErrorDomain, 5, {{kPZErrorInnerErrorKey, platform::errorValue(platform::Error("x", 7))}}),
       "5", "", R"({"inner_error_code":"7"})"},
      {"another domain", platform::Error("com.apple.accounts", 7, {{"error_message", "ignored"}}), 7, "", "{}"},
  };
  for (const auto& c : cases) {
    PZAppEvents::reset();
    // An id and method given up front stand for a log continued from a reply's client state.
    PZSessionAuthLogger logger(session, std::string("log-1"), std::string("integrated_auth"));
    // Only the method-end event is logged, so each case expects exactly one event.
    logger.logEndAuthMethodWithResult("error", c.error);
    auto events = loggedEvents(session);
    ASSERT_EQ(events.size(), 1u) << c.what;
    const auto& params = events[0].params;
    EXPECT_EQ(params.keys(), kSevenKeys) << c.what;
    EXPECT_EQ(params.get("0_auth_logger_id"), Value("log-1")) << c.what;
    EXPECT_EQ(params.get("3_method"), Value("integrated_auth")) << c.what;
    EXPECT_EQ(params.get("2_result"), Value("error")) << c.what;
    EXPECT_EQ(params.get("4_error_code"), c.code) << c.what;
    EXPECT_EQ(params.get("5_error_message"), c.message) << c.what;
    EXPECT_EQ(params.get("6_extras"), c.extras) << c.what;
  }
}

TEST_F(PZSessionAuthLoggerTest, ALoggerWhoseSessionIsGoneLogsNothing) {
  auto gone = RecordingLoginSession::create("123", std::nullopt, PZSessionTokenCachingStrategy::nullCacheInstance());
  PZSessionAuthLogger logger(gone);
  // The test releases its reference before logging; the logger holds the session weakly and must
  // log nothing once it cannot lock it.
  gone.reset();
  logger.logStartAuth();
  EXPECT_TRUE(loggedEvents(session).empty());
}

TEST_F(PZSessionAuthLoggerTest, TheHandlerPathClosesTheLogWithTheOutcome) {
  struct Case {
    const char* what;
    PZSessionState target;
    std::optional<platform::Error> error;
    const char* result;
  };
  const platform::Error cancelled(kPZErrorDomain, 2, {{kPZErrorLoginFailedReason, "com.plaza.sdk:UserLoginCancelled"}});
  // Expected outcomes: the cancellation reason and a failed close without any error both count as
  // cancelled, any other error as an error, and reaching the opening state as success.
  const Case cases[] = {
      {"user cancelled", PZSessionState::ClosedLoginFailed, cancelled, "cancelled"},
      {"no error, failed", PZSessionState::ClosedLoginFailed, std::nullopt, "cancelled"},
      {"other error", PZSessionState::ClosedLoginFailed, platform::Error("x", 1), "error"},
      {"opened", PZSessionState::CreatedOpening, std::nullopt, "success"},
  };
  for (const auto& c : cases) {
    PZAppEvents::reset();
    auto subject = RecordingLoginSession::create("123", std::nullopt, PZSessionTokenCachingStrategy::nullCacheInstance());
    // Each case uses a fresh session with its own logger, so the closing event and the logger's
    // removal are checked in isolation.
    subject->setAuthLogger(std::make_shared<PZSessionAuthLogger>(subject));
    subject->transitionAndCallHandlerWithState(c.target, c.error, nullptr, PZTokenCacheWrite::Skip);
    auto events = loggedEvents(subject);
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0].name, "pz_mobile_login_complete") << c.what;
    EXPECT_EQ(events[0].params.get("2_result"), Value(c.result)) << c.what;
    // After the log is closed the session must no longer hold a logger.
    EXPECT_FALSE(subject->authLogger()) << c.what;
  }

  // Ending a re-authorisation closes the log too.
  PZAppEvents::reset();
  session->setAuthLogger(std::make_shared<PZSessionAuthLogger>(session));
  std::optional<platform::Error> heard;
  session->setReauthorizeHandler([&](const auto&, const auto& error) { heard = error; });
  // A reauthorisation ending with the user-cancelled reason must still reach the handler, log the
  // overall end as cancelled and drop the logger.
  session->callReauthorizeHandlerAndClearState(platform::Error(
      kPZErrorDomain, 2, {{kPZErrorLoginFailedReason, "com.plaza.sdk:ErrorReauthorizeFailedReasonUserCancelled"}}));
  ASSERT_TRUE(heard);
  EXPECT_EQ(loggedEvents(session).at(0).params.get("2_result"), Value("cancelled"));
  EXPECT_FALSE(session->authLogger());
}

}  // namespace
}  // namespace fv
