// The key exchange's mailbox and the typed parked key's slot, through the
// program: who may post into an exchange, what a failure ends, and what a
// flood of posts or guesses is answered. The messages here are opaque
// texts: the server never reads them (the clients' tests run the real
// exchange through it).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include <memory>
#include <string>

#include "platform/core/Json.h"
#include "server/ServerTestSupport.h"
#include "testing/TemporaryDirectory.h"
#include "testing/postgres/PostgresServer.h"

namespace fvserver {
namespace {

using fvtest::ApiClient;
using fvtest::RawConnection;
using fvtest::RawReply;
using fvtest::ServerProcess;
using fvtest::TestDevice;

class ServerKeyExchange : public testing::Test {
 protected:
  ServerKeyExchange() : dir_("server-exchange"), server_(dir_.file("data"), "pairing_wait_seconds = 5\n"),
                        client_(server_, "127.0.0.1") {}

  static std::string body(const std::string& key, int step, std::optional<std::string> message = std::nullopt,
                          bool failed = false) {
    platform::Dictionary fields{{"key", key}, {"step", int64_t{step}}};
    if (message) fields.set("message", *message);
    if (failed) fields.set("failed", true);
    return platform::jsonEncode(platform::Value(fields)).value_or("{}");
  }
  // A post whose reply is read later (a side that waits).
  std::unique_ptr<RawConnection> start(const TestDevice& device, const std::string& text,
                                       const std::string& source = "127.0.0.1") {
    auto connection = std::make_unique<RawConnection>(server_.address(), server_.port(), source);
    connection->send(fvtest::rawRequest("POST", "/api/v1/files/exchange", text,
                                        {device.bearer(), "Content-Type: application/json"}));
    return connection;
  }
  RawReply post(const TestDevice& device, const std::string& text, const std::string& source = "127.0.0.1") {
    return start(device, text, source)->read();
  }
  std::string deviceKey(const TestDevice& owner) {
    auto made = fvtest::createKey(client_, owner, fvtest::files({{"a.txt", 3}}), 3600, false);
    EXPECT_EQ(made.status, 200) << made.body;
    return made.json()["key"].asString().str();
  }
  // The sender's first message, read by the receiver: the sender's request,
  // waiting for the answer, is returned.
  std::unique_ptr<RawConnection> exchangeUpToTheAnswer(const TestDevice& sender, const TestDevice& receiver,
                                                       const std::string& key) {
    auto senderWaits = start(sender, body(key, 1, "one"));
    auto fetched = post(receiver, body(key, 0));
    EXPECT_EQ(fetched.json()["message"].asString(), "one") << fetched.body;
    return senderWaits;
  }

  fvtest::TemporaryDirectory dir_;
  ServerProcess server_;
  ApiClient client_;
};

// Each side's message reaches the other while it waits, in order; the
// sender's last one is "sent" at once.
TEST_F(ServerKeyExchange, TheThreeMessagesReachTheOtherSideInOrder) {
  const TestDevice sender = client_.device("sender");
  const TestDevice receiver = client_.device("receiver");
  const std::string key = deviceKey(sender);

  auto receiverWaits = start(receiver, body(key, 0));
  auto senderWaits = start(sender, body(key, 1, "one"));
  auto first = receiverWaits->read();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.json()["step"].asInt(), 1);
  EXPECT_EQ(first.json()["message"].asString(), "one");

  auto receiverWaitsForLast = start(receiver, body(key, 2, "two"));
  auto second = senderWaits->read();
  EXPECT_EQ(second.json()["step"].asInt(), 2) << second.body;
  EXPECT_EQ(second.json()["message"].asString(), "two");

  auto sent = post(sender, body(key, 3, "three"));
  EXPECT_EQ(sent.json()["state"].asString(), "sent") << sent.body;
  auto third = receiverWaitsForLast->read();
  EXPECT_EQ(third.json()["step"].asInt(), 3) << third.body;
  EXPECT_EQ(third.json()["message"].asString(), "three");

