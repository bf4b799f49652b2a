// Pushes of keys through ferrovane-server's channels, against the built
// server: a long-poll hears keys pushed to its device, the next one
// acknowledges them, and they are heard again when they were not; who may
// push what to whom; the limits; a restart and a second instance lose
// nothing.
#include "server/push/PushChannels.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "engine/EngineTestSupport.h"
#include "platform/core/Json.h"
#include "platform/security/Encoding.h"
#include "testing/ChildProcess.h"
#include "server/ServerTestSupport.h"
#include "testing/TemporaryDirectory.h"
#include "testing/postgres/PostgresServer.h"

namespace fvserver {
namespace {

using fvtest::ApiClient;
using fvtest::createKey;
using fvtest::files;
using fvtest::RawReply;
using fvtest::ServerProcess;
using fvtest::TestDevice;
using platform::Dictionary;
using platform::Value;

constexpr const char* kConfiguration =
    "lookups_per_minute = 1000\n"
    "address_lookups_per_minute = 1000\n"
    "registrations_per_hour = 1000\n"
    "key_creations_per_minute = 1000\n"
    "address_key_creations_per_minute = 1000\n"
    "push_poll_seconds = 5\n"
    "sweep_interval_seconds = 0.2\n";

// A device's long-poll, held on a connection of its own as a client holds
// it while it waits.
class WaitingPoll {
 public:
  WaitingPoll(const ApiClient& client, const TestDevice& device, const std::string& pushId,
              const std::string& ack = "")
      : connection_(client.connect()) {
    connection_->send(fvtest::rawRequest(
        "GET", "/api/v1/push/poll?push_id=" + pushId + (ack.empty() ? "" : "&ack=" + ack), "", {device.bearer()}));
  }
  // Its answer, or status 0 when none comes within `wait`.
  RawReply answer(std::chrono::milliseconds wait = std::chrono::seconds(10)) { return connection_->read(wait); }

 private:
  std::unique_ptr<fvtest::RawConnection> connection_;
};

// A server of the test's own and devices on it that have found one another.
class PushTest : public testing::Test {
 protected:
  explicit PushTest(std::string extra = "") : server_(folder_.file("data"), kConfiguration + extra) {}

