#include "server/store/Store.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/storage/Sqlite.h"
#include "server/store/PostgresStore.h"
#include "server/store/SqliteStore.h"
#include "testing/LoopbackSocket.h"
#include "testing/RunTogether.h"
#include "testing/TemporaryDirectory.h"
#include "testing/postgres/PostgresServer.h"

namespace fvserver {
namespace {

// The value of a store call that must succeed (a failure fails the test).
template <class T>
T value(platform::Result<T> result) {
  if (!result) {
    ADD_FAILURE() << result.error().localizedDescription();
    return T{};
  }
  return std::move(result).value();
}

void must(const platform::Status& status) {
  EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error().localizedDescription());
}

// Every Store keeps the same promises; each case runs against SQLite and
// against a PostgreSQL of the test's own.
class StoreTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "sqlite") {
      store_ = std::make_unique<SqliteStore>(folder_.file("state.sqlite").string());
    } else {
      store_ = std::make_unique<PostgresStore>(fvtest::PostgresServer::shared().createDatabase());
    }
  }

  static KeyRecord key(std::string text, std::string owner, bool parked, int64_t expires, std::string instance) {
    KeyRecord record;
    record.key = std::move(text);
    record.ownerDeviceId = std::move(owner);
    record.parked = parked;
    record.expiresTime = expires;
    record.instance = std::move(instance);
    record.storageId = record.key + "-storage";
    record.files = {{"a b/../c\x01.txt", 10, 5}, {"d", 20, 6}};
    return record;
  }

  fvtest::TemporaryDirectory folder_{"server-store"};
  std::unique_ptr<Store> store_;
};

