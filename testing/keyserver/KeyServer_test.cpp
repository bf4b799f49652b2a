#include "testing/keyserver/KeyServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/core/Url.h"
#include "server/work/ServerEnv.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TestCertificates.h"
#include "testing/keyserver/KeyServerClient_test.h"

namespace fvtest {
namespace {

using namespace std::chrono_literals;
using platform::Array;
using platform::Dictionary;
using platform::Value;
using scripted::Answer;
using scripted::Client;
using scripted::content;
using scripted::Device;
using ::testing::MatchesRegex;

constexpr auto kWait = 20s;

struct TestFile {
  std::string name;
  uint64_t size;
  int64_t time;
};

// A file entry of a message; without a time for "key/create".
Value fileEntry(const std::string& name, uint64_t size, std::optional<int64_t> time) {
  Dictionary entry;
  entry.set("name", name);
  entry.set("size", size);
  if (time) entry.set("time", *time);
  return entry;
}

Value fileList(const std::vector<TestFile>& files) {
  Array list;
  for (const auto& file : files) list.push_back(fileEntry(file.name, file.size, file.time));
  return list;
}

Value message(const std::string& key, const std::string& state, const Value& files = {}) {
  Dictionary body{{"key", key}, {"state", state}, {"network_type", "wifi"}};
  if (!files.isNull()) body.set("file", files);
  return body;
}

Answer createKeyVia(Client& client, const Device& owner, const std::vector<TestFile>& files, bool parked,
                    int secure = 0, int timeout = 1800) {
  Array offered;
  for (const auto& file : files) offered.push_back(fileEntry(file.name, file.size, std::nullopt));
  return client.api(
      "key/create",
      Dictionary{{"secure", secure + (parked ? 10 : 0)}, {"timeout", timeout}, {"async", parked}, {"file", offered}},
      owner.bearer());
}

class KeyServerTest : public ::testing::Test {
 protected:
  KeyServerOptions options() {
    KeyServerOptions options;
    options.clock = clock;
    options.dataDirectory = data.path();
    return options;
  }

  Answer createKey(const Device& owner, const std::vector<TestFile>& files, bool parked, int secure = 0,
                   int timeout = 1800) {
    return createKeyVia(client, owner, files, parked, secure, timeout);
  }

  // The sender's and the receiver's "transfer" messages sent at the same time.
  std::pair<Answer, Answer> pairUp(const Device& sender, const Device& receiver, const std::string& key,
                                   const std::vector<TestFile>& files, const Value& held = {}) {
    auto sending = std::async(std::launch::async, [&] {
      return Client(server).fileList("send", sender, message(key, "transfer", fileList(files)));
    });
    Answer receiving = client.fileList("recv", receiver, message(key, "transfer", held));
    return {sending.get(), receiving};
  }

  struct Paired {
    Device sender;
    Device receiver;
    std::string key;
    Answer sending;
    Answer receiving;
  };
  // Two new devices, a key from one to the other for `files`, and their
  // first "transfer" messages sent at the same time.
  Paired pairedKey(const std::vector<TestFile>& files) {
    Paired paired{client.signUp("sender"), client.signUp("receiver"), {}, {}, {}};
    paired.key = createKey(paired.sender, files, false)["key"].asString();
    std::tie(paired.sending, paired.receiving) = pairUp(paired.sender, paired.receiver, paired.key, files);
    return paired;
  }

  int64_t now() const { return static_cast<int64_t>(clock->now().secondsSince1970); }

