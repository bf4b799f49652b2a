// The key rows of the send screen and of the two upload-to-server screens
// open the help page made for them, through the entry the menu screens
// install: the send screen's asks with "?key=", the server upload's with
// "?mode=server&key=".

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "analytics/LMA.h"
#include "data/PrefDeviceInfo.h"
#include "data/PrefManager.h"
#include "engine/KeyServerTask.h"
#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/TableView.h"
#include "platform/ui/UiDriver.h"
#include "platform/ui/UiTestSupport.h"
#include "testing/PumpUntil.h"
#include "testing/keyserver/KeyServer.h"
#include "ui/KeyHelpViewController.h"
#include "ui/MenuScreens.h"
#include "ui/SendTo.h"
#include "ui/UiTestSupport.h"
#include "ui/UploadToServerProgress.h"
#include "ui/UploadToServerResult.h"

namespace fv {
namespace {

class KeyHelpFromScreensTest : public ::testing::Test, public fvtest::ScreenTestGround {
 protected:
  // Each test starts signed out, with the API server pointed at the local key service, a fresh
  // launch, and the menu screens installed, which provide the help entry the key rows use.
  KeyHelpFromScreensTest() {
    KeyServerTask::setAuthToken(std::nullopt);
    KeyServerTask::setLastUserId(std::nullopt);
    PrefManager::setApiServer(keyService.apiBaseUrl());
    PrefDeviceInfo::sharedInstance()->reload();
    platform::Application::sharedApplication().reset();
    EXPECT_TRUE(driver->launch(app));
    driver->settle();
    UploadToServerProgress::install();
    installMenuScreens(LaterScreens::shared());
  }
  // Unfinished upload tasks are cancelled so that they do not go on after the test, before the
  // driver and the shared singletons are reset.
  ~KeyHelpFromScreensTest() override {
    EXPECT_EQ(platform::Bundle::main().missingLocalizedKeys(), std::vector<std::string>{});
    EXPECT_EQ(driver->refusals(), std::vector<std::string>{});
    if (auto session = app->transferManager())
      for (const auto& task : {session->upload2DeviceTask(), session->upload2ServerTask()})
        if (task && !task->isFinished()) task->cancel();
    KeyServerTask::setAuthToken(std::nullopt);
    driver.reset();
    LMA::sharedInstance().reset();
    platform::Application::sharedApplication().reset();
  }

  TransferManager& session() { return *app->transferManager(); }
  std::shared_ptr<platform::ViewController> top() { return app->naviController()->topViewController(); }

  // The help page the screen on top presents after its key row was
  // tapped, described by its screen name and query; it is closed again.
  std::string tapKeyRowOf(platform::TableView& table, int section) {
    // Returns a description instead of asserting, so the caller's EXPECT_EQ shows what went wrong,
    // such as "nothing presented" or "another screen".
    if (!fvtest::succeeded(driver->tapRow(table, platform::IndexPath{section, 0}))) return "key row not tapped";
    driver->settle();
    auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(top()->presentedViewController());
    if (!navigation || navigation->viewControllers().empty()) return "nothing presented";
    auto help = std::dynamic_pointer_cast<KeyHelpViewController>(navigation->viewControllers().front());
    if (!help) return "another screen";
    const std::string address = help->webView()->request()->url().absoluteString();
    // The help page is closed so that the next tap starts with nothing presented.
    help->bbtDone()->activate();
    driver->settle();
    // Only the query is kept, giving for example "STKeyHelpViewController ?key=1234".
    return help->screenName() + " " + address.substr(address.find('?'));
  }

  fvtest::KeyServer keyService;
  std::shared_ptr<fvtest::RecordingAppDelegate> app = std::make_shared<fvtest::RecordingAppDelegate>();
};

TEST_F(KeyHelpFromScreensTest, TheServerUploadsProgressAndResultOpenTheirOwnHelp) {
  // 4839127 is the wish key that both server help pages must carry in their query.
  session().runUpload2ServerWithWishKey(std::string("4839127"), std::nullopt);
  session().addFile4SendWithName("a.txt", "/nowhere/a.txt", nullptr);
  auto progress = std::static_pointer_cast<UploadToServerProgress>(LaterScreens::shared().uploadToServerProgress());
  app->naviController()->pushViewController(progress, false);
  driver->settle();
  EXPECT_EQ(tapKeyRowOf(*progress->mainTableViewKey(), 0), "UTSPKeyHelpViewController ?mode=server&key=4839127");

  // A successful finish of the server upload; advancing 0.6 seconds lets the result screen take
  // the top of the navigation stack.
  session().TransferTaskListenerOnNotify(TransferMode::UploadToServer, TaskState::Finished,
                                         DetailedState::FinishedSuccess, platform::Value());
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.6))));
  auto result = std::dynamic_pointer_cast<UploadToServerResult>(top());
  ASSERT_TRUE(result);
  EXPECT_EQ(tapKeyRowOf(*result->mainTableView(), 0), "UTSRKeyHelpViewController ?mode=server&key=4839127");
}

TEST_F(KeyHelpFromScreensTest, TheSendScreensKeyRowOpensTheSendHelp) {
  const std::filesystem::path documents = sandbox.sandbox().documentsDirectory();
  std::filesystem::create_directories(documents);
  std::ofstream(documents / "a.txt") << "content";
  auto send = std::make_shared<SendTo>();
  send->addSelectedAnyFiles({AnyFileInfo("a.txt", (documents / "a.txt").string())});
  app->naviController()->pushViewController(send, false);
  // The key row appears only once the session has a key, so the run loop is pumped until the
  // section has its one row.
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    return send->mainTableView()->numberOfRowsInSection(SendTo::kSectionKey) == 1;
  }));
  const std::string key = session().key().value_or("");
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(tapKeyRowOf(*send->mainTableView(), SendTo::kSectionKey), "STKeyHelpViewController ?key=" + key);
}

}  // namespace
}  // namespace fv
