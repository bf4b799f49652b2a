// A typed key's road to the transfer's link secret, through ferrovane-server
// (testing/keyserver): the exchange of a device-to-device key in both
// roles, a wrong word, a device in between that knows the digits but not
// the words, and the typed parked key's slot.

#include "engine/TypedKeys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "e2e/Cpace.h"
#include "e2e/E2eError.h"
#include "e2e/KeySchedule.h"
#include "e2e/LinkHandOver.h"
#include "engine/EngineTestSupport.h"
#include "engine/KeySlotTask.h"
#include "engine/TaskState.h"
#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/security/Encoding.h"
#include "platform/runtime/RunLoop.h"
#include "testing/LoopbackServer.h"
#include "testing/keyserver/KeyServer.h"

namespace fv {
namespace {

using fvtest::Probe;
using fvtest::RecordingDelegate;
using fvtest::TestOptions;

// A key/create of this test's choosing: parked or device to device.
class MakeKeyTask : public KeyServerTask {
 public:
  MakeKeyTask(ConstructionKey construction, bool parked) : KeyServerTask(construction), parked_(parked) {}
  std::string key;

 protected:
  void updateServer() override {
    getServerJsonData("key/create", platform::Dictionary{{"timeout", 3600},
                                                         {"async", parked_},
                                                         {"file", fvtest::CreateKeyTask::fileList({10})}});
  }
  void didReceivedData(const platform::Value& jsonData) override {
    key = jsonData["key"].asString().str();
    KeyServerTask::didReceivedData(jsonData);
  }

 private:
  bool parked_;
};

e2e::TypedKey typedKey(const std::string& digits, const std::string& words) {
  auto key = e2e::parseTypedKey(digits + " " + words);
  EXPECT_TRUE(key.ok()) << words;
  return std::move(*key);
}

e2e::Secret linkSecret() {
  auto made = e2e::newLinkSecret();
  EXPECT_TRUE(made.ok());
  return made->copy();
}

class TypedKeysTest : public ::testing::Test {
 protected:
  TypedKeysTest() {
    forgetLogin();
    const auto sender = server.createDevice();
    const auto receiver = server.createDevice();
    const auto middle = server.createDevice();
    for (auto* options : {&senderOptions, &receiverOptions, &middleOptions}) {
      *options = std::make_shared<TestOptions>();
      (*options)->apiServer = server.apiBaseUrl();
    }
    senderOptions->setDeviceAuth(sender.deviceId, sender.password);
    receiverOptions->setDeviceAuth(receiver.deviceId, receiver.password);
    middleOptions->setDeviceAuth(middle.deviceId, middle.password);
  }
  ~TypedKeysTest() override {
    fvtest::finishLoadsInFlight();
    forgetLogin();
  }
  static void forgetLogin() {
    KeyServerTask::setAuthToken(std::nullopt);
    KeyServerTask::setLastUserId(std::nullopt);
  }

  // Each device logs in on its own: the process-wide token is one device's.
  template <class Task>
  std::shared_ptr<Task> start(std::shared_ptr<Task> task, const std::shared_ptr<TestOptions>& options) {
    forgetLogin();
    task->setOptionValues(options);
    task->run();
    return task;
  }
  std::string makeKey(const std::shared_ptr<TestOptions>& options, bool parked) {
    auto task = start(BaseTask::create<Probe<MakeKeyTask>>(delegate, parked), options);
    time.runUntilFinished(*task);
    EXPECT_FALSE(task->key.empty());
    return task->key;
  }
  // Runs the loop until `done` holds (the exchanges wait on each other and
  // on the server, never on a timer of their own); a deadline in real time
  // turns a hang into a failure.
  static void runUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto loop = platform::RunLoop::current();
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "not done within a minute";
        return;
      }
      if (loop->runOnce(platform::Duration(1)) == platform::RunLoop::RunResult::NoSources && !done()) {
        ADD_FAILURE() << "the run loop has nothing left to do";
        return;
      }
    }
  }
  template <class... Tasks>
  void runUntilFinished(const Tasks&... tasks) {
    runUntil([&] { return (tasks.isFinished() && ...); });
  }
  bool keyIsGone(const std::string& key) { return !server.inspectKey(key).has_value(); }

  fvtest::ManualTime time;
  fvtest::KeyServer server;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<TestOptions> senderOptions, receiverOptions, middleOptions;
};

