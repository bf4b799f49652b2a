#include "testing/keyserver/KeyServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/core/Url.h"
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

// What a receiver's message says it holds of each file.
Value heldSizes(const std::vector<uint64_t>& sizes) {
  Array list;
  for (uint64_t size : sizes) list.push_back(fileEntry("f", size, 0));
  return list;
}

Value message(const std::string& key, const std::string& state, const Value& files = {}) {
  Dictionary body{{"key", key}, {"state", state}, {"network_type", "wifi"}};
  if (!files.isNull()) body.set("file", files);
  return body;
}

std::string escaped(const std::string& key) { return platform::percentEscape(key, platform::kAllReservedCharacters); }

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

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  TemporaryDirectory data{"keyserver-test"};
  KeyServer server{options()};
  Client client{server};
};

// --- whole sessions -------------------------------------------------------------

TEST_F(KeyServerTest, ScriptedSessionPairsResumesBothWaysAndCompletes) {
  const std::vector<TestFile> files = {{"movie.mov", 200000, 1500000000}, {"note.txt", 5000, 1500000100}};
  Device sender = client.signUp("sender");
  Device receiver = client.signUp("receiver");

  Answer created = createKey(sender, files, false);
  ASSERT_EQ(created.status, 200);
  const std::string key = created["key"].asString();
  EXPECT_THAT(key, MatchesRegex("[0-9]{6}"));
  EXPECT_EQ(created["server"].asString(), server.fileServerUrl());
  EXPECT_THAT(created["server"].asString(), ::testing::EndsWith("/"));
  EXPECT_EQ(created["link"].asString(), server.baseUrl() + "r/" + key);
  EXPECT_EQ(created["expires_time"].asInt(), now() + 1800);

  auto [sending, receiving] = pairUp(sender, receiver, key, files);
  ASSERT_EQ(sending["state"].asString(), "transfer");
  ASSERT_EQ(receiving["state"].asString(), "transfer");
  EXPECT_EQ(sending["peer_device_id"].asString(), receiver.id);
  EXPECT_EQ(receiving["peer_device_id"].asString(), sender.id);
  for (const Answer* side : {&sending, &receiving}) {
    ASSERT_EQ((*side)["file"].count(), 2u);
    for (size_t i = 0; i < files.size(); ++i) {
      const Value& entry = (*side)["file"][i];
      EXPECT_EQ(entry["name"].asString(), files[i].name);
      EXPECT_EQ(entry["size"], Value(files[i].size));
      EXPECT_EQ(entry["sent"], Value(0));
      EXPECT_EQ(entry["time"], Value(files[i].time));
      EXPECT_THAT(entry["url"].asString(), ::testing::StartsWith("http://{SERVER_IP}:"));
    }
  }
  const std::string put0 = sending["file"][0]["url"].asString();
  const std::string get0 = receiving["file"][0]["url"].asString();

  // The first upload breaks off halfway; the server says where to go on.
  server.cutNext("put", 100000);
  Answer broken = client.put(put0, 0, 200000, 1, files[0].time);
  EXPECT_FALSE(broken.reached && broken.status == 200);
  Answer again = client.fileList("send", sender, message(key, "transfer", fileList(files)));
  ASSERT_EQ(again["state"].asString(), "transfer");
  EXPECT_EQ(again["file"][0]["sent"], Value(100000));
  EXPECT_EQ(client.put(put0, 100000, 200000, 1, files[0].time).status, 200);
  EXPECT_EQ(server.requests("put").back().header("Content-Range"), "bytes 100000-200000/200000");
  EXPECT_EQ(client.put(sending["file"][1]["url"].asString(), 0, 5000, 2, files[1].time).status, 200);
  EXPECT_EQ(client.fileList("send", sender, message(key, "complete", fileList(files)))["state"].asString(),
            "complete");

  // The first download breaks off too and resumes with a range.
  server.cutNext("get", 70000);
  Answer partial = client.get(get0);
  EXPECT_FALSE(partial.reached);
  ASSERT_EQ(partial.body, content(0, 70000, 1));
  Answer renegotiated = client.fileList("recv", receiver, message(key, "transfer", heldSizes({70000, 0})));
  ASSERT_EQ(renegotiated["state"].asString(), "transfer");
  EXPECT_EQ(renegotiated["file"][0]["sent"], Value(70000));
  EXPECT_EQ(renegotiated["file"][1]["sent"], Value(0));
  Answer rest = client.get(renegotiated["file"][0]["url"].asString(), 70000);
  EXPECT_EQ(rest.status, 206);
  EXPECT_EQ(rest.header("Content-Range"), "bytes 70000-199999/200000");
  EXPECT_EQ(rest.header("Last-Modified"), formatHttpDate(files[0].time));
  EXPECT_EQ(rest.body, content(70000, 130000, 1));
  Answer note = client.get(renegotiated["file"][1]["url"].asString());
  EXPECT_EQ(note.status, 200);
  EXPECT_EQ(note.header("Content-Range"), "");
  EXPECT_EQ(note.body, content(0, 5000, 2));
  EXPECT_EQ(client.fileList("recv", receiver, message(key, "complete", heldSizes({200000, 5000})))["state"].asString(),
            "complete");

  auto snapshot = server.inspectKey(key);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->downloadCount, 1);
  EXPECT_EQ(snapshot->senderState, "complete");
  ASSERT_EQ(snapshot->receivers.size(), 1u);
  EXPECT_EQ(snapshot->receivers[0].state, "complete");
}

