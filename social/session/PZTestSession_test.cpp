// Test sessions against the graph service stand-in: test users made,
// found, opened on and deleted through the graph API with the test
// application's token.

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/core/Log.h"
#include "social/base/PZError.h"
#include "social/SocialTestSupport.h"
#include "social/graph/PZGraphObject.h"
#include "social/requests/PZRequest.h"
#include "social/requests/PZRequestConnection.h"
#include "social/session/PZTestSession.h"

namespace fv {
namespace {

using platform::Value;
using S = PZSessionState;

// The application registered with the graph service in SetUp; the environment points PZTestSession
// at it, and the log is searched for this secret.
constexpr const char* kTestAppId = "777";
constexpr const char* kTestAppSecret = "s3cret-of-the-test-app";

// The environment of a test run, put back as it was afterwards.
class ScopedEnvironmentVariable {
 public:
  // Remembers whether the variable was set and to what, then applies value, where nullopt unsets
  // the variable.
  ScopedEnvironmentVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* before = std::getenv(name)) before_ = before;
    set(value);
  }
  // Puts back the earlier state, unsetting the variable if it was absent before.
  ~ScopedEnvironmentVariable() { set(before_); }
  // Not copyable, so each override is restored exactly once.
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> before_;
};

// Its members are constructed before SetUp and destroyed after TearDown, so every test runs with
// app 777, its secret and machine key machine-1 set, and the environment is restored afterwards.
class PZTestSessionTest : public fvtest::GraphServiceClientTest {
 protected:
  void SetUp() override {
    GraphServiceClientTest::SetUp();
    graph.addApp({kTestAppId, kTestAppSecret});
    // Requests and connections logged, so that a secret they carry would show.
    PZSettings::setLoggingBehavior(
        {kPZLoggingBehaviorPZRequests, kPZLoggingBehaviorPZURLConnections, kPZLoggingBehaviorDeveloperErrors});
    // A batch names the application it is for.
    PZSettings::setDefaultAppID(kTestAppId);
    // The known-users table is process-wide, so it is cleared on both sides of every test to keep
    // shared users from leaking between tests.
    PZTestSession::forgetKnownTestUsers();
  }
  void TearDown() override {
    PZTestSession::forgetKnownTestUsers();
    GraphServiceClientTest::TearDown();
  }

  // Opens and waits until the login has ended. (The handler also hears
  // the close, after this returned.)
  static S openAndWait(const std::shared_ptr<PZTestSession>& session, std::optional<platform::Error>* error = nullptr) {
    struct Heard {
      bool ended = false;
      std::optional<platform::Error> error;
    };
    // Shared with the handler, because the handler is called again on close, after this frame is
    // gone.
    auto heard = std::make_shared<Heard>();
    session->openWithCompletionHandler(
        [heard](const std::shared_ptr<PZSession>&, S, const std::optional<platform::Error>& e) {
          heard->ended = true;
          heard->error = e;
        });
    // Replies arrive on the main queue, so the main loop must run for the login to end.
    EXPECT_TRUE(fvtest::runMainLoopUntil([&] { return heard->ended; }));
    if (error) *error = heard->error;
    return session->state();
  }

  std::vector<std::string> testUserNames() const {
    std::vector<std::string> names;
    for (const auto& user : graph.testUsers()) names.push_back(user.name);
    return names;
  }

  // The environment that sessionForUnitTestingWithPermissions reads.
  ScopedEnvironmentVariable appId{kPZTestAppIDVariable, kTestAppId};
  ScopedEnvironmentVariable appSecret{kPZTestAppSecretVariable, kTestAppSecret};
  ScopedEnvironmentVariable machineKey{kPZTestMachineUniqueUserKeyVariable, "machine-1"};
  platform::LogCapture log;
};

TEST_F(PZTestSessionTest, MissingAppIdOrSecretRaises) {
  const char* opening =
      "com.plaza.sdk:InvalidOperationException: PZTestSession: Missing App ID or Secret; ensure that you have an "
      ".xcconfig file at:";
  struct Case {
    const char* variable;
    std::optional<std::string> value;
  };
  // Each variable is tried absent and empty. The scoped override restores it at the end of each
  // pass, so every case starts with both variables present.
  for (const Case& c : {Case{kPZTestAppIDVariable, std::nullopt}, Case{kPZTestAppIDVariable, ""},
                        Case{kPZTestAppSecretVariable, std::nullopt}, Case{kPZTestAppSecretVariable, ""}}) {
    ScopedEnvironmentVariable missing(c.variable, c.value);
    const std::string raised =
        fvtest::raised([] { PZTestSession::sessionWithPrivateUserWithPermissions({}); });
    // Only the exception name and the start of its message are checked.
    EXPECT_TRUE(raised.starts_with(opening)) << c.variable << ": " << raised;
  }
  // With both present the session is made, asking for the default permissions.
  auto session = PZTestSession::sessionWithPrivateUserWithPermissions({});
  // An empty permission list falls back to the defaults.
  EXPECT_EQ(session->permissionsString(), "email,publish_actions");
  EXPECT_EQ(session->appAccessToken(), std::string(kTestAppId) + "|" + kTestAppSecret);
  EXPECT_EQ(session->machineUniqueUserTag(), std::optional<std::string>("machine-1"));
}