// The same words on both sides: the receiver holds the sender's link
// secret, whichever side starts first.
TEST_F(TypedKeysTest, TheRightWordsHandTheSendersLinkSecretToTheReceiver) {
  for (const bool receiverFirst : {false, true}) {
    SCOPED_TRACE(receiverFirst ? "the receiver starts first" : "the sender starts first");
    const std::string digits = makeKey(senderOptions, false);
    const e2e::Secret f = linkSecret();
    auto reports = std::make_shared<RecordingDelegate>();
    auto sending = sendingExchange(reports, server.apiBaseUrl(), typedKey(digits, "plum orbit"), f);
    auto receiving = receivingExchange(reports, server.apiBaseUrl(), typedKey(digits, "plum orbit"));
    ASSERT_TRUE(sending.ok() && receiving.ok());
    if (receiverFirst) start(receiving->task, receiverOptions);
    start(*sending, senderOptions);
    if (!receiverFirst) start(receiving->task, receiverOptions);
    runUntilFinished(**sending, *receiving->task);

    EXPECT_EQ(reports->count(TaskState::Finished, DetailedState::FinishedSuccess), 2);
    EXPECT_FALSE((*sending)->failure());
    EXPECT_FALSE(receiving->task->failure());
    auto received = receiving->linkSecret->take();
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->equals(f.view()));
    EXPECT_FALSE(keyIsGone(digits)) << "a completed exchange leaves the key for the transfer";
  }
}

// One wrong word: the sender refuses the receiver's answer, both sides end
// with the message a person reads, and the key is dead for everyone.
TEST_F(TypedKeysTest, AWrongWordFailsBothSidesWithTheMessageAndKillsTheKey) {
  const std::string digits = makeKey(senderOptions, false);
  const e2e::Secret f = linkSecret();
  auto sending = sendingExchange(delegate, server.apiBaseUrl(), typedKey(digits, "plum orbit"), f);
  auto receiving = receivingExchange(delegate, server.apiBaseUrl(), typedKey(digits, "plum otter"));
  ASSERT_TRUE(sending.ok() && receiving.ok());
  start(*sending, senderOptions);
  start(receiving->task, receiverOptions);
  runUntilFinished(**sending, *receiving->task);

  for (const auto* task : {sending->get(), receiving->task.get()}) {
    ASSERT_TRUE(task->failure());
    EXPECT_EQ(task->failure()->localizedDescription(),
              "The other side's key did not match, or someone in between tried to read the files.");
  }
  EXPECT_EQ(delegate->count(TaskState::Error, DetailedState::ErrorWrongKey), 2);
  EXPECT_FALSE(receiving->linkSecret->take());
  EXPECT_TRUE(keyIsGone(digits));

  // Typed again with the right words, the key is no more.
  auto again = receivingExchange(delegate, server.apiBaseUrl(), typedKey(digits, "plum orbit"));
  ASSERT_TRUE(again.ok());
  start(again->task, receiverOptions);
  runUntilFinished(*again->task);
  EXPECT_EQ(delegate->count(TaskState::Error, DetailedState::ErrorNoExistKey), 1);
  EXPECT_FALSE(again->linkSecret->take());
}

