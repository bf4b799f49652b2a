// The push listener against a scripted key server: each push is handed on
// once and acknowledged with the next poll; a refused poll is asked again
// after a pause that doubles and comes back to none; a refused push id is
// registered again.
#include "engine/PushListener.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "engine/EngineTestSupport.h"
#include "engine/PeerDeviceInfo.h"
#include "platform/core/Json.h"
#include "platform/security/Encoding.h"
#include "testing/LoopbackServer.h"

namespace fv {
namespace {

using namespace fvtest;

// Runs a PushListener against a loopback key server whose poll replies come from a script.
class PushListenerTest : public ::testing::Test {
 protected:
  PushListenerTest() {
    // The static token and user id are cleared so no login state from another test is carried into
    // this one.
    KeyServerTask::setAuthToken(std::nullopt);
    KeyServerTask::setLastUserId(std::nullopt);
    options->apiServer = server.url("/api/v1/");
    // The space and the slash in the push id show its escaping in the query: "push%20id%2F1".
    options->pushId = "push id/1";
    auto json = [](std::string body) {
      return [body](ServerRequest&, ServerResponse& response) { response.setBody(body, "application/json"); };
    };
    server.route("POST", "/api/v1/device/create", json(R"({"device_id": "d1", "password": "pw"})"));
    server.route("POST", "/api/v1/auth/device", json(R"({"access_token": "t1"})"));
    server.route("POST", "/api/v1/device/update", json(R"({"need_update": false})"));
    // The reply queue and the query log are shared with the test's loop and guarded by mutex.
    server.route("GET", "/api/v1/push/poll", [this](ServerRequest& request, ServerResponse& response) {
      std::lock_guard lock(mutex);
      queries.push_back(request.query());
      // Once the script runs out, each poll gets an empty list of pushes, so the listener keeps
      // polling.
      if (replies.empty()) {
        response.setBody(R"({"pushes": []})", "application/json");
        return;
      }
      // Each poll consumes one scripted reply, in order.
      auto [status, body] = replies.front();
      replies.pop_front();
      response.setStatus(status);
      response.setBody(body, "application/json");
    });
  }
  ~PushListenerTest() override {
    listener->stop();
    KeyServerTask::setAuthToken(std::nullopt);
    KeyServerTask::setLastUserId(std::nullopt);
  }

  void script(std::initializer_list<std::pair<int, std::string>> list) {
    std::lock_guard lock(mutex);
    replies.insert(replies.end(), list.begin(), list.end());
  }
  size_t updates() {
    size_t count = 0;
    // The number of device/update requests equals the number of registrations.
    for (const auto& request : server.requests().entries()) count += request.path == "/api/v1/device/update";
    return count;
  }
  size_t polls() {
    std::lock_guard lock(mutex);
    return queries.size();
  }
  std::string query(size_t index) {
    std::lock_guard lock(mutex);
    return index < queries.size() ? queries[index] : "";
  }
  // Runs the loop until `done`, jumping the clock over each pause.
  void runUntil(const std::function<bool()>& done) {
    auto loop = platform::RunLoop::current();
    // The loop is capped at 2000 turns, and the ASSERT below then reports a condition that never
    // came true.
    for (int turn = 0; turn < 2000 && !done(); ++turn) {
      // Advancing the manual clock by the current pause lets the timer fire in the next runOnce.
      // Each pause is recorded so its sequence can be checked.
      if (listener->pausing()) {
        pauses.push_back(listener->pauseSeconds());
        time.advance(listener->pauseSeconds());
      }
      loop->runOnce(platform::Duration(0.05));
    }
    ASSERT_TRUE(done());
  }

