/*
 * Tests KeyServerTask by running it against local HTTP servers on a manual clock and checking what
 * they received. OwnRequestTask supplies the subclass's own request: it posts an empty dictionary
 * to ownPath, optionally after moving to another server. KeyServerTaskTest clears the process-wide
 * token and last user around every test. KeyServerLoginTest adds a KeyServer whose request log
 * (endpoint, status, auth scheme, device id, body) the checks read. SharedSignInTest starts three
 * tasks on one options object so they meet in the shared sign-in. Each test runs tasks until they
 * finish, then compares endpoints, statuses, delegate reports and the stored credentials.
 */
#include "engine/KeyServerTask.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/EngineTestSupport.h"
#include "platform/core/Log.h"
#include "platform/net/NetworkSettings.h"
#include "platform/net/UrlError.h"
#include "testing/LoopbackServer.h"
#include "testing/RefusedPort.h"
#include "testing/TestCertificates.h"
#include "testing/keyserver/KeyServer.h"

namespace fv {
namespace {

using namespace fvtest;
using platform::Value;

// A key-server task whose own request is `ownPath` with an empty object.
class OwnRequestTask : public KeyServerTask {
 public:
  using KeyServerTask::KeyServerTask;
  using KeyServerTask::requestBaseUrl;
  using KeyServerTask::setRequestHeader;

  // Same path as kOwn below, so the key-server tests find it as the last endpoint of each login
  // sequence.
  std::string ownPath = "device/nearby/close";
  // Where the own request goes instead of the API base, as a transfer moves
  // on to its file server.
  std::optional<std::string> ownServer;
  // Requests that started while a reply was being delivered.
  int startedInsideReplies = 0;

 protected:
  // Called by the base only once the login steps are settled. setServerURL moves the task's base
  // URL, but requestBaseUrl still sends login steps to the API base, as ReLoginAfterAFileServer401
  // relies on.
  void updateServer() override {
    if (ownServer) setServerURL(*ownServer);
    getServerJsonData(ownPath, platform::Dictionary{});
  }
  // If the base starts the next request while it is still handling this reply, requestsStarted()
  // grows during the call and the reply is counted. EachNextRequestStartsFromTheRunLoop expects no
  // reply to be counted.
  void didFinishLoading(platform::UrlConnection& connection) override {
    const auto before = requestsStarted();
    KeyServerTask::didFinishLoading(connection);
    if (requestsStarted() != before) ++startedInsideReplies;
  }
};

// Every test starts with no process-wide login and leaves none behind.
class KeyServerTaskTest : public ::testing::Test {
 protected:
  // The token and last user are static, so without this reset a test that logged in would let the
  // next one skip device/create and auth/device.
  KeyServerTaskTest() { resetProcessLogin(); }
  ~KeyServerTaskTest() override { resetProcessLogin(); }
  // Loops below also call this between cases. Otherwise a token set by one case would turn a later
  // case's Basic login into Bearer.
  static void resetProcessLogin() {
    KeyServerTask::setAuthToken(std::nullopt);
    KeyServerTask::setLastUserId(std::nullopt);
  }

  // setOptionValues copies the options' device credentials and the process token into the task.
  // Anything a case must see, such as a token from setAuthToken, has to be set before this call.
  // ALoginAtAKeyServerTheOptionsNoLongerNameIsNotStored changes the API base after it and still
  // reaches the first server.
  std::shared_ptr<Probe<OwnRequestTask>> makeTask(const std::shared_ptr<TestOptions>& options) {
    auto task = BaseTask::create<Probe<OwnRequestTask>>(delegate);
    task->setOptionValues(options);
    return task;
  }