// A device in between that knows the digits but not the words runs an
// exchange of its own with each side (for the receiver it is the key's
// owner, for the sender its receiver): each side refuses it, and neither
// the receiver nor the device in between ever holds a link secret.
TEST_F(TypedKeysTest, ADeviceInBetweenWithoutTheWordsIsRefusedByBothSides) {
  const e2e::Secret f = linkSecret();
  // Toward the sender: the device in between answers as the receiver.
  const std::string sendersKey = makeKey(senderOptions, false);
  auto sending = sendingExchange(delegate, server.apiBaseUrl(), typedKey(sendersKey, "plum orbit"), f);
  auto posingAsReceiver = receivingExchange(delegate, server.apiBaseUrl(), typedKey(sendersKey, "acorn zebra"));
  ASSERT_TRUE(sending.ok() && posingAsReceiver.ok());
  start(*sending, senderOptions);
  start(posingAsReceiver->task, middleOptions);
  runUntilFinished(**sending, *posingAsReceiver->task);
  ASSERT_TRUE((*sending)->failure());
  EXPECT_EQ(e2e::e2eErrorCode(*(*sending)->failure()), static_cast<long>(e2e::E2eErrorCode::KeyMismatch));
  EXPECT_FALSE(posingAsReceiver->linkSecret->take());

  // Toward the receiver: the device in between is the key's sender, with
  // its own guess at the words and a secret of its own to hand over.
  const std::string middlesKey = makeKey(middleOptions, false);
  auto posingAsSender =
      sendingExchange(delegate, server.apiBaseUrl(), typedKey(middlesKey, "acorn zebra"), linkSecret());
  auto receiving = receivingExchange(delegate, server.apiBaseUrl(), typedKey(middlesKey, "plum orbit"));
  ASSERT_TRUE(posingAsSender.ok() && receiving.ok());
  start(*posingAsSender, middleOptions);
  start(receiving->task, receiverOptions);
  runUntilFinished(**posingAsSender, *receiving->task);
  ASSERT_TRUE(receiving->task->failure());
  EXPECT_EQ(receiving->task->failure()->localizedDescription(), e2e::kKeyMismatchText);
  EXPECT_FALSE(receiving->linkSecret->take());
  EXPECT_TRUE(keyIsGone(sendersKey) && keyIsGone(middlesKey));
}

// A server that plays the man in the middle: it knows its own origin and
// the digits, not the words, and runs an exchange of its own with each
// side (its guess at the words toward each), answering at once. The sender
// refuses its answer, the receiver its last message (it cannot make the
// sender's tag, and a link secret of its own choosing goes with it), and
// each side reports the failure.
TEST_F(TypedKeysTest, AServerRunningItsOwnExchangeWithEachSideIsRefusedByBoth) {
  fvtest::LoopbackServer middle;
  const std::string api = middle.url("/api/v1/");
  const std::string digits = "964126";
  const e2e::CpaceChannel channel{*e2e::canonicalOrigin(api), digits};
  const e2e::Secret guess = typedKey(digits, "acorn zebra").secretPart.copy();
  std::mutex mutex;
  std::optional<e2e::CpaceReceiver> towardSender;
  std::optional<e2e::CpaceSender> towardReceiver;
  std::vector<int64_t> failedAt;

  middle.route("POST", "/api/v1/auth/device", [](fvtest::ServerRequest&, fvtest::ServerResponse& response) {
    response.setBody(R"({"access_token": "middle"})", "application/json");
  });
  middle.route("POST", "/api/v1/files/exchange", [&](fvtest::ServerRequest& request, fvtest::ServerResponse& response) {
    std::lock_guard lock(mutex);
    const platform::Value body = platform::jsonDecode(request.body()).value_or(platform::Value());
    const int64_t step = body["step"].asInt();
    auto answer = [&](int64_t next, const std::string& message) {
      platform::Dictionary reply{{"state", "message"}, {"step", next}, {"message", message}};
      response.setBody(platform::jsonEncode(platform::Value(reply)).value(), "application/json");
    };
    if (body["failed"].isBool()) {
      failedAt.push_back(step);
      response.setBody(R"({"state": "failed"})", "application/json");
    } else if (step == 1) {
      auto answered = e2e::CpaceReceiver::answer(guess, channel, body["message"].asString().view());
      ASSERT_TRUE(answered.ok());
      towardSender.emplace(std::move(answered).value());
      answer(2, towardSender->secondMessage());
    } else if (step == 0) {
      auto started = e2e::CpaceSender::start(guess, channel);
      ASSERT_TRUE(started.ok());
      towardReceiver.emplace(std::move(started).value());
      answer(1, towardReceiver->firstMessage());
    } else if (step == 2) {
      // Its own exchange fails here; it makes up the rest.
      EXPECT_FALSE(towardReceiver->receive(body["message"].asString().view()).ok());
      const std::string forged = e2e::withHandedLink(
          platform::jsonEncode(platform::Value(platform::Dictionary{{"cpace", 1}, {"Ta", e2e::b64u(platform::Bytes(64, 7))}}))
              .value(),
          platform::Bytes(e2e::kHandedLinkSize, 9));
      answer(3, forged);
    } else {
      response.setStatus(409);
    }
  });

  for (auto* options : {&senderOptions, &receiverOptions}) (*options)->apiServer = api;
  auto sending = sendingExchange(delegate, api, typedKey(digits, "plum orbit"), linkSecret());
  auto receiving = receivingExchange(delegate, api, typedKey(digits, "plum orbit"));
  ASSERT_TRUE(sending.ok() && receiving.ok());
  start(*sending, senderOptions);
  runUntilFinished(**sending);
  start(receiving->task, receiverOptions);
  runUntilFinished(*receiving->task);

  for (const auto* task : {sending->get(), receiving->task.get()}) {
    ASSERT_TRUE(task->failure());
    EXPECT_EQ(task->failure()->localizedDescription(), e2e::kKeyMismatchText);
  }
  EXPECT_FALSE(receiving->linkSecret->take());
  std::lock_guard lock(mutex);
  EXPECT_EQ(failedAt, (std::vector<int64_t>{1, 2})) << "each side told the server the exchange failed";
}

