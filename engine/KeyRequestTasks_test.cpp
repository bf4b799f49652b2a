// The key-server request tasks against the local key server (paths, bodies,
// replies, outcomes) and against scripted replies the local server would
// not give.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "e2e/RecordStream.h"
#include "engine/CloseNearbyTask.h"
#include "engine/DeleteKeyTask.h"
#include "engine/PublishNearbyTask.h"
#include "engine/PushKeyTask.h"
#include "engine/QueryFriendTask.h"
#include "engine/QueryKeyTask.h"
#include "engine/SearchNearbyTask.h"
#include "engine/EngineTestSupport.h"
#include "engine/UpdateDeviceTask.h"
#include "platform/device/Bundle.h"
#include "platform/device/Device.h"
#include "platform/device/Location.h"
#include "platform/device/WiFi.h"
#include "testing/LoopbackServer.h"
#include "testing/keyserver/KeyServer.h"

namespace fv {
namespace {

using namespace fvtest;
using platform::Array;
using platform::Dictionary;
using platform::Value;

// Runs tasks with options of the test's choosing and no process-wide login
// left over from another test.
class KeyRequestFixture : public ::testing::Test {
 protected:
  // Each test starts logged out. The bundle version 2.0 is the app_version the update cases
  // expect, and the profile name and push id are the ones the update body must carry.
  KeyRequestFixture() {
    resetProcessLogin();
    platform::Bundle::main().setInfoDictionary({{"CFBundleShortVersionString", "2.0"}});
    options->profileName = "Kay";
    options->pushId = "push-kay";
  }
  // Undoing both here keeps a later test in the same process from reusing this test's token or
  // seeing its bundle version.
  ~KeyRequestFixture() override {
    resetProcessLogin();
    platform::Bundle::main().setInfoDictionary({});
  }
  // Both are cleared: a token left without its user id, or the reverse, would send action down the
  // login or logout branch instead of straight to the request.
  static void resetProcessLogin() {
    KeyServerTask::setAuthToken(std::nullopt);
    KeyServerTask::setLastUserId(std::nullopt);
  }

  // run reports to the shared delegate with the shared options; runWith takes its own so helpers
  // such as createKey and runAsPeer keep their reports out of delegate->reports.
  template <class T, class... Args>
  std::shared_ptr<Probe<T>> run(Args&&... args) {
    return runWith<T>(options, delegate, std::forward<Args>(args)...);
  }
  template <class T, class... Args>
  std::shared_ptr<Probe<T>> runWith(const std::shared_ptr<TestOptions>& taskOptions,
                                    const std::shared_ptr<RecordingDelegate>& reportsTo, Args&&... args) {
    auto task = BaseTask::create<Probe<T>>(reportsTo, std::forward<Args>(args)...);
    // Options go in before run because setOptionValues copies the device credentials and the
    // process token into the task; runUntilFinished then drives the manual clock until the task
    // ends, so the returned probe holds its final state.
    task->setOptionValues(taskOptions);
    task->run();
    time.runUntilFinished(*task);
    return task;
  }

  // The clock both the tasks and the key server run on.
  ManualTime time;
  std::shared_ptr<TestOptions> options = std::make_shared<TestOptions>();
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

class KeyRequestTest : public KeyRequestFixture {
 protected:
  // No token is held yet, so the first task here has to sign in at this server before its own
  // request.
  KeyRequestTest() { options->apiServer = server.apiBaseUrl(); }

