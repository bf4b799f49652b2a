/*
 * Tests of BaseTask, run through EchoTask, a small subclass whose action() posts a JSON body to
 * "echo" below the API base and keeps the parsed reply. Each test makes a task with the fixture's
 * makeTask(), runs it against a loopback server or a refused port, and drives the run loop with
 * the fixture's manual time. It then checks the delegate's recorded reports, the captured log
 * lines, the requests the server saw and failedRequest(). Tests that never send anything use a
 * fixed address.
 */
#include "engine/BaseTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <thread>
#include <utility>

#include "engine/TaskState.h"
#include "engine/EngineTestSupport.h"
#include "platform/core/Error.h"
#include "platform/core/Log.h"
#include "platform/net/NetworkSettings.h"
#include "testing/LoopbackServer.h"
#include "testing/RefusedPort.h"
#include "testing/TestCertificates.h"

namespace fv {
namespace {

using namespace fvtest;
using platform::Value;

// Posts `body` to "echo" below the API base; the reply ends it.
class EchoTask : public BaseTask {
 public:
  using BaseTask::BaseTask;
  using BaseTask::progress;

  // Sent by action(); left as nullopt, the request goes out with no body.
  std::optional<platform::Dictionary> body;
  // The parsed reply, stored before the base reports success and the task becomes inert.
  Value reply;
  // One per action() call: the first attempt plus each retry. This lets a test count attempts that
  // no server ever saw.
  int actions = 0;

 protected:
  // The single-path overload makes the step OwnRequest. Its failures therefore spend the
  // key-server budget: 3 attempts, 3 s apart.
  void action() override {
    ++actions;
    getServerJsonData("echo", body);
  }
  // Stored first because BaseTask::didReceivedData() reports (Finished, FinishedSuccess), and
  // reports after that are dropped.
  void didReceivedData(const Value& jsonData) override {
    reply = jsonData;
    BaseTask::didReceivedData(jsonData);
  }
};

// The delegate is a member so that it outlives every task, because tasks hold their delegate only
// weakly.
class BaseTaskTest : public ::testing::Test {
 protected:
  // init() has already installed a fresh DefaultValue; setOptionValues() replaces it, and the API
  // base becomes the base URL. For example, ".../api/v1/" makes "echo" resolve to
  // ".../api/v1/echo".
  std::shared_ptr<Probe<EchoTask>> makeTask(const std::string& apiServer) {
    auto task = BaseTask::create<Probe<EchoTask>>(delegate);
    auto options = std::make_shared<TestOptions>();
    options->apiServer = apiServer;
    task->setOptionValues(options);
    return task;
  }

  ManualTime time;
  platform::LogCapture log;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

TEST_F(BaseTaskTest, ReportsAreLoggedOnChangeAndOnlyOneFinishedReportIsDelivered) {
  auto task = makeTask("http://127.0.0.1:9/api/v1/");
  // All three identical reports reach the delegate, but only the first is logged, because logging
  // happens only on a change of detailed state. The base names no Transferring code, so that log
  // line is "(null):(null)".
  for (int i = 0; i < 3; ++i) task->progress(TaskState::Transferring, DetailedState::TransferringActive);
  // This delivers Error and then Finished. The cancel() that follows still logs "Cancel Event."
  // but reports nothing and leaves isCancelled() false. The later Finished report is dropped.
  task->exitWithError(DetailedState::ErrorServerNetwork);
  task->cancel();
  task->progress(TaskState::Finished, DetailedState::FinishedSuccess);

  EXPECT_EQ(delegate->reports, (Reports{{TaskState::Transferring, DetailedState::TransferringActive},
                                        {TaskState::Transferring, DetailedState::TransferringActive},
                                        {TaskState::Transferring, DetailedState::TransferringActive},
                                        {TaskState::Error, DetailedState::ErrorServerNetwork},
                                        {TaskState::Finished, DetailedState::FinishedError}}));
  // Names this class does not own are logged as the platform's nil text.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"(null):(null)", "ERROR:ERROR_SERVER_NETWORK",
                                                   "FINISHED:FINISHED_ERROR", "Cancel Event."}));
  EXPECT_TRUE(task->isFinished());
  EXPECT_FALSE(task->isCancelled());
}