TEST_P(StoreTest, DevicesAndTokensComeBackAsTheyWereKept) {
  DeviceRecord device{"d1", {1, 2, 3}, {4, 5}, platform::Dictionary{{"profile_name", "Ann"}}, "", 0, {}};
  EXPECT_TRUE(value(store_->insertDevice(device)));
  EXPECT_FALSE(value(store_->insertDevice(device))) << "an id is taken once";
  auto found = value(store_->device("d1"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->salt, device.salt);
  EXPECT_EQ(found->passwordDigest, device.passwordDigest);
  EXPECT_EQ(found->record.get("profile_name").asString(), "Ann");
  found->presentSince = 1000;
  found->presence.address = "192.0.2.7";
  must(store_->updateDevice(*found));
  EXPECT_EQ(value(store_->nearbyCandidates(NearbyQuery{999, "192.0.2.7"})).size(), 1u);
  EXPECT_TRUE(value(store_->nearbyCandidates(NearbyQuery{1001, "192.0.2.7"})).empty());
  EXPECT_FALSE(value(store_->device("d2")));

  must(store_->insertToken("digest", TokenRecord{"d1", "user", 500}));
  must(store_->insertToken("older", TokenRecord{"d1", std::nullopt, 400}));
  ASSERT_TRUE(value(store_->token("digest")));
  EXPECT_EQ(value(store_->token("digest"))->userId, std::optional<std::string>("user"));
  EXPECT_EQ(value(store_->token("digest"))->issuedTime, 500);
  must(store_->removeTokensIssuedBefore(450));
  EXPECT_FALSE(value(store_->token("older")));
  ASSERT_TRUE(value(store_->token("digest")));
  must(store_->removeToken("digest"));
  EXPECT_FALSE(value(store_->token("digest")));
}

TEST_P(StoreTest, AKeyTextIsTakenOnceAndKeysAreFoundByInstanceAndExpiry) {
  EXPECT_TRUE(value(store_->insertKey(key("123456", "d1", true, 100, "http://a/"))));
  EXPECT_FALSE(value(store_->insertKey(key("123456", "d2", false, 200, "http://b/"))));
  EXPECT_TRUE(value(store_->insertKey(key("654321", "d1", false, 300, "http://b/"))));
  auto found = value(store_->key("123456"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ownerDeviceId, "d1");
  EXPECT_TRUE(found->parked);
  ASSERT_EQ(found->files.size(), 2u);
  EXPECT_EQ(found->files[0].name, "a b/../c\x01.txt");
  EXPECT_EQ(found->files[1].size, 20u);
  EXPECT_EQ(value(store_->keyByStorageId("654321-storage"))->key, "654321");
  EXPECT_FALSE(found->e2e) << "a key without the mark is plain";
  KeyRecord marked = key("777777", "d3", true, 400, "http://a/");
  marked.e2e = true;
  EXPECT_TRUE(value(store_->insertKey(marked)));
  EXPECT_TRUE(value(store_->key("777777"))->e2e);
  EXPECT_TRUE(value(store_->keyByStorageId("777777-storage"))->e2e);
  EXPECT_TRUE(value(store_->removeKeyWithStorageId("777777-storage")));

  EXPECT_EQ(value(store_->parkedBytes("d1")), 30u) << "parked keys only";
  EXPECT_EQ(value(store_->liveKeyCount("d1", 99)), 2);
  EXPECT_EQ(value(store_->liveKeyCount("d1", 100)), 1) << "a key whose time has come is not live";
  must(store_->setFileTimes("123456", {7, 8}));
  must(store_->countDownload("123456"));
  EXPECT_EQ(value(store_->key("123456"))->files[1].time, 8);
  EXPECT_EQ(value(store_->key("123456"))->downloadCount, 1);

  EXPECT_EQ(value(store_->expiredKeys("http://a/", 100)).size(), 1u);
  EXPECT_TRUE(value(store_->expiredKeys("http://a/", 99)).empty());
  EXPECT_TRUE(value(store_->expiredKeys("http://b/", 100)).empty());
  EXPECT_EQ(value(store_->keysOfInstance("http://b/")).size(), 1u);
  EXPECT_TRUE(value(store_->removeKeyWithStorageId("123456-storage")));
  EXPECT_FALSE(value(store_->key("123456")));
  EXPECT_FALSE(value(store_->removeKeyWithStorageId("123456-storage"))) << "removed once";
}

// A key's text is reused once it ends: a removal meant for the key that
// ended (the sweep's, a delete's) leaves the key made since under its text.
TEST_P(StoreTest, AKeyIsRemovedByItsStorageIdSoANewKeyOfTheSameTextStays) {
  KeyRecord ended = key("123456", "d1", true, 100, "http://a/");
  ASSERT_TRUE(value(store_->insertKey(ended)));
  ASSERT_TRUE(value(store_->removeKeyWithStorageId(ended.storageId)));
  KeyRecord made = key("123456", "d2", false, 500, "http://a/");
  made.storageId = "made-since";
  ASSERT_TRUE(value(store_->insertKey(made)));

  EXPECT_FALSE(value(store_->removeKeyWithStorageId(ended.storageId)));
  auto found = value(store_->key("123456"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->storageId, "made-since");
  EXPECT_EQ(found->ownerDeviceId, "d2");
}

// A typed parked key's slot comes back byte for byte, by text and by
// storage id; a key made without one has none.
TEST_P(StoreTest, AKeysSlotComesBackAsKeptAndIsGivenOnceToAKeyWithoutOne) {
  KeyRecord typed = key("123456", "d1", true, 100, "http://a/");
  typed.slot = platform::Bytes(44);
  for (size_t i = 0; i < typed.slot.size(); ++i) typed.slot[i] = static_cast<uint8_t>(0xd0 + i);
  ASSERT_TRUE(value(store_->insertKey(typed)));
  KeyRecord plain = key("654321", "d1", true, 100, "http://a/");
  plain.storageId = "plain";
  ASSERT_TRUE(value(store_->insertKey(plain)));

  auto byText = value(store_->key("123456"));
  ASSERT_TRUE(byText);
  EXPECT_EQ(byText->slot, typed.slot);
  auto byStorage = value(store_->keyByStorageId(typed.storageId));
  ASSERT_TRUE(byStorage);
  EXPECT_EQ(byStorage->slot, typed.slot);
  auto other = value(store_->key("654321"));
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->slot.empty());

  // Given afterwards, once: a second slot never replaces the first.
  platform::Bytes later(44, 0x11);
  EXPECT_TRUE(value(store_->setKeySlot("plain", later)));
  EXPECT_FALSE(value(store_->setKeySlot("plain", platform::Bytes(44, 0x22))));
  EXPECT_FALSE(value(store_->setKeySlot(typed.storageId, later)));
  EXPECT_FALSE(value(store_->setKeySlot("no-such-storage", later)));
  EXPECT_EQ(value(store_->key("654321"))->slot, later);
  EXPECT_EQ(value(store_->key("123456"))->slot, typed.slot);
}

TEST_P(StoreTest, OneFilesTimeIsSetAloneAndTheListStaysReadable) {
  EXPECT_TRUE(value(store_->insertKey(key("123456", "d1", true, 100, "http://a/"))));
  EXPECT_EQ(value(store_->storageIdOfKey("123456")), std::optional<std::string>("123456-storage"));
  EXPECT_FALSE(value(store_->storageIdOfKey("654321")));

  must(store_->setFileTime("123456", 1, 4102444800));
  must(store_->setFileTime("123456", 2, 9));  // no such file: nothing
  must(store_->setFileTime("654321", 0, 9));  // no such key: nothing
  auto found = value(store_->key("123456"));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->files.size(), 2u);
  EXPECT_EQ(found->files[0].name, "a b/../c\x01.txt");
  EXPECT_EQ(found->files[0].size, 10u);
  EXPECT_EQ(found->files[0].time, 5);
  EXPECT_EQ(found->files[1].name, "d");
  EXPECT_EQ(found->files[1].size, 20u);
  EXPECT_EQ(found->files[1].time, 4102444800);
  EXPECT_EQ(value(store_->parkedBytes("d1")), 30u);
  must(store_->setFileTimes("123456", {7, 8}));
  EXPECT_EQ(value(store_->key("123456"))->files[1].time, 8) << "the whole list is written over the edited one";
}

// Each thread keeps its statements prepared: a look-up asked again, with
// other values or after another thread's connection changed the rows, reads
// what is there now, not what its last run read (a statement kept part way
// through its rows would read an old snapshot).
TEST_P(StoreTest, StatementsAskedAgainSeeOtherConnectionsChangesAndTheirOwnValues) {
  for (const char* text : {"k1", "k2"}) ASSERT_TRUE(value(store_->insertKey(key(text, "o", true, 100, "i"))));
  auto lookUps = [&] {
    std::vector<std::string> seen;
    for (const char* text : {"k1", "k2", "k3"}) {
      auto found = value(store_->key(text));
      seen.push_back(found ? found->storageId : "-");
    }
    seen.push_back(value(store_->token("t")) ? "token" : "no token");
    seen.push_back(std::to_string(value(store_->keysOfInstance("i")).size()));
    seen.push_back(std::to_string(value(store_->liveKeyCount("o", 50))));
    return seen;
  };
  EXPECT_EQ(lookUps(), (std::vector<std::string>{"k1-storage", "k2-storage", "-", "no token", "2", "2"}));
  std::thread other([&] {
    EXPECT_TRUE(value(store_->removeKeyWithStorageId("k1-storage")));
    EXPECT_TRUE(value(store_->insertKey(key("k3", "o", true, 100, "i"))));
    must(store_->insertToken("t", TokenRecord{"d1", std::nullopt, 1}));
  });
  other.join();
  EXPECT_EQ(lookUps(), (std::vector<std::string>{"-", "k2-storage", "k3-storage", "token", "2", "2"}));
}

TEST_P(StoreTest, AKeyMovesToTheInstanceThatHoldsItsFolderAndNoOtherDoes) {
  EXPECT_TRUE(value(store_->insertKey(key("123456", "d1", true, 100, "http://old/"))));
  EXPECT_TRUE(value(store_->insertKey(key("654321", "d1", true, 100, "http://old/"))));
  must(store_->setKeyInstance("123456-storage", "http://new/"));
  must(store_->setKeyInstance("no-such-storage", "http://new/"));
  EXPECT_EQ(value(store_->key("123456"))->instance, "http://new/");
  EXPECT_EQ(value(store_->key("654321"))->instance, "http://old/");
  EXPECT_EQ(value(store_->keysOfInstance("http://new/")).size(), 1u);
}

// A presence comes back whole, and a nearby query finds a device by the
// address group it was seen from, and by nothing else.
TEST_P(StoreTest, APresenceIsKeptWholeAndFoundByItsAddressAlone) {
  DeviceRecord device{"d1", {1}, {2}, platform::Dictionary{}, "", 0, {}};
  ASSERT_TRUE(value(store_->insertDevice(device)));
  // Present, but it told nothing (as one that published before presences were kept).
  ASSERT_TRUE(value(store_->insertDevice(DeviceRecord{"d2", {1}, {2}, platform::Dictionary{}, "", 1000, {}})));
  device.presentSince = 1000;
  device.presence = DevicePresence{"2001:db8:1:2::/64", "192.168.1.20", "wifi", 2323};
  must(store_->updateDevice(device));
  auto found = value(store_->device("d1"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->presence.address, "2001:db8:1:2::/64");
  EXPECT_EQ(found->presence.deviceIp, "192.168.1.20");
  EXPECT_EQ(found->presence.networkType, "wifi");
  EXPECT_EQ(found->presence.listenPort, 2323);

  struct Case {
    const char* what;
    NearbyQuery query;
    bool found;
  } cases[] = {
      {"the same address", {999, "2001:db8:1:2::/64"}, true},
      {"another address", {999, "2001:db8:1:3::/64"}, false},
      {"its own address on its network is no address it was seen from", {999, "192.168.1.20"}, false},
      {"an empty address matches no empty address", {999, ""}, false},
      {"present before the time asked", {1001, "2001:db8:1:2::/64"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(value(store_->nearbyCandidates(c.query)).size(), c.found ? 1u : 0u);
  }
}

// A nearby handle is found by its text alone, a searcher's handles by the
// searcher and their time, and old ones are forgotten.
TEST_P(StoreTest, NearbyHandlesAreFoundByTextAndBySearcherUntilForgotten) {
  must(store_->insertNearbyHandle(NearbyHandle{"h-ann-bob", "ann", "bob", 1000}));
  must(store_->insertNearbyHandle(NearbyHandle{"h-ann-carl", "ann", "carl", 2000}));
  must(store_->insertNearbyHandle(NearbyHandle{"h-bob-ann", "bob", "ann", 2000}));
  EXPECT_FALSE(store_->insertNearbyHandle(NearbyHandle{"h-ann-bob", "erin", "ann", 3000}).ok())
      << "a handle is one device's";
  const auto held = value(store_->nearbyHandle("h-ann-bob"));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->searcher, "ann");
  EXPECT_EQ(held->target, "bob");
  EXPECT_EQ(held->issued, 1000);
  EXPECT_FALSE(value(store_->nearbyHandle("h-none")));
  const struct {
    std::string searcher;
    int64_t since;
    std::vector<std::string> handles;
  } cases[] = {
      {"ann", 0, {"h-ann-carl", "h-ann-bob"}},
      {"ann", 1001, {"h-ann-carl"}},
      {"bob", 0, {"h-bob-ann"}},
      {"carl", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.searcher + " since " + std::to_string(c.since));
    std::vector<std::string> handles;
    for (const auto& handle : value(store_->nearbyHandles(c.searcher, c.since))) handles.push_back(handle.handle);
    EXPECT_EQ(handles, c.handles);
  }
  must(store_->forgetNearbyHandlesBefore(1500));
  EXPECT_FALSE(value(store_->nearbyHandle("h-ann-bob")));
  EXPECT_TRUE(value(store_->nearbyHandle("h-ann-carl")));
}

// A push waits until its target acknowledges it and ends with its key: a
// key expired, deleted, made again under the same text, or delivered
// device to device takes its pushes along; the queue of one target is
// bounded, and one key waits once per target.
TEST_P(StoreTest, APushWaitsForItsAcknowledgementAndEndsWithItsKey) {
  const int64_t now = 5000;
  auto push = [](std::string target, const KeyRecord& key) {
    return PushRecord{0, std::move(target), key.key, key.storageId, key.ownerDeviceId, "A key from Ann", 4000, {}};
  };
  KeyRecord live = key("100001", "ann", true, now + 100, "http://a/");
  KeyRecord expired = key("100002", "ann", true, now - 1, "http://a/");
  KeyRecord direct = key("100003", "ann", false, now + 100, "http://a/");
  KeyRecord other = key("100004", "ann", true, now + 100, "http://a/");
  for (const auto& record : {live, expired, direct, other}) ASSERT_TRUE(value(store_->insertKey(record)));
  const PushQueueLimits ten{.perTarget = 10};
  const PushQueueLimits one{.perTarget = 1};

  auto first = value(store_->queuePush(push("bob", live), ten, now));
  ASSERT_TRUE(first);
  EXPECT_EQ(value(store_->queuePush(push("bob", live), ten, now)), first) << "one key waits once per target";
  ASSERT_TRUE(value(store_->queuePush(push("bob", expired), ten, now)));
  PushRecord sealedPush = push("bob", direct);
  sealedPush.sealed = platform::Bytes(71, 0x5e);
  sealedPush.sealed.front() = 0x00;
  ASSERT_TRUE(value(store_->queuePush(sealedPush, ten, now)));
  ASSERT_TRUE(value(store_->queuePush(push("carl", other), ten, now)));

  auto waiting = value(store_->pendingPushes("bob", now, 10));
  ASSERT_EQ(waiting.size(), 2u) << "the expired key's push is not delivered";
  EXPECT_EQ(waiting[0].id, *first);
  EXPECT_EQ(waiting[0].key, "100001");
  EXPECT_EQ(waiting[0].alert, "A key from Ann");
  EXPECT_EQ(waiting[0].fromDeviceId, "ann");
  EXPECT_EQ(waiting[1].key, "100003");
  EXPECT_TRUE(waiting[0].sealed.empty());
  EXPECT_EQ(waiting[1].sealed, sealedPush.sealed) << "a sealed secret is kept as it came";

  must(store_->countDownload("100003"));
  EXPECT_EQ(value(store_->pendingPushes("bob", now, 10)).size(), 1u)
      << "a delivered device-to-device key ends its pushes";
  // Made again under the same text: another key, the old push ends.
  ASSERT_TRUE(value(store_->removeKeyWithStorageId(live.storageId)));
  KeyRecord again = live;
  again.storageId = "another-storage";
  ASSERT_TRUE(value(store_->insertKey(again)));
  EXPECT_TRUE(value(store_->pendingPushes("bob", now, 10)).empty());

  const auto carls = value(store_->pendingPushes("carl", now, 10));
  ASSERT_EQ(carls.size(), 1u);
  must(store_->removePushes("bob", {carls[0].id}));
  EXPECT_EQ(value(store_->pendingPushes("carl", now, 10)).size(), 1u) << "only the target acknowledges its pushes";
  must(store_->removePushes("carl", {carls[0].id}));
  EXPECT_TRUE(value(store_->pendingPushes("carl", now, 10)).empty());

  // The queue's bound counts only pushes whose keys live.
  ASSERT_TRUE(value(store_->queuePush(push("dora", again), one, now)));
  EXPECT_FALSE(value(store_->queuePush(push("dora", other), one, now))) << "the queue is full";
  ASSERT_TRUE(value(store_->removeKeyWithStorageId(again.storageId)));
  EXPECT_TRUE(value(store_->queuePush(push("dora", other), one, now))) << "a push whose key ended takes no room";
  must(store_->removeEndedPushes(now));
  EXPECT_EQ(value(store_->pendingPushes("dora", now, 10)).size(), 1u);
}

// A target's queue is shared out: no sender takes more than its share, and
// the senders the target's own searches have not named lately (strangers)
// together take no more than theirs, so that its friends keep room.
TEST_P(StoreTest, ATargetsQueueIsCountedPerSenderAndStrangersShareTheirPart) {
  const int64_t now = 5000;
  must(store_->rememberReach("tara", {"friend", "other friend"}, 2000));
  must(store_->rememberReach("tara", {"forgotten"}, 500));
  const PushQueueLimits limits{.perTarget = 5, .perSender = 2, .fromStrangers = 3, .knownSince = 1000};
  const struct {
    const char* sender;
    bool queued;
  } pushes[] = {
      {"stranger", true},
      {"stranger", true},
      {"stranger", false},         // its own share is spent
      {"second stranger", true},   // the strangers' share is spent with this one
      {"forgotten", false},        // named too long ago: a stranger too
      {"third stranger", false},
      {"friend", true},
      {"friend", true},
      {"other friend", false},     // the whole queue is spent
  };
  int made = 0;
  for (const auto& push : pushes) {
    SCOPED_TRACE(std::to_string(made) + " " + push.sender);
    KeyRecord record = key(std::to_string(300001 + made++), push.sender, true, now + 100, "http://a/");
    ASSERT_TRUE(value(store_->insertKey(record)));
    auto queued = value(store_->queuePush(
        PushRecord{0, "tara", record.key, record.storageId, push.sender, "A key", 4000, {}}, limits, now));
    EXPECT_EQ(queued.has_value(), push.queued);
  }
  EXPECT_EQ(value(store_->pendingPushes("tara", now, 10)).size(), 5u);
}

// A channel's acknowledgements are forgotten in one call: the target's
// pushes named go, another device's push and ids of none change nothing,
// and a call past the most a call takes is refused whole.
TEST_P(StoreTest, AcknowledgedPushesAreForgottenTogetherAndOnlyTheTargets) {
  const int64_t now = 5000;
  std::vector<int64_t> bobs;
  int64_t carls = 0;
  for (int i = 0; i < 4; ++i) {
    KeyRecord record = key(std::to_string(200001 + i), "ann", true, now + 100, "http://a/");
    ASSERT_TRUE(value(store_->insertKey(record)));
    const std::string target = i == 3 ? "carl" : "bob";
    auto id = value(store_->queuePush(
        PushRecord{0, target, record.key, record.storageId, "ann", "A key from Ann", 4000, {}}, {.perTarget = 10}, now));
    ASSERT_TRUE(id);
    if (i == 3) {
      carls = *id;
    } else {
      bobs.push_back(*id);
    }
  }
  std::vector<int64_t> tooMany(kMostRemovedPushes + 1, bobs[2]);
  EXPECT_FALSE(store_->removePushes("bob", tooMany));
  EXPECT_EQ(value(store_->pendingPushes("bob", now, 10)).size(), 3u);
  must(store_->removePushes("bob", {bobs[0], bobs[1], carls, 999999}));
  const auto left = value(store_->pendingPushes("bob", now, 10));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, bobs[2]);
  EXPECT_EQ(value(store_->pendingPushes("carl", now, 10)).size(), 1u) << "only the target acknowledges its pushes";
  must(store_->removePushes("bob", {}));
  EXPECT_EQ(value(store_->pendingPushes("bob", now, 10)).size(), 1u);
}

TEST_P(StoreTest, ADeviceReachesTheDevicesItsSearchesNamedLately) {
  must(store_->rememberReach("ann", {"bob", "carl\"quoted\"", "dora,comma"}, 1000));
  must(store_->rememberReach("ann", {"bob"}, 2000 + 86400));
  must(store_->rememberReach("ann", {}, 2000));
  const struct {
    std::string device, target;
    int64_t since;
    bool reached;
  } cases[] = {
      {"ann", "bob", 1500 + 86400, true},   {"ann", "carl\"quoted\"", 1000, true},
      {"ann", "dora,comma", 1000, true},    {"ann", "carl\"quoted\"", 1001, false},
      {"bob", "ann", 0, false},             {"ann", "erin", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device + " -> " + c.target);
    EXPECT_EQ(value(store_->mayReach(c.device, c.target, c.since)), c.reached);
  }
  // Named again within the day: its time stays, so that a search repeated
  // every few seconds writes nothing.
  must(store_->rememberReach("ann", {"dora,comma"}, 1000 + 3600));
  EXPECT_FALSE(value(store_->mayReach("ann", "dora,comma", 1001)));
  must(store_->forgetReachBefore(1500));
  EXPECT_FALSE(value(store_->mayReach("ann", "dora,comma", 0)));
  EXPECT_TRUE(value(store_->mayReach("ann", "bob", 0)));
}

// An invitation registers as many devices as it has uses, while it lives;
// uses spent at once from several workers never go below none.
TEST_P(StoreTest, AnInvitationIsSpentOnceAUseUntilItsUsesOrItsTimeRunOut) {
  EXPECT_TRUE(value(store_->insertInvitation(InvitationRecord{"sel1", "digest1", 2, 1000})));
  EXPECT_FALSE(value(store_->insertInvitation(InvitationRecord{"sel1", "other", 9, 9000}))) << "a selector is unique";
  EXPECT_TRUE(value(store_->insertInvitation(InvitationRecord{"sel2", "digest2", 5, 1000})));
  auto kept = value(store_->invitation("sel1"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->digest, "digest1");
  EXPECT_EQ(kept->usesLeft, 2);
  EXPECT_EQ(kept->expiresTime, 1000);
  EXPECT_FALSE(value(store_->invitation("nobody")));

  struct Case {
    const char* what;
    std::string selector;
    int64_t now;
    bool spent;
  } cases[] = {
      {"a use", "sel1", 999, true},       {"the last use", "sel1", 999, true},
      {"none left", "sel1", 999, false},  {"past its time", "sel2", 1000, false},
      {"an unknown one", "nobody", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(value(store_->spendInvitation(c.selector, c.now)), c.spent);
  }
  EXPECT_EQ(value(store_->invitation("sel1"))->usesLeft, 0);

  // Four uses asked for at once, three left: three are spent.
  EXPECT_TRUE(value(store_->insertInvitation(InvitationRecord{"sel3", "digest3", 3, 1000})));
  std::atomic<int> spent = 0;
  std::vector<std::function<void()>> spenders(4, [&] {
    if (value(store_->spendInvitation("sel3", 1))) ++spent;
  });
  fvtest::runTogether(spenders);
  EXPECT_EQ(spent.load(), 3);

  EXPECT_FALSE(value(store_->isInvited("d1")));
  must(store_->markInvited("d1"));
  must(store_->markInvited("d1"));
  EXPECT_TRUE(value(store_->isInvited("d1")));
  EXPECT_FALSE(value(store_->isInvited("d2")));
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace fvserver

namespace fvserver {
namespace {

// A state file written before presences were kept opens with its devices
// whole, and takes presences from then on.
TEST(SqliteStoreUpgrade, AnEarlierStateFileKeepsItsDevicesAndKeysAndGainsPresences) {
  fvtest::TemporaryDirectory folder("server-store-upgrade");
  const std::string path = folder.file("state.sqlite").string();
  {
    auto db = platform::sqlite::Database::open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE devices (id TEXT PRIMARY KEY, salt BLOB NOT NULL, password_digest BLOB NOT NULL, "
                         "record TEXT NOT NULL, phone_digest TEXT NOT NULL DEFAULT '', "
                         "present_since INTEGER NOT NULL DEFAULT 0);"
                         "INSERT INTO devices VALUES ('d1', x'01', x'02', '{\"profile_name\":\"Ann\"}', '', 1000);"
                         "CREATE TABLE keys (key TEXT PRIMARY KEY, owner TEXT NOT NULL, parked INTEGER NOT NULL, "
                         "expires INTEGER NOT NULL, instance TEXT NOT NULL, storage_id TEXT NOT NULL UNIQUE, "
                         "downloads INTEGER NOT NULL DEFAULT 0, files TEXT NOT NULL);"
                         "INSERT INTO keys VALUES ('123456', 'd1', 1, 5000, 'http://a/', 's1', 0, '[]');"
                         "CREATE TABLE pushes (id INTEGER PRIMARY KEY AUTOINCREMENT, target TEXT NOT NULL, "
                         "key TEXT NOT NULL, storage_id TEXT NOT NULL, sender TEXT NOT NULL, alert TEXT NOT NULL, "
                         "created INTEGER NOT NULL);"
                         "INSERT INTO pushes (target, key, storage_id, sender, alert, created) "
                         "VALUES ('d2', '123456', 's1', 'd1', 'A key from Ann', 900);"));
  }
  SqliteStore store(path);
  // Its pushes wait as before, none of them sealed.
  auto pushes = value(store.pendingPushes("d2", 1000, 10));
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].key, "123456");
  EXPECT_TRUE(pushes[0].sealed.empty());
  // Its keys are read as before, without a slot.
  auto kept = value(store.key("123456"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->storageId, "s1");
  EXPECT_TRUE(kept->slot.empty());
  auto device = value(store.device("d1"));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->record.get("profile_name").asString(), "Ann");
  EXPECT_EQ(device->presentSince, 1000);
  EXPECT_TRUE(device->presence.address.empty());
  device->presence.address = "192.0.2.7";
  // A Wi-Fi network and a place it told an earlier server are forgotten
  // with its next update.
  {
    auto db = platform::sqlite::Database::open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("UPDATE devices SET presence_bssid = '0a:1b:2c:3d:4e:5f', presence_latitude = 48.8, "
                         "presence_longitude = 2.3"));
  }
  must(store.updateDevice(*device));
  EXPECT_EQ(value(store.nearbyCandidates(NearbyQuery{999, "192.0.2.7"})).size(), 1u);
  auto db = platform::sqlite::Database::open(path);
  ASSERT_TRUE(db);
  auto told = db->prepare("SELECT presence_bssid, presence_latitude IS NULL, presence_longitude IS NULL FROM devices");
  ASSERT_TRUE(told);
  ASSERT_EQ(told->step().value_or(platform::sqlite::Step::Done), platform::sqlite::Step::Row);
  EXPECT_EQ(told->columnText(0), "");
  EXPECT_EQ(told->columnInt64(1), 1);
  EXPECT_EQ(told->columnInt64(2), 1);
}

// A state file written before keys were marked encrypted keeps its keys,
// all plain, and takes marked keys from then on.
TEST(SqliteStoreUpgrade, AnEarlierStateFileKeepsItsKeysPlainAndGainsTheMark) {
  fvtest::TemporaryDirectory folder("server-store-upgrade-keys");
  const std::string path = folder.file("state.sqlite").string();
  {
    auto db = platform::sqlite::Database::open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE keys (key TEXT PRIMARY KEY, owner TEXT NOT NULL, parked INTEGER NOT NULL, "
                         "expires INTEGER NOT NULL, instance TEXT NOT NULL, storage_id TEXT NOT NULL UNIQUE, "
                         "downloads INTEGER NOT NULL DEFAULT 0, files TEXT NOT NULL);"
                         "INSERT INTO keys VALUES ('123456', 'd1', 1, 100, 'http://a/', 's1', 0, '[]');"));
  }
  SqliteStore store(path);
  auto old = value(store.key("123456"));
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->e2e);
  KeyRecord marked;
  marked.key = "654321";
  marked.storageId = "s2";
  marked.e2e = true;
  EXPECT_TRUE(value(store.insertKey(marked)));
  EXPECT_TRUE(value(store.key("654321"))->e2e);
}

}  // namespace
}  // namespace fvserver