TEST_F(PZTestSessionTest, APrivateUserIsMadeForTheSessionAndDeletedWhenItCloses) {
  auto session = PZTestSession::sessionWithPrivateUserWithPermissions({"email", "user_likes"});
  ASSERT_EQ(openAndWait(session), S::Open);
  const auto users = graph.testUsers();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(session->testUserID(), users[0].id);
  EXPECT_EQ(session->accessToken(), users[0].token);
  const auto record = session->accessTokenData();
  EXPECT_EQ(record->loginType(), PZSessionLoginType::TestUser);
  EXPECT_EQ(record->expirationDate(), platform::kDistantFuture);
  // clock is the test's installed clock, so the refresh date equals its current time.
  EXPECT_EQ(record->refreshDate(), clock->now());
  // The token works for the user it stands for.
  bool answered = false;
  Value me;
  // A request carrying the session's token must be answered for that user.
  auto request = std::make_shared<PZRequest>(session, "me");
  request->startWithCompletionHandler([&](const auto&, const Value& result, const auto&) {
    me = PZGraphObject::plainDictionary(result);
    answered = true;
  });
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return answered; }));
  EXPECT_EQ(me.asDictionary().get("id"), Value(users[0].id));

  session->close();
  // close deletes the user synchronously, so it is gone without running the main loop.
  EXPECT_TRUE(graph.testUsers().empty());
  // The requests were logged, but neither the app's secret nor the user's
  // token reached the log.
  EXPECT_TRUE(log.contains(kPZAccessTokenReplacement));
  EXPECT_FALSE(log.contains(kTestAppSecret));
  EXPECT_FALSE(log.contains(users[0].token));
}

TEST_F(PZTestSessionTest, SharedUsersAreFoundByTheirPermissionsAndTags) {
  auto first = PZTestSession::sessionWithSharedUserWithPermissions({"email"}, "tag-a");
  ASSERT_EQ(openAndWait(first), S::Open);
  const auto firstToken = first->accessToken();
  ASSERT_EQ(graph.testUsers().size(), 1u);
  // The user's name holds the identifier between Shared and Testuser.
  EXPECT_EQ(graph.testUsers()[0].name, "Shared " + first->sharedTestUserIdentifier() + " Testuser");
  EXPECT_TRUE(first->sharedTestUserIdentifier().starts_with("Perm"));
  first->close();
  // A shared user outlives its session.
  EXPECT_EQ(graph.testUsers().size(), 1u);  // kept

  // The same tags find the user again, in this process and in the next one,
  // which learns the application's test users from the service.
  for (const bool restarted : {false, true}) {
    // On the second pass the table is forgotten, so the session retrieves the users through the
    // batch and must match the same name.
    if (restarted) PZTestSession::forgetKnownTestUsers();
    auto again = PZTestSession::sessionWithSharedUserWithPermissions({"email"}, "tag-a");
    ASSERT_EQ(openAndWait(again), S::Open) << restarted;
    EXPECT_EQ(again->testUserID(), first->testUserID()) << restarted;
    EXPECT_EQ(again->accessToken(), firstToken) << restarted;
    EXPECT_EQ(graph.testUsers().size(), 1u) << restarted;
  }

  // Another tag, or other permissions, make a user of their own.
  auto otherTag = PZTestSession::sessionWithSharedUserWithPermissions({"email"}, "tag-b");
  ASSERT_EQ(openAndWait(otherTag), S::Open);
  auto otherPermissions = PZTestSession::sessionWithSharedUserWithPermissions({"user_likes"}, "tag-a");
  ASSERT_EQ(openAndWait(otherPermissions), S::Open);
  // Changing the tag or the permissions changes the identifier, so each session makes a user of
  // its own, three in all.
  EXPECT_EQ(graph.testUsers().size(), 3u);
  EXPECT_NE(otherTag->testUserID(), first->testUserID());
  EXPECT_NE(otherPermissions->testUserID(), otherTag->testUserID());
  EXPECT_FALSE(log.contains(kTestAppSecret));
}