TEST_F(BaseTaskTest, NamesOnlyTheCodesOfTheBase) {
  auto task = makeTask("http://127.0.0.1:9/api/v1/");
  struct Case {
    int code;
    std::optional<std::string> state, detailed;
  } cases[] = {
      {0, "UNKNOWN", "FINISHED_SUCCESS"},
      {2, "ERROR", "FINISHED_ERROR"},
      {6, std::nullopt, "ERROR_SERVER_AUTHENTICATAION"},
      {9, std::nullopt, "ERROR_SEND_KEY_FAILED"},
      {100, std::nullopt, std::nullopt},
      {-1, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each raw number is cast to both enums, so it is checked as a TaskState and as a
    // DetailedState; 100 and -1 name nothing in either.
    EXPECT_EQ(task->StateToString(TaskState(c.code)), c.state) << c.code;
    EXPECT_EQ(task->DetailedStateToString(DetailedState(c.code)), c.detailed) << c.code;
  }
}

TEST_F(BaseTaskTest, ActionIsAbstract) {
  auto task = BaseTask::create<BaseTask>(delegate);
  // The base action() is reached by run() and throws, even though it is not declared pure.
  EXPECT_THROW(task->run(), platform::Exception);
}

TEST_F(BaseTaskTest, PostsJsonAndLogsTheExchangeWithSecretsMasked) {
  fvtest::LoopbackServer server;
  server.route("POST", "/api/v1/echo", [](fvtest::ServerRequest&, fvtest::ServerResponse& response) {
    response.setBody(R"( {"access_token":"tok-123","n":1} )", "application/json");
  });
  auto task = makeTask(server.url("/api/v1/"));
  // The server receives these values in clear (see the password check below). The log masks
  // password, user_token and invitation, but not name.
  task->body = platform::Dictionary{
      {"password", "pw-secret"}, {"user_token", "ut-secret"}, {"invitation", "inv-secret"}, {"name", "a"}};
  task->run();
  time.runUntilFinished(*task);

  EXPECT_EQ(delegate->reports, (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
  EXPECT_EQ(task->reply["access_token"], Value("tok-123"));
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_FALSE(request.hasHeader("Authorization"));
  EXPECT_EQ(BaseTask::jsonToDict(request.body)["password"], Value("pw-secret"));

  // In the reply, access_token is masked in the log as well, while "n" passes through unchanged.
  const std::string masked(platform::kRedactedMask);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "request [(null)]: " + server.url("/api/v1/echo"),
                             R"(request => {"password":")" + masked + R"(","user_token":")" + masked +
                                 R"(","invitation":")" + masked + R"(","name":"a"})",
                             "response code => 200",
                             R"(response => {"access_token":")" + masked + R"(","n":1})",
                             "FINISHED:FINISHED_SUCCESS",
                         }));
}

