// The version check against the local key server on the manual clock, with
// the application launched by the interface driver: one request per
// trigger, one update alert, and its button opening the store page.

#include "transfer/launch/ClientVersionChecker.h"

#include <gtest/gtest.h>

#include "data/files/Utils.h"
#include "platform/device/Bundle.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/alerts/AlertPanel.h"
#include "platform/ui/driver/UiDriver.h"
#include "transfer/base/TransferStrings.h"
#include "transfer/TransferTestSupport.h"
#include "widgets/WidgetsTestSupport.h"

namespace fv {
namespace {

using namespace fvtest;
using platform::AlertPanel;

// Sets a bundle version and a store address before launch. The destructor resets the driver, then
// empties the info and strings so later tests see a bare bundle.
class ClientVersionCheckerTest : public DeviceTest {
 protected:
  ClientVersionCheckerTest() {
    platform::Bundle::main().setInfoDictionary(
        {{platform::kBundleShortVersionStringKey, "2.0"}, {Utils::kAppStoreUrlInfoKey, kStorePage}});
  }
  void SetUp() override { ASSERT_TRUE(driver->launch(std::make_shared<PlainApp>())); }
  ~ClientVersionCheckerTest() override {
    driver.reset();
    platform::Bundle::main().setInfoDictionary({});
    platform::Bundle::main().setLocalizedStrings({});
  }

  // Runs until the check under way has ended, stepping the clock over its
  // retries.
  void finishCheck() {
    // Stops once the checker's field is null, which happens in DidFinish. The ManagedTask gives
    // runTasksUntil the current task so its retries can be stepped, or null when idle.
    runTasksUntil(
        time, [&] { return checker->updateDeviceTaskManager() == nullptr; },
        ManagedTask{[&]() -> std::shared_ptr<BaseTask> {
          auto manager = checker->updateDeviceTaskManager();
          return manager ? manager->updateDeviceTask() : nullptr;
        }});
    // Then runs whatever is still due, so nothing from this check carries into the next.
    runDueWork();
  }
  std::size_t requests() { return server.requests("device/update").size(); }

  static constexpr const char* kStorePage = "https://store.example/apps/ferrovane";
  std::unique_ptr<platform::UiDriver> driver = std::make_unique<platform::UiDriver>();
  std::shared_ptr<ClientVersionChecker> checker = ClientVersionChecker::sharedInstance();
};

TEST_F(ClientVersionCheckerTest, OneCheckAtATimeAndANewOneAfterItHasFinished) {
  // Both calls post runUpdate. The second finds the manager already set and returns, which gives
  // one request.
  checker->run();
  checker->run();
  ASSERT_NE(checker->updateDeviceTaskManager(), nullptr);
  finishCheck();
  EXPECT_EQ(requests(), 1u);
  EXPECT_TRUE(shownPanelTexts().empty()) << "success shows nothing";

  checker->run();
  finishCheck();
  EXPECT_EQ(requests(), 2u);
}

TEST_F(ClientVersionCheckerTest, AFailedCheckShowsNothingAndLeavesTheCheckerIdle) {
  signIn();
  // Three failures on three attempts give three requests. The checker still goes idle, so the next
  // run() sends a fourth.
  server.failNext("device/update", 3, 500);
  checker->run();
  finishCheck();
  EXPECT_EQ(requests(), 3u);
  EXPECT_TRUE(shownPanelTexts().empty());

  checker->run();
  finishCheck();
  EXPECT_EQ(requests(), 4u);
}

TEST_F(ClientVersionCheckerTest, ARequiredUpdateShowsOneAlertWhoseButtonOpensTheStorePage) {
  // A required version above the bundle's "2.0" makes the server answer that an update is needed.
  server.setRequiredVersion("2.1", "Please update");
  checker->run();
  finishCheck();
  EXPECT_EQ(shownPanelTexts(), (std::vector<std::string>{
                          "alert \"altdlg_version_update_title\": \"altdlg_version_update_message\" [btn_confirm]"}));
  const auto alert = checker->versionUpdateAlert();

  // Asked again while the alert is up: still one alert.
  checker->run();
  finishCheck();
  EXPECT_EQ(requests(), 2u);
  // The second answer also asks for an update, but the alert is still visible, so it is neither
  // shown again nor remade.
  EXPECT_EQ(shownPanelTexts().size(), 1u);
  EXPECT_EQ(checker->versionUpdateAlert(), alert) << "made once";

  // The one button opens the store address that the fixture put in the bundle's info dictionary.
  ASSERT_TRUE(succeeded(driver->tapPanelButton("btn_confirm")));
  EXPECT_EQ(platform::Application::sharedApplication().openedURLs(), (std::vector<std::string>{kStorePage}));
}

TEST_F(ClientVersionCheckerTest, TheAlertReadsInEnglishWithTheApplicationsStrings) {
  // With the English strings loaded and the record of missing keys cleared, the last check proves
  // that every key the alert uses has a text.
  platform::Bundle::main().setLocalizedStrings(transferEnglishStrings());
  platform::Bundle::main().clearMissingLocalizedKeys();
  server.setRequiredVersion("2.1", "");
  checker->run();
  finishCheck();
  ASSERT_EQ(shownPanelTexts().size(), 1u);
  EXPECT_EQ(AlertPanel::shownPanels()[0]->title(), "Update required");
  EXPECT_EQ(AlertPanel::shownPanels()[0]->buttonTitles(), (std::vector<std::string>{"OK"}));
  EXPECT_TRUE(platform::Bundle::main().missingLocalizedKeys().empty());
}

}  // namespace
}  // namespace fv