  // True once the server holds `bytes` of file `index` of `key`; false when
  // kWait (real time) passes first.
  bool held(const std::string& key, size_t index, uint64_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      const auto snapshot = server.inspectKey(key);
      if (snapshot && index < snapshot->files.size() && snapshot->files[index].held == bytes) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  TemporaryDirectory data{"keyserver-test"};
  KeyServer server{options()};
  Client client{server};
};

// --- whole sessions -------------------------------------------------------------

TEST_F(KeyServerTest, AHeldPutTakesItsShareThenWaitsUntilTheReceiverStops) {
  const std::vector<TestFile> files = {{"big.bin", 600000, 0}};
  auto [sender, receiver, key, sending, receiving] = pairedKey(files);
  server.holdNextPut(0, 100000);
  auto putting = std::async(std::launch::async, [&, url = sending["file"][0]["url"].asString().str()] {
    return Client(server).put(url, 0, 600000, 3);
  });
  ASSERT_TRUE(server.waitForHeld(1, kWait));
  ASSERT_TRUE(held(key, 0, 100000));
  EXPECT_EQ(client.fileList("send", sender, message(key, "transfer", fileList(files)))["file"][0]["sent"],
            Value(100000));
  EXPECT_EQ(putting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  // The receiver takes part (a receiver that never asked for a byte
  // leaves without ending anything), then stops.
  auto getting = std::async(std::launch::async, [&, url = receiving["file"][0]["url"].asString().str()] {
    return Client(server).get(url);
  });
  ASSERT_TRUE(server.waitForRequests("get", 1, kWait));  // the get waiting for more
  EXPECT_EQ(client.fileList("recv", receiver, message(key, "cancel"))["state"].asString(), "cancel");
  Answer put = putting.get();
  EXPECT_FALSE(put.reached && put.status == 200);
  (void)getting.get();
}

TEST_F(KeyServerTest, RequestLogNamesSchemesAndKeepsNoSecret) {
  Device device = client.signUp("device");
  Answer user = client.api("auth/plaza", Dictionary{{"user_id", "u1"}, {"user_token", "provider-secret"}},
                           device.bearer());
  ASSERT_EQ(user.status, 200);
  const std::string key = createKey(device, {{"a", 1, 0}}, true)["key"].asString();
  client.fileList("send", device, message(key, "transfer"));

  struct Expected {
    const char* endpoint;
    AuthScheme auth;
    bool namesDevice;
  } expected[] = {{"device/create", AuthScheme::none, false}, {"auth/device", AuthScheme::basic, true},
                  {"auth/plaza", AuthScheme::bearer, true},   {"key/create", AuthScheme::bearer, true},
                  {"send", AuthScheme::basic, true}};
  auto log = server.requests();
  ASSERT_EQ(log.size(), std::size(expected));
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].endpoint, expected[i].endpoint);
    EXPECT_EQ(log[i].auth, expected[i].auth) << log[i].endpoint;
    EXPECT_EQ(log[i].deviceId, expected[i].namesDevice ? device.id : "") << log[i].endpoint;
    EXPECT_EQ(log[i].status, 200) << log[i].endpoint;
    EXPECT_FALSE(log[i].headers.contains("Authorization"));
    std::string seen = log[i].path + log[i].body.description();
    for (const auto& [name, value] : log[i].headers) seen += name + value;
    for (const std::string& secret : {device.password, device.token, user["access_token"].asString().str(),
                                      std::string("provider-secret")}) {
      EXPECT_EQ(seen.find(secret), std::string::npos) << log[i].endpoint;
    }
  }
  EXPECT_EQ(log[2].body["user_id"].asString(), "u1");
  EXPECT_EQ(log[2].body["user_token"].asString(), platform::kRedactedMask);
  EXPECT_EQ(log[4].key, key);
}

TEST_F(KeyServerTest, ScriptedFaultsFailDelayAndRefuse) {
  Device device = client.signUp("device");
  const Dictionary request{{"timeout", 60}, {"async", true}, {"file", Array{}}};

  server.failNext("key/create", 2, 503);
  std::vector<Answer> answers;
  for (int i = 0; i < 3; ++i) answers.push_back(client.api("key/create", request, device.bearer()));
  EXPECT_EQ(answers[0].status, 503);
  EXPECT_EQ(answers[1].status, 503);
  EXPECT_EQ(answers[2].status, 200);
  EXPECT_EQ(server.requests("key/create").size(), 3u);
  const std::string key = answers[2]["key"].asString();

  server.answerNoRequest(1);
  EXPECT_EQ(client.fileList("send", device, message(key, "transfer"))["state"].asString(), "no_request");
  EXPECT_EQ(client.fileList("send", device, message(key, "transfer"))["state"].asString(), "transfer");

  server.delayNext("key/search/", platform::Duration(30));
  auto delayed = std::async(std::launch::async, [&] {
    return Client(server).api("key/search/" + key, Dictionary{}, device.bearer()).status;
  });
  ASSERT_TRUE(clock->awaitSleepers(1));
  clock->advance(platform::Duration(30));
  EXPECT_EQ(delayed.get(), 200);

  server.expireKey(key);
  EXPECT_EQ(client.api("key/search/" + key, Dictionary{}, device.bearer()).status, 404);
  EXPECT_EQ(client.fileList("send", device, message(key, "transfer"))["state"].asString(), "wrong_key");
}

TEST_F(KeyServerTest, AHoldAskedForOnItsOwnPathHoldsTheNextPut) {
  EXPECT_EQ(client.post("/test/hold-put", Dictionary{{"file", -1}, {"bytes", 5}}).status, 400);
  EXPECT_EQ(client.post("/test/hold-put", Dictionary{{"bytes", 5}}).status, 400);

  const std::vector<TestFile> files = {{"big.bin", 600000, 0}};
  auto [sender, receiver, key, sending, receiving] = pairedKey(files);
  ASSERT_EQ(client.post("/test/hold-put", Dictionary{{"file", 0}, {"bytes", 100000}}).status, 200);
  auto putting = std::async(std::launch::async, [&, url = sending["file"][0]["url"].asString().str()] {
    return Client(server).put(url, 0, 600000, 3);
  });
  ASSERT_TRUE(server.waitForHeld(1, kWait));
  ASSERT_TRUE(held(key, 0, 100000));
  EXPECT_EQ(client.fileList("send", sender, message(key, "transfer", fileList(files)))["file"][0]["sent"],
            Value(100000));
  // The receiver takes part (a receiver that never asked for a byte
  // leaves without ending anything), then stops.
  auto getting = std::async(std::launch::async, [&, url = receiving["file"][0]["url"].asString().str()] {
    return Client(server).get(url);
  });
  ASSERT_TRUE(server.waitForRequests("get", 1, kWait));  // the get waiting for more
  EXPECT_EQ(client.fileList("recv", receiver, message(key, "cancel"))["state"].asString(), "cancel");
  Answer put = putting.get();
  EXPECT_FALSE(put.reached && put.status == 200);
  (void)getting.get();
}

TEST_F(KeyServerTest, ACutAskedForOnItsOwnPathBreaksTheNextGetAfterThatManyBytes) {
  EXPECT_EQ(client.post("/test/cut-get", Dictionary{{"bytes", -1}}).status, 400);
  EXPECT_EQ(client.post("/test/cut-get", Dictionary{}).status, 400);

  const std::vector<TestFile> files = {{"big.bin", 200000, 0}};
  auto [sender, receiver, key, sending, receiving] = pairedKey(files);
  ASSERT_EQ(client.put(sending["file"][0]["url"].asString(), 0, 200000, 1, files[0].time).status, 200);
  ASSERT_EQ(client.post("/test/cut-get", Dictionary{{"bytes", 70000}}).status, 200);
  Answer partial = client.get(receiving["file"][0]["url"].asString());
  EXPECT_FALSE(partial.reached);
  EXPECT_EQ(partial.body, content(0, 70000, 1));
  Answer rest = client.get(receiving["file"][0]["url"].asString(), 70000);
  EXPECT_EQ(rest.status, 206) << "one get only was cut";
  EXPECT_EQ(server.requests("get").back().header("Range"), "bytes=70000-");
}

// A cut stands for a network that broke after the bytes handed out: a
// receiver that has fallen behind (its window shut, the rest of the cut
// still in the server's socket when the connection goes) gets every one of
// them, then the end, and goes on from the last. A reset at the cut would
// drop what the socket still held, and the receiver would fetch it again.
TEST_F(KeyServerTest, ACutGetStillDeliversEveryByteHandedOutToAReceiverBehind) {
  const uint64_t size = 2'000'000;
  const uint64_t cut = 700'000;
  const std::vector<TestFile> files = {{"big.bin", size, 0}};
  auto [sender, receiver, key, sending, receiving] = pairedKey(files);
  ASSERT_EQ(client.put(sending["file"][0]["url"].asString(), 0, size, 1, files[0].time).status, 200);
  ASSERT_EQ(client.post("/test/cut-get", Dictionary{{"bytes", cut}}).status, 200);

  const auto url = platform::Url::parse(receiving["file"][0]["url"].asString().str());
  ASSERT_TRUE(url && url->port());
  // A small window: what the receiver's kernel takes ahead of it is little.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int window = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(*url->port()));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string request = "GET " + url->path() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

  std::string reply;
  const auto readSome = [&] {
    char buffer[16 * 1024];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) reply.append(buffer, static_cast<size_t>(got));
    return got;
  };
  // Read all but the last 64 KiB of the cut, then nothing until the server
  // has closed the connection: those bytes wait in its socket then.
  while (reply.size() < cut - 64 * 1024) ASSERT_GT(readSome(), 0) << reply.size() << " bytes read";
  ASSERT_TRUE(server.waitForCut(1, kWait));
  while (readSome() > 0) {
  }
  ::close(fd);

