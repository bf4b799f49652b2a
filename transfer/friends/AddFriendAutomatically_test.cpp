// Friends registered from the address book, against the local key server
// on the manual clock, with the application launched by the interface
// driver for the first-run question.

#include "transfer/friends/AddFriendAutomatically.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "data/prefs/PrefFriends.h"
#include "engine/QueryFriendTask.h"
#include "platform/media/AddressBook.h"
#include "platform/storage/UserDefaults.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/driver/UiDriver.h"
#include "transfer/TransferTestSupport.h"
#include "widgets/WidgetsTestSupport.h"

namespace fv {
namespace {

using namespace fvtest;
using platform::Dictionary;
using platform::Value;

class FriendRecorder : public AddFriendAutomaticallyDelegate {
 public:
  // Records each message in order and counts any heard off the main run loop; awaitCompletion
  // expects that count to be zero.
  void addFriendAutomaticallyOnAddedDeviceData() override { note("added"); }
  void addFriendAutomaticallyOnUpdatedDeviceData() override { note("updated"); }
  void addFriendAutomaticallyOnCompleted() override { note("completed"); }
  std::vector<std::string> messages;
  int offMainThread = 0;

 private:
  void note(const char* message) {
    messages.push_back(message);
    if (!platform::RunLoop::main()->isCurrent()) ++offMainThread;
  }
};

class AddFriendAutomaticallyTest : public DeviceTest {
 protected:
  AddFriendAutomaticallyTest() {
    ann = peer("Ann", "ios");
    // The server knows Ann by the digits-only number, while her address-book entry holds it
    // formatted. The search below expects the MD5 of the digits alone.
    server.setPhoneNumber(ann.deviceId, "15550102000");
    (void)platform::AddressBook::save({{1, "Ann", "", "", {}, {{"mobile", "+1 (555) 010-2000"}}}}, sandbox.sandbox());
  }
  // Launches the app so the question can be shown and tapped.
  void SetUp() override { ASSERT_TRUE(driver->launch(std::make_shared<PlainApp>())); }
  ~AddFriendAutomaticallyTest() override { driver.reset(); }

  // Runs until the delegate has heard that the run is over.
  void awaitCompletion() {
    // Pumps the main loop until the last message is "completed", then drains the work still due.
    ASSERT_TRUE(pumpUntil([&] { return !delegate->messages.empty() && delegate->messages.back() == "completed"; }));
    runDueWork();
    EXPECT_FALSE(adder->getIsRunning());
    EXPECT_EQ(delegate->offMainThread, 0);
  }
  std::vector<Value> searches() {
    std::vector<Value> bodies;
    for (const auto& request : server.requests("friend/search")) bodies.push_back(request.body);
    return bodies;
  }
  static bool switchWritten() {
    // Reads the raw defaults key, so an unwritten switch can be told apart from one written off.
    return !platform::UserDefaults::standard().objectForKey(PrefFriends::kAddFriendAutomaticallyKey).isNull();
  }