  TestDevice device(const std::string& name, const std::string& pushId) {
    TestDevice made = client_.device(name);
    if (!pushId.empty()) {
      EXPECT_EQ(client_.api("device/update", Dictionary{{"push_id", pushId}}, made.bearer()).status, 200);
    }
    return made;
  }
  // `searcher` finds `found` as a friend (by its id): `searcher` may push to it.
  void befriend(const TestDevice& searcher, const TestDevice& found) {
    RawReply reply = client_.api("friend/search", Dictionary{{"device", platform::Array{Value(found.id)}}},
                                 searcher.bearer());
    ASSERT_EQ(reply.status, 200);
  }
  std::string newKey(const TestDevice& owner, int64_t timeout = 3600) {
    return createKey(client_, owner, files({{"notes.txt", 5}}), timeout).json()["key"].asString();
  }
  RawReply push(const TestDevice& from, const std::string& key, const TestDevice& to) {
    return client_.api("key/push/" + key, Dictionary{{"target_device_id", to.id}}, from.bearer());
  }
  RawReply poll(const TestDevice& device, const std::string& pushId, const std::string& ack = "") {
    return client_.call("GET", "/api/v1/push/poll?push_id=" + pushId + (ack.empty() ? "" : "&ack=" + ack), "",
                        {device.bearer()});
  }
  // The keys waiting for the device now (a poll that does not wait).
  std::vector<std::string> waiting(const TestDevice& device, const std::string& pushId) {
    return keysOf(client_.call("GET", "/api/v1/push/poll?wait=0&push_id=" + pushId, "", {device.bearer()}));
  }
  // Asks `waiting` until nothing waits (at most 10 s): an acknowledgement
  // is written after the message that carries it.
  bool nothingWaitsSoon(const TestDevice& device, const std::string& pushId) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!waiting(device, pushId).empty()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return true;
  }
  // Push channels the server holds open now (its metrics, which it shows
  // this machine's clients).
  int channelsOpen() {
    const std::string metrics = client_.call("GET", "/metrics", "").body;
    const auto at = metrics.find("\nferrovane_push_channels_open ");
    return at == std::string::npos ? -1 : std::atoi(metrics.c_str() + at + 30);
  }
  // Waits (at most 10 s) until the server holds `count` channels.
  bool channelsOpenSoon(int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (channelsOpen() != count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return true;
  }
  static std::string idsOf(const RawReply& reply) {
    const Value body = reply.json();
    std::string ids;
    for (const auto& push : body["pushes"].asArray()) ids += (ids.empty() ? "" : ",") + std::to_string(push["id"].asInt());
    return ids;
  }
  static std::vector<std::string> keysOf(const RawReply& reply) {
    std::vector<std::string> keys;
    const Value body = reply.json();
    for (const auto& push : body["pushes"].asArray()) keys.push_back(push["akey"].asString());
    return keys;
  }

  fvtest::TemporaryDirectory folder_{"server-push"};
  ServerProcess server_;
  ApiClient client_{server_, "127.0.0.1"};
};

TEST_F(PushTest, APushReachesTheTargetsWaitingPollAndItsNextPollAcknowledgesIt) {
  const TestDevice ann = device("Ann", "");
  const TestDevice bob = device("Bob", "bob-push");
  befriend(ann, bob);
  WaitingPoll waiting(client_, bob, "bob-push");
  ASSERT_TRUE(channelsOpenSoon(1));
  const std::string key = newKey(ann);
  RawReply pushed = push(ann, key, bob);
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  EXPECT_EQ(pushed.json()["received_device_id"].asString(), bob.id);
  const RawReply heard = waiting.answer();
  ASSERT_EQ(heard.status, 200);
  const Value message = heard.json();
  ASSERT_EQ(message["pushes"].count(), 1u) << heard.body;
  EXPECT_EQ(message["pushes"][0]["akey"].asString(), key);
  EXPECT_EQ(message["pushes"][0]["alert"].asString(), "A key from Ann");
  EXPECT_TRUE(message["pushes"][0]["friend"].asBool());
  // Acknowledged by the next poll, which then waits for what comes next.
  WaitingPoll next(client_, bob, "bob-push", idsOf(heard));
  EXPECT_TRUE(nothingWaitsSoon(bob, "bob-push"));
  const std::string later = newKey(ann);
  ASSERT_EQ(push(ann, later, bob).status, 200);
  EXPECT_EQ(keysOf(next.answer()), std::vector<std::string>{later});
}

TEST_F(PushTest, APushNotAcknowledgedIsSentAgainOnTheNextPoll) {
  const TestDevice ann = device("Ann", "");
  const TestDevice bob = device("Bob", "bob-push");
  befriend(ann, bob);
  const std::string key = newKey(ann);
  {
    WaitingPoll waiting(client_, bob, "bob-push");
    ASSERT_EQ(push(ann, key, bob).status, 200);
    EXPECT_EQ(keysOf(waiting.answer()), std::vector<std::string>{key});
  }
  // The answer was lost with its connection: the push is still there.
  const RawReply again = poll(bob, "bob-push");
  EXPECT_EQ(keysOf(again), std::vector<std::string>{key});
  // Acknowledged now (by a poll that does not wait): nothing is left.
  const RawReply acknowledged =
      client_.call("GET", "/api/v1/push/poll?wait=0&push_id=bob-push&ack=" + idsOf(again), "", {bob.bearer()});
  EXPECT_EQ(acknowledged.status, 200);
  EXPECT_TRUE(keysOf(acknowledged).empty()) << acknowledged.body;
}

TEST_F(PushTest, ADeviceOfflineGetsItsPushesWhenItComesBackEvenAfterARestart) {
  const TestDevice ann = device("Ann", "");
  const TestDevice bob = device("Bob", "bob-push");
  befriend(ann, bob);
  const std::string first = newKey(ann);
  const std::string second = newKey(ann);
  ASSERT_EQ(push(ann, first, bob).status, 200);
  ASSERT_EQ(push(ann, second, bob).status, 200);
  server_.signal(SIGTERM);
  server_.waitForExit();
  server_.start();
  // Through the long-poll: both at once, oldest first, and again until acknowledged.
  RawReply polled = poll(bob, "bob-push");
  ASSERT_EQ(polled.status, 200) << polled.body;
  EXPECT_EQ(keysOf(polled), (std::vector<std::string>{first, second}));
  EXPECT_EQ(keysOf(poll(bob, "bob-push")).size(), 2u);
  const std::string ids = std::to_string(polled.json()["pushes"][0]["id"].asInt()) + "," +
                          std::to_string(polled.json()["pushes"][1]["id"].asInt());
  // Acknowledged without waiting ("wait=0"): nothing is left.
  RawReply acknowledged = client_.call("GET", "/api/v1/push/poll?push_id=bob-push&wait=0&ack=" + ids, "", {bob.bearer()});
  EXPECT_EQ(acknowledged.status, 200);
  EXPECT_TRUE(keysOf(acknowledged).empty()) << acknowledged.body;
}

TEST_F(PushTest, ALongPollWaitsForTheNextPush) {
  const TestDevice ann = device("Ann", "");
  const TestDevice bob = device("Bob", "bob-push");
  befriend(ann, bob);
  const std::string key = newKey(ann);
  auto connection = client_.connect();
  connection->send(fvtest::rawRequest("GET", "/api/v1/push/poll?push_id=bob-push", "", {bob.bearer()}));
  // Nothing yet: the poll waits (push_poll_seconds = 5), then the push answers it.
  EXPECT_EQ(connection->read(std::chrono::milliseconds(300)).status, 0);
  ASSERT_EQ(push(ann, key, bob).status, 200);
  RawReply reply = connection->read(std::chrono::seconds(10));
  EXPECT_EQ(keysOf(reply), std::vector<std::string>{key}) << reply.body;
  // With nothing waiting, a poll ends empty after its wait.
  auto idle = client_.connect();
  idle->send(fvtest::rawRequest("GET", "/api/v1/push/poll?push_id=bob-push&ack=" +
                                            std::to_string(reply.json()["pushes"][0]["id"].asInt()),
                                "", {bob.bearer()}));
  RawReply empty = idle->read(std::chrono::seconds(20));
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(keysOf(empty).empty());
}

// Refusals read like a key or a device that does not exist; a device
// without a push id is reached by nothing, as the clients read a reply
// without "received_device_id".
TEST_F(PushTest, OnlyTheOwnerPushesALiveKeyToADeviceItsSearchesFound) {
  const TestDevice ann = device("Ann", "");
  const TestDevice bob = device("Bob", "bob-push");
  const TestDevice stranger = device("Stranger", "stranger-push");
  const TestDevice mute = device("Mute", "");
  befriend(ann, bob);
  befriend(ann, mute);
  befriend(bob, ann);
  const std::string key = newKey(ann);
  const std::string bobsKey = newKey(bob);
  RawReply deleted = client_.api("key/delete/" + newKey(ann), Dictionary{}, ann.bearer());
  ASSERT_EQ(deleted.status, 200);
  const std::string deletedKey = deleted.json()["key"].asString();
  const struct {
    const char* name;
    const TestDevice& from;
    std::string key;
    Dictionary body;
    int status;
    bool reached;
  } cases[] = {
      {"another device's key", ann, bobsKey, Dictionary{{"target_device_id", bob.id}}, 404, false},
      {"a deleted key", ann, deletedKey, Dictionary{{"target_device_id", bob.id}}, 404, false},
      {"no such key", ann, "999999999", Dictionary{{"target_device_id", bob.id}}, 404, false},
      {"a device no search named", ann, key, Dictionary{{"target_device_id", stranger.id}}, 404, false},
      {"the pusher itself", ann, key, Dictionary{{"target_device_id", ann.id}}, 404, false},
      {"no target", ann, key, Dictionary{}, 400, false},
      {"a device without a push id", ann, key, Dictionary{{"target_device_id", mute.id}}, 200, false},
      {"a friend", ann, key, Dictionary{{"target_device_id", bob.id}}, 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawReply reply = client_.api("key/push/" + c.key, c.body, c.from.bearer());
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.json()["received_device_id"].isString(), c.reached) << reply.body;
  }
  EXPECT_EQ(keysOf(poll(bob, "bob-push")), std::vector<std::string>{key}) << "only the friend's push arrived";
  auto silent = client_.connect();
  silent->send(fvtest::rawRequest("GET", "/api/v1/push/poll?push_id=stranger-push", "", {stranger.bearer()}));
  EXPECT_EQ(silent->read(std::chrono::milliseconds(500)).status, 0) << "nothing reached the stranger";
}

// A device's public key: set by that device alone, exactly 32 bytes, and
// handed on with a search's listing; a sealed push: exactly 71 bytes,
// relayed to the target as it came.
TEST_F(PushTest, ADevicesPublicKeyIsItsOwnAndASealedPushIsRelayedAsItCame) {
  auto b64u = [](size_t size, uint8_t fill) {
    return platform::base64Encode(platform::Bytes(size, fill), platform::Base64Alphabet::UrlSafe,
                                  platform::Base64Padding::Unpadded);
  };
  const TestDevice ann = device("Ann", "");
  const TestDevice bob = device("Bob", "bob-push");
  const TestDevice mallory = device("Mallory", "");
  const std::string bobsKey = b64u(32, 0xb0);
  ASSERT_EQ(client_.api("device/update", Dictionary{{"public_key", bobsKey}}, bob.bearer()).status, 200);
  const struct {
    const char* name;
    Value key;
  } refusedKeys[] = {
      {"31 bytes", Value(b64u(31, 1))},
      {"33 bytes", Value(b64u(33, 1))},
      {"padded", Value(b64u(32, 1) + "=")},
      {"the standard alphabet", Value(platform::base64Encode(platform::Bytes(32, 0xff)))},
      {"a megabyte", Value(b64u(1 << 20, 1))},
      {"a number", Value(int64_t{32})},
  };
  for (const auto& c : refusedKeys) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_.api("device/update", Dictionary{{"public_key", c.key}}, bob.bearer()).status,
              std::string_view(c.name) == "a megabyte" ? 413 : 400);
    EXPECT_EQ(client_.api("device/create", Dictionary{{"public_key", c.key}}, "X-Nothing: 0").status,
              std::string_view(c.name) == "a megabyte" ? 413 : 400);
  }
  // Another device names Bob in every way a body can: it changes its own
  // record only, never Bob's key.
  RawReply replaced = client_.api(
      "device/update", Dictionary{{"public_key", b64u(32, 0x66)}, {"device_id", bob.id}, {"id", bob.id}},
      mallory.bearer());
  EXPECT_EQ(replaced.status, 200) << replaced.body;
  RawReply withoutToken = client_.api("device/update", Dictionary{{"public_key", b64u(32, 0x66)}}, "X-Nothing: 0");
  EXPECT_EQ(withoutToken.status, 401) << withoutToken.body;
  RawReply found = client_.api("friend/search", Dictionary{{"device", platform::Array{Value(bob.id), Value(mallory.id)}}},
                               ann.bearer());
  ASSERT_EQ(found.status, 200);
  const Value listing = found.json();
  ASSERT_EQ(listing["device"].count(), 2u) << found.body;
  for (const auto& listed : listing["device"].asArray()) {
    EXPECT_EQ(listed["public_key"].asString(), listed["device_id"].asString() == bob.id ? bobsKey : b64u(32, 0x66));
  }