  const auto headEnd = reply.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 200 OK");
  const std::string body = reply.substr(headEnd + 4);
  EXPECT_EQ(body.size(), cut);
  EXPECT_TRUE(body == content(0, cut, 1)) << "the bytes that came are not the file's";
}

// An encrypted key's first fetch is its small file list (stream 0): a cut or
// a hold aimed at a stream lets the other streams' fetches go whole, and is
// taken by the first fetch of its own.
TEST_F(KeyServerTest, AGetFaultAimedAtAStreamPassesTheOtherStreamsBy) {
  EXPECT_EQ(client.post("/test/cut-get", Dictionary{{"bytes", 5}, {"stream", -1}}).status, 400);
  EXPECT_EQ(client.post("/test/hold-get", Dictionary{{"bytes", 5}, {"stream", "1"}}).status, 400);

  const std::vector<TestFile> files = {{"list", 2000, 0}, {"big.bin", 200000, 0}};
  auto [sender, receiver, key, sending, receiving] = pairedKey(files);
  for (size_t i = 0; i < files.size(); ++i) {
    ASSERT_EQ(client.put(sending["file"][i]["url"].asString(), 0, files[i].size, 1, files[i].time).status, 200);
  }
  ASSERT_EQ(client.post("/test/cut-get", Dictionary{{"bytes", 70000}, {"stream", 1}}).status, 200);
  EXPECT_EQ(client.get(receiving["file"][0]["url"].asString()).body, content(0, 2000, 1));
  Answer partial = client.get(receiving["file"][1]["url"].asString());
  EXPECT_FALSE(partial.reached);
  EXPECT_EQ(partial.body, content(0, 70000, 1));
  EXPECT_EQ(client.get(receiving["file"][1]["url"].asString(), 70000).status, 206) << "one get only was cut";

  // A fault aimed at stream 1 goes before one for any stream: each is
  // taken once.
  server.cutNext("get", 1000);
  server.cutNext("get", 3000, 1, 1);
  EXPECT_EQ(client.get(receiving["file"][1]["url"].asString()).body.size(), 3000u);
  EXPECT_EQ(client.get(receiving["file"][1]["url"].asString()).body.size(), 1000u);
  EXPECT_TRUE(client.get(receiving["file"][1]["url"].asString()).reached);
  const auto gets = server.requests("get");
  ASSERT_FALSE(gets.empty());
  EXPECT_EQ(gets.front().stream, std::optional<size_t>(0));
  EXPECT_EQ(gets.back().stream, std::optional<size_t>(1));
}