TEST_F(KeyServerTest, ParkedKeyIsFetchedLaterUntilItExpires) {
  const std::vector<TestFile> files = {{"photo.jpg", 300000, 1400000000}};
  Device sender = client.signUp("sender");
  Answer created = createKey(sender, files, true, 1, 43200);
  ASSERT_EQ(created.status, 200);
  const std::string key = created["key"].asString();
  EXPECT_THAT(key, MatchesRegex("[0-9a-z]{8}"));
  EXPECT_EQ(created["expires_time"].asInt(), now() + 43200);

  // No receiver is needed to park the files.
  Answer parking = client.fileList("send", sender, message(key, "transfer", fileList(files)));
  ASSERT_EQ(parking["state"].asString(), "transfer");
  const std::string url = parking["file"][0]["url"].asString();
  EXPECT_THAT(url, ::testing::StartsWith("http://127.0.0.1:"));
  EXPECT_EQ(client.put(url, 0, 300000, 7, files[0].time).status, 200);
  EXPECT_EQ(client.fileList("send", sender, message(key, "complete", fileList(files)))["state"].asString(),
            "complete");

  clock->advance(platform::Duration(43200 - 10));
  Device receiver = client.signUp("receiver");
  Answer found = client.api("key/search/" + key, Dictionary{}, receiver.bearer());
  EXPECT_EQ(found["key"].asString(), key);
  EXPECT_EQ(found["server"].asString(), server.fileServerUrl());
  Answer facts = client.api("key/device/" + key, Dictionary{}, receiver.bearer());
  EXPECT_EQ(facts["file_number"], Value(1));
  EXPECT_EQ(facts["file_size"], Value(300000));
  EXPECT_EQ(facts["download_count"], Value(0));
  EXPECT_EQ(facts["device_id"].asString(), sender.id);
  EXPECT_EQ(facts["profile_name"].asString(), "sender");
  EXPECT_EQ(facts["device_name"].asString(), "sender-phone");

  Answer fetching = client.fileList("recv", receiver, message(key, "transfer"));
  ASSERT_EQ(fetching["state"].asString(), "transfer");
  Answer bytes = client.get(fetching["file"][0]["url"].asString());
  EXPECT_EQ(bytes.body, content(0, 300000, 7));
  client.fileList("recv", receiver, message(key, "complete", heldSizes({300000})));
  EXPECT_EQ(client.api("key/device/" + key, Dictionary{}, receiver.bearer())["download_count"], Value(1));

  clock->advance(platform::Duration(11));
  EXPECT_EQ(client.api("key/search/" + key, Dictionary{}, receiver.bearer()).status, 404);
  EXPECT_EQ(client.fileList("recv", receiver, message(key, "transfer"))["state"].asString(), "wrong_key");
  EXPECT_EQ(client.get(fetching["file"][0]["url"].asString()).status, 404);
  size_t storedFiles = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data.path())) {
    storedFiles += entry.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(storedFiles, 0u);
}