  const std::string key = newKey(ann);
  for (const auto& [name, sealed] : {std::pair<const char*, Value>{"70 bytes", Value(b64u(70, 2))},
                                     {"72 bytes", Value(b64u(72, 2))},
                                     {"not text", Value(platform::Array{})}}) {
    SCOPED_TRACE(name);
    RawReply reply =
        client_.api("key/push/" + key, Dictionary{{"target_device_id", bob.id}, {"sealed", sealed}}, ann.bearer());
    EXPECT_EQ(reply.status, 400) << reply.body;
  }
  EXPECT_TRUE(waiting(bob, "bob-push").empty()) << "no refused push was queued";
  const std::string sealed = b64u(71, 0x5e);
  RawReply pushed =
      client_.api("key/push/" + key, Dictionary{{"target_device_id", bob.id}, {"sealed", sealed}}, ann.bearer());
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  const Value heard = poll(bob, "bob-push").json();
  ASSERT_EQ(heard["pushes"].count(), 1u);
  EXPECT_EQ(heard["pushes"][0]["sealed"].asString(), sealed);
}

TEST_F(PushTest, APushEndsWithItsKey) {
  const TestDevice ann = device("Ann", "");
  const TestDevice bob = device("Bob", "bob-push");
  befriend(ann, bob);
  const std::string deleted = newKey(ann);
  const std::string kept = newKey(ann);
  // Lifetimes count whole seconds, so a key of one second can end at once
  // when made late in a second: two, made last and pushed first, leave it a
  // second at least to be pushed in.
  const std::string expiring = newKey(ann, 2);
  for (const auto& key : {expiring, deleted, kept}) ASSERT_EQ(push(ann, key, bob).status, 200);
  ASSERT_EQ(client_.api("key/delete/" + deleted, Dictionary{}, ann.bearer()).status, 200);
  // Waits (at most 10 s) for the short key to end, as its owner sees it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (client_.api("key/device/" + expiring, Dictionary{}, ann.bearer()).status == 200 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(keysOf(poll(bob, "bob-push")), std::vector<std::string>{kept});
}