  // The clock that the tasks' retry and busy delays run on. Differences of time.now() are how the
  // tests measure those waits.
  ManualTime time;
  // Records each (TaskState, DetailedState) report in order. Tests share it and clear reports
  // between cases.
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

// The empty text encodes to nothing. One byte gives four characters with two '=' pads. The eight
// bytes of "dev-1:pw" give twelve characters with one pad, the same value as the Basic header
// below. The non-ASCII bytes yield '/', which only the standard alphabet uses.
TEST_F(KeyServerTaskTest, Base64StringOfTheTextBytes) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", ""},
      {"d", "ZA=="},
      {"dev-1:pw", "ZGV2LTE6cHc="},
      {"\xff\xfe?>", "//4/Pg=="},
  };
  // Streaming c.text names the failing case in the message.
  for (const auto& c : cases) EXPECT_EQ(KeyServerTask::base64String(c.text), c.want) << c.text;
}

TEST_F(KeyServerTaskTest, AuthorizationHeaderByTokenCredentialsAndTransport) {
  struct Case {
    const char* url;
    bool token;
    bool credentials;
    const char* want;  // nullptr: no header
  } cases[] = {
      {"https://keys.example.test/api/v1/auth/device", false, true, "Basic ZGV2LTE6cHc="},
      {"http://127.0.0.1:8080/api/v1/auth/device", false, true, "Basic ZGV2LTE6cHc="},
      {"http://localhost/api/v1/auth/device", false, true, "Basic ZGV2LTE6cHc="},
      {"http://[::1]:80/api/v1/auth/device", false, true, "Basic ZGV2LTE6cHc="},
      // The password would cross the network in the clear.
      {"http://keys.example.test/api/v1/auth/device", false, true, nullptr},
      {"http://127.0.0.1.example.test/auth/device", false, true, nullptr},
      {"https://keys.example.test/api/v1/device/create", false, false, nullptr},
      {"https://keys.example.test/api/v1/key/create", true, true, "Bearer tok-1"},
      {"http://keys.example.test/api/v1/key/create", true, false, "Bearer tok-1"},
  };
  // Each case builds new options and a new task, so credentials from an earlier case never carry
  // over.
  for (const auto& c : cases) {
    resetProcessLogin();
    // Set before makeTask because setOptionValues is where the task copies the process token.
    if (c.token) KeyServerTask::setAuthToken("tok-1");
    auto options = std::make_shared<TestOptions>();
    if (c.credentials) options->setDeviceAuth("dev-1", "pw");
    auto task = makeTask(options);
    // Every case URL is well formed, so dereferencing the parse result is valid.
    platform::UrlRequest request(*platform::Url::parse(c.url));
    task->setRequestHeader(request);
    // nullptr in the table means the request must carry no Authorization header at all.
    EXPECT_EQ(request.header("Authorization"), c.want ? std::optional<std::string>(c.want) : std::nullopt) << c.url;
  }
}

TEST_F(KeyServerTaskTest, LoginStepsResolveAgainstTheApiBaseWhereverTheTaskMoved) {
  auto options = std::make_shared<TestOptions>();
  options->apiServer = "https://keys.example.test/api/v1/";
  auto task = makeTask(options);
  task->setServerURL("http://files.example.test:8000/");
  struct Case {
    RequestStep step;
    const char* path;
    const char* want;
  } cases[] = {
      {RequestStep::CreateDevice, "device/create", "https://keys.example.test/api/v1/device/create"},
      {RequestStep::LoginDevice, "auth/device", "https://keys.example.test/api/v1/auth/device"},
      {RequestStep::LoginUser, "auth/plaza", "https://keys.example.test/api/v1/auth/plaza"},
      {RequestStep::Negotiation, "send", "http://files.example.test:8000/send"},
      {RequestStep::OwnRequest, "device/nearby/close", "http://files.example.test:8000/device/nearby/close"},
  };
  // Each path is resolved relative to the base the task picks for that step.
  for (const auto& c : cases)
    EXPECT_EQ(platform::Url::parse(c.path, task->requestBaseUrl(c.step))->absoluteString(), c.want) << c.path;
}

// Three API bases the task cannot use: text that is not a URL, a non-http scheme, and https
// without a host. Each must end in ErrorServerNetwork then FinishedError, and the server answering
// for the built-in default must get no request. That shows the task does not fall back to
// kDefaultApiServer.
TEST_F(KeyServerTaskTest, AnApiBaseThatIsNotAUrlEndsTheTaskAndSendsNothing) {
  // A stand-in for the built-in server, to see that nothing reaches it.
  fvtest::TestCertificateAuthority authority;
  // The default API server's host is given a certificate from the test authority, so a connection
  // to it would succeed if one were attempted.
  const auto builtIn = *platform::Url::parse(DefaultValue::kDefaultApiServer);
  fvtest::LoopbackServer production(authority.issueServerCertificate({builtIn.host()}));
  // Answers every POST with credentials and a token, so any fallback login would succeed and
  // appear in requests().
  production.route("POST", fvtest::PathMatch::prefix("/"), [](auto&, fvtest::ServerResponse& response) {
    response.setBody(R"({"device_id":"d","password":"p","access_token":"t"})", "application/json");
  });
  // Trusting the authority and sending the default host's port (443 when the URL names none) to
  // loopback means a fallback request lands here. A zero request count then shows none was made.
  platform::NetworkSettings::setTrustedCertificatesFile(authority.certificateFile());
  platform::NetworkSettings::addConnectOverride({builtIn.host(), builtIn.port().value_or(443), "127.0.0.1",
                                                 production.port()});
  for (const char* base : {"not a url", "ftp://keys.example.test/api/v1/", "https:///api/v1/"}) {
    SCOPED_TRACE(base);
    resetProcessLogin();
    auto options = std::make_shared<TestOptions>();
    options->apiServer = base;
    // The delegate is shared by the loop, so reports must be cleared for each base.
    delegate->reports.clear();
    auto task = makeTask(options);
    task->run();
    time.runUntilFinished(*task);
    EXPECT_EQ(delegate->reports, (Reports{{TaskState::Error, DetailedState::ErrorServerNetwork},
                                          {TaskState::Finished, DetailedState::FinishedError}}));
    EXPECT_EQ(production.requests().size(), 0u);
  }
  // These network settings are process-wide and would redirect or distrust connections in later
  // tests.
  platform::NetworkSettings::clearConnectOverrides();
  platform::NetworkSettings::setTrustedCertificatesFile("");
}

// A login without its token is asked again; a registration answered
// without its credentials may have made a device all the same, and is not
// sent again.
TEST_F(KeyServerTaskTest, LoginRepliesWithoutTheirMembersSpendTheBudgetButARegistrationIsNotMadeTwice) {
  // Both routes answer 200 with JSON lacking the members the step needs. With no stored
  // credentials the task registers, and the incomplete reply still ends it after exactly one
  // request, because the server may have made a device. With stored credentials the device login
  // lacks its token and is asked again until the three attempts are spent: three requests.
  struct Case {
    const char* path;
    bool credentials;
    size_t requests;
  } cases[] = {{"/api/v1/device/create", false, 1}, {"/api/v1/auth/device", true, 3}};
  for (const auto& c : cases) {
    // A new server for each case, so requests() counts only this case's requests.
    fvtest::LoopbackServer server;
    server.route("POST", c.path, [](auto&, fvtest::ServerResponse& response) {
      response.setBody(R"({"note":"nothing useful"})", "application/json");
    });
    auto options = std::make_shared<TestOptions>();
    // The API base ends in "/api/v1/", so the routes use the full path "/api/v1/device/create" or
    // "/api/v1/auth/device".
    options->apiServer = server.url("/api/v1/");
    if (c.credentials) options->setDeviceAuth("dev-1", "pw");
    delegate->reports.clear();
    auto task = makeTask(options);
    task->run();
    time.runUntilFinished(*task);
    EXPECT_EQ(server.requests().size(), c.requests) << c.path;
    EXPECT_EQ(delegate->reports, (Reports{{TaskState::Error, DetailedState::ErrorServerNetwork},
                                          {TaskState::Finished, DetailedState::FinishedError}}))
        << c.path;
  }
}

using fvtest::AuthScheme;
constexpr const char* kOwn = "device/nearby/close";

class KeyServerLoginTest : public KeyServerTaskTest {
 protected:
  // The members server and options are built before this body runs, so the KeyServer's API base is
  // already known here.
  KeyServerLoginTest() { options->apiServer = server.apiBaseUrl(); }

