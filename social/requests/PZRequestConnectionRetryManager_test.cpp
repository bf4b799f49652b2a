/*
 * Tests drive the retry manager through a request connection whose replies come from a scripted
 * graph service. The cases are a retryable error sent once more, a request that opts out of
 * wrapping, an alert that holds the retry until it is dismissed, and a refused token whose session
 * repair either resends the request or closes the session. Each test starts a connection with an
 * error behaviour and runs the main loop until the result handler fires. It then counts handler
 * calls, the requests the service saw and what the final connection's metadata remembers.
 */
#include "social/requests/PZRequestConnectionRetryManager.h"

#include <gtest/gtest.h>

#include "platform/core/Clock.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/ViewController.h"
#include "platform/ui/views/Window.h"
#include "social/base/PZError.h"
#include "social/base/PZSettings.h"
#include "social/SocialTestSupport.h"
#include "social/graph/PZGraphObject.h"
#include "social/requests/PZErrorUtility.h"
#include "social/requests/PZRequestConnection.h"
#include "social/requests/PZRequestMetadata.h"
#include "social/requests/PZURLConnection.h"
#include "social/session/PZAccessTokenData.h"
#include "social/session/PZSession.h"
#include "social/session/PZSessionTokenCachingStrategy.h"

using namespace fv;
using platform::Error;
using platform::Value;

namespace {

// The first scripted reply for "me"; the first test checks that its error falls in the Retry
// category, which is what lets the wrapped handler queue the request for another try.
constexpr const char* kRetryableBody = R"({"error":{"code":190,"error_subcode":65000,"message":"first"}})";
// Reply for the second request of the alert test; that test expects a permission message in the
// alert rather than anything from the retryable body.
constexpr const char* kPermissionBody = R"({"error":{"code":250,"message":"no"}})";

// Records what the single result handler received; calls lets a test assert that retries still end
// in exactly one delivery.
struct Answer {
  int calls = 0;
  std::shared_ptr<PZRequestConnection> connection;
  Value result;
  std::optional<Error> error;
};

// The lambda holds the Answer by reference, so the Answer must outlive every connection that can
// still call the handler; each test keeps it on its stack until its main-loop waits are over.
PZRequestResultBlock answerInto(Answer& answer) {
  return [&answer](const std::shared_ptr<PZRequestConnection>& connection, const Value& result,
                   const std::optional<Error>& error) {
    ++answer.calls;
    answer.connection = connection;
    answer.result = result;
    answer.error = error;
  };
}

// A session whose repair is scripted: success gives it a fresh token from
// the graph service, failure answers an error.
class RepairableSession : public PZSession {
 public:
  // Opens with no permissions, no suffix and the null cache, so a repaired token is not persisted
  // into later tests.
  static std::shared_ptr<RepairableSession> create(std::string appID) {
    return makeSession<RepairableSession>(std::move(appID), std::nullopt, PZSessionDefaultAudience::None,
                                          std::nullopt, PZSessionTokenCachingStrategy::nullCacheInstance());
  }
  RepairableSession(std::optional<std::string> appID, std::optional<Permissions> permissions,
                    PZSessionDefaultAudience audience, std::optional<std::string> suffix,
                    std::shared_ptr<PZSessionTokenCachingStrategy> cache)
      : PZSession(std::move(appID), std::move(permissions), audience, std::move(suffix), std::move(cache)) {}

  // Left unset, a repair fails; when set, it is asked for the token to install at repair time.
  std::function<std::optional<std::string>()> repairedToken;
  int repairs = 0;