// The channel is the device's: its bearer token and the push id it
// registered. A WebSocket's handshake takes nothing over: on the poll's
// path it is answered as a poll, and /push/channel is no path at all.
TEST_F(PushTest, AChannelOpensOnlyWithTheDevicesTokenAndPushId) {
  const TestDevice bob = device("Bob", "bob-push");
  const TestDevice mute = device("Mute", "");
  const struct {
    const char* name;
    std::string target;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"no token", "/api/v1/push/poll?push_id=bob-push", {}, 401},
      {"a wrong token", "/api/v1/push/poll?push_id=bob-push", {"Authorization: Bearer 00ff"}, 401},
      {"another push id", "/api/v1/push/poll?push_id=other", {bob.bearer()}, 403},
      {"no push id", "/api/v1/push/poll", {bob.bearer()}, 403},
      {"a device without a push id", "/api/v1/push/poll?push_id=", {mute.bearer()}, 403},
      {"a WebSocket's path", "/api/v1/push/channel?push_id=bob-push", {bob.bearer()}, 404},
      {"a WebSocket's handshake",
       "/api/v1/push/channel?push_id=bob-push",
       {bob.bearer(), "Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
        "Sec-WebSocket-Version: 13"},
       404},
      {"a handshake on the poll's path",
       "/api/v1/push/poll?push_id=bob-push&wait=0",
       {bob.bearer(), "Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
        "Sec-WebSocket-Version: 13"},
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_.call("GET", c.target, "", c.headers).status, c.status);
  }
  EXPECT_EQ(client_.call("GET", "/api/v1/push/poll?wait=0&push_id=bob-push", "", {bob.bearer()}).status, 200);
}