  std::shared_ptr<Probe<OwnRequestTask>> runTask() { return runTask(options); }
  // Runs to completion on the fixture clock and returns the task so tests can read its probe
  // state.
  std::shared_ptr<Probe<OwnRequestTask>> runTask(const std::shared_ptr<TestOptions>& taskOptions) {
    auto task = makeTask(taskOptions);
    task->run();
    time.runUntilFinished(*task);
    return task;
  }
  // Logs the device in once, so that the process holds a token.
  void loginOnce() {
    // Afterwards the static token is set and options holds registered credentials. The request log
    // and reports are cleared so the next expectations start at the own request.
    runTask();
    server.clearRequests();
    delegate->reports.clear();
  }

  // Endpoints in the order the server received them.
  std::vector<std::string> endpoints() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.endpoint);
    return out;
  }
  std::vector<int> statuses() const {
    std::vector<int> out;
    for (const auto& r : server.requests()) out.push_back(r.status);
    return out;
  }

  // Its request log records endpoint, status, auth scheme, device id and body for each request.
  fvtest::KeyServer server;  // on the manual clock of the fixture
  std::shared_ptr<TestOptions> options = std::make_shared<TestOptions>();
  // Captures log lines so tests can check that secrets are masked.
  platform::LogCapture log;
};

