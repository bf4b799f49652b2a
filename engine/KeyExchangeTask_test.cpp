// KeyExchangeTask against scripted mailbox replies: the order of its posts,
// what it does with every reply that is not the other side's next step, and
// what it posts again after a lost reply. The messages are plain texts here
// (the engine does no cryptography); the real exchange through the server
// is tested where it is bound (transfer/tasks/TypedKeys_test.cpp).

#include "engine/KeyExchangeTask.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>

#include "engine/EngineTestSupport.h"
#include "engine/TaskState.h"
#include "platform/core/Json.h"
#include "testing/LoopbackServer.h"

namespace fv {
namespace {

using fvtest::Probe;

platform::Error failure(long code, const char* text) {
  return platform::Error("test", code, {{platform::kLocalizedDescriptionKey, text}});
}
using fvtest::ServerRequest;
using fvtest::ServerResponse;

class KeyExchangeTaskTest : public ::testing::Test {
 protected:
  KeyExchangeTaskTest() {
    KeyServerTask::setAuthToken(std::nullopt);
    KeyServerTask::setLastUserId(std::nullopt);
    options->apiServer = server.url("/api/v1/");
    options->setDeviceAuth("d1", "pw");
    server.route("POST", "/api/v1/auth/device", [](ServerRequest&, ServerResponse& response) {
      response.setBody(R"({"access_token": "t1"})", "application/json");
    });
    server.route("POST", "/api/v1/files/exchange", [this](ServerRequest& request, ServerResponse& response) {
      std::lock_guard lock(mutex);
      posts.push_back(platform::jsonDecode(request.body()).value_or(platform::Value()));
      auto [status, body] = replies.empty() ? std::pair<int, std::string>{500, "{}"} : replies.front();
      if (!replies.empty()) replies.pop_front();
      response.setStatus(status);
      if (status == 421) response.setHeader("Location", moveTo);
      response.setBody(body, "application/json");
    });
  }
  ~KeyExchangeTaskTest() override {
    KeyServerTask::setAuthToken(std::nullopt);
    KeyServerTask::setLastUserId(std::nullopt);
  }

  // A sender whose messages are "one" and, answering "two", "three"; any
  // other answer is refused.
  std::shared_ptr<Probe<KeyExchangeTask>> runSender(std::initializer_list<std::pair<int, std::string>> script) {
    {
      std::lock_guard lock(mutex);
      replies.assign(script.begin(), script.end());
    }
    KeyExchangeTask::Party party;
    party.opening = [this]() -> platform::Result<std::string> {
      ++openings;
      return std::string("one");
    };
    party.answer = [](int step, std::string_view message) -> platform::Result<std::optional<std::string>> {
      if (step == 2 && message == "two") return std::optional<std::string>("three");
      return failure(1, "refused");
    };
    auto task = BaseTask::create<Probe<KeyExchangeTask>>(delegate, KeyExchangeTask::Role::sender, "964126",
                                                         std::move(party), failure(2, "the other side"));
    task->setOptionValues(options);
    task->run();
    time.runUntilFinished(*task);
    return task;
  }
  // Each post as "<step>[:<message>][ failed]".
  std::vector<std::string> postsMade() {
    std::lock_guard lock(mutex);
    std::vector<std::string> made;
    for (const auto& post : posts) {
      EXPECT_EQ(post["key"].asString(), "964126");
      std::string text = std::to_string(post["step"].asInt());
      if (post["message"].isString()) text += ":" + post["message"].asString().str();
      if (post["failed"].isBool()) text += " failed";
      made.push_back(text);
    }
    return made;
  }