// A pad of 100,000 bytes is under kMaxReplyBytes (4 MiB), so the reply is kept whole but logged
// cut at kMaxLoggedReplyBytes (4096). A pad of 16 MiB exceeds the limit and fails like a network
// failure, yet it is not resent because the server did answer.
TEST_F(BaseTaskTest, RepliesAreKeptAndLoggedOnlyUpToABound) {
  struct Case {
    std::size_t padding;
    Reports want;
    std::size_t requests;
  } cases[] = {
      {100'000, {{TaskState::Finished, DetailedState::FinishedSuccess}}, 1},  // kept whole, logged cut
      // Refused like a failed request; answered all the same, so not sent
      // again (a path of no endpoint the engine knows may act twice).
      {16u << 20,
       {{TaskState::Error, DetailedState::ErrorServerNetwork}, {TaskState::Finished, DetailedState::FinishedError}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padding);
    fvtest::LoopbackServer server;
    const std::string body = R"({"pad":")" + std::string(c.padding, 'p') + R"("})";
    server.route("POST", "/api/v1/echo", [&](auto&, fvtest::ServerResponse& response) {
      response.setBody(body, "application/json");
    });
    auto task = makeTask(server.url("/api/v1/"));
    delegate->reports.clear();
    log.clear();
    task->run();
    time.runUntilFinished(*task);
    EXPECT_EQ(delegate->reports, c.want);
    EXPECT_EQ(server.requests().size(), c.requests);
    // The limit of 5000 leaves room for the "response => " prefix on top of the 4096-byte cap.
    for (const auto& line : log.lines()) EXPECT_LE(line.size(), 5000u) << line.substr(0, 80);
    if (c.want.back().detailedState == DetailedState::FinishedSuccess) {
      EXPECT_EQ(task->reply["pad"].asString().size(), c.padding);
      EXPECT_TRUE(log.contains(R"(response => {"pad":"ppp)"));
    }
  }
}

// Statuses a server answers before it acts (busy, a spent budget, no
// credentials) are asked again after the delay, within the budget.
TEST_F(BaseTaskTest, FailuresAreRetriedAfterTheDelayWithinTheBudget) {
  struct Case {
    int status;
    Reports want;
  } cases[] = {
      {503,
       {{TaskState::Error, DetailedState::ErrorServerNetwork}, {TaskState::Finished, DetailedState::FinishedError}}},
      {429,
       {{TaskState::Error, DetailedState::ErrorServerNetwork}, {TaskState::Finished, DetailedState::FinishedError}}},
      {401,
       {{TaskState::Error, DetailedState::ErrorServerAuthentication},
        {TaskState::Finished, DetailedState::FinishedError}}},
  };
  for (const auto& c : cases) {
    fvtest::LoopbackServer server;
    server.route("POST", "/api/v1/echo", [](auto&, auto&) {}).failNext(10, c.status);
    auto task = makeTask(server.url("/api/v1/"));
    delegate->reports.clear();
    task->run();
    // Returns once the first failure has armed the retry timer; by then the server has seen one
    // request.
    time.runUntil(*task, [&] { return task->retryArmed(); });
    // Not a moment before the delay is over.
    time.advance(2.9);
    platform::RunLoop::current()->runOnce(platform::Duration(0));
    EXPECT_EQ(server.requests().size(), 1u);
    time.advance(0.1);
    // failNext(10, ...) keeps failing every request, so the run ends after the budget's 3
    // attempts, each of which reaches the server. A 401 ends the task as
    // ErrorServerAuthentication; 503 and 429 end it as ErrorServerNetwork.
    time.runUntilFinished(*task);
    EXPECT_EQ(server.requests().size(), 3u) << c.status;
    EXPECT_EQ(delegate->reports, c.want) << c.status;
    ASSERT_TRUE(task->failedRequest());
    // These statuses say the server did not act, so the failure is not marked as possibly done.
    EXPECT_FALSE(task->failedRequest()->notRepeated);
  }
}

// Any other failure may come after the server acted: a POST of a path
// the engine does not know to repeat harmlessly is not sent again. Only a
// failure of the server's own (not a refusal) leaves it unknown whether it
// acted, which the person is then told.
TEST_F(BaseTaskTest, OtherFailuresOfAPostThatMayActTwiceEndTheTaskAtOnce) {
  // After a 500 or 502 it is unknown whether the server acted: the request is not resent,
  // notRepeated is set and the log says so. 400, 413 and 507 are refusals, so the task ends after
  // one request without that note.
  for (const auto& [status, mayBeDone] :
       std::initializer_list<std::pair<int, bool>>{{500, true}, {502, true}, {400, false}, {413, false}, {507, false}}) {
    SCOPED_TRACE(status);
    fvtest::LoopbackServer server;
    server.route("POST", "/api/v1/echo", [](auto&, auto&) {}).failNext(10, status);
    auto task = makeTask(server.url("/api/v1/"));
    delegate->reports.clear();
    log.clear();
    task->run();
    time.runUntilFinished(*task);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(delegate->reports, (Reports{{TaskState::Error, DetailedState::ErrorServerNetwork},
                                          {TaskState::Finished, DetailedState::FinishedError}}));
    ASSERT_TRUE(task->failedRequest());
    EXPECT_EQ(task->failedRequest()->notRepeated, mayBeDone);
    EXPECT_EQ(log.contains("Not sent again: the server may have acted on the request already (status " +
                           std::to_string(status) + ")"),
              mayBeDone);
  }
}

TEST_F(BaseTaskTest, ARefusalKeepsItsStatusAndTheServersOwnShortReason) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string reason;
  } cases[] = {
      {"a JSON error", 507, R"({"error":"the server's storage is full"})", "the server's storage is full"},
      {"a JSON error of two lines, kept for the caller to escape", 429, R"({"error":"busy\nnow"})", "busy\nnow"},
      {"one line of text", 413, "the request body is too large\r\n", "the request body is too large"},
      {"a JSON object without an error", 503, R"({"retry":5})", ""},
      {"a page", 502, "<html><body>Bad Gateway</body></html>", ""},
      {"lines of text", 500, "one\ntwo\n", ""},
      {"a reason longer than a line", 507, R"({"error":")" + std::string(300, 'x') + R"("})", ""},
      {"no body", 503, "", ""},
  };
  // The reason is kept only when it is the JSON "error" member (even with a newline in it) or a
  // single line of text (without its CRLF). A page, several text lines, an overlong reason or an
  // empty body all leave it empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fvtest::LoopbackServer server;
    server.route("POST", "/api/v1/echo", [&](auto&, auto& response) {
      response.setStatus(c.status);
      response.setBody(c.body);
    });
    auto task = makeTask(server.url("/api/v1/"));
    task->run();
    time.runUntilFinished(*task);
    ASSERT_TRUE(task->failedRequest());
    EXPECT_EQ(task->failedRequest()->step, RequestStep::OwnRequest);
    EXPECT_EQ(task->failedRequest()->status, c.status);
    EXPECT_EQ(task->failedRequest()->reason, c.reason);
    // A reply arrived, so no network failure is recorded even though the request failed.
    EXPECT_FALSE(task->failedRequest()->networkFailure);
  }
}

TEST_F(BaseTaskTest, ANetworkFailureIsRetriedThenReported) {
  const fvtest::RefusedPort refused;
  // A refused connection sends no byte of the request, so it may be repeated. All three budgeted
  // attempts run, and each one is counted in actions.
  auto task = makeTask(refused.url("/api/v1/"));
  task->run();
  time.runUntilFinished(*task);
  EXPECT_EQ(task->actions, 3);
  EXPECT_EQ(delegate->reports, (Reports{{TaskState::Error, DetailedState::ErrorServerNetwork},
                                        {TaskState::Finished, DetailedState::FinishedError}}));
  EXPECT_TRUE(log.contains("network fail: "));
  ASSERT_TRUE(task->failedRequest());
  // No reply arrived on any attempt, so the status stays 0.
  EXPECT_EQ(task->failedRequest()->status, 0);
  EXPECT_TRUE(task->failedRequest()->networkFailure);
}

TEST_F(BaseTaskTest, CancelDuringTheRetryDelaySendsNothingMore) {
  fvtest::LoopbackServer server;
  server.route("POST", "/api/v1/echo", [](auto&, auto&) {}).failNext(1, 503);
  auto task = makeTask(server.url("/api/v1/"));
  task->run();
  time.runUntil(*task, [&] { return task->retryArmed(); });
  // cancel() disarms the timer, so moving time past the 3 s delay fires nothing. Because the task
  // had not finished yet, it is marked cancelled and reports only (Finished, FinishedCancel).
  task->cancel();
  EXPECT_FALSE(task->retryArmed());
  time.advance(10);
  platform::RunLoop::current()->runOnce(platform::Duration(0));
  EXPECT_EQ(task->actions, 1);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(delegate->reports, (Reports{{TaskState::Finished, DetailedState::FinishedCancel}}));
  EXPECT_TRUE(task->isCancelled());
}

TEST_F(BaseTaskTest, TlsIsVerifiedAndTheTestAuthorityTrustedOnlyWhenInstalled) {
  fvtest::TestCertificateAuthority authority;
  fvtest::LoopbackServer server(authority.issueServerCertificate());
  server.route("POST", "/api/v1/echo", [](auto&, fvtest::ServerResponse& response) {
    response.setBody("{}", "application/json");
  });

  auto untrusted = makeTask(server.url("/api/v1/"));
  untrusted->run();
  // The test authority is not trusted yet, so the TLS handshake fails before any request reaches
  // the server.
  time.runUntilFinished(*untrusted);
  EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedError}}));
  EXPECT_EQ(server.requests().size(), 0u);

  platform::NetworkSettings::setTrustedCertificatesFile(authority.certificateFile());
  delegate->reports.clear();
  auto trusted = makeTask(server.url("/api/v1/"));
  trusted->run();
  time.runUntilFinished(*trusted);
  // Reset so that later tests do not trust the test authority.
  platform::NetworkSettings::setTrustedCertificatesFile("");
  EXPECT_EQ(delegate->reports, (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
}

TEST_F(BaseTaskTest, WaitReturnsWhenTheTaskFinishes) {
  fvtest::LoopbackServer server;
  server.route("POST", "/api/v1/echo", [](auto&, fvtest::ServerResponse& response) {
    response.setBody("{}", "application/json");
  });
  auto task = makeTask(server.url("/api/v1/"));
  task->run();
  task->wait();
  EXPECT_EQ(delegate->reports, (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
  log.clear();
  // A task that has already finished returns at once and logs nothing.
  task->wait();  // at once, silently
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(BaseTaskTest, WaitGivesUpAtItsDeadlineOrWhenNothingCanFinishTheTask) {
  auto task = makeTask("http://127.0.0.1:9/api/v1/");
  // No deadline, but nothing attached to the loop could ever finish the task, so the wait gives up
  // at once and logs "loop escape!".
  task->waitWithTimeout(0);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"loop escape!"}));

  // Something that never finishes the task keeps the loop waiting.
  auto source = platform::RunLoop::current()->attachSource();
  log.clear();
  std::atomic<bool> done = false;
  // Whenever awaitSleepers() reports one waiting sleeper, manual time moves 0.5 s, so the wait's
  // slices of at most 1 s run out. The 2.5 s deadline is passed within one slice, hence the upper
  // bound of 3.5.
  std::thread ticker([&] {
    while (!done) {
      if (time.clock().awaitSleepers(1, platform::Duration(0.05))) time.advance(0.5);
    }
  });
  const double start = time.now();
  task->waitWithTimeout(2.5);
  done = true;
  ticker.join();
  EXPECT_GE(time.now() - start, 2.5);
  EXPECT_LT(time.now() - start, 3.5);
  // The log shows the deadline ended the wait, not a loop left with nothing to run.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"loop timeout escape!"}));
}

#ifndef NDEBUG
TEST(BaseTaskDeathTest, ATaskUsedOffTheRunLoopItWasMadeOnIsCaughtInDebugBuilds) {
  // The "threadsafe" style re-runs the test in a fresh process, which a test that starts threads
  // needs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::shared_ptr<EchoTask> task;
  // The task is bound to the worker thread's loop, and that thread has ended before cancel() is
  // called from the test thread. In debug builds, checkOnOwnLoop() then stops the process with a
  // message containing "own run loop".
  std::thread([&] { task = BaseTask::create<EchoTask>(std::weak_ptr<TaskDelegate>()); }).join();
  EXPECT_DEATH(task->cancel(), "own run loop");
}
#endif

}  // namespace
}  // namespace fv