namespace fvserver {
namespace {

// A database that fails a call answers its error as a value: no exception
// leaves the store, and the error says whether the database answered at all
// (the server answers 500, or 503 when it did not).
TEST(StoreFailures, ALockedSqliteFileFailsTheWriteWithAnErrorWhileReadsGoOn) {
  fvtest::TemporaryDirectory folder("server-store-locked");
  const std::string path = folder.file("state.sqlite").string();
  SqliteStore store(path);
  KeyRecord record;
  record.key = "123456";
  record.storageId = "s";
  ASSERT_TRUE(value(store.insertKey(record)));

  auto locker = platform::sqlite::Database::open(path);
  ASSERT_TRUE(locker);
  ASSERT_TRUE(locker->exec("BEGIN EXCLUSIVE"));
  // A worker of its own: each thread has its own connection, as the
  // server's workers do.
  platform::Result<bool> inserted = false;
  platform::Result<std::optional<KeyRecord>> read = std::optional<KeyRecord>();
  std::thread([&] {
    record.key = "654321";
    record.storageId = "t";
    inserted = store.insertKey(record);
    read = store.key("123456");
  }).join();
  ASSERT_FALSE(inserted.ok()) << "the write lock outlasted the store's wait";
  EXPECT_EQ(inserted.error().domain(), kStoreErrorDomain);
  EXPECT_FALSE(isUnreachable(inserted.error())) << "the database answered: it failed the call";
  ASSERT_TRUE(read.ok()) << "a read needs no lock";
  EXPECT_TRUE(*read);
  ASSERT_TRUE(locker->exec("ROLLBACK"));
  EXPECT_TRUE(value(store.insertKey(record))) << "the store works again once the lock goes";
}

// Instances started together on an empty database each make the schema or
// find it made: none fails on a table or type another one is making. Several
// fresh databases, since one start together may happen to be one after the
// other.
TEST(PostgresSchema, InstancesStartingTogetherOnAnEmptyDatabaseAllOpen) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("database " + std::to_string(round));
    const std::string url = fvtest::PostgresServer::shared().createDatabase();
    std::unique_ptr<PostgresStore> stores[3];
    std::vector<std::function<void()>> starts;
    for (auto& store : stores) starts.push_back([&] { store = std::make_unique<PostgresStore>(url); });
    EXPECT_NO_THROW(fvtest::runTogether(starts));
    for (auto& store : stores) {
      ASSERT_TRUE(store);
      EXPECT_TRUE(store->probe().ok());
    }
  }
}