TEST_F(KeyServerTest, TwoTransfersAtOnceKeepTheirOwnBytes) {
  auto session = [this](unsigned seed) {
    Client own(server);
    const std::vector<TestFile> files = {{"file" + std::to_string(seed), 150000 + seed, 0}};
    Device sender = own.signUp("s" + std::to_string(seed));
    Device receiver = own.signUp("r" + std::to_string(seed));
    const std::string key = createKeyVia(own, sender, files, false)["key"].asString();
    auto sending = std::async(std::launch::async, [&]() -> std::string {
      Client side(server);
      Answer paired = side.fileList("send", sender, message(key, "transfer", fileList(files)));
      side.put(paired["file"][0]["url"].asString(), 0, files[0].size, seed);
      return side.fileList("send", sender, message(key, "complete", fileList(files)))["state"].asString();
    });
    Answer paired = own.fileList("recv", receiver, message(key, "transfer"));
    std::string received = own.get(paired["file"][0]["url"].asString()).body;
    own.fileList("recv", receiver, message(key, "complete", heldSizes({files[0].size})));
    EXPECT_EQ(sending.get(), "complete");
    return received == content(0, files[0].size, seed);
  };
  auto first = std::async(std::launch::async, session, 1);
  auto second = std::async(std::launch::async, session, 2);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
}

// --- pairing and relay ------------------------------------------------------------

TEST_F(KeyServerTest, ReceiverGetsBytesTheSenderHasNotPutYet) {
  const std::vector<TestFile> files = {{"big.bin", 600000, 0}};
  auto [sender, receiver, key, sending, receiving] = pairedKey(files);

  auto downloading = std::async(std::launch::async, [&, url = receiving["file"][0]["url"].asString().str()] {
    return Client(server).get(url);
  });
  ASSERT_TRUE(clock->awaitSleepers(1));  // the download waits for bytes
  EXPECT_EQ(client.put(sending["file"][0]["url"].asString(), 0, 600000, 3).status, 200);
  Answer downloaded = downloading.get();
  EXPECT_EQ(downloaded.status, 200);
  EXPECT_EQ(downloaded.body, content(0, 600000, 3));
}