// A fresh process with no stored device registers without auth, logs in with Basic, then sends the
// own request with Bearer. The credentials and the static token are stored only after that.
TEST_F(KeyServerLoginTest, FirstRunRegistersLogsInThenSendsItsOwnRequestAndStoresTheCredentials) {
  runTask();
  EXPECT_EQ(endpoints(), (std::vector<std::string>{"device/create", "auth/device", kOwn}));
  const auto requests = server.requests();
  // Registration carries no Authorization header. Its body has an empty profile_name, the
  // manufacturer value, and no push_id member at all.
  EXPECT_EQ(requests[0].auth, AuthScheme::none);
  EXPECT_EQ(requests[0].body["profile_name"], Value(""));
  EXPECT_EQ(requests[0].body["manufacturer"], Value("Apple"));
  EXPECT_FALSE(requests[0].body.asDictionary().contains("push_id"));
  EXPECT_EQ(requests[1].auth, AuthScheme::basic);
  EXPECT_EQ(requests[2].auth, AuthScheme::bearer);
  ASSERT_TRUE(options->getDeviceId());
  // The device id sent with the Basic login and with the Bearer request matches the stored one, so
  // the stored id is the one just registered.
  EXPECT_EQ(requests[1].deviceId, *options->getDeviceId());
  EXPECT_EQ(requests[2].deviceId, *options->getDeviceId());
  EXPECT_TRUE(options->getDevicePassword());
  EXPECT_TRUE(KeyServerTask::getAuthToken());
  EXPECT_EQ(delegate->reports, (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));

  // Neither the password nor the token reaches the log.
  for (const auto& line : log.lines()) {
    // Every captured line is searched for the literal password and token. Neither may appear, and
    // the JSON keys must show kRedactedMask instead.
    EXPECT_EQ(line.find(*options->getDevicePassword()), std::string::npos) << line;
    EXPECT_EQ(line.find(*KeyServerTask::getAuthToken()), std::string::npos) << line;
  }
  EXPECT_TRUE(log.contains(R"("password":")" + std::string(platform::kRedactedMask)));
  EXPECT_TRUE(log.contains(R"("access_token":")" + std::string(platform::kRedactedMask)));

  // A second task of the process goes straight to its own request.
  server.clearRequests();
  // The process-wide token from the first task lets this one skip registration and device login
  // altogether.
  runTask();
  ASSERT_EQ(endpoints(), (std::vector<std::string>{kOwn}));
  EXPECT_EQ(server.requests()[0].auth, AuthScheme::bearer);
}

// The options are pointed elsewhere after makeTask but before run. Requests still reach `server`,
// the base the task read. Because the options no longer name that server, neither the new device
// credentials nor the token are kept.
TEST_F(KeyServerLoginTest, ALoginAtAKeyServerTheOptionsNoLongerNameIsNotStored) {
  auto task = makeTask(options);
  // The server is changed while the task runs (a setting, or the next test
  // of a process): the task still ends at the server it started with.
  options->apiServer = "https://keys.elsewhere.example/api/v1/";
  task->run();
  time.runUntilFinished(*task);
  EXPECT_EQ(endpoints(), (std::vector<std::string>{"device/create", "auth/device", kOwn}));
  EXPECT_EQ(delegate->reports, (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
  EXPECT_FALSE(options->getDeviceId()) << "the former server's device";
  EXPECT_FALSE(KeyServerTask::getAuthToken()) << "the former server's token";
}

// With a run-loop hop between steps, no reply handler starts the next request: the counter stays 0
// across registration, login and own request.
TEST_F(KeyServerLoginTest, EachNextRequestStartsFromTheRunLoopNotInsideTheReplyThatLedToIt) {
  auto task = runTask();
  EXPECT_EQ(endpoints(), (std::vector<std::string>{"device/create", "auth/device", kOwn}));
  EXPECT_EQ(task->startedInsideReplies, 0);
  EXPECT_EQ(delegate->reports, (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
}

// revokeTokens makes the stored token fail. The 401 makes the task forget only the token, so it
// logs in again with the kept device credentials rather than registering. The new token replaces
// the process one.
TEST_F(KeyServerLoginTest, A401ToTheOwnRequestLogsInAgainAndReplacesTheProcessToken) {
  loginOnce();
  const auto before = KeyServerTask::getAuthToken();
  server.revokeTokens();
  runTask();
  EXPECT_EQ(endpoints(), (std::vector<std::string>{kOwn, "auth/device", kOwn}));
  EXPECT_EQ(statuses(), (std::vector<int>{401, 200, 200}));
  EXPECT_TRUE(KeyServerTask::getAuthToken());
  EXPECT_NE(KeyServerTask::getAuthToken(), before);
  EXPECT_EQ(delegate->reports, (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
}

// The server no longer knows the stored device, so the Basic login gets 401. That makes the task
// forget the device: it registers a new one, logs in with it, and stores its id, which the last
// request carries.
TEST_F(KeyServerLoginTest, A401ToTheDeviceLoginRegistersANewDevice) {
  const auto forgotten = server.createDevice();
  options->setDeviceAuth(forgotten.deviceId, forgotten.password);
  server.forgetDevice(forgotten.deviceId);
  runTask();
  EXPECT_EQ(endpoints(), (std::vector<std::string>{"auth/device", "device/create", "auth/device", kOwn}));
  EXPECT_EQ(statuses(), (std::vector<int>{401, 200, 200, 200}));
  ASSERT_TRUE(options->getDeviceId());
  EXPECT_NE(*options->getDeviceId(), forgotten.deviceId);
  EXPECT_EQ(server.requests().back().deviceId, *options->getDeviceId());
  EXPECT_EQ(delegate->reports, (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
}

// One budget of three attempts covers the own request and the logins. Two 500s then a 200 give
// three own requests and success. With three 401s, each of the first two is followed by a device
// login, and the third ends the task with ErrorServerAuthentication. Five queued 503s are cut off
// after three attempts with ErrorServerNetwork.
TEST_F(KeyServerLoginTest, FailuresDrawOnOneBudgetOfThreeAttempts) {
  struct Case {
    const char* name;
    int status;
    int failures;
    std::vector<std::string> want;
    Reports reports;
  } cases[] = {
      {"fails twice, then answers",
       500,
       2,
       {kOwn, kOwn, kOwn},
       {{TaskState::Finished, DetailedState::FinishedSuccess}}},
      {"three 401s",
       401,
       3,
       {kOwn, "auth/device", kOwn, "auth/device", kOwn},
       {{TaskState::Error, DetailedState::ErrorServerAuthentication},
        {TaskState::Finished, DetailedState::FinishedError}}},
      {"keeps failing",
       503,
       5,
       {kOwn, kOwn, kOwn},
       {{TaskState::Error, DetailedState::ErrorServerNetwork}, {TaskState::Finished, DetailedState::FinishedError}}},
  };
  loginOnce();
  for (const auto& c : cases) {
    server.clearRequests();
    delegate->reports.clear();
    // Queues c.failures answers of c.status for the own request, then normal answers.
    server.failNext(kOwn, c.failures, c.status);
    const double start = time.now();
    runTask();
    EXPECT_EQ(endpoints(), c.want) << c.name;
    EXPECT_EQ(delegate->reports, c.reports) << c.name;
    // Two waits of 3 s between the three attempts of the own request.
    EXPECT_GE(time.now() - start, 6.0) << c.name;
    // "keeps failing" leaves two of its five failures unused; queuing zero failures drops them
    // before the next case.
    server.failNext(kOwn, 0, 200);
  }
}

// After the first 500 the task waits to retry. Cancelling then and advancing well past any delay
// must send no second request and give a single FinishedCancel report, with no Error before it.
TEST_F(KeyServerLoginTest, CancelDuringTheRetryDelaySendsNothingMore) {
  loginOnce();
  server.failNext(kOwn, 1, 500);
  auto task = makeTask(options);
  task->run();
  time.runUntil(*task, [&] { return task->retryArmed(); });
  task->cancel();
  time.advance(30);
  // A zero-length run handles anything already due, such as a retry timer that was not disarmed,
  // without blocking.
  platform::RunLoop::current()->runOnce(platform::Duration(0));
  EXPECT_EQ(endpoints(), (std::vector<std::string>{kOwn}));
  EXPECT_EQ(delegate->reports, (Reports{{TaskState::Finished, DetailedState::FinishedCancel}}));
}

// A request the server acts on anew each time (a registration, a key) is
// sent again only after a failure that says the server did nothing: a
// 429, a 503 or a 401, answered before it acts. A reply lost after the
// server applied it, or a 500, ends the task saying so, with one device or
// one key made; a request whose repeat is harmless is asked again after
// either.
TEST_F(KeyServerLoginTest, ARegistrationOrAKeyIsSentAgainOnlyWhenTheServerSaidItDidNothing) {
  // The three kinds of request are a registration, a key made through a real CreateKeyTask, and
  // the task's own request, which the server may repeat harmlessly. The faults are a reply lost
  // after the server recorded 200, or an answer with a given status. The statuses list shows
  // whether a second request followed.
  enum class Fault { LoseReply, Answer };
  enum class Request { Registration, Key, Harmless };
  struct Case {
    const char* name;
    Request request;
    Fault fault;
    int status;  // the status answered (Fault::Answer)
    std::vector<int> statuses;  // of the faulted endpoint's requests, in order
    bool succeeds;
  } cases[] = {
      {"a registration whose reply was lost", Request::Registration, Fault::LoseReply, 0, {200}, false},
      {"a registration answered 500", Request::Registration, Fault::Answer, 500, {500}, false},
      {"a registration answered 503", Request::Registration, Fault::Answer, 503, {503, 200}, true},
      {"a registration answered 429", Request::Registration, Fault::Answer, 429, {429, 200}, true},
      {"a key whose reply was lost", Request::Key, Fault::LoseReply, 0, {200}, false},
      {"a key answered 500", Request::Key, Fault::Answer, 500, {500}, false},
      {"a key answered 503", Request::Key, Fault::Answer, 503, {503, 200}, true},
      {"a key answered 401", Request::Key, Fault::Answer, 401, {401, 200}, true},
      {"a harmless request whose reply was lost", Request::Harmless, Fault::LoseReply, 0, {200, 200}, true},
      {"a harmless request answered 500", Request::Harmless, Fault::Answer, 500, {500, 200}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case clears the token and stored device. Non-registration cases then log in first, so
    // the only request that meets the fault is the chosen endpoint.
    resetProcessLogin();
    options->setDeviceAuth(std::nullopt, std::nullopt);
    if (c.request != Request::Registration) loginOnce();
    server.clearRequests();
    delegate->reports.clear();
    log.clear();
    const char* endpoint = c.request == Request::Registration ? "device/create"
                           : c.request == Request::Key        ? "key/create"
                                                              : kOwn;
    // The server logs the cut request as 200 though the task gets no reply. That is why the
    // lost-reply cases list {200}.
    if (c.fault == Fault::LoseReply)
      server.cutNext(endpoint, 0);
    else
      server.failNext(endpoint, 1, c.status);
    std::shared_ptr<BaseTask> task;
    std::optional<RequestOutcome> failed;
    if (c.request == Request::Key) {
      // CreateKeyTask's own request is key/create.
      auto making = BaseTask::create<Probe<CreateKeyTask>>(delegate, CreateKeyTask::fileList({5}));
      making->setOptionValues(options);
      making->run();
      time.runUntilFinished(*making);
      // Kept before the loop replaces the task, so the check below reads this case's failure.
      failed = making->failedRequest();
      task = making;
    } else {
      auto own = runTask();
      failed = own->failedRequest();
      task = own;
    }
    // Only the faulted endpoint's requests are compared. The logins before it may vary.
    std::vector<int> statuses;
    for (const auto& request : server.requests(endpoint)) statuses.push_back(request.status);
    EXPECT_EQ(statuses, c.statuses);
    if (c.succeeds) {
      EXPECT_EQ(delegate->reports, (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
      continue;
    }
    EXPECT_EQ(delegate->reports, (Reports{{TaskState::Error, DetailedState::ErrorServerNetwork},
                                          {TaskState::Finished, DetailedState::FinishedError}}));
    ASSERT_TRUE(failed);
    // notRepeated marks a failure the task chose not to send again because the server may have
    // acted on it. The log says so too.
    EXPECT_TRUE(failed->notRepeated) << "the person is told it may have been done";
    EXPECT_TRUE(log.contains("Not sent again: the server may have acted on "));
    // A registration whose answer was lost leaves no credentials to use.
    if (c.request == Request::Registration) {
      // The lost registration reply carried the credentials, so nothing is stored and a later task
      // registers anew.
      EXPECT_FALSE(options->getDeviceId());
    }
  }
}

// A server that answers busy (503 with a Retry-After, as its full store
// queue does) did nothing and says when to come back: a registration, a
// login or a key is asked again after that wait, however many times, without
// spending the attempts a failure spends, and each is made once. Only a
// server busy for longer than kLongestBusyWait in a row ends the task, as
// busy; an answer between two runs of busy answers starts the wait afresh.
TEST_F(KeyServerLoginTest, ABusyServerIsAskedAgainAfterItsRetryAfterWithoutSpendingAttempts) {
  // Five 503s on each of the registration, the device login and key/create are outlasted, each
  // followed by one 200. A thousand busy answers on key/create exceed kLongestBusyWait and fail as
  // busy. Thirty busy answers on auth/device, then thirty on key/create, are each shorter than the
  // limit but longer together, and still succeed because the 200 in between restarts the wait.
  struct Case {
    const char* endpoint;
    int busyAnswers;
    bool succeeds;
    const char* thenBusy = nullptr;  // busy as many times after the endpoint's own answer
  } cases[] = {
      {"device/create", 5, true},
      {"auth/device", 5, true},
      {"key/create", 5, true},
      {"key/create", 1000, false},  // busy past the longest busy wait
      {"auth/device", 30, true, "key/create"},  // each run of busy answers shorter than the wait, both longer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.endpoint) + " busy " + std::to_string(c.busyAnswers) + " times");
    resetProcessLogin();
    options->setDeviceAuth(std::nullopt, std::nullopt);
    // Only the key/create cases log in first. In the others CreateKeyTask itself must register and
    // log in, so it meets the busy endpoint.
    const bool loggedInBefore = std::string_view(c.endpoint) == "key/create";
    if (loggedInBefore) loginOnce();
    server.clearRequests();
    delegate->reports.clear();
    server.busyNext(c.endpoint, c.busyAnswers);
    // The same number of busy answers is queued for the second endpoint. Those come after the
    // first endpoint has answered 200.
    if (c.thenBusy) server.busyNext(c.thenBusy, c.busyAnswers);
    const double start = time.now();
    auto making = BaseTask::create<Probe<CreateKeyTask>>(delegate, CreateKeyTask::fileList({5}));
    making->setOptionValues(options);
    making->run();
    time.runUntilFinished(*making);
    std::vector<int> statuses;
    for (const auto& request : server.requests(c.endpoint)) statuses.push_back(request.status);
    if (c.succeeds) {
      // busyAnswers 503s followed by one 200. For 5 that is {503, 503, 503, 503, 503, 200}.
      std::vector<int> expected(static_cast<std::size_t>(c.busyAnswers), 503);
      expected.push_back(200);
      EXPECT_EQ(statuses, expected);
      if (c.thenBusy) {
        std::vector<int> then;
        for (const auto& request : server.requests(c.thenBusy)) then.push_back(request.status);
        EXPECT_EQ(then, expected) << c.thenBusy;
        // The two runs together took longer than kLongestBusyWait, yet the task did not fail,
        // which shows the wait starts afresh.
        EXPECT_GE(time.now() - start, BaseTask::kLongestBusyWait.count());
      }
      EXPECT_EQ(delegate->reports, (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
      int registered = 0;
      // Busy answers never make a device: exactly one successful registration when the task had to
      // register, none when it was logged in before.
      for (const auto& request : server.requests("device/create")) registered += request.status == 200 ? 1 : 0;
      EXPECT_EQ(registered, loggedInBefore ? 0 : 1) << "one device";
      EXPECT_FALSE(making->key.empty());
      continue;
    }
    EXPECT_EQ(delegate->reports, (Reports{{TaskState::Error, DetailedState::ErrorServerNetwork},
                                          {TaskState::Finished, DetailedState::FinishedError}}));
    ASSERT_TRUE(making->failedRequest());
    EXPECT_EQ(making->failedRequest()->status, 503);
    // A busy answer means nothing was done, so it is not flagged the way a 500 or a lost reply is.
    EXPECT_FALSE(making->failedRequest()->notRepeated) << "busy: nothing was done";
    EXPECT_GE(time.now() - start, BaseTask::kLongestBusyWait.count());
    // A thousand busy answers were queued, but fewer than 200 were consumed over the whole wait.
    // That shows each retry waited instead of firing at once.
    EXPECT_LT(statuses.size(), 200u) << "asked again after the waits, not at once";
    // Drops the busy answers left queued for this endpoint so they cannot reach later tests.
    server.busyNext(c.endpoint, 0);
  }
}

// A registration that found no server (the connection refused: no byte of
// it left) is asked again, and reaches the server once it listens.
TEST_F(KeyServerLoginTest, ARegistrationRefusedAConnectionIsAskedAgain) {
  // Held in an optional so the port can be released partway through. Nothing accepts connections
  // on it while it is held.
  std::optional<fvtest::RefusedPort> refused(std::in_place);
  const int port = refused->port();
  auto refusedOptions = std::make_shared<TestOptions>();
  refusedOptions->apiServer = refused->url("/api/v1/");
  auto task = makeTask(refusedOptions);
  task->run();
  time.runUntil(*task, [&] { return task->retryArmed(); });
  ASSERT_TRUE(task->lastNetworkFailure());
  // The failure shows no byte of the registration was sent. That is what allows it to be sent
  // again, unlike the lost reply above.
  EXPECT_TRUE(platform::requestNeverSent(*task->lastNetworkFailure()));
  // Releasing the port lets the late KeyServer listen on the same port, where the armed retry then
  // connects.
  refused.reset();
  fvtest::KeyServerOptions listening;
  listening.port = port;
  fvtest::KeyServer late(listening);
  time.runUntilFinished(*task);
  std::vector<std::string> sent;
  for (const auto& request : late.requests()) sent.push_back(request.endpoint);
  EXPECT_EQ(sent, (std::vector<std::string>{"device/create", "auth/device", kOwn}));
  EXPECT_EQ(delegate->reports, (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
}

// With loginId set, login type 2 adds auth/plaza after the device login, sent with the Bearer
// token. It carries user_id and a user_token, whose secret must not appear in the log. The user id
// becomes the process's last user.
TEST_F(KeyServerLoginTest, UserLoginAndASwitchOfUser) {
  options->loginId = "user-1";
  options->loginToken = "ut-secret-1";
  options->loginType = 2;
  runTask();
  EXPECT_EQ(endpoints(), (std::vector<std::string>{"device/create", "auth/device", "auth/plaza", kOwn}));
  const auto userLogin = server.requests()[2];
  EXPECT_EQ(userLogin.auth, AuthScheme::bearer);
  EXPECT_EQ(userLogin.body["user_id"], Value("user-1"));
  EXPECT_TRUE(userLogin.body.asDictionary().contains("user_token"));
  EXPECT_EQ(KeyServerTask::getLastUserId(), "user-1");
  EXPECT_FALSE(log.contains("ut-secret-1"));

  // Another user: the first is logged out, the device logs in afresh.
  server.clearRequests();
  // A different user with type 1: the last user is logged out first, the device logs in afresh,
  // and then auth/lumo logs in the new user. loginToken is still the first one's.
  options->loginId = "user-2";
  options->loginType = 1;
  runTask();
  EXPECT_EQ(endpoints(), (std::vector<std::string>{"auth/logout", "auth/device", "auth/lumo", kOwn}));
  EXPECT_EQ(KeyServerTask::getLastUserId(), "user-2");
  EXPECT_TRUE(log.contains("Logout: " + std::string(platform::kRedactedMask)));
  // Reports were not cleared between the two runs, so both tasks' finishes are listed.
  EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess},
                                           {TaskState::Finished, DetailedState::FinishedSuccess}}));
}

// A connect override sends the non-loopback name to the local server, so any request the task sent
// would appear in its log. With or without stored credentials, nothing is sent. The task fails
// with ErrorServerAuthentication and says https is needed, and whatever credentials were stored
// stay as they were.
TEST_F(KeyServerLoginTest, APlainHttpKeyServerElsewhereGetsNoLoginAndTheCredentialsAreKept) {
  // The local key server, reached by a name that is not loopback.
  platform::NetworkSettings::addConnectOverride({"keys.example.test", server.port(), "127.0.0.1", server.port()});
  options->apiServer = "http://keys.example.test:" + std::to_string(server.port()) + "/api/v1/";
  const auto device = server.createDevice();
  for (const bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "stored credentials" : "none stored");
    if (stored) options->setDeviceAuth(device.deviceId, device.password);
    delegate->reports.clear();
    log.clear();
    runTask();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(delegate->reports, (Reports{{TaskState::Error, DetailedState::ErrorServerAuthentication},
                                          {TaskState::Finished, DetailedState::FinishedError}}));
    EXPECT_TRUE(log.contains("must use https")) << platform::join(log.lines(), "\n");
    EXPECT_EQ(options->getDeviceId(), stored ? std::optional(device.deviceId) : std::nullopt);
    // Cleared so the "none stored" case starts without the credentials stored by the first case.
    options->setDeviceAuth(std::nullopt, std::nullopt);
  }
  platform::NetworkSettings::clearConnectOverrides();
}

// Options that several tasks share, as the application's preferences are,
// counting the times credentials are stored.
class SharedOptions : public TestOptions {
 public:
  // Counts every store, so the shared sign-in tests can check that only one task wrote new
  // credentials.
  void setDeviceAuth(const OptionalText& deviceId, const OptionalText& password) override {
    ++stores;
    TestOptions::setDeviceAuth(deviceId, password);
  }
  int stores = 0;
};

// Three tasks that start at once without a token, as a launch starts them.
class SharedSignInTest : public KeyServerLoginTest {
 protected:
  // The fixture's other options object still points at the server too, for runTask(shared) and the
  // base helpers.
  SharedSignInTest() { shared->apiServer = server.apiBaseUrl(); }

  // Each task gets its own delegate so its reports can be checked alone.
  struct Started {
    std::shared_ptr<RecordingDelegate> reports = std::make_shared<RecordingDelegate>();
    std::shared_ptr<Probe<OwnRequestTask>> task;
  };
  // All three tasks are created and given options before any runs, so none holds a token and all
  // reach the sign-in together. started[0] runs first, and that is the task
  // ALeaderCancelledBeforeItsRegistration cancels.
  void startTogether() {
    for (auto& s : started) {
      s.reports = std::make_shared<RecordingDelegate>();
      s.task = BaseTask::create<Probe<OwnRequestTask>>(s.reports);
      s.task->setOptionValues(shared);
    }
    for (auto& s : started) s.task->run();
  }
  void runUntilAllFinished() {
    // Advances the shared clock and the three tasks until every one has finished.
    runTasksUntil(
        time, [&] { return std::ranges::all_of(started, [](const Started& s) { return s.task->isFinished(); }); },
        *started[0].task, *started[1].task, *started[2].task);
  }
  std::vector<int> statuses(std::string_view endpoint) const {
    std::vector<int> out;
    for (const auto& r : server.requests(endpoint)) out.push_back(r.status);
    return out;
  }
  // Every request but a registration names the stored device.
  void expectOneDeviceThroughout() const {
    // Stops the check if no device was stored, since the comparison below dereferences the id.
    ASSERT_TRUE(shared->getDeviceId());
    for (const auto& r : server.requests()) {
      if (r.endpoint != "device/create") {
        EXPECT_EQ(r.deviceId, *shared->getDeviceId()) << r.endpoint;
      }
    }
  }

  std::shared_ptr<SharedOptions> shared = std::make_shared<SharedOptions>();
  Started started[3];
};

// Without a device: one registration, one login and three own requests. With a stored device: no
// registration and a single login.
TEST_F(SharedSignInTest, TasksStartingTogetherShareOneRegistrationAndOneLogin) {
  struct Case {
    const char* name;
    bool storedDevice;
    std::vector<int> registrations;
  } cases[] = {
      {"no device yet", false, {200}},
      {"a stored device, no token", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetProcessLogin();
    server.clearRequests();
    // This store and the one for a created device happen before the counter is reset, so only
    // stores made by the tasks are counted.
    shared->setDeviceAuth(std::nullopt, std::nullopt);
    if (c.storedDevice) {
      const auto device = server.createDevice();
      shared->setDeviceAuth(device.deviceId, device.password);
    }
    shared->stores = 0;
    startTogether();
    runUntilAllFinished();
    EXPECT_EQ(statuses("device/create"), c.registrations);
    EXPECT_EQ(statuses("auth/device"), std::vector<int>{200});
    EXPECT_EQ(statuses(kOwn), (std::vector<int>{200, 200, 200}));
    expectOneDeviceThroughout();
    // New credentials are stored once, by the task that registered. A stored device is never
    // stored again.
    EXPECT_EQ(shared->stores, c.storedDevice ? 0 : 1);
    for (const auto& s : started)
      EXPECT_EQ(s.reports->reports, (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
  }
}

// A 503 once: the shared registration is retried and everyone succeeds. A 503 every time: three
// shared attempts, each counted by every task, and then all fail. A 500: nobody registers again
// and all fail with notRepeated.
TEST_F(SharedSignInTest, AFailedRegistrationFailsTheWaitingTasksAndTheNextAttemptRegistersOnce) {
  struct Case {
    const char* name;
    int status;
    int failures;
    std::vector<int> registrations;
    Reports reports;
  } cases[] = {
      {"busy once", 503, 1, {503, 200}, {{TaskState::Finished, DetailedState::FinishedSuccess}}},
      // Each task spends its three attempts on the three shared ones.
      {"busy every attempt",
       503,
       3,
       {503, 503, 503},
       {{TaskState::Error, DetailedState::ErrorServerNetwork}, {TaskState::Finished, DetailedState::FinishedError}}},
      // The server may have registered a device: no task registers again.
      {"failed once",
       500,
       1,
       {500},
       {{TaskState::Error, DetailedState::ErrorServerNetwork}, {TaskState::Finished, DetailedState::FinishedError}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetProcessLogin();
    server.clearRequests();
    shared->setDeviceAuth(std::nullopt, std::nullopt);
    server.failNext("device/create", c.failures, c.status);
    startTogether();
    runUntilAllFinished();
    EXPECT_EQ(statuses("device/create"), c.registrations);
    for (const auto& s : started) {
      EXPECT_EQ(s.reports->reports, c.reports);
      // A single report here is the success case, which has no failed request to check.
      if (c.reports.size() == 1) continue;
      // Each says why as the task that sent the request would.
      ASSERT_TRUE(s.task->failedRequest());
      EXPECT_EQ(s.task->failedRequest()->step, RequestStep::CreateDevice);
      EXPECT_EQ(s.task->failedRequest()->status, c.status);
      // Only the 500 is treated as possibly acted on. The 503s said nothing was done.
      EXPECT_EQ(s.task->failedRequest()->notRepeated, c.status == 500);
    }
    if (c.reports.size() == 1) {
      EXPECT_EQ(statuses("auth/device"), std::vector<int>{200});
      expectOneDeviceThroughout();
    }
  }
  // After tasks that all failed, the next one registers by itself.
  server.clearRequests();
  // Runs with the fixture delegate and the shared options. A lone task registers on its own, so no
  // failed sign-in is left holding later tasks.
  runTask(shared);
  EXPECT_EQ(statuses("device/create"), std::vector<int>{200});
  EXPECT_EQ(delegate->reports, (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
}

TEST_F(SharedSignInTest, ALeaderCancelledBeforeItsRegistrationLetsAWaitingTaskRegister) {
  startTogether();
  // Cancelled right after run and before its registration goes out. A waiting task takes over and
  // registers exactly once for both survivors.
  started[0].task->cancel();
  runUntilAllFinished();
  EXPECT_EQ(statuses("device/create"), std::vector<int>{200});
  EXPECT_EQ(statuses(kOwn), (std::vector<int>{200, 200}));
  expectOneDeviceThroughout();
  EXPECT_EQ(started[0].reports->reports, (Reports{{TaskState::Finished, DetailedState::FinishedCancel}}));
  for (const auto& s : {started[1], started[2]})
    EXPECT_EQ(s.reports->reports, (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
}

// The leader's Basic login is refused, so it registers a new device and logs in once. The waiters
// reuse that device and token: one 401, one registration, one more login, and every own request
// names the new id.
TEST_F(SharedSignInTest, ARefusedDeviceLoginMakesEveryWaitingTaskRegisterTheSameNewDevice) {
  const auto forgotten = server.createDevice();
  shared->setDeviceAuth(forgotten.deviceId, forgotten.password);
  server.forgetDevice(forgotten.deviceId);
  startTogether();
  runUntilAllFinished();
  EXPECT_EQ(statuses("auth/device"), (std::vector<int>{401, 200}));
  EXPECT_EQ(statuses("device/create"), std::vector<int>{200});
  EXPECT_NE(shared->getDeviceId(), forgotten.deviceId);
  for (const auto& r : server.requests(kOwn)) EXPECT_EQ(r.deviceId, *shared->getDeviceId());
  for (const auto& s : started)
    EXPECT_EQ(s.reports->reports, (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
}

// The own request goes to a file server that answers 401 once. The re-login goes to the key
// server's auth/device with Basic, because the refused token was forgotten. Then the own request
// is resent to the file server with the new Bearer token, and the key server sees nothing else.
TEST_F(KeyServerLoginTest, ReLoginAfterAFileServer401GoesToTheKeyServer) {
  loginOnce();
  fvtest::LoopbackServer fileServer;
  fileServer.route("POST", "/files/send", [](auto&, fvtest::ServerResponse& response) {
    response.setBody("{}", "application/json");
  }).failNext(1, 401);
  auto task = makeTask(options);
  task->ownPath = "send";
  task->ownServer = fileServer.url("/files/");
  task->run();
  time.runUntilFinished(*task);
  ASSERT_EQ(endpoints(), (std::vector<std::string>{"auth/device"}));
  EXPECT_EQ(server.requests()[0].auth, AuthScheme::basic);
  const auto sent = fileServer.requests().entries();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.path, "/files/send");
    EXPECT_TRUE(r.header("Authorization").starts_with("Bearer ")) << r.header("Authorization");
  }
  EXPECT_EQ(delegate->reports, (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
}

}  // namespace
}  // namespace fv