  // A key of this test's device for files of these sizes.
  std::string createKey(const std::vector<int64_t>& sizes = {10}) {
    // A separate delegate keeps this creation's report out of the test's comparisons, while the
    // expectation still fails the test if creation does not succeed.
    auto reports = std::make_shared<RecordingDelegate>();
    auto task = runWith<CreateKeyTask>(options, reports, CreateKeyTask::fileList(sizes));
    EXPECT_EQ(reports->reports, (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
    return task->key;
  }

  // Runs a task as another device, with a login of its own.
  template <class T, class... Args>
  void runAsPeer(const fvtest::DeviceCredentials& peer, Args&&... args) {
    // The process token is saved and cleared so the peer signs in with its own id and password
    // rather than reusing this device's token; restoring it afterwards makes later tasks run as
    // this device again.
    const auto token = KeyServerTask::getAuthToken();
    KeyServerTask::setAuthToken(std::nullopt);
    auto peerOptions = std::make_shared<TestOptions>();
    peerOptions->apiServer = server.apiBaseUrl();
    peerOptions->setDeviceAuth(peer.deviceId, peer.password);
    auto reports = std::make_shared<RecordingDelegate>();
    runWith<T>(peerOptions, reports, std::forward<Args>(args)...);
    EXPECT_EQ(reports->reports, (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
    KeyServerTask::setAuthToken(token);
  }

  // A fixed latitude, longitude and BSSID, the values the nearby cases expect in publish and
  // search bodies.
  platform::ScopedProvider<std::optional<platform::LocationCoordinate>> location{
      platform::locationProvider(), [] { return std::optional(platform::LocationCoordinate{35.5, 139.25}); }};
  platform::ScopedProvider<std::vector<platform::WiFiInterface>> wifi{platform::wifiProvider(), [] {
    return std::vector<platform::WiFiInterface>{{"en0", Dictionary{{"SSID", "home"}, {"BSSID", "0:1:2:3:4:5"}}}};
  }};
  fvtest::KeyServer server;  // on the fixture's manual clock
};

// Each case runs one task, then checks that exactly one request reached its endpoint, with the key
// the server decoded, the body members and the reports listed.
TEST_F(KeyRequestTest, EachTaskSendsItsPathAndBodyOnceAndFinishesAsTheServerReplies) {
  // reachable has a push id and unreachable none; stranger has one but no search below ever names
  // it, which the three push cases rely on.
  const auto reachable = server.createDevice({{"push_id", "push-peer"}});
  const auto unreachable = server.createDevice({});
  const auto stranger = server.createDevice({{"push_id", "push-stranger"}});
  const std::string key = createKey();
  // The first delete case removes doomed, so the second, deleting it again, gets the 404.
  const std::string doomed = createKey();
  // Its space, slash, question mark, hash and percent all need escaping in a path, and the key the
  // server decoded must come back equal.
  const std::string missing = "no such/key?#%";
  // The same values the location and Wi-Fi providers give.
  const Value here = Dictionary{{"latitude", 35.5}, {"longitude", 139.25}, {"bssid", "0:1:2:3:4:5"}};

  struct Case {
    const char* name;
    std::function<void()> run;
    std::string endpoint;
    std::string key;       // as the server decoded it from the path
    Dictionary members;    // members of the body, with their values
    bool exact;            // the body has no other members
    // Members the body must lack, checked whatever exact says.
    std::vector<std::string> absent;
    Reports reports;
  } cases[] = {
      {"close",
       [&] { run<CloseNearbyTask>(); },
       "device/nearby/close",
       "",
       {},
       true,
       {},
       {{TaskState::Finished, DetailedState::FinishedSuccess}}},
      {"publish",
       [&] { run<PublishNearbyTask>(); },
       "device/nearby/publish",
       "",
       here.asDictionary(),
       false,
       {"prefer_ids"},
       {{TaskState::Finished, DetailedState::FinishedSuccess}}},
      {"search with a history",
       [&] {
         // With a history the ids go into prefer_ids in the order given.
         run<SearchNearbyTask>(std::vector<std::string>{"d-1", "d-2"});
       },
       "device/nearby/search",
       "",
       {{"prefer_ids", Value::array({"d-1", "d-2"})}, {"latitude", 35.5}, {"bssid", "0:1:2:3:4:5"}},
       false,
       {},
       {{TaskState::Finished, DetailedState::FinishedSuccess}}},
      {"search without a history",
       [&] { run<SearchNearbyTask>(); },
       "device/nearby/search",
       "",
       here.asDictionary(),
       false,
       {"prefer_ids"},
       {{TaskState::Finished, DetailedState::FinishedSuccess}}},
      // (The devices a search names are those this device may push to below.)
      {"friends by device id",
       [&] {
         // With no phone list the body holds only "device"; exact catches a "phone" member sent
         // anyway.
         run<QueryFriendTask>(std::vector<std::string>{reachable.deviceId, unreachable.deviceId}, std::nullopt);
       },
       "friend/search",
       "",
       {{"device", Value::array({reachable.deviceId, unreachable.deviceId})}},
       true,
       {},
       {{TaskState::Finished, DetailedState::FinishedSuccess}}},
      {"friends by phone number",
       [&] {
         // The numbers are not sent as typed: each becomes a fixed 32-hex-digit value, and the two
         // spellings give different values.
         run<QueryFriendTask>(std::nullopt, std::vector<std::string>{"09012345678", "+81 90-1234-5678"});
       },
       "friend/search",
       "",
       {{"phone", Value::array({"f582690bb0580e8d7890f432928d255e", "e2e8feea1bf360f6a5ab304bb0c85338"})}},
       true,
       {},
       {{TaskState::Finished, DetailedState::FinishedSuccess}}},
      {"query a key",
       [&] { run<QueryKeyTask>(key); },
       "key/device/",
       key,
       {},
       true,
       {},
       {{TaskState::Finished, DetailedState::FinishedSuccess}}},
      {"query a missing key (404)",
       [&] { run<QueryKeyTask>(missing); },
       "key/device/",
       missing,
       {},
       true,
       {},
       {{TaskState::Error, DetailedState::ErrorNoExistKey}, {TaskState::Finished, DetailedState::FinishedError}}},
      {"delete a key",
       [&] { run<DeleteKeyTask>(doomed); },
       "key/delete/",
       doomed,
       {},
       true,
       {},
       {{TaskState::Finished, DetailedState::FinishedSuccess}}},
      {"delete a missing key (404)",
       [&] { run<DeleteKeyTask>(doomed); },
       "key/delete/",
       doomed,
       {},
       true,
       {},
       {{TaskState::Error, DetailedState::ErrorNoExistKey}, {TaskState::Finished, DetailedState::FinishedError}}},
      {"push to a device that takes pushes",
       [&] { run<PushKeyTask>(key, reachable.deviceId); },
       "key/push/",
       key,
       {{"target_device_id", reachable.deviceId}},
       true,
       {},
       {{TaskState::Finished, DetailedState::FinishedSuccess}}},
      {"push to a device without a push id",
       [&] { run<PushKeyTask>(key, unreachable.deviceId); },
       "key/push/",
       key,
       {{"target_device_id", unreachable.deviceId}},
       true,
       {},
       {{TaskState::Error, DetailedState::ErrorSendKeyFailed}, {TaskState::Finished, DetailedState::FinishedError}}},
      {"push to a device no search named (404, not asked again)",
       [&] { run<PushKeyTask>(key, stranger.deviceId); },
       "key/push/",
       key,
       {{"target_device_id", stranger.deviceId}},
       true,
       {},
       {{TaskState::Error, DetailedState::ErrorSendKeyFailed}, {TaskState::Finished, DetailedState::FinishedError}}},
      {"update the device",
       [&] { run<UpdateDeviceTask>(); },
       "device/update",
       "",
       {{"profile_name", "Kay"}, {"push_id", "push-kay"}, {"app_version", "2.0"}, {"manufacturer", "Apple"}},
       false,
       {},
       {{TaskState::Finished, DetailedState::FinishedSuccess}}},
      {"update a device that is too old",
       [&] {
         // The server wants 2.1 while the bundle says 2.0, so the task reports ErrorNeedUpdate and
         // keeps the message; the requirement stays set on the server, so this case must stay
         // last.
         server.setRequiredVersion("2.1", "Please update");
         auto task = run<UpdateDeviceTask>();
         EXPECT_EQ(task->getUpdateMessage(), "Please update");
       },
       "device/update",
       "",
       {{"app_version", "2.0"}},
       false,
       {},
       {{TaskState::Error, DetailedState::ErrorNeedUpdate}, {TaskState::Finished, DetailedState::FinishedError}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing per case lets the count of 1 catch a retried request, as in the 404 push case.
    server.clearRequests();
    delegate->reports.clear();
    c.run();
    const auto sent = server.requests(c.endpoint);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].key, c.key);
    ASSERT_TRUE(sent[0].body.isDictionary());
    const Dictionary& body = sent[0].body.asDictionary();
    if (c.exact) {
      // Exact compares the whole body; otherwise only the listed members must match and others may
      // be present.
      EXPECT_EQ(body, c.members);
    } else {
      for (const auto& [member, value] : c.members) EXPECT_EQ(body.get(member), value) << member;
    }
    for (const auto& member : c.absent) EXPECT_FALSE(body.contains(member)) << member;
    EXPECT_EQ(delegate->reports, c.reports);
  }
}

// Two peers publish themselves nearby and Ann gets a phone number, so both a nearby and a friend
// search can find them.
TEST_F(KeyRequestTest, SearchesListTheFoundDevicesWithEveryMemberInReplyOrder) {
  const auto ann = server.createDevice(
      {{"profile_name", "Ann"}, {"model_number", "ModelA"}, {"os_type", "ios"}, {"push_id", "push-ann"}});
  const auto bob = server.createDevice({{"profile_name", "Bob"}, {"model_number", "ModelB"}, {"os_type", "android"}});
  runAsPeer<PublishNearbyTask>(ann);
  runAsPeer<PublishNearbyTask>(bob);
  server.setPhoneNumber(ann.deviceId, "+81 90-1234-5678");

  // Nearby, a device that is no friend of this one's is named by a handle
  // of this device's alone (never its own id), the same search after search;
  // "prefer_ids" orders by those names.
  auto first = run<SearchNearbyTask>(std::nullopt);
  // Maps profile name to the id the search gave; a size of 2 shows both devices came back under
  // different names.
  std::map<std::string, std::string> handles;
  for (const auto& device : first->getDetectedDeviceList()) {
    handles[device.profileName().value_or("")] = device.deviceId().value_or("");
  }
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_NE(handles["Ann"], ann.deviceId);
  EXPECT_NE(handles["Bob"], bob.deviceId);
  // Preferring Bob's handle puts him first; the last field is whether the device has a push id,
  // true only for Ann.
  auto nearby = run<SearchNearbyTask>(std::vector<std::string>{handles["Bob"]});
  const std::vector<PeerDeviceInfo> want = {{"Bob", "ModelB", handles["Bob"], "android", false},
                                            {"Ann", "ModelA", handles["Ann"], "ios", true}};
  EXPECT_EQ(nearby->getDetectedDeviceList(), want);
  // A friend search names each by its own id, which the searcher knew.
  auto friends = run<QueryFriendTask>(std::vector<std::string>{bob.deviceId},
                                      std::vector<std::string>{"+81 90-1234-5678"});
  // Bob is found by device id and Ann by phone number, and the list follows the reply order.
  EXPECT_EQ(friends->getDeviceInfoList(), (std::vector<PeerDeviceInfo>{{"Bob", "ModelB", bob.deviceId, "android", false},
                                                                     {"Ann", "ModelA", ann.deviceId, "ios", true}}));
  // One success per search; the peers' publishes and the key creations reported to other
  // delegates.
  EXPECT_EQ(delegate->reports, (Reports{{TaskState::Finished, DetailedState::FinishedSuccess},
                                        {TaskState::Finished, DetailedState::FinishedSuccess},
                                        {TaskState::Finished, DetailedState::FinishedSuccess}}));

  // A failed search keeps what the last reply listed.
  delegate->reports.clear();
  // The next three search requests fail with 500, enough for the rerun to end in
  // ErrorServerNetwork.
  server.failNext("device/nearby/search", 3, 500);
  // Rerunning the same probe, not a new one, is what shows the earlier list surviving the failure.
  nearby->run();
  time.runUntilFinished(*nearby);
  EXPECT_EQ(delegate->reports, (Reports{{TaskState::Error, DetailedState::ErrorServerNetwork},
                                        {TaskState::Finished, DetailedState::FinishedError}}));
  EXPECT_EQ(nearby->getDetectedDeviceList(), want);
}

TEST_F(KeyRequestTest, AKeyLookupDescribesTheKeyAndItsSender) {
  // The total, 5,000,000,010 bytes, does not fit in 32 bits, so the lookup must keep a 64-bit
  // size.
  const std::string key = createKey({10, 5'000'000'000});
  auto task = run<QueryKeyTask>(key);
  // The server's own record supplies the expiry to compare, cast to int32_t as SendKeyInfo takes
  // it.
  const auto snapshot = server.inspectKey(key);
  ASSERT_TRUE(snapshot);
  // The sender as the receiver's notification shows it: its profile name and
  // system, never which device it is (no device id, no device name).
  EXPECT_EQ(task->keyInfo(), SendKeyInfo(key, 0, static_cast<int32_t>(snapshot->expiresTime), 2, 5'000'000'010,
                                         std::nullopt, std::nullopt, "Kay", "ios"));

  // A key the server does not hold yields no key info.
  EXPECT_FALSE(run<QueryKeyTask>("000000")->keyInfo());
}

// An encrypted key holds its sealed list as stream 0 and each file as a
// stream of records: the offer counts the files alone and says their
// plaintext bytes, not the ciphertext's.
TEST_F(KeyRequestTest, AnEncryptedKeysLookupCountsItsFilesWithoutTheListAndSaysTheirPlaintextSize) {
  const e2e::StreamLayout layout;
  const std::vector<int64_t> plaintext = {300'000, 0, 5'000'000'000};
  // Stream 0 is the sealed list, sized here from a 4096-byte plaintext; the three files follow,
  // one of them empty.
  std::vector<int64_t> streams = {static_cast<int64_t>(layout.ciphertextSize(4096))};
  for (int64_t size : plaintext) streams.push_back(static_cast<int64_t>(layout.ciphertextSize(size)));
  auto reports = std::make_shared<RecordingDelegate>();
  auto create = BaseTask::create<Probe<CreateKeyTask>>(reports, CreateKeyTask::fileList(streams));
  create->encrypted = true;
  create->setOptionValues(options);
  create->run();
  time.runUntilFinished(*create);
  ASSERT_FALSE(create->key.empty());

  const auto info = run<QueryKeyTask>(create->key)->keyInfo();
  ASSERT_TRUE(info);
  // Three, not four: the list stream is not counted as a file.
  EXPECT_EQ(info->fileNumber(), 3);
  // The plaintext total is 5,000,300,000; allowing less than three record overheads above it
  // leaves room for at most part of one record overhead per file.
  const int64_t whole = 300'000 + 5'000'000'000;
  EXPECT_GE(info->fileSize(), whole);
  EXPECT_LT(info->fileSize(), whole + 3 * static_cast<int64_t>(e2e::kRecordOverhead));
}

// The process holds a token, so a task goes straight to its own request,
// which this server answers with the reply a test sets.
class ScriptedReplyTest : public KeyRequestFixture {
 protected:
  // With a token set and no user recorded, a task skips login and sends its own request; the
  // fixture's destructor clears the token. Every POST under /api/v1/ gets the current reply,
  // whatever its endpoint.
  ScriptedReplyTest() {
    options->apiServer = http.url("/api/v1/");
    KeyServerTask::setAuthToken("token");
    http.route("POST", fvtest::PathMatch::prefix("/api/v1/"), [this](auto&, fvtest::ServerResponse& response) {
      // Pairs with the lock in setReply, so the handler never reads reply while a test is writing
      // it.
      std::lock_guard lock(mutex);
      response.setBody(reply, "application/json");
    });
  }
  void setReply(std::string body) {
    std::lock_guard lock(mutex);
    reply = std::move(body);
  }

  fvtest::LoopbackServer http;
  std::mutex mutex;
  std::string reply;
};

// Each case sets a reply and runs one task: searches still finish successfully on odd replies,
// while key lookups, deletes and pushes report an error.
TEST_F(ScriptedReplyTest, RepliesWithoutTheExpectedMembers) {
  struct Case {
    const char* reply;
    std::function<void()> run;
    Reports reports;
  } cases[] = {
      {R"({})",
       [&] { EXPECT_TRUE(run<SearchNearbyTask>()->getDetectedDeviceList().empty()); },
       {{TaskState::Finished, DetailedState::FinishedSuccess}}},
      // A friend search tells a reply without a "device" array (no answer)
      // from one with an empty array (no device).
      {R"({"device": "none"})",
       [&] { EXPECT_EQ(run<QueryFriendTask>(std::nullopt, std::nullopt)->getDeviceInfoList(), std::nullopt); },
       {{TaskState::Finished, DetailedState::FinishedSuccess}}},
      {R"({})",
       [&] { EXPECT_EQ(run<QueryFriendTask>(std::nullopt, std::nullopt)->getDeviceInfoList(), std::nullopt); },
       {{TaskState::Finished, DetailedState::FinishedSuccess}}},
      {R"(not json)",
       [&] { EXPECT_EQ(run<QueryFriendTask>(std::nullopt, std::nullopt)->getDeviceInfoList(), std::nullopt); },
       {{TaskState::Finished, DetailedState::FinishedSuccess}}},
      {R"({"device": []})",
       [&] {
         EXPECT_EQ(run<QueryFriendTask>(std::nullopt, std::nullopt)->getDeviceInfoList(),
                   std::optional(std::vector<PeerDeviceInfo>{}));
       },
       {{TaskState::Finished, DetailedState::FinishedSuccess}}},
      // Entries that are not objects are skipped; members of the wrong kind
      // are absent.
      {R"({"device": [7, {"device_id": "d-1", "has_pushid": true, "profile_name": 5}]})",
       [&] {
         // The 7 is skipped and the numeric profile_name comes back absent, leaving only the id
         // and the push flag.
         EXPECT_EQ(run<SearchNearbyTask>()->getDetectedDeviceList(),
                   (std::vector<PeerDeviceInfo>{{std::nullopt, std::nullopt, "d-1", std::nullopt, true}}));
       },
       {{TaskState::Finished, DetailedState::FinishedSuccess}}},
      {R"({"download_count": 1})",
       [&] { EXPECT_FALSE(run<QueryKeyTask>("123")->keyInfo()); },
       {{TaskState::Error, DetailedState::ErrorNoExistKey}, {TaskState::Finished, DetailedState::FinishedError}}},
      {R"(not json)",
       [&] { EXPECT_FALSE(run<QueryKeyTask>("123")->keyInfo()); },
       {{TaskState::Error, DetailedState::ErrorNoExistKey}, {TaskState::Finished, DetailedState::FinishedError}}},
      {R"({})",
       [&] { run<DeleteKeyTask>("123"); },
       {{TaskState::Error, DetailedState::ErrorNoExistKey}, {TaskState::Finished, DetailedState::FinishedError}}},
      {R"({"received_device_id": null})",
       [&] { run<PushKeyTask>("123", "d-1"); },
       {{TaskState::Error, DetailedState::ErrorSendKeyFailed}, {TaskState::Finished, DetailedState::FinishedError}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    delegate->reports.clear();
    setReply(c.reply);
    c.run();
    EXPECT_EQ(delegate->reports, c.reports);
  }
}

// When the reply gives a required version, comparing it with the local one decides and need_update
// is ignored; with only need_update, that flag decides; with neither, no update is required.
TEST_F(ScriptedReplyTest, TheVersionComparisonDecidesAnUpdateWhenBothVersionsAreKnown) {
  struct Case {
    const char* localVersion;
    const char* reply;
    bool required;
    // The message is kept even when no update is required, as the 2.1 case shows.
    OptionalText message;
  } cases[] = {
      {"2.0", R"({"need_update": false, "required_version": "2.1"})", true, std::nullopt},
      {"2.1", R"({"need_update": true, "required_version": "2.0", "update_message": "m"})", false, "m"},
      // 1.01.5 is older than 1.1.9: equal numbers do not end the comparison.
      {"1.01.5", R"({"need_update": false, "required_version": "1.1.9"})", true, std::nullopt},
      {"2.0", R"({"need_update": true, "update_message": "Update now"})", true, "Update now"},
      {"2.0", R"({"required_version": "2.0"})", false, std::nullopt},
      {"2.0", R"({})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.localVersion) + " " + c.reply);
    // Changed per case; the fixture's destructor empties it again.
    platform::Bundle::main().setInfoDictionary({{"CFBundleShortVersionString", c.localVersion}});
    delegate->reports.clear();
    setReply(c.reply);
    auto task = run<UpdateDeviceTask>();
    EXPECT_EQ(task->localVersion(), c.localVersion);
    EXPECT_EQ(task->IsUpdateRequired(), c.required);
    EXPECT_EQ(task->getUpdateMessage(), c.message);
    // The reports follow required alone: an error, then a failed finish, only when an update is
    // required.
    EXPECT_EQ(delegate->reports, (c.required ? Reports{{TaskState::Error, DetailedState::ErrorNeedUpdate},
                                                       {TaskState::Finished, DetailedState::FinishedError}}
                                             : Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
  }
}

}  // namespace
}  // namespace fv