TEST_F(KeyServerTest, AHeldPutTakesItsShareThenWaitsUntilTheReceiverStops) {
  const std::vector<TestFile> files = {{"big.bin", 600000, 0}};
  auto [sender, receiver, key, sending, receiving] = pairedKey(files);
  server.holdNextPut(0, 100000);
  auto putting = std::async(std::launch::async, [&, url = sending["file"][0]["url"].asString().str()] {
    return Client(server).put(url, 0, 600000, 3);
  });
  ASSERT_TRUE(clock->awaitSleepers(1));  // held
  EXPECT_EQ(client.fileList("send", sender, message(key, "transfer", fileList(files)))["file"][0]["sent"],
            Value(100000));
  EXPECT_EQ(putting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  // The receiver takes part (a receiver that never asked for a byte
  // leaves without ending anything), then stops.
  auto getting = std::async(std::launch::async, [&, url = receiving["file"][0]["url"].asString().str()] {
    return Client(server).get(url);
  });
  ASSERT_TRUE(clock->awaitSleepers(2));  // the put held, the get waiting for more
  EXPECT_EQ(client.fileList("recv", receiver, message(key, "cancel"))["state"].asString(), "cancel");
  Answer put = putting.get();
  EXPECT_FALSE(put.reached && put.status == 200);
  (void)getting.get();
}

TEST_F(KeyServerTest, CancelAndFailReachTheOtherSide) {
  struct Case {
    const char* word;
    bool bySender;
  } cases[] = {{"cancel", true}, {"fail", true}, {"cancel", false}, {"fail", false}};
  Device sender = client.signUp("sender");
  Device receiver = client.signUp("receiver");
  const std::vector<TestFile> files = {{"a", 1000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word) + (c.bySender ? " by the sender" : " by the receiver"));
    const std::string key = createKey(sender, files, false)["key"].asString();
    auto [sending, receiving] = pairUp(sender, receiver, key, files);
    auto waiting = std::async(std::launch::async, [&, url = receiving["file"][0]["url"].asString().str()] {
      return Client(server).get(url);
    });
    ASSERT_TRUE(clock->awaitSleepers(1));

    const Device& stopper = c.bySender ? sender : receiver;
    const Device& other = c.bySender ? receiver : sender;
    EXPECT_EQ(client.fileList(c.bySender ? "send" : "recv", stopper, message(key, c.word))["state"].asString(),
              c.word);
    EXPECT_FALSE(waiting.get().reached);  // its data request is dropped
    Answer told = client.fileList(c.bySender ? "recv" : "send", other, message(key, "transfer", fileList(files)));
    EXPECT_EQ(told["state"].asString(), c.word);
    EXPECT_FALSE(told.json.asDictionary().contains("file"));
  }
}

TEST_F(KeyServerTest, UnpairedMessagesAreAnsweredNoRequestAfterThePairingWait) {
  Device sender = client.signUp("sender");
  Device receiver = client.signUp("receiver");
  const std::vector<TestFile> files = {{"a", 10, 0}};
  const std::string relayed = createKey(sender, files, false)["key"].asString();
  const std::string parked = createKey(sender, files, true)["key"].asString();
  struct Case {
    const std::string& key;
    const char* side;
    const Device& device;
  } cases[] = {{relayed, "send", sender}, {parked, "recv", receiver}};
  for (const auto& c : cases) {
    auto asking = std::async(std::launch::async, [&] {
      return Client(server).fileList(c.side, c.device, message(c.key, "transfer", fileList(files)));
    });
    ASSERT_TRUE(clock->awaitSleepers(1));
    clock->advance(platform::Duration(5));
    Answer answer = asking.get();
    EXPECT_EQ(answer["state"].asString(), "no_request") << c.side;
    EXPECT_FALSE(answer.json.asDictionary().contains("file")) << c.side;
  }
}

TEST_F(KeyServerTest, SentNeverRunsAheadOfWhatArrived) {
  const std::vector<TestFile> files = {{"a", 10000, 0}};
  auto [sender, receiver, key, sending, receiving] = pairedKey(files);

  // "complete" before every byte is held asks the sender to go on.
  Answer early = client.fileList("send", sender, message(key, "complete", fileList(files)));
  EXPECT_EQ(early["state"].asString(), "transfer");
  EXPECT_EQ(early["file"][0]["sent"], Value(0));

  server.cutNext("put", 4000);
  client.put(sending["file"][0]["url"].asString(), 0, 10000, 5);
  server.cutNext("get", 3000);
  client.get(receiving["file"][0]["url"].asString());
  struct Case {
    uint64_t reported;
    uint64_t sent;
  } cases[] = {{9999, 3000}, {1000, 1000}, {0, 0}};
  for (const auto& c : cases) {
    Answer answer = client.fileList("recv", receiver, message(key, "transfer", heldSizes({c.reported})));
    EXPECT_EQ(answer["file"][0]["sent"], Value(c.sent)) << c.reported;
  }
  EXPECT_EQ(client.fileList("send", sender, message(key, "transfer", fileList(files)))["file"][0]["sent"],
            Value(4000));
}