// A target's queue (50) is shared out: one sender has 10 places in it, and
// the devices the target's own searches never named (strangers that found
// it by its id) 20 together, so that strangers cannot fill it and its
// friends keep room; a friend is held to its own 10 as well.
TEST_F(PushTest, StrangersCannotFillATargetsQueueForItsFriends) {
  const TestDevice bob = device("Bob", "bob-push");
  const TestDevice ann = device("Ann", "");
  const TestDevice carl = device("Carl", "");
  for (const TestDevice* known : {&ann, &carl}) {
    befriend(*known, bob);
    befriend(bob, *known);
  }
  auto pushes = [&](const TestDevice& from, int count) {
    int queued = 0;
    for (int i = 0; i < count; ++i) {
      RawReply reply = push(from, newKey(from), bob);
      if (reply.status == 200) {
        ++queued;
      } else {
        EXPECT_EQ(reply.status, 429) << reply.body;
        EXPECT_EQ(reply.header("Retry-After"), "60");
      }
    }
    return queued;
  };
  const struct {
    const char* who;
    const TestDevice* known;  // null: a new stranger, who found bob by his id
    int tries;
    int queued;
  } senders[] = {
      {"a stranger, past its own share", nullptr, 13, 10},
      {"a second stranger, to the strangers' share", nullptr, 13, 10},
      {"a third stranger", nullptr, 13, 0},
      {"a fourth stranger", nullptr, 13, 0},
      {"a friend, past its own share", &ann, 11, 10},
      {"another friend", &carl, 5, 5},
  };
  for (const auto& sender : senders) {
    SCOPED_TRACE(sender.who);
    TestDevice from = sender.known ? *sender.known : device(sender.who, "");
    if (!sender.known) befriend(from, bob);
    EXPECT_EQ(pushes(from, sender.tries), sender.queued);
  }
}

// A poll acknowledges at most 100 pushes: the first 100 ids it names are
// taken, the rest are not (and wait to be acknowledged again).
TEST_F(PushTest, APollAcknowledgesAtMostAHundredPushes) {
  const TestDevice ann = device("Ann", "");
  const struct {
    const char* name;
    size_t before;  // ids never sent, named before the push's
    bool taken;
  } cases[] = {
      {"the push's id alone", 0, true},
      {"the push's id the hundredth", 99, true},
      {"the push's id the hundred and first", 100, false},
  };
  int devices = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pushId = "push-" + std::to_string(++devices);
    const TestDevice bob = device("Bob " + std::to_string(devices), pushId);
    befriend(ann, bob);
    const std::string key = newKey(ann);
    ASSERT_EQ(push(ann, key, bob).status, 200);
    const RawReply heard = poll(bob, pushId);
    ASSERT_EQ(keysOf(heard), std::vector<std::string>{key});
    std::string ids;
    for (size_t i = 0; i < c.before; ++i) ids += std::to_string(1'000'000 + i) + ",";
    ids += idsOf(heard);
    const RawReply acknowledging = client_.call("GET", "/api/v1/push/poll?wait=0&push_id=" + pushId + "&ack=" + ids, "",
                                                {bob.bearer()});
    ASSERT_EQ(acknowledging.status, 200);
    if (c.taken) {
      EXPECT_TRUE(nothingWaitsSoon(bob, pushId)) << "the push was acknowledged";
    } else {
      EXPECT_EQ(waiting(bob, pushId), std::vector<std::string>{key}) << "the push was not acknowledged";
    }
  }
}

