#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "analytics/LMA.h"
#include "analytics/StatusEvent.h"
#include "data/db/DeviceDB.h"
#include "data/db/FriendDB.h"
#include "data/db/TransferHistoryDB.h"
#include "data/prefs/PrefDeviceInfo.h"
#include "data/prefs/PrefFriends.h"
#include "data/prefs/PrefManager.h"
#include "engine/KeyServerTask.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"
#include "testing/keyserver/KeyServer.h"
#include "transfer/TransferTestSupport.h"
#include "transfer/friends/AddFriendAutomatically.h"
#include "transfer/tasks/PushKeyTaskManager.h"
#include "ui/UiTestSupport.h"
#include "ui/friends/FriendsViewController.h"
#include "ui/friends/SendKeyCell.h"
#include "ui/friends/SendKeyViewController.h"

namespace fv {
namespace {

using platform::Duration;
using platform::IndexPath;

// The application at its root with the local key server and a device that
// knows four others: Ann (a phone, friend, takes pushes), Bob (a phone,
// friend, no pushes), Cy (a computer, takes pushes, met recently) and Ann
// again among the recent devices. The automatic registration only
// refreshes the stored devices (its switch is off, so nobody is asked).
class FriendScreensTest : public ::testing::Test, public fvtest::ScreenTestGround {
 protected:
  FriendScreensTest() {
    KeyServerTask::setAuthToken(std::nullopt);
    KeyServerTask::setLastUserId(std::nullopt);
    PrefManager::setApiServer(keyService.apiBaseUrl());
    PrefDeviceInfo::sharedInstance()->reload();
    platform::Application::sharedApplication().reset();
    EXPECT_TRUE(driver->launch(app));
    driver->settle();
    // Each device known to the key server as stored here, so that the
    // registration's refresh keeps them as they are.
    DeviceDB devices;
    auto peer = [&](const char* name, const char* deviceName, const char* os, bool pushes) {
      platform::Dictionary record{{"profile_name", name}, {"model_number", deviceName}, {"os_type", os}};
      if (pushes) record.set("push_id", std::string("push-") + name);
      const std::string id = keyService.createDevice(record).deviceId;
      EXPECT_TRUE(devices.insert(DeviceDBData(id, "", name, deviceName, os, pushes)));
      return id;
    };
    ann = peer("Ann", "Ann's phone", "ios", true);
    bob = peer("Bob", "Bob's phone", "android", false);
    cy = peer("Cy", "Cy's desk", "windows", true);
    FriendDB friends;
    EXPECT_TRUE(friends.insert(ann));
    EXPECT_TRUE(friends.insert(bob));
    fvtest::recordTransfers({cy, ann, bob});
    PrefFriends::sharedInstance()->setEnableAddFriendAutomatically(false);
  }
  ~FriendScreensTest() override {
    EXPECT_EQ(platform::Bundle::main().missingLocalizedKeys(), std::vector<std::string>{});
    EXPECT_TRUE(advanceServerUntil([] { return !AddFriendAutomatically::sharedInstance()->getIsRunning(); }));
    KeyServerTask::setAuthToken(std::nullopt);
    driver.reset();
    LMA::sharedInstance().reset();
    platform::Application::sharedApplication().reset();
  }