TEST_F(KeyServerTest, APutStartingPastWhatHasArrivedIsRefusedWith416) {
  const std::vector<TestFile> files = {{"a", 10000, 0}};
  auto [sender, receiver, key, sending, receiving] = pairedKey(files);
  const std::string url = sending["file"][0]["url"].asString();
  server.cutNext("put", 4000);
  client.put(url, 0, 10000, 5);

  // Taking it would leave a hole between 4000 and 5000.
  Answer ahead = client.put(url, 5000, 10000, 5);
  EXPECT_EQ(ahead.status, 416);
  EXPECT_EQ(ahead.header("Content-Range"), "bytes */10000");
  EXPECT_EQ(client.fileList("send", sender, message(key, "transfer", fileList(files)))["file"][0]["sent"],
            Value(4000));
  EXPECT_EQ(client.put(url, 4000, 10000, 5).status, 200);
}

// --- keys, authorization, other paths --------------------------------------------------

TEST_F(KeyServerTest, KeysTravelPercentEscapedInPaths) {
  Device owner = client.signUp("owner");
  Device other = client.signUp("other");
  const Dictionary request{{"timeout", 1800}, {"async", true}, {"file", Array{Dictionary{{"name", "a"}, {"size", 1}}}}};
  for (std::string key : {"a b", "!*'();:@&=+$,/?%#[]\" ", "キー 1", "100%"}) {
    SCOPED_TRACE(key);
    Answer updated = client.api("key/update/" + escaped(key), request, owner.bearer());
    ASSERT_EQ(updated.status, 200);
    EXPECT_EQ(updated["key"].asString(), key);
    EXPECT_EQ(server.requests("key/update/").back().key, key);
    EXPECT_EQ(client.api("key/search/" + escaped(key), Dictionary{}, other.bearer())["key"].asString(), key);
    // A scanned link is sent whole.
    EXPECT_EQ(client.api("key/search/" + escaped(updated["link"].asString()), Dictionary{}, other.bearer())["key"]
                  .asString(),
              key);
    EXPECT_EQ(client.api("key/device/" + escaped(key), Dictionary{}, other.bearer()).status, 200);
    EXPECT_EQ(client.api("key/update/" + escaped(key), request, other.bearer()).status, 409);
    EXPECT_EQ(client.api("key/delete/" + escaped(key), Dictionary{}, other.bearer()).status, 403);
    EXPECT_EQ(client.api("key/delete/" + escaped(key), Dictionary{}, owner.bearer())["key"].asString(), key);
    EXPECT_EQ(client.api("key/search/" + escaped(key), Dictionary{}, other.bearer()).status, 404);
  }
}

