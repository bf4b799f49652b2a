// Pushes of keys through ferrovane-server's channels, against the built
// server: a WebSocket and a long-poll hear keys pushed to their device,
// acknowledge them, and hear them again when they did not; who may push
// what to whom; the limits; a restart and a second instance lose nothing.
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

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "engine/EngineTestSupport.h"
#include "platform/core/Json.h"
#include "testing/ChildProcess.h"
#include "server/ServerTestSupport.h"
#include "testing/TemporaryDirectory.h"
#include "testing/postgres/PostgresServer.h"

namespace fvserver {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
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
    "push_poll_seconds = 2\n"
    "sweep_interval_seconds = 0.2\n";

// A device's WebSocket push channel, as a client keeps it.
class PushSocket {
 public:
  PushSocket(const ServerProcess& server, const TestDevice& device, const std::string& pushId) {
    beast::get_lowest_layer(socket_).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(socket_).connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(server.address()),
                                       static_cast<unsigned short>(server.port())));
    socket_.set_option(websocket::stream_base::decorator([token = device.token](websocket::request_type& request) {
      request.set(beast::http::field::authorization, "Bearer " + token);
    }));
    websocket::response_type response;
    beast::error_code error;
    socket_.handshake(response, server.address(), "/api/v1/push/channel?push_id=" + pushId, error);
    status_ = static_cast<int>(response.result_int());
    beast::get_lowest_layer(socket_).expires_never();
  }
  // 101 once open.
  int status() const { return status_; }

  // The next message, or null when none comes within `wait` (or the server closed).
  Value next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    if (!reading_) {
      reading_ = true;
      socket_.async_read(incoming_, [this](beast::error_code error, size_t) {
        reading_ = false;
        if (error) {
          closed_ = true;
          return;
        }
        got_ = beast::buffers_to_string(incoming_.data());
        incoming_.consume(incoming_.size());
      });
    }
    io_.restart();
    io_.run_for(wait);
    if (reading_) return Value();
    auto message = std::exchange(got_, "");
    return platform::jsonDecode(message).value_or(Value());
  }
  // The keys of the next message's pushes, acknowledged when `acknowledge`.
  std::vector<std::string> nextKeys(bool acknowledge = true, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::vector<std::string> keys;
    platform::Array ids;
    const Value message = next(wait);
    for (const auto& push : message["pushes"].asArray()) {
      keys.push_back(push["akey"].asString());
      ids.push_back(push["id"]);
    }
    if (acknowledge && !ids.empty()) send(Dictionary{{"ack", ids}});
    return keys;
  }
  void send(const Value& message) {
    socket_.write(boost::asio::buffer(platform::jsonEncode(message).value_or("{}")));
  }
  // One text message as it is; false once the connection is gone.
  bool sendText(const std::string& text) {
    beast::error_code error;
    socket_.write(boost::asio::buffer(text), error);
    return !error;
  }
  bool closed() const { return closed_; }

 private:
  boost::asio::io_context io_;
  websocket::stream<beast::tcp_stream> socket_{io_};
  beast::flat_buffer incoming_;
  std::string got_;
  bool reading_ = false;
  bool closed_ = false;
  int status_ = 0;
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
  // The headers of a WebSocket handshake, with the device's token.
  static std::vector<std::string> upgrade(const TestDevice& device) {
    std::vector<std::string> headers{"Upgrade: websocket", "Connection: Upgrade",
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"};
    if (!device.token.empty()) headers.push_back(device.bearer());
    return headers;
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

TEST_F(PushTest, APushReachesTheTargetsOpenSocketWhichAcknowledgesIt) {
  const TestDevice ann = device("Ann", "");
  const TestDevice bob = device("Bob", "bob-push");
  befriend(ann, bob);
  PushSocket channel(server_, bob, "bob-push");
  ASSERT_EQ(channel.status(), 101);
  const std::string key = newKey(ann);
  RawReply pushed = push(ann, key, bob);
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  EXPECT_EQ(pushed.json()["received_device_id"].asString(), bob.id);
  const Value message = channel.next();
  ASSERT_EQ(message["pushes"].count(), 1u) << platform::jsonEncode(message).value_or("");
  EXPECT_EQ(message["pushes"][0]["akey"].asString(), key);
  EXPECT_EQ(message["pushes"][0]["alert"].asString(), "A key from Ann");
  channel.send(Dictionary{{"ack", platform::Array{message["pushes"][0]["id"]}}});
  // Acknowledged: a new channel hears nothing of it.
  EXPECT_TRUE(keysOf(poll(bob, "bob-push")).empty());
}

TEST_F(PushTest, APushNotAcknowledgedIsSentAgainOnTheNextChannel) {
  const TestDevice ann = device("Ann", "");
  const TestDevice bob = device("Bob", "bob-push");
  befriend(ann, bob);
  const std::string key = newKey(ann);
  {
    PushSocket channel(server_, bob, "bob-push");
    ASSERT_EQ(push(ann, key, bob).status, 200);
    EXPECT_EQ(channel.nextKeys(false), std::vector<std::string>{key});
  }
  // The connection dropped after the send: the push is still there.
  PushSocket again(server_, bob, "bob-push");
  EXPECT_EQ(again.nextKeys(true), std::vector<std::string>{key});
  // Acknowledged now: neither a poll nor a third socket hears it.
  PushSocket third(server_, bob, "bob-push");
  EXPECT_TRUE(third.nextKeys(true, std::chrono::milliseconds(500)).empty());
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
  // Nothing yet: the poll waits (push_poll_seconds = 2), then the push answers it.
  EXPECT_EQ(connection->read(std::chrono::milliseconds(300)).status, 0);
  ASSERT_EQ(push(ann, key, bob).status, 200);
  RawReply reply = connection->read(std::chrono::seconds(10));
  EXPECT_EQ(keysOf(reply), std::vector<std::string>{key}) << reply.body;
  // With nothing waiting, a poll ends empty after its wait.
  auto idle = client_.connect();
  idle->send(fvtest::rawRequest("GET", "/api/v1/push/poll?push_id=bob-push&ack=" +
                                            std::to_string(reply.json()["pushes"][0]["id"].asInt()),
                                "", {bob.bearer()}));
  RawReply empty = idle->read(std::chrono::seconds(10));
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
// registered, over a WebSocket handshake on that path.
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
      {"the socket's path without an upgrade", "/api/v1/push/channel?push_id=bob-push", {bob.bearer()}, 400},
      {"a socket with another push id", "/api/v1/push/channel?push_id=other", upgrade(bob), 403},
      {"a socket without a token", "/api/v1/push/channel?push_id=bob-push", upgrade({}), 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_.call("GET", c.target, "", c.headers).status, c.status);
  }
  EXPECT_EQ(PushSocket(server_, bob, "bob-push").status(), 101);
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

// What a socket may send: a message of at most 4 KiB carrying at most 100
// acknowledgements. At each limit the message is taken; one past either
// closes the channel, and nothing in that message is acknowledged.
TEST_F(PushTest, AMessagePastItsSizeOrItsAcknowledgementsClosesTheChannelAndAcknowledgesNothing) {
  const TestDevice ann = device("Ann", "");
  const struct {
    const char* name;
    size_t bytes;   // the message padded with spaces to this size (0: as it is)
    size_t others;  // ids never sent, acknowledged beside the push's
    bool taken;
  } cases[] = {
      {"4 KiB", 4096, 0, true},
      {"a byte past 4 KiB", 4097, 0, false},
      {"100 acknowledgements", 0, 99, true},
      {"101 acknowledgements", 0, 100, false},
  };
  int devices = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pushId = "push-" + std::to_string(++devices);
    const TestDevice bob = device("Bob " + std::to_string(devices), pushId);
    befriend(ann, bob);
    PushSocket channel(server_, bob, pushId);
    ASSERT_EQ(channel.status(), 101);
    const std::string key = newKey(ann);
    ASSERT_EQ(push(ann, key, bob).status, 200);
    const Value message = channel.next();
    ASSERT_EQ(message["pushes"].count(), 1u);
    platform::Array ids{message["pushes"][0]["id"]};
    for (size_t i = 0; i < c.others; ++i) ids.push_back(Value(static_cast<int64_t>(1'000'000 + i)));
    std::string text = platform::jsonEncode(Value(Dictionary{{"ack", ids}})).value_or("");
    if (c.bytes > 0) {
      ASSERT_LE(text.size(), c.bytes);
      text.append(c.bytes - text.size(), ' ');
    }
    ASSERT_TRUE(channel.sendText(text));
    if (c.taken) {
      EXPECT_TRUE(nothingWaitsSoon(bob, pushId)) << "the push was acknowledged";
      // And the channel still hears the next push.
      const std::string next = newKey(ann);
      ASSERT_EQ(push(ann, next, bob).status, 200);
      EXPECT_EQ(channel.nextKeys(true), std::vector<std::string>{next});
    } else {
      EXPECT_TRUE(channel.next(std::chrono::seconds(5)).isNull());
      EXPECT_TRUE(channel.closed()) << "the server closed the channel";
      EXPECT_EQ(waiting(bob, pushId), std::vector<std::string>{key}) << "nothing in the message was acknowledged";
    }
  }
}

// Acknowledgements of pushes a channel was never sent cost the server
// nothing: two devices flooding their four sockets each with them leave the
// store's workers to everyone else, and a stop ends within its grace.
class PushFloodTest : public PushTest {
 protected:
  PushFloodTest() : PushTest("shutdown_grace_seconds = 2\n") {}
};

TEST_F(PushFloodTest, AFloodOfAcknowledgementsOfPushesNeverSentLeavesOthersServedAndAStopInItsGrace) {
  std::vector<std::unique_ptr<PushSocket>> sockets;
  for (const std::string name : {"one", "two"}) {
    const TestDevice flooder = device(name, name + "-push");
    for (int i = 0; i < 4; ++i) {
      sockets.push_back(std::make_unique<PushSocket>(server_, flooder, name + "-push"));
      ASSERT_EQ(sockets.back()->status(), 101);
    }
  }
  platform::Array ids;
  for (int64_t id = 1; id <= 100; ++id) ids.push_back(Value(id));
  const std::string flood = platform::jsonEncode(Value(Dictionary{{"ack", ids}})).value_or("");
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<std::jthread> senders;
    for (auto& socket : sockets) {
      senders.emplace_back([&flood, until, socket = socket.get()] {
        while (std::chrono::steady_clock::now() < until && socket->sendText(flood)) {
        }
      });
    }
  }
  // Another device is served as if nothing had happened.
  auto connection = client_.connect();
  connection->send(fvtest::rawRequest("POST", "/api/v1/device/create", "{}", {"Content-Type: application/json"}));
  EXPECT_EQ(connection->read(std::chrono::seconds(10)).status, 200) << "a registration waited for the flood";
  // The flood's sockets still open, a stop takes its grace at most.
  server_.signal(SIGTERM);
  EXPECT_EQ(server_.waitForExit(std::chrono::seconds(20)), std::optional<int>(0)) << "the server did not stop";
}