  // Calls the handler before returning, with either this session and no error or a LoginFailed
  // error, so the manager's repairSuccess or repairFailed runs inside the repair call.
  void repairWithHandler(ReauthorizeHandler handler) override {
    ++repairs;
    auto self = std::static_pointer_cast<PZSession>(shared_from_this());
    if (auto token = repairedToken ? repairedToken() : std::nullopt) {
      // The fresh token expires 3600 seconds after the clock's current time.
      refreshAccessToken(*token, platform::Date::fromSeconds(platform::Clock::current()->now().secondsSince1970 + 3600));
      handler(self, std::nullopt);
    } else {
      handler(self, Error(kPZErrorDomain, static_cast<long>(PZErrorCode::LoginFailed)));
    }
  }
};

// Gives the UI driver a key window with a root view controller, so an alert shown by the retry
// manager has somewhere to appear.
class ScreenApp : public platform::ApplicationDelegate {
 public:
  std::shared_ptr<platform::Window> window;
  bool didFinishLaunchingWithOptions(platform::Application&, const platform::LaunchOptions&) override {
    window = std::make_shared<platform::Window>();
    window->setRootViewController(std::make_shared<platform::ViewController>());
    window->makeKeyAndVisible();
    return true;
  }
};

class PZRequestConnectionRetryManagerTest : public fvtest::GraphServiceClientTest {
 protected:
  // Starts "path" on the session with the behaviour; the connection.
  static std::shared_ptr<PZRequestConnection> start(const std::shared_ptr<PZRequest>& request, int behavior,
                                                    Answer& answer) {
    // The behaviour is set before addRequest; the connection tests show that setting it after a
    // request is added raises.
    auto connection = PZRequestConnection::create();
    connection->setErrorBehavior(behavior);
    connection->addRequest(request, answerInto(answer));
    connection->start();
    return connection;
  }
  // False when the main loop gives up before the handler runs, so ASSERT_TRUE stops the test
  // instead of reading an empty Answer.
  static bool answered(const Answer& answer) {
    return fvtest::runMainLoopUntil([&] { return answer.calls > 0; });
  }
};

// Two replies are scripted for "me" and consumed in order: the retryable one, then a plain failure
// for the retry.
TEST_F(PZRequestConnectionRetryManagerTest, ARetryableErrorIsSentOnceMoreAndTheSecondFailureKeepsTheFirst) {
  graph.scriptReply("me", 400, kRetryableBody);
  graph.scriptReply("me", 400, R"({"error":{"code":1,"message":"second"}})");
  auto request = std::make_shared<PZRequest>(openSession(), std::string("me"));
  Answer answer;
  auto first = start(request, kPZErrorBehaviorRetry, answer);
  ASSERT_TRUE(answered(answer));
  settle();
  // Still one call after settling: the retry's outcome replaces the first attempt's delivery
  // instead of adding a second.
  EXPECT_EQ(answer.calls, 1);
  EXPECT_EQ(graph.requests().size(), 2u);
  ASSERT_TRUE(answer.error);
  EXPECT_STREQ(toString(pzerrorCategory(*answer.error)), toString(PZErrorCategoryKind::Server));
  // The handler is given the retry's connection, not the first, so the metadata below is read from
  // the new connection.
  ASSERT_NE(answer.connection, first);

  auto metadata = answer.connection->getRequestMetadata(request);
  ASSERT_TRUE(metadata);
  // The retry connection's metadata records one retry and keeps the first attempt's error, while
  // the handler got the second attempt's.
  EXPECT_EQ(metadata->retryCount(), 1);
  ASSERT_TRUE(metadata->originalError());
  EXPECT_STREQ(toString(pzerrorCategory(*metadata->originalError())), toString(PZErrorCategoryKind::Retry));
}

TEST_F(PZRequestConnectionRetryManagerTest, ARequestThatMayNotCloseItsSessionGetsNoWrapper) {
  graph.scriptReply("me", 400, kRetryableBody);
  auto request = std::make_shared<PZRequest>(openSession(), std::string("me"));
  // A request that may not close its session gets no wrapper, so even with all three behaviour
  // bits its error passes straight through: one request sent, no alert.
  request->setCanCloseSessionOnError(false);
  Answer answer;
  start(request, kPZErrorBehaviorRetry | kPZErrorBehaviorAlertUser | kPZErrorBehaviorReconnectSession, answer);
  ASSERT_TRUE(answered(answer));
  settle();
  EXPECT_EQ(answer.calls, 1);
  EXPECT_EQ(graph.requests().size(), 1u);
  EXPECT_TRUE(platform::AlertPanel::shownPanels().empty());
}

// Both requests go out in one exchange (one request seen by the service); "me" fails retryably
// while "me/permissions" fails with kPermissionBody.
TEST_F(PZRequestConnectionRetryManagerTest, TheAlertIsShownAndTheRetryWaitsForItsDismissal) {
  platform::UiDriver driver;
  auto app = std::make_shared<ScreenApp>();
  ASSERT_TRUE(driver.launch(app));
  graph.scriptReply("me", 400, kRetryableBody);
  graph.scriptReply("me/permissions", 400, kPermissionBody);
  auto session = openSession();
  auto connection = PZRequestConnection::create();
  connection->setErrorBehavior(kPZErrorBehaviorRetry | kPZErrorBehaviorAlertUser);
  Answer me, permissions;
  connection->addRequest(std::make_shared<PZRequest>(session, std::string("me")), answerInto(me));
  connection->addRequest(std::make_shared<PZRequest>(session, std::string("me/permissions")), answerInto(permissions));
  connection->start();
  // The permissions handler is answered at once, while "me" is held back until the alert shown
  // next is dismissed.
  ASSERT_TRUE(answered(permissions));
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return driver.topPanel() != nullptr; }));
  auto alert = std::dynamic_pointer_cast<platform::AlertView>(driver.topPanel());
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->message(),
            "This app doesn't have permission to do this. To change permissions, try logging into the app again.");
  EXPECT_EQ(me.calls, 0);
  EXPECT_EQ(graph.requests().size(), 1u);

  // Only the tap on OK releases the retry; "me" then goes out on a second exchange and succeeds
  // because no further failure is scripted.
  ASSERT_TRUE(driver.tapPanelButton("OK"));
  ASSERT_TRUE(answered(me));
  ASSERT_FALSE(me.error) << me.error->description();
  EXPECT_EQ(me.result.asObject<PZGraphObject>()->objectForKey("id"), Value(kGraphUserId));
  EXPECT_EQ(graph.requests().size(), 2u);
  // The handler that was not retried is not called again.
  EXPECT_EQ(permissions.calls, 1);
}