TEST_F(KeyServerTest, AHoldAskedForOnItsOwnPathHoldsTheNextGetUntilANewReceiveReplacesIt) {
  EXPECT_EQ(client.post("/test/hold-get", Dictionary{{"bytes", -1}}).status, 400);

  const std::vector<TestFile> files = {{"big.bin", 200000, 0}};
  auto [sender, receiver, key, sending, receiving] = pairedKey(files);
  ASSERT_EQ(client.put(sending["file"][0]["url"].asString(), 0, 200000, 1, files[0].time).status, 200);
  ASSERT_EQ(client.post("/test/hold-get", Dictionary{{"bytes", 70000}}).status, 200);
  auto fetching = std::async(std::launch::async, [&, url = receiving["file"][0]["url"].asString().str()] {
    return Client(server).get(url);
  });
  ASSERT_TRUE(server.waitForHeld(1, kWait));  // held after its bytes
  // The receiver starts again (another run of its program): the held fetch ends.
  Answer again = client.fileList("recv", receiver, message(key, "transfer"));
  Answer held = fetching.get();
  EXPECT_FALSE(held.reached);
  EXPECT_EQ(held.body, content(0, 70000, 1));
  Answer rest = client.get(again["file"][0]["url"].asString(), 70000);
  EXPECT_EQ(rest.status, 206) << "one get only was held";
  EXPECT_EQ(rest.body, content(70000, 130000, 1));
}

TEST_F(KeyServerTest, AnExpiryAskedForOnItsOwnPathEndsTheKeyForBothSides) {
  EXPECT_EQ(client.post("/test/expire", Dictionary{{"key", "00000000"}}).status, 404);
  const std::vector<TestFile> files = {{"small.bin", 1000, 0}};
  auto [sender, receiver, key, sending, receiving] = pairedKey(files);
  ASSERT_EQ(client.post("/test/expire", Dictionary{{"key", key}}).status, 200);
  EXPECT_EQ(client.api("key/search/" + key, Dictionary{}, receiver.bearer()).status, 404);
  EXPECT_EQ(client.fileList("send", sender, message(key, "transfer"))["state"].asString(), "wrong_key");
  EXPECT_EQ(client.fileList("recv", receiver, message(key, "transfer"))["state"].asString(), "wrong_key");
}