// Acknowledgements of pushes that are not the device's, or were never
// sent, change nothing and cost what any poll costs: two devices flooding
// polls that name 100 of them each from four connections apiece leave the
// store's workers to everyone else, and a stop ends within its grace.
class PushFloodTest : public PushTest {
 protected:
  PushFloodTest() : PushTest("shutdown_grace_seconds = 2\n") {}
};

TEST_F(PushFloodTest, AFloodOfAcknowledgementsOfPushesNeverSentLeavesOthersServedAndAStopInItsGrace) {
  const TestDevice ann = device("Ann", "");
  const TestDevice bob = device("Bob", "bob-push");
  befriend(ann, bob);
  const std::string key = newKey(ann);
  ASSERT_EQ(push(ann, key, bob).status, 200);
  const std::string bobsPush = idsOf(poll(bob, "bob-push"));
  ASSERT_FALSE(bobsPush.empty());

  std::string ids;
  for (int64_t id = 1; id <= 100; ++id) ids += (id > 1 ? "," : "") + std::to_string(id == 50 ? std::stoll(bobsPush) : id);
  struct Flooder {
    TestDevice device;
    std::string pushId;
    std::unique_ptr<fvtest::RawConnection> connection;
  };
  std::vector<Flooder> flooders;
  for (const std::string name : {"one", "two"}) {
    const TestDevice flooder = device(name, name + "-push");
    for (int i = 0; i < 4; ++i) flooders.push_back({flooder, name + "-push", client_.connect()});
  }
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<std::jthread> senders;
    for (const auto& flooder : flooders) {
      senders.emplace_back([&ids, until, &flooder] {
        const std::string target = "/api/v1/push/poll?wait=0&push_id=" + flooder.pushId + "&ack=" + ids;
        while (std::chrono::steady_clock::now() < until) {
          flooder.connection->send(fvtest::rawRequest("GET", target, "", {flooder.device.bearer()}));
          if (flooder.connection->read(std::chrono::seconds(10)).status == 0) break;
        }
      });
    }
  }
  // Another device is served as if nothing had happened, and bob's push,
  // named by the flood as another device's, still waits for bob.
  auto connection = client_.connect();
  connection->send(fvtest::rawRequest("POST", "/api/v1/device/create", "{}", {"Content-Type: application/json"}));
  EXPECT_EQ(connection->read(std::chrono::seconds(10)).status, 200) << "a registration waited for the flood";
  EXPECT_EQ(waiting(bob, "bob-push"), std::vector<std::string>{key});
  // Polls of the flood waiting, a stop takes its grace at most.
  std::vector<std::unique_ptr<WaitingPoll>> held;
  for (const auto& flooder : flooders) held.push_back(std::make_unique<WaitingPoll>(client_, flooder.device, flooder.pushId));
  server_.signal(SIGTERM);
  EXPECT_EQ(server_.waitForExit(std::chrono::seconds(20)), std::optional<int>(0)) << "the server did not stop";
}

// Each limit is a setting: channels per device (a new one closes the
// oldest), pushes waiting for one device, pushes one device sends a minute.
class PushLimitsTest : public PushTest {
 protected:
  PushLimitsTest()
      : PushTest("max_push_channels_per_device = 2\nmax_queued_pushes_per_device = 2\npushes_per_minute = 4\n"
                 "push_poll_seconds = 60\n") {}
};