  // A side that waits with nothing to come is told to post again.
  auto again = post(receiver, body(key, 0));
  EXPECT_EQ(again.json()["message"].asString(), "one") << "what was posted stays to be read again";
}

// A failure either side reports ends the exchange for both, ends the key,
// and no second exchange can start under it.
TEST_F(ServerKeyExchange, AFailureEndsTheExchangeForBothAndTheKeyWithIt) {
  for (const bool senderFails : {true, false}) {
    SCOPED_TRACE(senderFails ? "the sender reports it" : "the receiver reports it");
    const TestDevice sender = client_.device("sender");
    const TestDevice receiver = client_.device("receiver");
    const std::string key = deviceKey(sender);
    auto senderWaits = exchangeUpToTheAnswer(sender, receiver, key);
    if (senderFails) {
      // The answer's tag did not check.
      auto receiverWaits = start(receiver, body(key, 2, "a wrong guess"));
      auto answer = senderWaits->read();
      ASSERT_EQ(answer.json()["message"].asString(), "a wrong guess") << answer.body;
      EXPECT_EQ(post(sender, body(key, 1, std::nullopt, true)).json()["state"].asString(), "failed");
      EXPECT_EQ(receiverWaits->read().json()["state"].asString(), "failed");
    } else {
      // The first message did not check.
      EXPECT_EQ(post(receiver, body(key, 0, std::nullopt, true)).json()["state"].asString(), "failed");
      EXPECT_EQ(senderWaits->read().json()["state"].asString(), "failed");
    }
    // The key is gone once the failure is answered: a new receiver and a
    // search find nothing.
    const TestDevice another = client_.device("another");
    EXPECT_EQ(post(another, body(key, 0)).status, 404);
    EXPECT_EQ(client_.api("key/search/" + key, platform::Dictionary{}, receiver.bearer()).status, 404);
  }
}

// Nobody but the receiver that answered reads the last message or ends the
// exchange; nobody replaces a message posted, or posts another side's step.
TEST_F(ServerKeyExchange, AThirdPartyCannotReadJoinOrEndSomeoneElsesExchange) {
  const TestDevice sender = client_.device("sender");
  const TestDevice receiver = client_.device("receiver");
  const TestDevice stranger = client_.device("stranger");
  const std::string key = deviceKey(sender);
  auto senderWaits = exchangeUpToTheAnswer(sender, receiver, key);
  auto receiverWaits = start(receiver, body(key, 2, "two"));
  ASSERT_EQ(senderWaits->read().json()["message"].asString(), "two");

  struct Case {
    const char* what;
    const TestDevice* device;
    std::string body;
  };
  const Case cases[] = {
      {"a stranger waits for the last message", &stranger, body(key, 2)},
      {"a stranger answers too", &stranger, body(key, 2, "mine")},
      {"a stranger ends it", &stranger, body(key, 2, std::nullopt, true)},
      {"a stranger starts over", &stranger, body(key, 0)},
      {"the receiver posts another answer", &receiver, body(key, 2, "changed")},
      {"the receiver posts the sender's step", &receiver, body(key, 3, "three")},
      {"the sender posts the receiver's step", &sender, body(key, 2, "two")},
      {"the sender replaces its first message", &sender, body(key, 1, "other")},
  };
  for (const auto& one : cases) {
    auto refused = post(*one.device, one.body);
    EXPECT_EQ(refused.status, 409) << one.what << ": " << refused.body;
  }
  // The exchange goes on untouched.
  EXPECT_EQ(post(sender, body(key, 3, "three")).json()["state"].asString(), "sent");
  EXPECT_EQ(receiverWaits->read().json()["message"].asString(), "three");
}

// What a hostile client sends is refused before it costs anything: a long
// message, a body of the wrong shape, a parked key, no token.
TEST_F(ServerKeyExchange, MalformedOversizeAndUnauthenticatedPostsAreRefused) {
  const TestDevice sender = client_.device("sender");
  const std::string key = deviceKey(sender);
  auto parked = fvtest::createKey(client_, sender, fvtest::files({{"p.txt", 3}}));
  const std::string parkedKey = parked.json()["key"].asString().str();
  const TestDevice nobody{"", "", "not-a-token"};

  struct Case {
    const char* what;
    const TestDevice* device;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"a message past 1 KiB", &sender, body(key, 1, std::string(1025, 'x')), 413},
      {"not an object", &sender, "[1, 2]", 400},
      {"a step that is text", &sender, R"({"key": ")" + key + R"(", "step": "1"})", 400},
      {"a message that is a number", &sender, R"({"key": ")" + key + R"(", "step": 1, "message": 7})", 400},
      {"no such key", &sender, body("000000", 1, "one"), 404},
      {"a parked key", &sender, body(parkedKey, 1, "one"), 409},
      {"no token", &nobody, body(key, 1, "one"), 401},
      {"a step of no side", &sender, body(key, 7, "one"), 409},
  };
  for (const auto& one : cases) {
    auto refused = post(*one.device, one.body);
    EXPECT_EQ(refused.status, one.status) << one.what << ": " << refused.body;
  }
  // A message of exactly the most is taken.
  EXPECT_EQ(post(sender, body(key, 1, std::string(1024, 'x'))).json()["state"].asString(), "waiting");
}

