// The send screen's target list over stored devices and transfer records,
// and the nearby search against the local key server.

#include "transfer/nearby/DetectDevice.h"

#include <gtest/gtest.h>

#include <mutex>

#include "transfer/TransferTestSupport.h"

namespace fv {
namespace {

using namespace fvtest;

// What the delegate saw at each message, and where.
class ListDelegate : public DetectDeviceDelegate {
 public:
  // A snapshot of the list and counts read back during one message.
  struct Message {
    std::vector<DetectPeerDeviceInfo> devices;
    std::int32_t all, prepared, detected;
    bool onMainThread;
  };
  // Reads the detection back during the message; the ASSERT fails if it is already gone.
  void DetectDeviceDelegateOnGenerateDeviceList() override {
    auto detect = source.lock();
    ASSERT_TRUE(detect);
    messages.push_back({detect->devices(), detect->deviceCountAll(), detect->deviceCountPrepared(),
                        detect->deviceCountDetected(), platform::RunLoop::main()->isCurrent()});
  }
  // Weak, so the delegate never keeps the detection alive and endDetection can watch it expire.
  std::weak_ptr<DetectDevice> source;
  std::vector<Message> messages;
};

// One target as the list shows it.
struct Target {
  std::string deviceId;
  OptionalText profileName;
  bool isFriend;
  bool hasPushId;
  bool isMobile;
  friend bool operator==(const Target&, const Target&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Target& t) {
    return os << t.deviceId << " " << t.profileName.value_or("-") << (t.isFriend ? " friend" : "")
              << (t.hasPushId ? " push" : "") << (t.isMobile ? " mobile" : "");
  }
};

// A device with no id shows as an empty string.
std::vector<Target> targets(const std::vector<DetectPeerDeviceInfo>& devices) {
  std::vector<Target> out;
  for (const auto& d : devices)
    out.push_back({d.deviceId().value_or(""), d.profileName(), d.isFriend(), d.hasPushId(), d.isMobile()});
  return out;
}

class DetectDeviceTest : public DeviceTest {
 protected:
  // Cancels, then waits for the detection to go, so nothing of this test reaches the next.
  ~DetectDeviceTest() override {
    if (detect) detect->cancel();
    endDetection();
  }

  // The source is set before run(), so the first message can already read the detection back.
  void start() {
    detect = DetectDevice::create(delegate);
    delegate->source = detect;
    detect->run();
  }
  // Lets go of the detection and runs until its preparation thread has let
  // go of it too.
  void endDetection() {
    // Drops the test's reference, pumps until the preparation thread's one is gone too, then runs
    // what the destructor posted.
    std::weak_ptr<DetectDevice> gone = detect;
    detect.reset();
    EXPECT_TRUE(pumpUntil([&] { return gone.expired(); }));
    runDueWork();
  }
  std::size_t searches() { return server.requests("device/nearby/search").size(); }