TEST_F(PushLimitsTest, ANewPollPastTheLimitAnswersTheOldest) {
  const TestDevice bob = device("Bob", "bob-push");
  WaitingPoll oldest(client_, bob, "bob-push");
  ASSERT_TRUE(channelsOpenSoon(1));
  WaitingPoll middle(client_, bob, "bob-push");
  ASSERT_TRUE(channelsOpenSoon(2));
  WaitingPoll newest(client_, bob, "bob-push");
  const RawReply ended = oldest.answer();
  EXPECT_EQ(ended.status, 200) << "the oldest poll was answered for the new one, long before its wait";
  EXPECT_TRUE(keysOf(ended).empty());
  EXPECT_TRUE(channelsOpenSoon(2));
  EXPECT_EQ(middle.answer(std::chrono::milliseconds(300)).status, 0) << "the middle one still waits";
}

TEST_F(PushLimitsTest, QueuedPushesAndPushesAMinuteAreBounded) {
  const TestDevice ann = device("Ann", "");
  const TestDevice bob = device("Bob", "bob-push");
  const TestDevice carl = device("Carl", "carl-push");
  befriend(ann, bob);
  befriend(ann, carl);
  std::vector<std::string> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(newKey(ann));
  EXPECT_EQ(push(ann, keys[0], bob).status, 200);
  EXPECT_EQ(push(ann, keys[1], bob).status, 200);
  RawReply full = push(ann, keys[2], bob);
  EXPECT_EQ(full.status, 429) << "bob has two pushes waiting";
  EXPECT_EQ(full.header("Retry-After"), "60");
  EXPECT_EQ(push(ann, keys[3], carl).status, 200) << "carl's queue is his own";
  RawReply spent = push(ann, keys[2], carl);
  EXPECT_EQ(spent.status, 429) << "ann has pushed four times this minute";
  EXPECT_FALSE(spent.header("Retry-After").empty());
  EXPECT_EQ(keysOf(poll(bob, "bob-push")), (std::vector<std::string>{keys[0], keys[1]}));
}

// Two instances share one PostgreSQL: a push made through one reaches the
// device whose poll the other holds.
TEST(PushInstances, APushThroughOneInstanceReachesAChannelOfTheOther) {
  fvtest::TemporaryDirectory dir("server-push-instances");
  const std::string database = "database = " + fvtest::PostgresServer::shared().createDatabase() + "\n";
  ServerProcess first(dir.file("first"), kConfiguration + database, "127.0.0.2");
  ServerProcess second(dir.file("second"), kConfiguration + database, "127.0.0.3");
  ApiClient viaFirst(first, "127.0.0.1");
  ApiClient viaSecond(second, "127.0.0.1");
  const TestDevice ann = viaFirst.device("Ann");
  const TestDevice bob = viaSecond.device("Bob");
  ASSERT_EQ(viaSecond.api("device/update", Dictionary{{"push_id", "bob-push"}}, bob.bearer()).status, 200);
  ASSERT_EQ(viaFirst.api("friend/search", Dictionary{{"device", platform::Array{Value(bob.id)}}}, ann.bearer()).status,
            200);
  // Nothing waits for bob yet: the poll is held on the second instance.
  auto held = viaSecond.connect();
  held->send(fvtest::rawRequest("GET", "/api/v1/push/poll?push_id=bob-push", "", {bob.bearer()}));
  EXPECT_EQ(held->read(std::chrono::milliseconds(300)).status, 0);
  const std::string key = createKey(viaFirst, ann, files({{"a", 1}})).json()["key"].asString();
  RawReply pushed = viaFirst.api("key/push/" + key, Dictionary{{"target_device_id", bob.id}}, ann.bearer());
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  const RawReply heard = held->read(std::chrono::seconds(10));
  ASSERT_EQ(heard.json()["pushes"].count(), 1u) << heard.body;
  EXPECT_EQ(heard.json()["pushes"][0]["akey"].asString(), key);
}