// A device that answers exchanges in a loop (each answer a guess that ends
// someone's key) is stopped after its guesses of the hour; an exchange that
// completes gives its guess back.
TEST_F(ServerKeyExchange, AGuesserRunsOutOfAnswersWhileCompletedExchangesCostNothing) {
  const TestDevice sender = client_.device("sender");
  const TestDevice honest = client_.device("honest");
  for (int round = 0; round < 12; ++round) {
    const std::string key = deviceKey(sender);
    auto senderWaits = exchangeUpToTheAnswer(sender, honest, key);
    auto answered = start(honest, body(key, 2, "two"));
    ASSERT_EQ(senderWaits->read().json()["message"].asString(), "two") << "round " << round;
    ASSERT_EQ(post(sender, body(key, 3, "three")).json()["state"].asString(), "sent");
    ASSERT_EQ(answered->read().json()["message"].asString(), "three");
  }

  const TestDevice guesser = client_.device("guesser");
  int answered = 0;
  RawReply refused;
  for (int round = 0; round < 12; ++round) {
    const std::string key = deviceKey(sender);
    auto senderWaits = exchangeUpToTheAnswer(sender, guesser, key);
    auto guess = start(guesser, body(key, 2, "guess"), "127.0.0.3");
    if (auto reply = senderWaits->read(); reply.json()["message"].asString() != "guess") {
      refused = guess->read();
      break;
    }
    ++answered;
    EXPECT_EQ(post(sender, body(key, 1, std::nullopt, true)).json()["state"].asString(), "failed");
    EXPECT_EQ(guess->read().json()["state"].asString(), "failed");
  }
  EXPECT_EQ(answered, 10);
  EXPECT_EQ(refused.status, 429);
  EXPECT_FALSE(refused.header("Retry-After").empty());
}

// A device that floods an exchange with first posts spends its look-ups
// like any search and is answered 429 past them; the exchange itself is
// untouched, and its sender's posts again (it waits on) cost nothing.
TEST_F(ServerKeyExchange, AFloodOfPostsSpendsTheLookupBudgetAndLeavesTheExchangeAlone) {
  const TestDevice sender = client_.device("sender");
  const TestDevice flooder = client_.device("flooder");
  const std::string key = deviceKey(sender);
  auto senderWaits = start(sender, body(key, 1, "one"));
  int answered = 0;
  RawReply refused;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    auto reply = post(flooder, body(key, 0), "127.0.0.3");
    if (reply.status != 200) {
      refused = reply;
      break;
    }
    EXPECT_EQ(reply.json()["message"].asString(), "one");
    ++answered;
  }
  // The budget, plus what refilled (one a second) while the flood ran.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_GE(answered, 60) << "lookups_per_minute";
  EXPECT_LE(answered, 60 + static_cast<int>(std::ceil(seconds))) << seconds << " s";
  EXPECT_EQ(refused.status, 429);
  EXPECT_FALSE(refused.header("Retry-After").empty());

  // The real receiver, from elsewhere, goes on as if nothing happened (the
  // sender waits again: its first wait may have run out meanwhile).
  EXPECT_EQ(senderWaits->read().status, 200);
  senderWaits = start(sender, body(key, 1));
  const TestDevice receiver = client_.device("receiver");
  auto receiverWaits = start(receiver, body(key, 2, "two"));
  EXPECT_EQ(senderWaits->read().json()["message"].asString(), "two");
  EXPECT_EQ(post(sender, body(key, 3, "three")).json()["state"].asString(), "sent");
  EXPECT_EQ(receiverWaits->read().json()["message"].asString(), "three");
}