// The server keeps the time it was given, whatever clock the process takes
// on later (an application's test installs its own): a key's expiry, and
// whether it has passed, follow the server's clock alone.
TEST(KeyServerClock, TheServersTimeIsItsOwnWhateverClockTheProcessInstalls) {
  auto serverClock = std::make_shared<platform::ManualClock>(platform::Date::fromSeconds(1'700'000'000));
  KeyServerOptions options;
  options.clock = serverClock;
  KeyServer server(options);
  Client client(server);
  Device owner = client.signUp("owner");
  struct Case {
    double processSeconds;
  } cases[] = {{1'500'000'000}, {1'900'000'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.processSeconds);
    platform::ScopedClock processClock(
        std::make_shared<platform::ManualClock>(platform::Date::fromSeconds(c.processSeconds)));
    Answer created = createKeyVia(client, owner, {{"a", 1, 0}}, true, 0, 600);
    ASSERT_EQ(created.status, 200);
    EXPECT_EQ(created["expires_time"].asInt(), 1'700'000'600);
    EXPECT_EQ(client.api("key/search/" + created["key"].asString().str(), Dictionary{}, owner.bearer()).status, 200)
        << "a key is live while the server's clock says so";
  }
  Answer created = createKeyVia(client, owner, {{"a", 1, 0}}, true, 0, 600);
  serverClock->advance(platform::Duration(601));
  EXPECT_EQ(client.api("key/search/" + created["key"].asString().str(), Dictionary{}, owner.bearer()).status, 404)
      << "and gone once the server's clock passes its expiry";
}

// Given an env of its own, the server's waits and wall time are that env's:
// a sender's message waits for its receiver until the env has moved the
// pairing wait on, not a moment of real time, and a key's expiry is the
// env's wall time.
TEST(KeyServerClock, AServerGivenAnEnvWaitsAndAgesOnlyAsItMoves) {
  // Made first, gone last: a wait left hanging ends as the server stops.
  std::future<std::string> waiting;
  auto env = std::make_shared<fvserver::ManualServerEnv>(platform::Date::fromSeconds(1'700'000'000));
  KeyServerOptions options;
  options.env = env;
  // Apart from the server's own waits of 1 s and 5 s (the store's probe, a
  // request's longest queue wait), so that the test finds this one.
  options.pairingWait = platform::Duration(7);
  KeyServer server(options);
  Client client(server);
  Device owner = client.signUp("owner");
  Answer created = createKeyVia(client, owner, {{"a", 1, 0}}, false, 0, 600);
  ASSERT_EQ(created.status, 200);
  EXPECT_EQ(created["expires_time"].asInt(), 1'700'000'600);
  const std::string key = created["key"].asString().str();

  waiting = std::async(std::launch::async, [&] {
    Client sender(server);
    return sender.fileList("send", owner, message(key, "transfer"))["state"].asString().str();
  });
  ASSERT_TRUE(env->awaitTimers(std::chrono::seconds(7))) << "the sender waits the pairing wait";
  env->advance(std::chrono::milliseconds(6998));
  ASSERT_TRUE(env->awaitTimers(std::chrono::milliseconds(2))) << "and still waits just before its end";
  env->advance(std::chrono::milliseconds(2));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "no_request");

  env->advance(std::chrono::seconds(600));
  EXPECT_EQ(client.api("key/search/" + key, Dictionary{}, owner.bearer()).status, 404) << "gone at the env's time";
}

// A server stopped as soon as it started: its first sweep may still be on
// a store worker, and must end before the store goes.
TEST(KeyServerLifetime, AServerStoppedAtOnceLeavesNoWorkOnItsStore) {
  for (int round = 0; round < 20; ++round) {
    KeyServer server;
    EXPECT_TRUE(server.isHealthy());
  }
}

TEST(KeyServerTls, ServesHttpsWithItsCertificate) {
  TestCertificateAuthority authority;
  KeyServerOptions options;
  options.certificate = authority.issueServerCertificate();
  KeyServer server(options);
  EXPECT_THAT(server.apiBaseUrl(), MatchesRegex("https://127\\.0\\.0\\.1:[0-9]+/api/v1/"));
  Client client(server, authority.certificateFile());
  Device device = client.signUp("secure");
  Answer created = client.api("key/create",
                              Dictionary{{"timeout", 60}, {"async", true}, {"file", Array{}}}, device.bearer());
  EXPECT_EQ(created["server"].asString(), server.fileServerUrl());
  EXPECT_THAT(created["link"].asString(), ::testing::StartsWith("https://127.0.0.1:"));
}

}  // namespace
}  // namespace fvtest
