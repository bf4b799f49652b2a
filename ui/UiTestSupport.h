#pragma once
// Test support for the screens' library: the application's English strings
// table in the main bundle, with single texts replaced where a test needs
// its own wording.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/device/Bundle.h"
#include "data/prefs/PrefManager.h"
#include "platform/core/Clock.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/driver/UiDriver.h"
#include "testing/LoopbackServer.h"
#include "testing/PathMatch.h"
#include "transfer/TransferTestSupport.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/navigation/ViewController.h"
#include "platform/ui/views/Window.h"
#include "ui/AppDelegate.h"
#include "ui/frame/BaseController.h"
#include "ui/ApplicationResources.h"
#include "ui/frame/LaterScreens.h"
#include "ui/pickers/PickerScreens.h"
#include "ui/share/PZPublishToFeedViewController.h"
#include "social/graph/PZGraphObject.h"
#include "ui/send/UploadFileSelector.h"
#include "analytics/LMA.h"
#include "analytics/StatusEvent.h"

namespace fvtest {

// The strings table of ui/resources (with the transfer services' texts, as
// the application loads it) and the drawn icons in the main bundle while it
// lives, no key recorded as missing at the start; an empty table afterwards.
class ScopedEnglishStrings {
 public:
  ScopedEnglishStrings() {
    const auto table = platform::PropertyList::readFile(FERRO_STRINGS_TABLE);
    EXPECT_TRUE(table && table->isDictionary()) << (table ? "" : table.error().localizedDescription());
    if (table && table->isDictionary()) table_ = changed_ = fv::mergedEnglishStrings(table->asDictionary());
    platform::Bundle::main().setLocalizedStrings(table_);
    previousResources_ = platform::Bundle::main().resourceDirectory();
    platform::Bundle::main().setResourceDirectory(FERRO_UI_RESOURCES_DIR);
    platform::Bundle::main().clearMissingLocalizedKeys();
  }
  ~ScopedEnglishStrings() {
    platform::Bundle::main().setLocalizedStrings({});
    platform::Bundle::main().setResourceDirectory(previousResources_);
  }
  ScopedEnglishStrings(const ScopedEnglishStrings&) = delete;
  ScopedEnglishStrings& operator=(const ScopedEnglishStrings&) = delete;

  // The text of `key` in the table as shipped ("" when it has none).
  std::string text(const std::string& key) const {
    const platform::Value* text = table_.find(key);
    return text && text->isString() ? text->asString().str() : std::string();
  }
  // Replaces one text while this lives.
  void set(const std::string& key, const std::string& text) {
    changed_.set(key, platform::Value(text));
    platform::Bundle::main().setLocalizedStrings(changed_);
  }

 private:
  platform::Dictionary table_;
  platform::Dictionary changed_;
  std::string previousResources_;
};

// A screen that stands in for one built elsewhere (the send screen, the
// progress screen): it remembers what it was made with.
class StandInScreen : public platform::ViewController {
 public:
  explicit StandInScreen(std::string made) : made(std::move(made)) {}
  std::string screenName() const override { return "StandInScreen"; }
  const std::string made;
};

// Installs stand-ins for the screens the bases reach through LaterScreens
// while it lives; each records the screens it made.
class ScopedStandInScreens {
 public:
  ScopedStandInScreens() {
    auto& later = fv::LaterScreens::shared();
    later.sendToWithReceivedContent = [this](const std::vector<platform::Url>& urls) {
      std::string paths;
      for (const auto& url : urls) paths += (paths.empty() ? "" : " ") + url.filePath();
      return make("send " + paths);
    };
    later.sendToWithContact = [this](const platform::Person& person) {
      return make("send contact " + person.firstName + " " + person.lastName);
    };
    later.transferProgress = [this] { return make("progress"); };
    later.albumSelector = [this](int type) { return make("album " + std::to_string(type)); };
    later.anyFileSelector = [this](const std::string& root) { return make("files " + root); };
    later.downloadFileSelector = [this] { return make("receive"); };
    later.showOptionMenu = [this](const std::shared_ptr<fv::BaseController>& screen, const platform::BarButtonItem&) {
      optionMenuShownBy.push_back(screen);
    };
    later.dismissOptionMenu = [this](bool) { ++optionMenuDismissed; };
    later.preferences = [this](const std::shared_ptr<fv::BaseController>&) { return make("settings"); };
    later.sent2ServerBox = [this](const std::shared_ptr<fv::BaseController>&) { return make("server box"); };
    later.sentImmediatelyBox = [this](const std::shared_ptr<fv::BaseController>&, bool isEnableSend) {
      return make(std::string("sent items") + (isEnableSend ? "" : " without send"));
    };
    later.receivedBox = [this](const std::shared_ptr<fv::BaseController>&, fv::TransferMode type, bool transferring) {
      return make("received box " + std::to_string(static_cast<int>(type)) + (transferring ? " transferring" : ""));
    };
    later.friends = [this] { return make("friends"); };
    later.userInfo = [this] { return make("account"); };
  }
  ~ScopedStandInScreens() { fv::LaterScreens::shared().clear(); }
  ScopedStandInScreens(const ScopedStandInScreens&) = delete;
  ScopedStandInScreens& operator=(const ScopedStandInScreens&) = delete;