  std::shared_ptr<ListDelegate> delegate = std::make_shared<ListDelegate>();
  std::shared_ptr<DetectDevice> detect;
};

TEST_F(DetectDeviceTest, StartsWithUpToThreeRecentPhonesReadingFurtherBackWhileTooFewAreFound) {
  struct Stored {
    std::string id;
    const char* osType;  // nullptr: a transfer record without a stored device
    bool isFriend = false;
  };
  // With exactly ten records and no phone, the first pass returns ten ids, as many as asked, so a
  // second pass asks for twenty, gets ten and ends with an empty list.
  struct Case {
    const char* name;
    std::vector<Stored> history;  // newest first
    std::vector<std::string> listed;
  } cases[] = {
      {"the newest ten hold two phones, older records more",
       {{"d01", "ios"}, {"d02", "windows"}, {"d03", "mac"}, {"d04", "windows"}, {"d05", "android", true},
        {"d06", "mac"}, {"d07", "mac"}, {"d08", "windows"}, {"d09", "mac"}, {"d10", "mac"},
        {"d11", "mac"}, {"d12", "ios", true}, {"d13", "android"}, {"d14", "ios"}},
       {"d01", "d05", "d12"}},
      {"three phones among the newest",
       {{"d01", "android"}, {"d02", "ios"}, {"d03", "ios"}, {"d04", "ios"}},
       {"d01", "d02", "d03"}},
      {"fewer than ten records, one phone",
       {{"on_server", nullptr}, {"d01", "windows"}, {"d02", nullptr}, {"d03", "ios", true}},
       {"d03"}},
      {"exactly ten records, no phone",
       {{"d01", "mac"}, {"d02", "mac"}, {"d03", "mac"}, {"d04", "mac"}, {"d05", "mac"},
        {"d06", "mac"}, {"d07", "mac"}, {"d08", "mac"}, {"d09", "mac"}, {"d10", "mac"}},
       {}},
      {"no records", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sandbox per case, so each case's history and devices stand alone.
    platform::ScopedTemporarySandbox device;
    PrefManager::setApiServer(server.apiBaseUrl());
    std::vector<std::string> ids;
    std::vector<Target> want;
    for (const auto& s : c.history) {
      ids.push_back(s.id);
      // A null osType leaves a transfer record without a stored device.
      if (s.osType) storeDevice(s.id, s.osType, "P " + s.id);
      if (s.isFriend) {
        ASSERT_TRUE(FriendDB().insert(s.id));
      }
    }
    recordTransfers(ids);
    for (const auto& id : c.listed) {
      const auto& s = *std::find_if(c.history.begin(), c.history.end(), [&](auto& h) { return h.id == id; });
      // A stored target may always be pushed to.
      want.push_back({id, "P " + id, s.isFriend, true, true});
    }
    delegate->messages.clear();
    start();
    // The first two messages are the emptied list and the prepared one.
    ASSERT_TRUE(pumpUntil([&] { return delegate->messages.size() >= 2; }));

    const auto& emptied = delegate->messages[0];
    EXPECT_TRUE(emptied.devices.empty());
    EXPECT_EQ(emptied.all, 0);
    const auto& prepared = delegate->messages[1];
    EXPECT_EQ(targets(prepared.devices), want);
    EXPECT_EQ(prepared.all, static_cast<std::int32_t>(want.size()));
    EXPECT_EQ(prepared.prepared, static_cast<std::int32_t>(want.size()));
    EXPECT_EQ(prepared.detected, 0);
    for (const auto& m : delegate->messages) EXPECT_TRUE(m.onMainThread);
    // Cancelled before ending, so the search this case started stops.
    detect->cancel();
    endDetection();
  }
}

TEST_F(DetectDeviceTest, NearbyDevicesFollowTheStoredOnesAndAListedOneIsUpdatedInPlace) {
  const auto ann = peer("Ann", "ios");
  const auto bob = peer("Bob", "android", false);
  const auto carl = peer("Carl", "windows");
  const auto dora = peer("Dora", "mac");
  // Ann is stored under an old profile name; the nearby merge must replace it.
  storeDevice(ann.deviceId, "ios", "Old Ann");
  storeDevice(bob.deviceId, "android", "Bob");
  storeDevice(dora.deviceId, "mac", "Dora");
  ASSERT_TRUE(FriendDB().insert(carl.deviceId));
  // Dora is a computer, so she is in the history but never prepared.
  recordTransfers({ann.deviceId, dora.deviceId, bob.deviceId});
  // The devices this one knows, its friend searches named (as the friend
  // lists' updates do): nearby, the server names them by their own ids.
  findAsFriends({ann, carl});
  publishAsPeer(ann);
  publishAsPeer(carl);

  start();
  // Three messages: emptied, prepared (Ann and Bob), then the search's result.
  ASSERT_TRUE(pumpUntil([&] { return delegate->messages.size() >= 3; }));

  ASSERT_EQ(delegate->messages.size(), 3u);
  const auto& found = delegate->messages[2];
  // The stored computer Dora is not listed; the nearby computer Carl is.
  EXPECT_EQ(targets(found.devices), (std::vector<Target>{{ann.deviceId, "Ann", false, true, true},
                                                         {bob.deviceId, "Bob", false, true, true},
                                                         {carl.deviceId, "Carl", true, true, false}}));
  EXPECT_EQ(found.all, 3);
  EXPECT_EQ(found.prepared, 2);
  EXPECT_EQ(found.detected, 1);
  // Ann's stored record now carries the name and model the search reported.
  EXPECT_EQ(DeviceDB().selectDevice(ann.deviceId),
            DeviceDBData(ann.deviceId, std::nullopt, "Ann", "Model Ann", "ios", true));
  // A nearby device that was not listed is not stored.
  EXPECT_EQ(DeviceDB().selectDevice(carl.deviceId), std::nullopt);
  for (const auto& m : delegate->messages) EXPECT_TRUE(m.onMainThread);
  EXPECT_EQ(detect->devices().size(), 3u);

  // The search is over: no further request, no further message.
  time.advance(30);
  runDueWork();
  EXPECT_EQ(searches(), 1u);
  EXPECT_EQ(delegate->messages.size(), 3u);
}

TEST_F(DetectDeviceTest, NothingReachesTheDelegateAfterACancel) {
  storeDevice("d01", "ios", "P d01");
  recordTransfers({"d01"});
  start();
  // Cancelled before the prepared list arrives: no message and no search.
  detect->cancel();
  endDetection();
  EXPECT_TRUE(delegate->messages.empty());
  EXPECT_EQ(searches(), 0u);

  // Cancelled while searching: the search stops and nothing more is told.
  start();
  // Waits until the prepared list has arrived and the search has gone out.
  ASSERT_TRUE(pumpUntil([&] { return delegate->messages.size() >= 2 && searches() >= 1; }));
  detect->cancel();
  const auto ann = peer("Ann", "ios");
  publishAsPeer(ann);
  time.advance(30);
  runDueWork();
  // A device published after the cancel reaches no message.
  EXPECT_EQ(delegate->messages.size(), 2u);
  EXPECT_EQ(searches(), 1u);
}

TEST_F(DetectDeviceTest, ADetectionThatGoesAwayStopsItsSearch) {
  start();
  ASSERT_TRUE(pumpUntil([&] { return delegate->messages.size() >= 2; }));
  // Dropped without a cancel: the destructor's posted work stops the search.
  endDetection();
  runDueWork();
  EXPECT_TRUE(SearchNearbyTaskManager::sharedInstance()->isCanceled());
  time.advance(30);
  runDueWork();
  // At most the one search the detection started went out.
  EXPECT_LE(searches(), 1u);
}

TEST_F(DetectDeviceTest, LeavingAndComingBackSearchesAgain) {
  start();
  ASSERT_TRUE(pumpUntil([&] { return delegate->messages.size() >= 2; }));
  detect->cancel();
  endDetection();

  const auto ann = peer("Ann", "android");
  findAsFriends({ann});
  publishAsPeer(ann);
  // A new delegate, so the second detection's messages are counted from zero.
  delegate = std::make_shared<ListDelegate>();
  start();
  ASSERT_TRUE(pumpUntil([&] { return delegate->messages.size() >= 3; }));
  EXPECT_EQ(targets(delegate->messages[2].devices),
            (std::vector<Target>{{ann.deviceId, "Ann", false, true, true}}));
  // Ann came from the search, not from storage.
  EXPECT_EQ(delegate->messages[2].detected, 1);
}

}  // namespace
}  // namespace fv