TEST_F(KeyServerTest, MissingOrWrongCredentialsAre401) {
  Device device = client.signUp("device");
  Device wrong = device;
  wrong.password = "not-it";
  wrong.token = "not-a-token";
  const std::string key = createKey(device, {{"a", 1, 0}}, true)["key"].asString();
  struct Case {
    const char* what;
    std::string path;
    std::string authorization;
  } cases[] = {
      {"no token", "/api/v1/key/create", ""},
      {"unknown token", "/api/v1/key/search/" + key, wrong.bearer()},
      {"Basic where a token is needed", "/api/v1/device/update", device.basic()},
      {"no credentials to log in", "/api/v1/auth/device", ""},
      {"wrong password to log in", "/api/v1/auth/device", wrong.basic()},
      {"token on a file list", "/files/send", device.bearer()},
      {"wrong password on a file list", "/files/recv", wrong.basic()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client.post(c.path, message(key, "transfer"), c.authorization).status, 401) << c.what;
  }

  EXPECT_EQ(client.api("key/search/" + key, Dictionary{}, device.bearer()).status, 200);
  server.revokeTokens(device.id);
  EXPECT_EQ(client.api("key/search/" + key, Dictionary{}, device.bearer()).status, 401);
  EXPECT_EQ(client.api("auth/device", {}, device.basic()).status, 200);
  server.forgetDevice(device.id);
  EXPECT_EQ(client.api("auth/device", {}, device.basic()).status, 401);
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

TEST_F(KeyServerTest, DevicePathsAnswerWhatTheClientReads) {
  Device near = client.signUp("near");
  Device far = client.signUp("far");
  Device self = client.signUp("self");
  server.setPhoneNumber(far.id, "+15551234567");

  client.api("device/nearby/publish", Dictionary{{"latitude", 1.5}}, near.bearer());
  client.api("device/nearby/publish", Dictionary{}, far.bearer());
  client.api("device/nearby/close", Dictionary{}, far.bearer());
  Answer nearby = client.api("device/nearby/search", Dictionary{{"prefer_ids", Array{near.id}}}, self.bearer());
  ASSERT_EQ(nearby["device"].count(), 1u);
  EXPECT_EQ(nearby["device"][0]["device_id"].asString(), near.id);
  EXPECT_EQ(nearby["device"][0]["profile_name"].asString(), "near");
  EXPECT_EQ(nearby["device"][0]["device_name"].asString(), "near-phone");
  EXPECT_EQ(nearby["device"][0]["os_type"].asString(), "ios");
  EXPECT_EQ(nearby["device"][0]["has_pushid"], Value(true));
  clock->advance(platform::Duration(Accounts::kPresenceSeconds));
  EXPECT_EQ(client.api("device/nearby/search", Dictionary{}, self.bearer())["device"].count(), 0u);

  Answer friends = client.api(
      "friend/search", Dictionary{{"device", Array{near.id, "unknown"}}, {"phone", Array{"c0ffee", ""}}},
      self.bearer());
  ASSERT_EQ(friends["device"].count(), 1u);
  EXPECT_EQ(friends["device"][0]["device_id"].asString(), near.id);
  Answer byPhone = client.api("friend/search", Dictionary{{"phone", Array{"dd065fdf4469ee22b6bb8b76408fa030"}}},
                              self.bearer());
  ASSERT_EQ(byPhone["device"].count(), 1u);
  EXPECT_EQ(byPhone["device"][0]["device_id"].asString(), far.id);

  const std::string key = createKey(self, {{"a", 1, 0}}, true)["key"].asString();
  Answer pushed = client.api("key/push/" + key, Dictionary{{"target_device_id", near.id}}, self.bearer());
  EXPECT_EQ(pushed["received_device_id"].asString(), near.id);
  Answer lost = client.api("key/push/" + key, Dictionary{{"target_device_id", "nobody"}}, self.bearer());
  EXPECT_EQ(lost.status, 200);
  EXPECT_FALSE(lost.json.asDictionary().contains("received_device_id"));

  server.setRequiredVersion("2.1", "please update");
  struct Case {
    const char* version;
    bool needUpdate;
  } cases[] = {{"2.0", true}, {"2.1", false}, {"2.1.1b", false}, {"1.9.9", true}};
  for (const auto& c : cases) {
    Answer answer = client.api("device/update", Dictionary{{"app_version", c.version}}, self.bearer());
    EXPECT_EQ(answer["need_update"], Value(c.needUpdate)) << c.version;
    EXPECT_EQ(answer["required_version"].asString(), "2.1");
    EXPECT_EQ(answer["update_message"].asString(), "please update");
  }
}

// The stand-in keeps what the push service would carry, and shows it on
// its own path, for a program that plays the push service.
TEST_F(KeyServerTest, APushToADeviceWithAPushIdIsKeptWithThePayloadItWouldCarry) {
  Device target = client.signUp("target");
  Device self = client.signUp("self");
  const std::string key = createKey(self, {{"a", 1, 0}}, false)["key"].asString();
  client.api("key/push/" + key, Dictionary{{"target_device_id", target.id}}, self.bearer());
  client.api("key/push/" + key, Dictionary{{"target_device_id", "nobody"}}, self.bearer());

  const auto pushes = server.pushes();
  ASSERT_EQ(pushes.size(), 1u) << "only a device with a push id is pushed to";
  EXPECT_EQ(pushes[0].key, key);
  EXPECT_EQ(pushes[0].fromDeviceId, self.id);
  EXPECT_EQ(pushes[0].targetDeviceId, target.id);
  EXPECT_EQ(pushes[0].pushId, "push-target");
  EXPECT_EQ(pushes[0].payload.get("akey").asString(), key);
  EXPECT_EQ(pushes[0].payload.get("alert").asString(), "A key from self");

  Answer listed = client.get(server.baseUrl() + "test/pushes");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Value list = platform::jsonDecode(listed.body).value_or(Value());
  ASSERT_EQ(list["pushes"].count(), 1u) << listed.body;
  EXPECT_EQ(list["pushes"][0]["push_id"].asString(), "push-target");
  EXPECT_EQ(list["pushes"][0]["payload"]["akey"].asString(), key);

  Answer latest = client.get(server.baseUrl() + "test/pushes/push-target");
  EXPECT_EQ(platform::jsonDecode(latest.body).value_or(Value())["akey"].asString(), key) << latest.body;
  EXPECT_EQ(client.get(server.baseUrl() + "test/pushes/push-self").status, 404);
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
  ASSERT_TRUE(clock->awaitSleepers(1));  // held
  EXPECT_EQ(client.fileList("send", sender, message(key, "transfer", fileList(files)))["file"][0]["sent"],
            Value(100000));
  // The receiver takes part (a receiver that never asked for a byte
  // leaves without ending anything), then stops.
  auto getting = std::async(std::launch::async, [&, url = receiving["file"][0]["url"].asString().str()] {
    return Client(server).get(url);
  });
  ASSERT_TRUE(clock->awaitSleepers(2));  // the put held, the get waiting for more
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

TEST_F(KeyServerTest, AHoldAskedForOnItsOwnPathHoldsTheNextGetUntilANewReceiveReplacesIt) {
  EXPECT_EQ(client.post("/test/hold-get", Dictionary{{"bytes", -1}}).status, 400);

  const std::vector<TestFile> files = {{"big.bin", 200000, 0}};
  auto [sender, receiver, key, sending, receiving] = pairedKey(files);
  ASSERT_EQ(client.put(sending["file"][0]["url"].asString(), 0, 200000, 1, files[0].time).status, 200);
  ASSERT_EQ(client.post("/test/hold-get", Dictionary{{"bytes", 70000}}).status, 200);
  auto fetching = std::async(std::launch::async, [&, url = receiving["file"][0]["url"].asString().str()] {
    return Client(server).get(url);
  });
  ASSERT_TRUE(clock->awaitSleepers(1));  // held after its bytes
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

TEST_F(KeyServerTest, BadRequestsGetAClearError) {
  Device device = client.signUp("device");
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    int status;
  } cases[] = {
      {"not JSON", "/api/v1/key/create", "{", 400},
      {"no timeout", "/api/v1/key/create", R"({"file":[]})", 400},
      {"file without size", "/api/v1/key/create", R"({"timeout":60,"file":[{"name":"a"}]})", 400},
      {"no such path", "/api/v1/key/nothing", "{}", 404},
      {"unknown state", "/files/send", R"({"key":"1","state":"dance"})", 400},
  };
  for (const auto& c : cases) {
    httplib::Client raw(server.baseUrl().substr(0, server.baseUrl().size() - 1));
    httplib::Headers headers{{"Authorization", c.path.starts_with("/files") ? device.basic() : device.bearer()}};
    auto result = raw.Post(c.path.c_str(), headers, c.body, "application/json");
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(result->status, c.status) << c.what;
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