TEST_F(PZRequestConnectionRetryManagerTest, ARefusedSessionIsRepairedAndTheRequestSentOnceMore) {
  std::string token;
  // opened returns the session's token so the service can be told to refuse it.
  auto session = opened(RepairableSession::create("123"), fvtest::GraphSessionOptions{}, &token);
  session->repairedToken = [&]() -> std::optional<std::string> {
    return graph.issueToken(kGraphUserId, "123", {"email"});
  };
  graph.setTokenState(token, fvtest::GraphService::TokenState::Revoked);
  Answer answer;
  // With the reconnect behaviour, the refused token makes the manager call repairWithHandler,
  // which installs a new token from the service before the request is sent again.
  start(std::make_shared<PZRequest>(session, std::string("me")), kPZErrorBehaviorReconnectSession, answer);
  ASSERT_TRUE(answered(answer));
  settle();
  EXPECT_EQ(answer.calls, 1);
  ASSERT_FALSE(answer.error) << answer.error->description();
  EXPECT_EQ(session->repairs, 1);
  EXPECT_TRUE(session->isOpen());
  // Two requests: the refused original and the resend carrying the repaired token.
  EXPECT_EQ(graph.requests().size(), 2u);
}

TEST_F(PZRequestConnectionRetryManagerTest, AFailedRepairClosesTheSessionAndAnswersTheFirstFailure) {
  std::string token;
  // repairedToken stays unset, so the repair fails.
  auto session = opened(RepairableSession::create("123"), fvtest::GraphSessionOptions{}, &token);
  graph.setTokenState(token, fvtest::GraphService::TokenState::Revoked);
  Answer answer;
  start(std::make_shared<PZRequest>(session, std::string("me")), kPZErrorBehaviorReconnectSession, answer);
  ASSERT_TRUE(answered(answer));
  settle();
  EXPECT_EQ(answer.calls, 1);
  EXPECT_EQ(session->repairs, 1);
  ASSERT_TRUE(answer.error);
  // The handler gets the first attempt's error, classified as ReopenSession, and the session is
  // closed; no resend reaches the service.
  EXPECT_EQ(answer.error->code(), 5);
  EXPECT_STREQ(toString(pzerrorCategory(*answer.error)), toString(PZErrorCategoryKind::ReopenSession));
  EXPECT_FALSE(session->isOpen());
  EXPECT_EQ(graph.requests().size(), 1u);
}

}  // namespace