TEST(StoreFailures, AGonePostgresServerIsAnUnreachableErrorForEveryCall) {
  auto postgres = std::make_unique<fvtest::PostgresServer>();
  PostgresStore store(postgres->createDatabase());
  ASSERT_TRUE(value(store.insertDevice(DeviceRecord{"d1", {1}, {2}, platform::Dictionary{}, "", 0, {}})));
  postgres.reset();

  struct Case {
    const char* call;
    std::function<platform::Status()> run;
  } cases[] = {
      {"probe", [&] { return store.probe(); }},
      {"device", [&]() -> platform::Status {
         auto found = store.device("d1");
         if (!found) return found.error();
         return {};
       }},
      {"removeKeyWithStorageId", [&]() -> platform::Status {
         auto removed = store.removeKeyWithStorageId("s");
         if (!removed) return removed.error();
         return {};
       }},
      {"insertToken", [&] { return store.insertToken("digest", TokenRecord{"d1", std::nullopt, 1}); }},
      {"queuePush", [&]() -> platform::Status {
         auto queued =
             store.queuePush(PushRecord{0, "d2", "123456", "s", "d1", "A key from Ann", 1, {}}, {.perTarget = 10}, 1);
         if (!queued) return queued.error();
         return {};
       }},
      {"pendingPushes", [&]() -> platform::Status {
         auto pending = store.pendingPushes("d2", 1, 10);
         if (!pending) return pending.error();
         return {};
       }},
      {"rememberReach", [&] { return store.rememberReach("d1", {"d2"}, 1); }},
      {"nearbyHandle", [&]() -> platform::Status {
         auto held = store.nearbyHandle("h");
         if (!held) return held.error();
         return {};
       }},
      {"announcePush", [&] { return store.announcePush("d2"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    platform::Status answered;
    EXPECT_NO_THROW(answered = c.run());
    ASSERT_FALSE(answered.ok());
    EXPECT_TRUE(isUnreachable(answered.error())) << answered.error().localizedDescription();
  }
}

// A loopback TCP proxy between a store and its PostgreSQL that cuts a
// connection on the test's word: right after it forwarded a call holding
// `pattern` (a parameter's value, or a statement's text for its PREPARE),
// once the database's answer to it begins (so the call has run, its change
// committed) and before a byte of that answer is forwarded; or every
// connection at once while they are idle.
class CuttingProxy {
 public:
  explicit CuttingProxy(uint16_t target) : target_(target) {
    listener_ = fvtest::listenOnLoopback(port_);
    if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("the proxy cannot listen");
    thread_ = std::thread([this] { run(); });
  }
  ~CuttingProxy() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    poke();
    thread_.join();
    for (auto& pair : pairs_) close(pair);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  // `url` (a database's, on 127.0.0.1) reached through this proxy.
  std::string through(std::string url) const {
    const std::string direct = "@127.0.0.1:" + std::to_string(target_) + "/";
    url.replace(url.find(direct), direct.size(), "@127.0.0.1:" + std::to_string(port_) + "/");
    return url;
  }
  void cutAfter(std::string pattern) {
    std::lock_guard lock(mutex_);
    pattern_ = std::move(pattern);
  }
  // Returns once every connection is closed.
  void closeAll() {
    std::unique_lock lock(mutex_);
    const int asked = ++closeAsked_;
    poke();
    changed_.wait(lock, [&] { return closeDone_ >= asked; });
  }
  int cuts() {
    std::lock_guard lock(mutex_);
    return cuts_;
  }

 private:
  struct Pair {
    int client = -1;
    int server = -1;
    bool cutting = false;
  };

  void poke() {
    const char one = 1;
    [[maybe_unused]] const auto written = ::write(wake_[1], &one, 1);
  }
  static void close(Pair& pair) {
    if (pair.client >= 0) ::close(pair.client);
    if (pair.server >= 0) ::close(pair.server);
    pair.client = pair.server = -1;
  }
  int connectToTarget() const { return fvtest::connectToLoopback(target_); }

  void run() {
    for (;;) {
      std::vector<pollfd> ready{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (const auto& pair : pairs_) {
        ready.push_back({pair.client, POLLIN, 0});
        ready.push_back({pair.server, POLLIN, 0});
      }
      if (::poll(ready.data(), ready.size(), -1) < 0) continue;
      if (ready[1].revents) {
        char drained[16];
        [[maybe_unused]] const auto read = ::read(wake_[0], drained, sizeof drained);
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (closeDone_ < closeAsked_) {
          for (auto& pair : pairs_) close(pair);
          pairs_.clear();
          closeDone_ = closeAsked_;
          changed_.notify_all();
          continue;
        }
      }
      for (size_t i = 0; i < pairs_.size(); ++i) {
        Pair& pair = pairs_[i];
        if (ready[2 + 2 * i].revents) fromClient(pair);
        if (pair.server >= 0 && ready[3 + 2 * i].revents) fromServer(pair);
      }
      std::erase_if(pairs_, [](const Pair& pair) { return pair.client < 0; });
      if (ready[0].revents) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int server = connectToTarget();
        if (server < 0) {
          ::close(client);
          continue;
        }
        pairs_.push_back({client, server, false});
      }
    }
  }

  void fromClient(Pair& pair) {
    char bytes[65536];
    const ssize_t got = ::recv(pair.client, bytes, sizeof bytes, 0);
    if (got <= 0) return close(pair);
    {
      std::lock_guard lock(mutex_);
      if (!pattern_.empty() && std::string_view(bytes, static_cast<size_t>(got)).find(pattern_) != std::string::npos) {
        pattern_.clear();
        pair.cutting = true;
      }
    }
    if (!fvtest::sendAll(pair.server, bytes, static_cast<size_t>(got))) close(pair);
  }

  void fromServer(Pair& pair) {
    if (pair.cutting) {
      // Counted before the close: the store's call returns as soon as it
      // sees the close, and its test reads the count then.
      {
        std::lock_guard lock(mutex_);
        ++cuts_;
      }
      close(pair);
      return;
    }
    char bytes[65536];
    const ssize_t got = ::recv(pair.server, bytes, sizeof bytes, 0);
    if (got <= 0 || !fvtest::sendAll(pair.client, bytes, static_cast<size_t>(got))) close(pair);
  }

  const uint16_t target_;
  uint16_t port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  // The proxy's thread only.
  std::vector<Pair> pairs_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string pattern_;
  bool stopping_ = false;
  int closeAsked_ = 0;
  int closeDone_ = 0;
  int cuts_ = 0;
  std::thread thread_;
};

// A call whose connection to PostgreSQL breaks is sent again on a new one
// only when that cannot apply it twice: nothing of it went out (the
// connection was closed before it), it is a PREPARE, or its call site marks
// it a read. A write that went out may have been applied: it is reported
// unanswered (the server answers 500, which no client sends again) and
// applied once.
TEST(PostgresConnectionLost, AWriteThatWentOutIsNeverSentAgainAndAReadOrAPrepareIs) {
  enum class Fault { cutOnceSent, closedWhileIdle };
  enum class Outcome { answered, unanswered };
  const std::string owner = "owner";
  const std::string storageId = "111111-storage";
  struct Case {
    const char* what;
    Fault fault;
    const char* pattern;
    std::function<platform::Status(Store&)> call;
    Outcome outcome;
    int64_t downloads;
    size_t pushes;
  } cases[] = {
      {"a download counted", Fault::cutOnceSent, "111111", [](Store& store) { return store.countDownload("111111"); },
       Outcome::unanswered, 1, 0},
      {"a push queued (a write that returns its row)", Fault::cutOnceSent, "A key from Cut",
       [&](Store& store) -> platform::Status {
         auto queued = store.queuePush(PushRecord{0, "target", "111111", storageId, owner, "A key from Cut", 1, {}},
                                       {.perTarget = 10, .perSender = 10, .fromStrangers = 10}, 1);
         if (!queued) return queued.error();
         return {};
       },
       Outcome::unanswered, 0, 1},
      {"a key read", Fault::cutOnceSent, "111111",
       [](Store& store) -> platform::Status {
         auto found = store.key("111111");
         if (!found) return found.error();
         EXPECT_TRUE(*found) << "the read asked again found the key";
         return {};
       },
       Outcome::answered, 0, 0},
      {"a statement being prepared", Fault::cutOnceSent, "downloads = downloads + 1",
       [](Store& store) { return store.countDownload("111111"); }, Outcome::answered, 1, 0},
      {"a write on a connection closed while idle", Fault::closedWhileIdle, "",
       [](Store& store) { return store.countDownload("111111"); }, Outcome::answered, 1, 0},
  };
  auto& postgres = fvtest::PostgresServer::shared();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string url = postgres.createDatabase();
    PostgresStore direct(url);
    KeyRecord record;
    record.key = "111111";
    record.ownerDeviceId = owner;
    record.parked = true;
    record.expiresTime = 100;
    record.instance = "here";
    record.storageId = storageId;
    ASSERT_TRUE(value(direct.insertKey(record)));

    CuttingProxy proxy(postgres.port());
    // Made on this thread: the calls below go out on its connection.
    PostgresStore store(proxy.through(url));
    if (c.fault == Fault::cutOnceSent) {
      proxy.cutAfter(c.pattern);
    } else {
      proxy.closeAll();
    }
    const platform::Status status = c.call(store);
    EXPECT_EQ(proxy.cuts(), c.fault == Fault::cutOnceSent ? 1 : 0) << "the call went out and was cut";
    if (c.outcome == Outcome::answered) {
      EXPECT_TRUE(status.ok()) << status.error().localizedDescription();
    } else {
      EXPECT_TRUE(!status.ok() && isUnanswered(status.error()))
          << (status.ok() ? "answered" : status.error().localizedDescription());
    }
    auto kept = value(direct.key("111111"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->downloadCount, c.downloads) << "applied as often as the call was made";
    EXPECT_EQ(value(direct.pendingPushes("target", 1, 10)).size(), c.pushes);
  }
}

}  // namespace
}  // namespace fvserver