  std::vector<std::string> made() const {
    std::vector<std::string> texts;
    for (const auto& screen : screens) texts.push_back(screen->made);
    return texts;
  }

  std::vector<std::shared_ptr<StandInScreen>> screens;
  // The screens that showed the option menu, and how often it was taken away.
  std::vector<std::weak_ptr<fv::BaseController>> optionMenuShownBy;
  int optionMenuDismissed = 0;

 private:
  std::shared_ptr<platform::ViewController> make(std::string what) {
    screens.push_back(std::make_shared<StandInScreen>(std::move(what)));
    return screens.back();
  }
};

// The application's delegate with nearby presence and the push hand-off
// recorded instead of reaching the network.
class RecordingAppDelegate : public fv::AppDelegate {
 public:
  void didReceiveRemoteNotification(const platform::Dictionary& payload) override {
    steps.push_back(window() ? "push after window" : "push before window");
    payloads.push_back(payload);
  }
  void publishNearby() override { nearby.push_back({"publish", platform::Clock::current()->monotonicNow()}); }
  void closeNearby() override { nearby.push_back({"close", platform::Clock::current()->monotonicNow()}); }

  std::vector<std::string> steps;
  std::vector<platform::Dictionary> payloads;
  std::vector<std::pair<std::string, platform::MonoTime>> nearby;
};

// A delegate of the feed compose screens that records what they ask: the
// pick requests, and each post as its message and the friends' ids.
struct RecordingFeedDelegate : fv::PZPublishToFriendFeedDelegate {
  int pickRequests = 0;
  std::vector<std::pair<std::string, std::vector<std::string>>> feeds;
  void PZPublishToFriendFeedRequestPickFriend() override { ++pickRequests; }
  void PZPublishToFriendFeedRequestFeed(const std::string& message, const fv::PZFriendList& friends) override {
    std::vector<std::string> ids;
    for (const auto& person : friends) ids.push_back(person->objectForKey("id").asString());
    feeds.emplace_back(message, ids);
  }
};

// A friend as the friend picker hands it over.
inline std::shared_ptr<fv::PZGraphObject> feedFriend(const std::string& id, const std::string& name) {
  return fv::PZGraphObject::initWrappingDictionary(platform::Dictionary{{"id", id}, {"name", name}});
}

// An application with one session and a navigation stack on a Root screen
// (a BaseController): what tests of the screen bases and of the screens
// they present stand on.
template <class Root>
class SessionStackApp : public platform::ApplicationDelegate, public fv::TransferSessionOwner {
 public:
  bool didFinishLaunchingWithOptions(platform::Application&, const platform::LaunchOptions&) override {
    session = fv::TransferManager::create();
    window = std::make_shared<platform::Window>();
    root = std::make_shared<Root>();
    navigation = platform::NavigationController::withRoot(root);
    window->setRootViewController(navigation);
    window->makeKeyAndVisible();
    return true;
  }
  std::shared_ptr<fv::TransferManager> transferManager() const override { return session; }