  // `screen` presented from the root in a navigation controller of its own,
  // its lists loaded.
  template <class Screen>
  void present(const std::shared_ptr<Screen>& screen) {
    auto root = std::dynamic_pointer_cast<BaseController>(app->naviController()->topViewController());
    ASSERT_TRUE(root);
    root->presentInNavigation(screen);
    ASSERT_TRUE(fvtest::pumpUntil([&] {
      driver->settle();
      return screen->lists().rowCount(0) + screen->lists().rowCount(1) > 0;
    }));
    driver->settle();
  }
  // Each row as "name [icon] >" (">" for a disclosure arrow).
  static std::vector<std::string> rows(platform::TableView& table, int section) {
    std::vector<std::string> shown;
    for (int row = 0; row < table.numberOfRowsInSection(section); ++row) {
      auto cell = table.cellForRowAtIndexPath(IndexPath{section, row});
      if (!cell) {
        shown.push_back("<off screen>");
        continue;
      }
      const auto icon = cell->imageView()->image();
      std::string name = "?";
      for (const char* candidate : {"ic_phone.png", "ic_phone_new.png", "ic_pc.png", "ic_pc_new.png"})
        if (icon && icon == platform::Bundle::main().imageNamed(candidate)) name = candidate;
      shown.push_back(cell->textLabel()->text() + " / " + cell->detailTextLabel()->text() + " [" + name + "]" +
                      (cell->accessoryType() == platform::TableViewCellAccessoryType::DisclosureIndicator ? " >"
                                                                                                          : ""));
    }
    return shown;
  }
  // Runs the loop, moving the key server's clock on (so that a delayed
  // reply comes), until `done` holds.
  bool advanceServerUntil(const std::function<bool()>& done) {
    return fvtest::pumpUntil([&] {
      serverClock->advance(Duration(1));
      driver->settle();
      if (done()) return true;
      // The loop may have nothing to do while the server works: keep it
      // turning, so that the clock moves on until the reply comes.
      platform::RunLoop::main()->post([] {});
      return false;
    });
  }
  static fvtest::KeyServerOptions onClock(std::shared_ptr<platform::Clock> clock) {
    fvtest::KeyServerOptions options;
    options.clock = std::move(clock);
    return options;
  }
  bool presents() { return app->naviController()->topViewController()->presentedViewController() != nullptr; }
  void save(const std::string& file) {
    EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath(file).string())));
  }

  // The server waits on a clock of its own: its delays end when the test
  // moves it, while the application's requests keep their time.
  std::shared_ptr<platform::ManualClock> serverClock = std::make_shared<platform::ManualClock>();
  fvtest::KeyServer keyService{onClock(serverClock)};
  std::shared_ptr<fvtest::RecordingAppDelegate> app = std::make_shared<fvtest::RecordingAppDelegate>();
  std::string ann, bob, cy;
};

struct CloseRecorder : SendKeyViewControllerDelegate {
  void sendKeyViewControllerOnClose() override { ++closes; }
  int closes = 0;
};

TEST_F(FriendScreensTest, SendKeyListsPushableDevicesPushesTheKeyThereAndClosesItself) {
  // The registration's refresh waits for the test, so the strip can be seen.
  keyService.delayNext("friend/search", Duration(1));
  auto closer = std::make_shared<CloseRecorder>();
  auto screen = std::make_shared<SendKeyViewController>("4839127");
  screen->setDelegate(closer);
  present(screen);
  EXPECT_EQ(screen->title(), "Send key 4839127");
  ASSERT_TRUE(screen->btnDone());
  auto& table = *screen->mainTableView();
  EXPECT_EQ(screen->titleForHeaderInSection(table, 0), "Recent devices");
  EXPECT_EQ(screen->titleForHeaderInSection(table, 1), "Friends");
  EXPECT_EQ(rows(table, 0), (std::vector<std::string>{"Cy / Cy's desk [ic_pc_new.png] >",
                                                      "Ann / Ann's phone [ic_phone.png] >"}))
      << "Bob takes no pushes";
  EXPECT_EQ(rows(table, 1), (std::vector<std::string>{"Ann / Ann's phone [ic_phone.png] >"}));

  // The automatic registration runs once the lists are there: the strip
  // shows until it reports.
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    return !screen->strip().isHidden();
  }));
  EXPECT_TRUE(screen->strip().aiUpdating->isAnimating());
  EXPECT_EQ(screen->mainTableView()->frame().minY(), FriendUpdateStrip::kHeight);
  std::cout << driver->printScreen();
  save("send-key.png");
  ASSERT_TRUE(advanceServerUntil([&] { return screen->strip().isHidden(); }));
  EXPECT_FALSE(screen->strip().aiUpdating->isAnimating());

  // Ann's row: confirmed, the key goes to her device and the screen closes.
  const int sentBefore = fvtest::recordedClicks(static_cast<std::int32_t>(StatusEventClickCode::SendKey));
  ASSERT_TRUE(fvtest::succeeded(driver->tapRow(table, IndexPath{1, 0})));
  driver->settle();
  auto alert = alertOnTop();
  ASSERT_TRUE(alert);
  EXPECT_NE(alert->message().find("Ann"), std::string::npos) << alert->message();
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton(1)));
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    return !keyService.requests("key/push/").empty();
  }));
  const auto pushes = keyService.requests("key/push/");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].body["target_device_id"].asString(), ann);
  EXPECT_EQ(pushes[0].key, "4839127");
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.5))));
  EXPECT_FALSE(presents()) << "the screen closed itself";
  EXPECT_EQ(closer->closes, 1);
  EXPECT_EQ(fvtest::recordedClicks(static_cast<std::int32_t>(StatusEventClickCode::SendKey)), sentBefore + 1);

  // The push outlives the screen. The key server holds no key 4839127, so
  // after its retries the push fails: its alert must come up here, not over
  // a later test's screens.
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    EXPECT_TRUE(fvtest::succeeded(driver->advance(Duration(1))));
    if (PushKeyTaskManager::sharedInstance()->pushKeyTaskContainerList().empty()) return true;
    // Keep the loop turning while the key server answers a retry.
    platform::RunLoop::main()->post([] {});
    return false;
  }));
  driver->settle();
  auto failed = alertOnTop();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message(), "The key could not be sent to the device.");
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton("OK")));
}