  fvtest::ManualTime time;
  fvtest::LoopbackServer server;
  std::shared_ptr<fvtest::TestOptions> options = std::make_shared<fvtest::TestOptions>();
  std::shared_ptr<fvtest::RecordingDelegate> delegate = std::make_shared<fvtest::RecordingDelegate>();
  std::mutex mutex;
  std::deque<std::pair<int, std::string>> replies;
  std::vector<platform::Value> posts;
  int openings = 0;
  // The instance a 421 names.
  std::string moveTo;
};

constexpr const char* kWaiting = R"({"state": "waiting"})";
constexpr const char* kTwo = R"({"state": "message", "step": 2, "message": "two"})";
constexpr const char* kSent = R"({"state": "sent"})";

TEST_F(KeyExchangeTaskTest, TheSenderPostsItsStepsInOrderAndWaitsAgainWithoutItsMessage) {
  auto task = runSender({{200, kWaiting}, {200, kWaiting}, {200, kTwo}, {200, kSent}});
  EXPECT_EQ(delegate->count(TaskState::Finished, DetailedState::FinishedSuccess), 1);
  EXPECT_FALSE(task->failure());
  EXPECT_EQ(postsMade(), (std::vector<std::string>{"1:one", "1", "1", "3:three"}));
}

// A reply lost on the way is posted again with the same step and message
// (the server takes the same message twice, never another); the first
// message is made once.
TEST_F(KeyExchangeTaskTest, ALostReplyIsPostedAgainWithTheSameMessageMadeOnce) {
  auto task = runSender({{503, "{}"}, {200, kTwo}, {503, "{}"}, {200, kSent}});
  EXPECT_EQ(delegate->count(TaskState::Finished, DetailedState::FinishedSuccess), 1);
  EXPECT_EQ(openings, 1);
  EXPECT_EQ(postsMade(), (std::vector<std::string>{"1:one", "1:one", "3:three", "3:three"}));

  // A side that waits long meets more lost replies than one request's
  // attempts: each answer renews them.
  delegate = std::make_shared<fvtest::RecordingDelegate>();
  auto waitsLong = runSender({{503, "{}"}, {200, kWaiting}, {503, "{}"}, {200, kWaiting}, {503, "{}"},
                              {200, kWaiting}, {503, "{}"}, {200, kTwo}, {200, kSent}});
  EXPECT_EQ(delegate->count(TaskState::Finished, DetailedState::FinishedSuccess), 1);
  EXPECT_FALSE(waitsLong->failure());
}

// Whatever is not the other side's next step ends the exchange for both:
// the task tells the server, and fails with the reason.
TEST_F(KeyExchangeTaskTest, AnythingButTheOtherSidesNextStepEndsTheExchangeForBoth) {
  struct Case {
    const char* what;
    const char* reply;
    const char* failure;
  };
  const Case cases[] = {
      {"a step skipped", R"({"state": "message", "step": 3, "message": "two"})", "the other side"},
      {"a message the side refuses", R"({"state": "message", "step": 2, "message": "forged"})", "refused"},
      {"a message that is no text", R"({"state": "message", "step": 2, "message": 2})", "the other side"},
      {"a state nobody knows", R"({"state": "accepted"})", "the other side"},
      {"a sender told its last step is sent early", kSent, "the other side"},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.what);
    delegate = std::make_shared<fvtest::RecordingDelegate>();
    {
      std::lock_guard lock(mutex);
      posts.clear();
    }
    auto task = runSender({{200, one.reply}, {200, R"({"state": "failed"})"}});
    ASSERT_TRUE(task->failure());
    EXPECT_EQ(task->failure()->localizedDescription(), one.failure);
    EXPECT_EQ(delegate->count(TaskState::Error, DetailedState::ErrorWrongKey), 1);
    EXPECT_EQ(postsMade(), (std::vector<std::string>{"1:one", "1 failed"}));
  }
}

// The server saying the exchange failed (the other side refused, or ended
// it) fails the task with the other side's reason, and nothing more is sent;
// a refusal or a key the server does not know end it without a report.
TEST_F(KeyExchangeTaskTest, AFailureRefusalOrUnknownKeyFromTheServerEndsTheTaskThere) {
  struct Case {
    const char* what;
    int status;
    const char* reply;
    DetailedState error;
    bool failure;
  };
  const Case cases[] = {
      {"the exchange failed", 200, R"({"state": "failed"})", DetailedState::ErrorWrongKey, true},
      {"another device's exchange", 409, R"({"error": "another device"})", DetailedState::ErrorSendKeyFailed, false},
      {"no such key", 404, R"({"error": "no such key"})", DetailedState::ErrorNoExistKey, false},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.what);
    delegate = std::make_shared<fvtest::RecordingDelegate>();
    {
      std::lock_guard lock(mutex);
      posts.clear();
    }
    auto task = runSender({{one.status, one.reply}});
    EXPECT_EQ(delegate->count(TaskState::Error, one.error), 1);
    EXPECT_EQ(task->failure().has_value(), one.failure);
    if (one.failure) {
      EXPECT_EQ(task->failure()->localizedDescription(), "the other side");
    }
    EXPECT_EQ(postsMade(), (std::vector<std::string>{"1:one"}));
  }
}

// A key held by another instance of the server's name: the task follows
// the instance the 421 names, once, and finishes the exchange there; an
// instance that sends it on again is not followed in a circle.
TEST_F(KeyExchangeTaskTest, AKeyHeldByAnotherInstanceIsExchangedThereAndOnlyOnceSentOn) {
  struct Holder {
    fvtest::LoopbackServer server;
    std::mutex mutex;
    std::vector<std::string> steps;
  };
  auto serve = [](Holder& holder, std::function<void(ServerResponse&, size_t)> answer) {
    holder.server.route("POST", "/api/v1/files/exchange", [&holder, answer](ServerRequest& request, ServerResponse& response) {
      std::lock_guard lock(holder.mutex);
      holder.steps.push_back(std::to_string(platform::jsonDecode(request.body()).value_or(platform::Value())["step"].asInt()));
      answer(response, holder.steps.size());
    });
  };
  Holder holder;
  serve(holder, [](ServerResponse& response, size_t count) { response.setBody(count == 1 ? kTwo : kSent, "application/json"); });
  moveTo = holder.server.url("/api/v1/");
  runSender({{421, R"({"error": "held by another instance"})"}});
  EXPECT_EQ(delegate->count(TaskState::Finished, DetailedState::FinishedSuccess), 1);
  EXPECT_EQ(postsMade(), (std::vector<std::string>{"1:one"}));
  {
    std::lock_guard lock(holder.mutex);
    EXPECT_EQ(holder.steps, (std::vector<std::string>{"1", "3"})) << "the rest went to the instance holding the key";
  }

  Holder circular;
  const std::string back = server.url("/api/v1/");
  serve(circular, [back](ServerResponse& response, size_t) {
    response.setStatus(421);
    response.setHeader("Location", back);
    response.setBody("{}", "application/json");
  });
  moveTo = circular.server.url("/api/v1/");
  delegate = std::make_shared<fvtest::RecordingDelegate>();
  runSender({{421, "{}"}, {421, "{}"}});
  EXPECT_EQ(delegate->count(TaskState::Error, DetailedState::ErrorSendKeyFailed), 1);
  std::lock_guard lock(circular.mutex);
  EXPECT_EQ(circular.steps.size(), 1u);
}

}  // namespace
}  // namespace fv