// The command on two homes and two instances: one waits for a pushed key
// (present nearby), the other sends to it by the name the send screen
// shows, and the file arrives.
TEST(PushInstances, TheCommandSendsToADeviceByNameAndTheWaitingOneReceives) {
  fvtest::TemporaryDirectory dir("server-push-command");
  const std::string database = "database = " + fvtest::PostgresServer::shared().createDatabase() + "\n";
  ServerProcess first(dir.file("first"), kConfiguration + database, "127.0.0.2");
  ServerProcess second(dir.file("second"), kConfiguration + database, "127.0.0.3");
  const std::string file = (dir.path() / "notes \x1b[31mred.txt").string();
  fvtest::writeTestFile(file, 50'000, 7);
  const std::string received = (dir.path() / "received").string();
  const std::string receiverErrors = (dir.path() / "receiver-errors").string();
  fvtest::ChildProcess receiver(FERROVANE_EXECUTABLE,
                                {"receive", "--server", second.apiUrl(), "--home", (dir.path() / "b").string(), "-o",
                                 received, "-y", "--wait"},
                                receiverErrors);
  const std::string waiting = receiver.readLine(std::chrono::seconds(30));
  ASSERT_TRUE(waiting.starts_with("waiting for a pushed key as ")) << waiting;

  // How the sender's screen names the waiting device: what a search nearby lists.
  ApiClient viaFirst(first, "127.0.0.1");
  const TestDevice looker = viaFirst.device("looker");
  const Value nearby = viaFirst.api("device/nearby/search", Dictionary{}, looker.bearer()).json();
  ASSERT_EQ(nearby["device"].count(), 1u) << platform::jsonEncode(nearby).value_or("");
  const std::string label =
      nearby["device"][0]["profile_name"].asString().str() + " (" + nearby["device"][0]["device_name"].asString().str() + ")";
  EXPECT_EQ(waiting, "waiting for a pushed key as " + label + " (Ctrl-C stops)") << "as a sender's list names it";

  // Plain: an encrypted list refuses a name with a control character (the
  // format's rule), and this push is about what the receiver says of one.
  fvtest::ChildProcess sender(FERROVANE_EXECUTABLE, {"send", "--server", first.apiUrl(), "--home",
                                                     (dir.path() / "a").string(), "--park", "--plain", "--to", label,
                                                     file});
  std::string key;
  std::vector<std::string> said;
  for (std::string line = sender.readLine(std::chrono::seconds(30)); !line.empty();
       line = sender.readLine(std::chrono::seconds(30))) {
    said.push_back(line);
    if (line.starts_with("key: ")) key = line.substr(5);
  }
  EXPECT_EQ(sender.waitForExit(), 0);
  ASSERT_FALSE(key.empty());
  EXPECT_NE(std::find(said.begin(), said.end(), "pushed to: " + label), said.end()) << testing::PrintToString(said);

  const std::string pushed = receiver.readLine(std::chrono::seconds(30));
  EXPECT_TRUE(pushed.starts_with("pushed: " + key + " (A key from ")) << pushed;
  std::vector<std::string> lines;
  for (std::string line = receiver.readLine(); !line.empty(); line = receiver.readLine()) lines.push_back(line);
  EXPECT_EQ(receiver.waitForExit(), 0) << testing::PrintToString(lines) << [&] {
    std::ifstream text(receiverErrors);
    return std::string(std::istreambuf_iterator<char>(text), {});
  }();
  ASSERT_FALSE(lines.empty());
  // A name sent with a control character is said escaped.
  EXPECT_EQ(lines.front().find('\x1b'), std::string::npos) << lines.front();
  std::vector<std::filesystem::path> saved;
  for (const auto& entry : std::filesystem::directory_iterator(received)) saved.push_back(entry.path());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(fvtest::sha256OfFile(saved.front().string()), fvtest::sha256OfFile(file));

  // A name that finds no device costs no key, and says so.
  const std::string errors = (dir.path() / "errors").string();
  fvtest::ChildProcess lost(FERROVANE_EXECUTABLE, {"send", "--server", first.apiUrl(), "--home",
                                                   (dir.path() / "a").string(), "--park", "--to", "nobody", file},
                            errors);
  EXPECT_EQ(lost.readLine(std::chrono::seconds(30)), "");
  EXPECT_EQ(lost.waitForExit(), 1);
  std::ifstream errorText(errors);
  const std::string text(std::istreambuf_iterator<char>(errorText), {});
  EXPECT_NE(text.find("no device named nobody"), std::string::npos) << text;
}

TEST(PushCommand, AWaitWithoutATerminalNeedsAYes) {
  fvtest::TemporaryDirectory dir("server-push-usage");
  fvtest::ChildProcess waiting(FERROVANE_EXECUTABLE, {"receive", "--home", dir.path().string(), "--wait"},
                               (dir.path() / "err").string());
  EXPECT_EQ(waiting.waitForExit(), 2);
  fvtest::ChildProcess keyed(FERROVANE_EXECUTABLE, {"receive", "--home", dir.path().string(), "--wait", "-y", "123"},
                             (dir.path() / "err").string());
  EXPECT_EQ(keyed.waitForExit(), 2);
}

}  // namespace
}  // namespace fvserver