// Counts the rows the table asks cells for.
class RowCountingFriends : public FriendsViewController {
 public:
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView& table,
                                                                 const IndexPath& path) override {
    drawn.push_back(path);
    return FriendsViewController::cellForRowAtIndexPath(table, path);
  }
  std::vector<IndexPath> drawn;
};

TEST_F(FriendScreensTest, FriendsRegisterRecentDevicesAndDeletingAFriendClearsItsRecentMark) {
  auto screen = std::make_shared<RowCountingFriends>();
  present(screen);
  EXPECT_EQ(screen->title(), "Friends");
  EXPECT_EQ(screen->btnUpdate()->title(), "Update");
  auto& table = *screen->mainTableView();
  EXPECT_EQ(rows(table, 0), (std::vector<std::string>{"Cy / Cy's desk [ic_pc_new.png] >",
                                                      "Ann / Ann's phone [ic_phone.png]",
                                                      "Bob / Bob's phone [ic_phone.png]"}));
  EXPECT_EQ(rows(table, 1), (std::vector<std::string>{"Ann / Ann's phone [ic_phone.png]",
                                                      "Bob / Bob's phone [ic_phone.png]"}));
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    return !AddFriendAutomatically::sharedInstance()->getIsRunning() && screen->strip().isHidden();
  }));
  std::cout << driver->printScreen();
  save("friends.png");

  // A recent friend opens nothing; a recent stranger asks to be registered.
  ASSERT_TRUE(fvtest::succeeded(driver->tapRow(table, IndexPath{0, 1})));
  driver->settle();
  EXPECT_FALSE(alertOnTop());
  EXPECT_FALSE(screen->registerFriendAlertView());
  ASSERT_TRUE(fvtest::succeeded(driver->tapRow(table, IndexPath{0, 0})));
  driver->settle();
  ASSERT_TRUE(screen->registerFriendAlertView());
  EXPECT_EQ(screen->registerFriendAlertView()->deviceId(), cy);
  ASSERT_TRUE(alertOnTop());
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton(0)));
  driver->settle();

  // Ann leaves the friends: her recent row loses its mark, and only that
  // row is drawn again.
  screen->drawn.clear();
  screen->commitEditingStyle(table, platform::TableViewCellEditingStyle::Delete, IndexPath{1, 0});
  driver->settle();
  EXPECT_EQ(screen->drawn, (std::vector<IndexPath>{IndexPath{0, 1}}));
  EXPECT_EQ(rows(table, 1), (std::vector<std::string>{"Bob / Bob's phone [ic_phone.png]"}));
  EXPECT_EQ(rows(table, 0)[1], "Ann / Ann's phone [ic_phone_new.png] >");

  // A recent device leaves the recent list.
  screen->commitEditingStyle(table, platform::TableViewCellEditingStyle::Delete, IndexPath{0, 0});
  driver->settle();
  EXPECT_EQ(rows(table, 0), (std::vector<std::string>{"Ann / Ann's phone [ic_phone_new.png] >",
                                                      "Bob / Bob's phone [ic_phone.png]"}));
}

// Counts the lists the manager tells (on its own thread) and the
// registration's refreshes, each of which asks for the lists again.
class ListCountingFriends : public FriendsViewController {
 public:
  // Counted before the lists are posted, so a loop woken by the post sees
  // the count.
  void genFriendListOnFinished() override {
    ++told;
    FriendsViewController::genFriendListOnFinished();
  }
  void addFriendAutomaticallyOnUpdatedDeviceData() override {
    ++refreshed;
    FriendsViewController::addFriendAutomaticallyOnUpdatedDeviceData();
  }
  std::atomic<int> told = 0;
  std::atomic<int> refreshed = 0;
};