// A typed parked key: the sender seals the link secret under the 6 words
// and gives the slot once the digits are known; the receiver fetches it and
// opens it with the words, off the loop; wrong words are refused.
TEST_F(TypedKeysTest, ATypedParkedKeysSlotOpensWithItsWordsAndOnlyThem) {
  const std::string digits = makeKey(senderOptions, true);
  const e2e::Secret f = linkSecret();
  const std::string words = "plum orbit acorn zebra salt maple";
  auto slot = sealTypedParkedKey(server.apiBaseUrl(), typedKey(digits, words), f);
  ASSERT_TRUE(slot.ok()) << slot.error().localizedDescription();
  platform::LogCapture log;
  auto give = start(BaseTask::create<Probe<KeySlotTask>>(delegate, digits, *slot), senderOptions);
  time.runUntilFinished(*give);
  ASSERT_EQ(delegate->count(TaskState::Finished, DetailedState::FinishedSuccess), 2);

  auto fetch = start(BaseTask::create<Probe<KeySlotTask>>(delegate, digits), receiverOptions);
  time.runUntilFinished(*fetch);
  ASSERT_EQ(fetch->slot(), *slot);
  // Given and fetched, the slot never reaches the log (with the digits it
  // would let a reader of the log search the words).
  EXPECT_TRUE(log.contains(R"("slot":")" + std::string(platform::kRedactedMask)));
  EXPECT_FALSE(log.contains(platform::base64Encode(*slot, platform::Base64Alphabet::UrlSafe,
                                                   platform::Base64Padding::Unpadded)));

  struct Case {
    const char* words;
    bool opens;
  };
  const Case cases[] = {
      {"plum orbit acorn zebra salt maple", true},
      {"plum orbit acorn zebra salt melon", false},
      {"maple salt zebra acorn orbit plum", false},
  };
  for (const auto& one : cases) {
    std::optional<platform::Result<e2e::Secret>> opened;
    openTypedParkedKey(server.apiBaseUrl(), typedKey(digits, one.words), fetch->slot(),
                       [&](platform::Result<e2e::Secret> result) { opened.emplace(std::move(result)); });
    runUntil([&] { return opened.has_value(); });
    ASSERT_EQ(opened->ok(), one.opens) << one.words;
    if (one.opens) {
      EXPECT_TRUE((*opened)->equals(f.view()));
    } else {
      EXPECT_EQ(e2e::e2eErrorCode(opened->error()), static_cast<long>(e2e::E2eErrorCode::WrongWords)) << one.words;
      EXPECT_EQ(opened->error().localizedDescription(), "The key's words do not match.");
    }
  }
  // The words of a device-to-device key are refused before any work.
  EXPECT_FALSE(sealTypedParkedKey(server.apiBaseUrl(), typedKey(digits, "plum orbit"), f).ok());
}

}  // namespace
}  // namespace fv