  std::shared_ptr<fv::TransferManager> session;
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<platform::NavigationController> navigation;
  std::shared_ptr<Root> root;
};

// What a test of the application's screens stands on: the manual clock, a
// device of its own, the English strings and icons, stand-ins for the
// screens built elsewhere, and a key server, named in the settings, whose
// every reply waits, so that a transfer a test starts runs until the test
// ends it. The driver is made before the test's screens.
// Where the usage record stood when the current screen test began.
inline std::uint64_t& screenTestUsageMark() {
  static std::uint64_t mark = 0;
  return mark;
}

class ScreenTestGround {
 public:
  ScreenTestGround() {
    // The usage record is the process's and keeps only its latest calls:
    // a test counts from its own start.
    screenTestUsageMark() = fv::StatusEvent::sharedInstance().recordedCallCount();
    for (const char* method : {"GET", "POST", "PUT"})
      keyServer.route(method, PathMatch::prefix("/"), [](auto&, auto& response) { response.setStatus(503); })
          .holdReplies();
    fv::PrefManager::setApiServer(keyServer.url("/api/v1/"));
  }

  std::shared_ptr<platform::AlertView> alertOnTop() const {
    return std::dynamic_pointer_cast<platform::AlertView>(driver->topPanel());
  }

  ScopedUsageRecord usageRecord;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock useClock{clock};
  platform::ScopedTemporarySandbox sandbox;
  ScopedEnglishStrings strings;
  ScopedStandInScreens later;
  LoopbackServer keyServer;
  std::unique_ptr<platform::UiDriver> driver = std::make_unique<platform::UiDriver>();
};

// The reason line a result screen shows above its files ("" for none).
inline std::string failureReasonOn(const platform::TableView& table) {
  const auto& header = table.tableHeaderView();
  if (!header) return "";
  for (const auto& view : header->subviews())
    if (auto label = std::dynamic_pointer_cast<platform::Label>(view)) return label->text();
  return "<a header without a label>";
}

// How many usage clicks with this code were reported since the current
// screen test began.
inline int recordedClicks(std::int32_t code) {
  int clicks = 0;
  for (const auto& call : fv::StatusEvent::sharedInstance().recordedCallsSince(screenTestUsageMark()))
    if (call.method == "onClick" && call.arguments.size() == 1 && call.arguments[0].asInt() == code) ++clicks;
  return clicks;
}

// What a test of the content chooser's pickers stands on: the ground of a
// screen test with the pickers installed, and an application whose plain
// root has the chooser pushed over it (as the root screen pushes it),
// launched by the first openChooser(). At the end every text shown was in
// the table and the driver refused nothing; a send a picker started is
// cancelled.
class PickerTestGround : public ScreenTestGround {
 public:
  using App = SessionStackApp<fv::BaseController>;

  PickerTestGround() {
    platform::Application::sharedApplication().reset();
    fv::installPickerScreens(fv::LaterScreens::shared());
  }
  ~PickerTestGround() {
    EXPECT_EQ(platform::Bundle::main().missingLocalizedKeys(), std::vector<std::string>{});
    EXPECT_EQ(driver->refusals(), std::vector<std::string>{});
    if (app->session)
      for (const auto& task : {app->session->upload2DeviceTask(), app->session->upload2ServerTask()})
        if (task && !task->isFinished()) task->cancel();
    keyServer.stop();
    driver.reset();
    fv::LMA::sharedInstance().reset();
    platform::Application::sharedApplication().reset();
  }
  PickerTestGround(const PickerTestGround&) = delete;
  PickerTestGround& operator=(const PickerTestGround&) = delete;

  // The chooser on top of the stack.
  std::shared_ptr<fv::UploadFileSelector> openChooser() {
    if (!chooser) {
      EXPECT_TRUE(driver->launch(app));
      chooser = std::make_shared<fv::UploadFileSelector>();
      app->navigation->pushViewController(chooser, false);
    }
    app->navigation->popToViewController(*chooser, false);
    driver->settle();
    return chooser;
  }

  std::shared_ptr<App> app = std::make_shared<App>();
  std::shared_ptr<fv::UploadFileSelector> chooser;
};

}  // namespace fvtest