// A typed parked key's slot is kept with the key and handed to whoever
// finds it by its digits; a slot of another size, or on a device-to-device
// key, is refused.
TEST_F(ServerKeyExchange, AParkedKeysSlotIsGivenOnceByItsOwnerAndHandedToWhoeverFindsTheKey) {
  const TestDevice sender = client_.device("sender");
  const TestDevice receiver = client_.device("receiver");
  const std::string slot = platform::base64Encode(platform::Bytes(44, 0xd5), platform::Base64Alphabet::UrlSafe,
                                                  platform::Base64Padding::Unpadded);
  auto made = client_.api("key/create",
                          platform::Dictionary{{"timeout", 3600},
                                               {"async", true},
                                               {"file", fvtest::files({{"a.txt", 3}})},
                                               {"slot", slot}},
                          sender.bearer());
  ASSERT_EQ(made.status, 200) << made.body;
  auto found = client_.api("key/search/" + made.json()["key"].asString().str(), platform::Dictionary{},
                           receiver.bearer());
  EXPECT_EQ(found.json()["slot"].asString(), slot);
  auto plain = fvtest::createKey(client_, sender, fvtest::files({{"b.txt", 3}}));
  EXPECT_TRUE(client_.api("key/search/" + plain.json()["key"].asString().str(), platform::Dictionary{},
                          receiver.bearer())
                  .json()["slot"]
                  .isNull());

  // Given after the key is made, as its digits are known only then: once,
  // by its owner, on a parked key.
  const std::string laterKey = plain.json()["key"].asString().str();
  EXPECT_EQ(client_.api("key/slot/" + laterKey, platform::Dictionary{{"slot", slot}}, receiver.bearer()).status, 404)
      << "another device's key reads as none";
  EXPECT_EQ(client_.api("key/slot/" + laterKey, platform::Dictionary{{"slot", slot}}, sender.bearer()).status, 200);
  EXPECT_EQ(client_.api("key/slot/" + laterKey, platform::Dictionary{{"slot", slot}}, sender.bearer()).status, 200)
      << "the same slot again, as after a lost answer, is answered as the first";
  const std::string another = platform::base64Encode(platform::Bytes(44, 0x2a), platform::Base64Alphabet::UrlSafe,
                                                     platform::Base64Padding::Unpadded);
  EXPECT_EQ(client_.api("key/slot/" + laterKey, platform::Dictionary{{"slot", another}}, sender.bearer()).status, 409)
      << "a slot is never replaced";
  EXPECT_EQ(client_.api("key/search/" + laterKey, platform::Dictionary{}, receiver.bearer()).json()["slot"].asString(),
            slot);
  const std::string deviceKeyText = deviceKey(sender);
  EXPECT_EQ(client_.api("key/slot/" + deviceKeyText, platform::Dictionary{{"slot", slot}}, sender.bearer()).status,
            400);

  struct Case {
    const char* what;
    platform::Value slot;
    bool parked;
  };
  const Case cases[] = {
      {"43 bytes", platform::base64Encode(platform::Bytes(43, 1), platform::Base64Alphabet::UrlSafe,
                                          platform::Base64Padding::Unpadded), true},
      {"45 bytes", platform::base64Encode(platform::Bytes(45, 1), platform::Base64Alphabet::UrlSafe,
                                          platform::Base64Padding::Unpadded), true},
      {"padded", slot + "=", true},
      {"not text", int64_t{44}, true},
      {"a device-to-device key", slot, false},
  };
  for (const auto& one : cases) {
    auto refused = client_.api("key/create",
                               platform::Dictionary{{"timeout", 3600},
                                                    {"async", one.parked},
                                                    {"file", fvtest::files({{"a.txt", 3}})},
                                                    {"slot", one.slot}},
                               sender.bearer());
    EXPECT_EQ(refused.status, 400) << one.what << ": " << refused.body;
  }
}

// Several instances behind one name share the store, not the mailbox: a
// post that reaches an instance other than the key's is sent to the key's
// (421, "Location"), where both sides meet.
TEST(ServerKeyExchangeInstances, APostToAnotherInstanceIsSentToTheKeysOwn) {
  fvtest::TemporaryDirectory dir("server-exchange-instances");
  const std::string database = "database = " + fvtest::PostgresServer::shared().createDatabase() + "\n";
  ServerProcess first(dir.file("first"), database + "pairing_wait_seconds = 5\n", "127.0.0.2");
  ServerProcess second(dir.file("second"), database + "pairing_wait_seconds = 5\n", "127.0.0.3");
  ApiClient viaFirst(first, "127.0.0.1");
  ApiClient viaSecond(second, "127.0.0.1");
  const TestDevice sender = viaFirst.device("sender");
  const TestDevice receiver = viaSecond.device("receiver");
  auto made = fvtest::createKey(viaFirst, sender, fvtest::files({{"a.txt", 3}}), 3600, false);
  const std::string key = made.json()["key"].asString().str();
  const std::string waitForTheFirst = platform::jsonEncode(platform::Value(platform::Dictionary{{"key", key}, {"step", int64_t{0}}})).value();

  auto elsewhere = viaSecond.call("POST", "/api/v1/files/exchange", waitForTheFirst,
                                  {receiver.bearer(), "Content-Type: application/json"});
  EXPECT_EQ(elsewhere.status, 421) << elsewhere.body;
  EXPECT_EQ(elsewhere.header("Location"), first.apiUrl());
  EXPECT_EQ(elsewhere.json()["server"].asString(), first.apiUrl());

  // At the key's own instance the exchange goes on (the token works there too).
  auto senderWaits = std::make_unique<RawConnection>(first.address(), first.port(), "127.0.0.1");
  senderWaits->send(fvtest::rawRequest(
      "POST", "/api/v1/files/exchange",
      platform::jsonEncode(platform::Value(platform::Dictionary{{"key", key}, {"step", int64_t{1}}, {"message", "one"}}))
          .value(),
      {sender.bearer(), "Content-Type: application/json"}));
  auto there = viaFirst.call("POST", "/api/v1/files/exchange", waitForTheFirst, {receiver.bearer(), "Content-Type: application/json"});
  EXPECT_EQ(there.json()["message"].asString(), "one") << there.body;
}

}  // namespace
}  // namespace fvserver