// An empty section says what will fill it; a filled one says nothing more.
TEST_F(FriendScreensTest, AnEmptyFriendsSectionSaysWhatWillFillIt) {
  auto empty = std::make_shared<FriendsViewController>();
  auto table = std::make_shared<platform::TableView>(platform::Rect{0, 0, 320, 400});
  EXPECT_EQ(empty->titleForFooterInSection(*table, 0), std::optional<std::string>("Devices you exchange files with appear here."));
  EXPECT_EQ(empty->titleForFooterInSection(*table, 1), std::optional<std::string>("Touch a recent device to make it a friend."));

  auto screen = std::make_shared<FriendsViewController>();
  present(screen);
  ASSERT_GT(rows(*screen->mainTableView(), 0).size(), 0u);
  EXPECT_EQ(screen->titleForFooterInSection(*screen->mainTableView(), 0), std::nullopt);
  EXPECT_EQ(screen->titleForFooterInSection(*screen->mainTableView(), 1), std::nullopt);
}

TEST_F(FriendScreensTest, ADeletedFriendStaysDeletedWhenListsReadBeforeTheDeletionArriveAfterIt) {
  auto screen = std::make_shared<ListCountingFriends>();
  present(screen);
  // Quiet: every list asked for (on appearing, after each refresh) is in.
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    return !AddFriendAutomatically::sharedInstance()->getIsRunning() && screen->strip().isHidden() &&
           screen->told == 1 + screen->refreshed;
  }));
  auto& table = *screen->mainTableView();
  ASSERT_EQ(rows(table, 1), (std::vector<std::string>{"Ann / Ann's phone [ic_phone.png]",
                                                      "Bob / Bob's phone [ic_phone.png]"}));

  // New lists are read with Ann still a friend (a registration's reload)
  // and reach the main thread only after she is deleted.
  const int before = screen->told;
  screen->registerFriendAlertViewOnRegisered();
  ASSERT_TRUE(fvtest::waitForBackground([&] { return screen->told > before; }));
  screen->commitEditingStyle(table, platform::TableViewCellEditingStyle::Delete, IndexPath{1, 0});

  // The lists read after the deletion was written are the ones shown.
  EXPECT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    return screen->told >= before + 2 && rows(table, 1).size() == 1;
  }));
  driver->settle();
  EXPECT_EQ(rows(table, 1), (std::vector<std::string>{"Bob / Bob's phone [ic_phone.png]"}));
  EXPECT_EQ(rows(table, 0)[1], "Ann / Ann's phone [ic_phone_new.png] >");
}

TEST_F(FriendScreensTest, UpdateIsDisabledAndIgnoredWhileARegistrationRuns) {
  keyService.delayNext("friend/search", Duration(1));
  auto screen = std::make_shared<FriendsViewController>();
  present(screen);
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    return !screen->strip().isHidden();
  }));
  EXPECT_FALSE(screen->btnUpdate()->isEnabled());
  EXPECT_EQ(screen->strip().labelUpdating->text(), "Updating your devices...");
  screen->onPressedUpdate();
  driver->settle();

  ASSERT_TRUE(advanceServerUntil([&] {
    return screen->strip().isHidden() && screen->btnUpdate()->isEnabled() &&
           !AddFriendAutomatically::sharedInstance()->getIsRunning();
  }));
  EXPECT_EQ(keyService.requests("friend/search").size(), 1u) << "the press while running started nothing";

  // Once idle, update runs by hand.
  screen->btnUpdate()->activate();
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    return keyService.requests("friend/search").size() == 2 &&
           !AddFriendAutomatically::sharedInstance()->getIsRunning() && screen->strip().isHidden();
  }));
}

TEST(SendKeyCellLook, SendIconTextAndArrow) {
  fvtest::ScopedEnglishStrings strings;
  SendKeyCell cell;
  EXPECT_EQ(SendKeyCell::getHeight(), 44);
  EXPECT_EQ(cell.reuseIdentifier(), "SendKeyCell");
  EXPECT_EQ(cell.textLabel()->text(), strings.text("send_key"));
  EXPECT_TRUE(cell.imageView()->image()) << "the drawn send icon";
  EXPECT_EQ(cell.accessoryType(), platform::TableViewCellAccessoryType::DisclosureIndicator);
}

}  // namespace
}  // namespace fv