// Each limit is a setting: channels per device (a new one closes the
// oldest), pushes waiting for one device, pushes one device sends a minute.
class PushLimitsTest : public PushTest {
 protected:
  PushLimitsTest()
      : PushTest("max_push_channels_per_device = 2\nmax_queued_pushes_per_device = 2\npushes_per_minute = 4\n") {}
};

TEST_F(PushLimitsTest, ANewChannelPastTheLimitClosesTheOldest) {
  const TestDevice bob = device("Bob", "bob-push");
  PushSocket oldest(server_, bob, "bob-push");
  PushSocket middle(server_, bob, "bob-push");
  ASSERT_EQ(oldest.status(), 101);
  PushSocket newest(server_, bob, "bob-push");
  ASSERT_EQ(newest.status(), 101);
  EXPECT_TRUE(oldest.next(std::chrono::seconds(5)).isNull());
  EXPECT_TRUE(oldest.closed()) << "the oldest channel was closed for the new one";
  EXPECT_TRUE(middle.next(std::chrono::milliseconds(300)).isNull());
  EXPECT_FALSE(middle.closed());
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
// device whose channel the other holds.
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
  PushSocket channel(second, bob, "bob-push");
  ASSERT_EQ(channel.status(), 101);
  const std::string key = createKey(viaFirst, ann, files({{"a", 1}})).json()["key"].asString();
  RawReply pushed = viaFirst.api("key/push/" + key, Dictionary{{"target_device_id", bob.id}}, ann.bearer());
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  EXPECT_EQ(channel.nextKeys(true), std::vector<std::string>{key});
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
  fvtest::ChildProcess receiver(FERROVANE_EXECUTABLE, {"receive", "--server", second.apiUrl(), "--home",
                                                       (dir.path() / "b").string(), "-o", received, "-y", "--wait"});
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

  fvtest::ChildProcess sender(FERROVANE_EXECUTABLE, {"send", "--server", first.apiUrl(), "--home",
                                                     (dir.path() / "a").string(), "--park", "--to", label, file});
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
  EXPECT_EQ(receiver.waitForExit(), 0) << testing::PrintToString(lines);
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