  // The question as the driver prints it: title, message and buttons by their keys.
  static constexpr const char* kQuestion =
      "alert \"friend_register_device_automatically_title\": \"friend_register_device_automatically_message\" "
      "[btn_off] [btn_on]";
  DeviceCredentials ann;
  std::unique_ptr<platform::UiDriver> driver = std::make_unique<platform::UiDriver>();
  std::shared_ptr<AddFriendAutomatically> adder = AddFriendAutomatically::sharedInstance();
  std::shared_ptr<FriendRecorder> delegate = std::make_shared<FriendRecorder>();
};

TEST_F(AddFriendAutomaticallyTest, OnSearchesTheAddressBookThenRefreshesTheDevicesAndTellsEachStepInOrder) {
  adder->runAutomaticallyWithDelegate(delegate);
  // Shown on the main thread before the call returns, as runAutomaticallyWithDelegate waits for
  // it.
  EXPECT_EQ(shownPanelTexts(), (std::vector<std::string>{kQuestion})) << "shown before the call returns";
  // The once-per-process flag is spent even before the question is answered.
  EXPECT_FALSE(adder->isEnableRunAutomatically());

  ASSERT_TRUE(succeeded(driver->tapPanelButton("btn_on")));
  awaitCompletion();

  EXPECT_TRUE(PrefFriends::sharedInstance()->isEnableAddFriendAutomatically());
  EXPECT_FALSE(PrefFriends::sharedInstance()->isShowAlertEnableAutoRegister());
  // Two searches: the address-book search by hashed phone, then the refresh by the device found.
  EXPECT_EQ(searches(),
            (std::vector<Value>{Dictionary{{"phone", Value::array({QueryFriendTask::md5("15550102000")})}},
                                Dictionary{{"device", Value::array({ann.deviceId})}}}));
  EXPECT_EQ(delegate->messages, (std::vector<std::string>{"added", "updated", "completed"}));
  EXPECT_TRUE(FriendDB().isFriend(ann.deviceId));
}

TEST_F(AddFriendAutomaticallyTest, OffOnlyRefreshesTheStoredDevices) {
  // Stored under an old name; the refresh brings back the server's name.
  storeDevice(ann.deviceId, "", "Ann (old)");
  adder->runAutomaticallyWithDelegate(delegate);
  ASSERT_TRUE(succeeded(driver->tapPanelButton("btn_off")));
  awaitCompletion();

  // Tapping Off writes the switch, unlike hide().
  EXPECT_TRUE(switchWritten());
  EXPECT_FALSE(PrefFriends::sharedInstance()->isEnableAddFriendAutomatically());
  EXPECT_EQ(searches(), (std::vector<Value>{Dictionary{{"device", Value::array({ann.deviceId})}}}));
  EXPECT_EQ(delegate->messages, (std::vector<std::string>{"updated", "completed"}));
  EXPECT_EQ(DeviceDB().selectDevice(ann.deviceId)->profileName(), "Ann");
}

TEST_F(AddFriendAutomaticallyTest, AnAnsweredQuestionIsNotAskedAgainAndTheAutomaticRunComesOncePerProcess) {
  // Writing the switch counts as an answer, so no question is shown and the run starts at once.
  PrefFriends::sharedInstance()->setEnableAddFriendAutomatically(true);
  adder->runAutomaticallyWithDelegate(delegate);
  EXPECT_TRUE(shownPanelTexts().empty());
  awaitCompletion();
  // With the switch on: one phone search, then one device refresh.
  EXPECT_EQ(searches().size(), 2u);

  // A second automatic call only sets the delegate.
  adder->runAutomaticallyWithDelegate(delegate);
  runDueWork();
  EXPECT_FALSE(adder->getIsRunning());
  EXPECT_TRUE(shownPanelTexts().empty());
  EXPECT_EQ(searches().size(), 2u);
  EXPECT_EQ(delegate->messages, (std::vector<std::string>{"added", "updated", "completed"}));
}

TEST_F(AddFriendAutomaticallyTest, RunsAskedFromSeveralThreadsAtOnceStartOne) {
  storeDevice(ann.deviceId, "", "Ann (old)");
  adder->setDelegate(delegate);
  constexpr int kThreads = 8;
  // The latch releases all eight threads into run() at the same moment.
  std::latch start(kThreads);
  std::vector<std::thread> callers;
  for (int i = 0; i < kThreads; ++i)
    callers.emplace_back([&] {
      start.arrive_and_wait();
      adder->run();
    });
  for (auto& caller : callers) caller.join();
  // The main loop has not run: the run that won is still under way.
  EXPECT_TRUE(adder->isRunningUpdateFriendInfo());
  EXPECT_FALSE(adder->isRunningAddFriendList());

  awaitCompletion();
  // One search means exactly one of the eight calls started a run.
  EXPECT_EQ(searches().size(), 1u);
  EXPECT_EQ(delegate->messages, (std::vector<std::string>{"updated", "completed"}));

  delegate->messages.clear();
  adder->runManuallyWithDelegate(delegate);
  // Under way as soon as it is asked for, before its thread has started:
  // a caller that waits for the run to be over cannot see it idle first,
  // and a second request meanwhile starts nothing.
  EXPECT_TRUE(adder->getIsRunning());
  // Refused, because the state left idle inside the first call.
  adder->runManuallyWithDelegate(delegate);
  awaitCompletion();
  EXPECT_EQ(searches().size(), 2u) << "a new run once idle, and only one";
}

// Taking the question away is not an answer.
TEST_F(AddFriendAutomaticallyTest, HidingTheQuestionLeavesTheSwitchUnwrittenAndStartsNothing) {
  adder->runAutomaticallyWithDelegate(delegate);
  ASSERT_EQ(shownPanelTexts().size(), 1u);
  adder->hide();
  runDueWork();

  EXPECT_TRUE(shownPanelTexts().empty());
  EXPECT_FALSE(switchWritten());
  // The question is still pending, to be asked in a later process.
  EXPECT_TRUE(PrefFriends::sharedInstance()->isShowAlertEnableAutoRegister());
  EXPECT_FALSE(adder->getIsRunning());
  EXPECT_EQ(adder->delegate(), nullptr);
  // No request reached the server at all.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(delegate->messages.empty());
}

TEST_F(AddFriendAutomaticallyTest, ADelegateThatWentAwayHearsNothingAndTheRunIsDone) {
  adder->runAutomaticallyWithDelegate(delegate);
  std::weak_ptr<FriendRecorder> gone = delegate;
  // Dropped after the question is shown: the adder holds it only weakly.
  delegate.reset();
  EXPECT_TRUE(gone.expired()) << "not kept";
  ASSERT_TRUE(succeeded(driver->tapPanelButton("btn_on")));
  // The run still completes and adds Ann with no one listening; the test waits on the friend and
  // on idle instead of on messages.
  ASSERT_TRUE(pumpUntil([&] { return FriendDB().isFriend(ann.deviceId) && !adder->getIsRunning(); }));
  runDueWork();
}

}  // namespace
}  // namespace fv