  ManualTime time;
  LoopbackServer server;
  std::shared_ptr<TestOptions> options = std::make_shared<TestOptions>();
  std::vector<std::string> handed;
  std::vector<double> pauses;
  // A poll time of 5 seconds is what shows up as "wait=5.000" in each query.
  std::shared_ptr<PushListener> listener = PushListener::create(
      options,
      [this](const PushedKey& push) {
        handed.push_back(push.key + " " + push.alert);
        // Every push is acknowledged as soon as it is handed on, so its id rides in the next
        // poll's "ack".
        listener->acknowledge(push.id);
      },
      5);
  std::mutex mutex;
  std::deque<std::pair<int, std::string>> replies;
  std::vector<std::string> queries;
};

TEST_F(PushListenerTest, EachPushIsHandedOnOnceAndAcknowledgedWithTheNextPoll) {
  // Push 10 has no "akey" and is dropped while the reply is read, and the second 7 is not handed
  // on again, so only two pushes reach onPush.
  script({{200, R"({"pushes": [{"id": 7, "akey": "111111", "alert": "A key from Ann"}]})"},
          // 7 again (its acknowledgement may not have arrived), and a new one.
          {200, R"({"pushes": [{"id": 7, "akey": "111111", "alert": "A key from Ann"},
                               {"id": 9, "akey": "222 222", "alert": "A key from Bob"},
                               {"id": 10, "alert": "no key"}]})"}});
  listener->start();
  // The third poll gets the default empty reply, but its query still carries the acknowledgements.
  runUntil([&] { return polls() >= 3; });
  EXPECT_EQ(handed, (std::vector<std::string>{"111111 A key from Ann", "222 222 A key from Bob"}));
  EXPECT_EQ(query(0), "push_id=push%20id%2F1&wait=5.000");
  EXPECT_EQ(query(1), "push_id=push%20id%2F1&wait=5.000&ack=7");
  EXPECT_EQ(query(2), "push_id=push%20id%2F1&wait=5.000&ack=7,9");
  EXPECT_TRUE(listener->registered());
  EXPECT_EQ(updates(), 1u);
}

// A push says whether the server counts its sender a friend: only a
// boolean false makes it none.
TEST(PushPollReply, APushIsFromAFriendUnlessTheServerSaysItIsNot) {
  // A quoted "false" is text rather than a boolean, so the push still counts as from a friend.
  const struct Case {
    const char* member;
    bool fromFriend;
  } cases[] = {
      {R"(, "friend": false)", false}, {R"(, "friend": true)", true}, {"", true}, {R"(, "friend": "false")", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const auto reply =
        platform::jsonDecode(std::string(R"({"pushes": [{"id": 1, "akey": "111111", "alert": "A key from Ann")") +
                             c.member + "}]}");
    ASSERT_TRUE(reply);
    const auto pushes = PushPollTask::pushesFromReply(*reply);
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].fromFriend, c.fromFriend);
  }
}

// What a push and a search's listing carry of the encryption: a sealed
// secret is kept as sent (b64u), or kept empty when it is not b64u so that
// opening it fails; a device's public key only when it is exactly 32 bytes.
TEST(PushPollReply, ASealedSecretAndADevicesPublicKeyAreReadStrictly) {
  // 32 bytes of 0xab encode to 43 characters of unpadded b64u.
  const std::string key32 = platform::base64Encode(platform::Bytes(32, 0xab), platform::Base64Alphabet::UrlSafe,
                                                   platform::Base64Padding::Unpadded);
  // "AAEC" decodes to {0, 1, 2}. A padded "AAEC==", the number 7 and "+/+/" (not the URL-safe
  // alphabet) all give empty bytes. A padded key, a 40-character prefix (30 bytes) or the number
  // 32 leave the key empty, as does having no member at all, which also leaves sealed as none.
  const struct Case {
    std::string member;
    std::optional<platform::Bytes> sealed;
    bool keyKept;
  } cases[] = {
      {"", std::nullopt, false},
      {R"(, "sealed": "AAEC", "public_key": ")" + key32 + "\"", platform::Bytes{0, 1, 2}, true},
      {R"(, "sealed": "AAEC==", "public_key": ")" + key32 + "==\"", platform::Bytes{}, false},
      {R"(, "sealed": 7, "public_key": ")" + key32.substr(0, 40) + "\"", platform::Bytes{}, false},
      {R"(, "sealed": "+/+/", "public_key": 32)", platform::Bytes{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // The same member text goes into both the push and the device entry, so a single reply checks
    // both readers.
    const auto reply = platform::jsonDecode(R"({"pushes": [{"id": 1, "akey": "111111", "alert": "A key")" +
                                            c.member + "}], \"device\": [{\"device_id\": \"d\"" + c.member + "}]}");
    ASSERT_TRUE(reply);
    const auto pushes = PushPollTask::pushesFromReply(*reply);
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].sealed, c.sealed);
    const auto devices = PeerDeviceInfo::listFromReply(*reply);
    ASSERT_TRUE(devices && devices->size() == 1u);
    EXPECT_EQ(devices->front().publicKey(), c.keyKept ? platform::Bytes(32, 0xab) : platform::Bytes{});
  }
}

TEST_F(PushListenerTest, ARefusedPollIsAskedAgainAfterAPauseThatDoublesThenNone) {
  // Three 404s bring pauses of 1, 2 and 4 seconds. The 200 that follows resets the pause, and the
  // next 404 waits 1 second. The sixth poll gets the default empty reply.
  script({{404, "{}"}, {404, "{}"}, {404, "{}"}, {200, R"({"pushes": [{"id": 1, "akey": "333333", "alert": ""}]})"},
          {404, "{}"}});
  listener->start();
  runUntil([&] { return polls() >= 6; });
  EXPECT_EQ(pauses, (std::vector<double>{1, 2, 4, 1}));
  EXPECT_EQ(handed, std::vector<std::string>{"333333 "});
  // The fifth poll carries ack=1 and fails, so the id goes back to the pending list and the sixth
  // poll carries it again.
  EXPECT_EQ(query(4), "push_id=push%20id%2F1&wait=5.000&ack=1");
  EXPECT_EQ(query(5), "push_id=push%20id%2F1&wait=5.000&ack=1") << "not known to have arrived: sent again";
}

TEST_F(PushListenerTest, APushIdTheServerRefusesIsRegisteredAgain) {
  // A 403 marks the push id as refused, so the listener registers again before it polls again: two
  // updates in all.
  script({{403, R"({"error": "that push id is not this device's"})"}});
  listener->start();
  runUntil([&] { return polls() >= 2; });
  EXPECT_EQ(updates(), 2u);
}

}  // namespace
}  // namespace fv