TEST_F(PZTestSessionTest, FailedLoginsEndInClosedLoginFailed) {
  struct Case {
    const char* what;
    PZTestSessionMode mode;
    std::function<void(fvtest::GraphService&)> script;
    std::string reason;
    bool innerError;
    const char* logged;
  };
  const std::string path = std::string(kTestAppId) + "/accounts/test-users";
  // Each case scripts the service before its session is made. A reason of none stands for an
  // absent login-failed reason, and innerError tells whether the service's error was handed on.
  const Case cases[] = {
      {"creation refused", PZTestSessionMode::PrivateUser,
       [&](fvtest::GraphService& g) { g.scriptGraphError(path, 1, std::nullopt, 500); }, "none", false,
       "Error: [PZSession createNewTestUserAndRename:] failed with error:"},
      {"creation unrecognised", PZTestSessionMode::PrivateUser,
       [&](fvtest::GraphService& g) { g.scriptReply(path, 200, R"({"id":"5"})"); },
       "com.plaza.sdk:UnitTestResponseUnrecognized", false, nullptr},
      {"retrieval refused", PZTestSessionMode::SharedUser,
       [&](fvtest::GraphService& g) { g.scriptGraphError(path, 1, std::nullopt, 500); },
       "com.plaza.sdk:UserLoginOtherError", true, nullptr},
      // The batch names no application to be sent for.
      {"retrieval not sent", PZTestSessionMode::SharedUser,
       [](fvtest::GraphService&) { PZSettings::setDefaultAppID(std::nullopt); }, "com.plaza.sdk:UserLoginOtherError",
       false, nullptr},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so every shared case retrieves again.
    PZTestSession::forgetKnownTestUsers();
    c.script(graph);
    auto session = PZTestSession::sessionForUnitTestingWithPermissions({"email"}, c.mode, std::nullopt);
    std::optional<platform::Error> error;
    EXPECT_EQ(openAndWait(session, &error), S::ClosedLoginFailed) << c.what;
    ASSERT_TRUE(error) << c.what;
    const Value reason = error->userInfo().get(kPZErrorLoginFailedReason);
    EXPECT_EQ(reason.isString() ? reason.asString() : "none", c.reason) << c.what;
    EXPECT_EQ(error->userInfo().contains(kPZErrorInnerErrorKey), c.innerError) << c.what;
    if (c.logged) {
      EXPECT_TRUE(log.contains(c.logged)) << c.what;
    }
  }
  // A failed retrieval is tried again by the next shared session.
  PZSettings::setDefaultAppID(kTestAppId);
  // The default app ID is restored; the failed retrievals left the table absent, so this session
  // retrieves again and opens.
  auto next = PZTestSession::sessionWithSharedUserWithPermissions({"email"});
  EXPECT_EQ(openAndWait(next), S::Open);
  EXPECT_FALSE(log.contains(kTestAppSecret));
}

TEST_F(PZTestSessionTest, AForcedRefreshIsAskedForOnce) {
  auto session = PZTestSession::sessionWithPrivateUserWithPermissions({"email"});
  ASSERT_EQ(openAndWait(session), S::Open);
  // A fresh token that never expires needs no extension.
  EXPECT_FALSE(session->shouldExtendAccessToken());
  session->setForceAccessTokenRefresh(true);
  EXPECT_TRUE(session->shouldExtendAccessToken());
  // The call that returned true also cleared the flag.
  EXPECT_FALSE(session->forceAccessTokenRefresh());
  EXPECT_FALSE(session->shouldExtendAccessToken());
  session->close();
}

TEST_F(PZTestSessionTest, ReauthorisingChecksTheSameTokenOrEndsAsCancelled) {
  for (const bool disabled : {false, true}) {
    auto session = PZTestSession::sessionWithPrivateUserWithPermissions({"email"});
    ASSERT_EQ(openAndWait(session), S::Open);
    // Asking for more permissions reauthorises. With reauthorisation disabled no token is checked,
    // the request ends as cancelled and the session stays Open.
    session->setDisableReauthorize(disabled);
    std::vector<std::optional<platform::Error>> results;
    session->requestNewReadPermissions({"user_likes"},
                                       [&](const auto&, const auto& error) { results.push_back(error); });
    ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return !results.empty(); })) << disabled;
    if (disabled) {
      ASSERT_TRUE(results[0]);
      EXPECT_EQ(results[0]->userInfo().get(kPZErrorLoginFailedReason),
                Value("com.plaza.sdk:ErrorReauthorizeFailedReasonUserCancelled"));
      EXPECT_EQ(session->state(), S::Open);
    } else {
      EXPECT_FALSE(results[0]);
      EXPECT_EQ(session->state(), S::OpenTokenExtended);
    }
    session->close();
  }
  // Each private session's close deleted its user.
  EXPECT_TRUE(graph.testUsers().empty());
}

TEST_F(PZTestSessionTest, DeletingWaitsNoLongerThanTheConnectionsTimeout) {
  auto session = PZTestSession::sessionWithPrivateUserWithPermissions({"email"});
  ASSERT_EQ(openAndWait(session), S::Open);
  const std::string id = *session->testUserID();
  // Replies on the user's id are held, so the synchronous deletion cannot be answered; it gives up
  // after 0.5 seconds and logs the send error.
  auto& deletion = graph.routeFaults("GET", id).holdReplies();
  PZTestSession::deleteUnitTestUser(id, session->appAccessToken(), 0.5);
  EXPECT_TRUE(log.contains("PZSession !delete test user with id:" + id + " error:"));
  // Released after the wait, so the held reply does not stay pending.
  deletion.release();

  // A user the service does not know is refused with "false", and logged.
  PZTestSession::deleteUnitTestUser("424242", session->appAccessToken());
  // An unknown id with the default timeout yields a refusal, logged with (null) as its error.
  EXPECT_TRUE(log.contains("PZSession !delete test user with id:424242 error:(null)"));
  EXPECT_FALSE(log.contains(kTestAppSecret));
}

}  // namespace
}  // namespace fv
