/*
 * Drives the platform's integrated share sheet through PZDialogs with a UI driver. A fixture
 * launches a one-screen app, presents the sheet with fixed text and a link, and records every
 * completion result and error in order. One test posts and then cancels through the sheet,
 * checking the results and the launch and dismiss events logged for the session. The other checks
 * the refusals in three cases: the social framework cannot load, the session was opened through a
 * web login, or restricted treatment blocks the native share dialog.
 */
#include <gtest/gtest.h>

#include "platform/ui/UiTestSupport.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/handoff/SocialComposeViewController.h"
#include "social/base/PZDynamicFrameworkLoader.h"
#include "social/base/PZSettings.h"
#include "social/SocialTestSupport.h"
#include "social/appevents/PZAppEvents.h"
#include "social/session/PZSession.h"
#include "social/session/PZSessionTokenCachingStrategy.h"
#include "social/views/PZDialogs.h"

namespace fv {
namespace {

using platform::Value;

class PZShareSheetTest : public ::testing::Test {
 protected:
  PZShareSheetTest() {
    // Runs before the app launches, so no install event is published and sessions use app id
    // "123".
    PZSettings::setShouldAutoPublishInstall(false);
    PZSettings::setDefaultAppID("123");
    EXPECT_TRUE(driver->launch(app));
  }
  ~PZShareSheetTest() override {
    // The driver is released before the account is cleared, so the next test starts with no
    // account for the network service.
    driver.reset();
    platform::SocialComposeViewController::setAccount(platform::kSocialServiceTypeNetwork, std::nullopt);
  }

  bool present(std::shared_ptr<PZSession> session) {
    // No images are passed, and the handler only records, so the tests read results and errors
    // afterwards.
    const bool shown = PZDialogs::presentOSIntegratedShareDialogModallyFrom(
        app->screen, std::move(session), std::string("Files for you: key 123456"), {},
        {*platform::Url::parse("https://fv.example.com/k/123456")},
        [this](PZOSIntegratedShareDialogResult result, const std::optional<platform::Error>& error) {
          results.push_back(result);
          errors.push_back(error);
        });
    // Lets the sheet appear, or a refusal reach the handler, before returning.
    driver->settle();
    return shown;
  }
  // The share sheet's events logged for `session`, each with its outcome.
  static std::vector<std::string> sheetEvents(const std::shared_ptr<PZSession>& session) {
    std::vector<std::string> out;
    for (const auto& event : fvtest::bufferedAppEvents(session)) {
      // Only names with this prefix are kept; a dismiss event carries its outcome after a space,
      // while a launch event has none.
      if (!event.name.starts_with("pz_share_sheet_")) continue;
      const Value& outcome = event.parameters.get("pz_dialog_outcome");
      out.push_back(event.name + (outcome.isString() ? " " + outcome.asString() : ""));
    }
    return out;
  }
  std::string reasonOfError() const {
    // The last error's dialog reason, or "none" when the last completion had no error.
    return errors.back() ? errors.back()->userInfo().get("com.plaza.sdk:DialogReasonKey").asString() : "none";
  }

  // Declared first, so it is set up before the driver and the app and torn down after them.
  fvtest::ScopedFreshSocialClient fresh;
  std::unique_ptr<platform::UiDriver> driver = std::make_unique<platform::UiDriver>();
  std::shared_ptr<fvtest::SingleScreenApp<platform::ViewController>> app =
      std::make_shared<fvtest::SingleScreenApp<platform::ViewController>>();
  std::vector<PZOSIntegratedShareDialogResult> results;
  std::vector<std::optional<platform::Error>> errors;
};

TEST_F(PZShareSheetTest, APostedOrCancelledSheetIsReportedAndLogged) {
  // An account has to be set for the sheet to be presentable.
  platform::SocialComposeViewController::setAccount(platform::kSocialServiceTypeNetwork, "ada");
  auto session = PZSession::create("123", std::nullopt, std::nullopt, PZSessionTokenCachingStrategy::nullCacheInstance());
  EXPECT_TRUE(PZDialogs::canPresentOSIntegratedShareDialogWithSession(session));
  ASSERT_TRUE(present(session));
  // Presenting logs the launch at once; the dismiss event follows the tap, with the outcome
  // Completed for a post.
  EXPECT_EQ(sheetEvents(session), std::vector<std::string>{"pz_share_sheet_launch"});
  ASSERT_TRUE(fvtest::succeeded(driver->tap("Post")));
  EXPECT_EQ(results, std::vector<PZOSIntegratedShareDialogResult>{PZOSIntegratedShareDialogResult::Succeeded});
  EXPECT_FALSE(errors.back());

  ASSERT_TRUE(present(session));
  ASSERT_TRUE(fvtest::succeeded(driver->tap("Cancel")));
  EXPECT_EQ(results.back(), PZOSIntegratedShareDialogResult::Cancelled);
  EXPECT_EQ(sheetEvents(session), (std::vector<std::string>{"pz_share_sheet_launch", "pz_share_sheet_dismiss Completed",
                                                     "pz_share_sheet_launch", "pz_share_sheet_dismiss Cancelled"}));
}

TEST_F(PZShareSheetTest, WithoutTheFrameworkOrWithAWebLoginThereIsNoSheet) {
  // Points the loader at a path with no framework, so the sheet cannot be offered even when there
  // is no session.
  PZDynamicFrameworkLoader::setFrameworkPathTemplate("/fv-test/no-social/%@/%@");
  EXPECT_FALSE(PZDialogs::canPresentOSIntegratedShareDialogWithSession(nullptr));
  EXPECT_FALSE(present(nullptr));
  EXPECT_EQ(results.back(), PZOSIntegratedShareDialogResult::Error);
  EXPECT_EQ(errors.back()->code(), 7);
  EXPECT_EQ(reasonOfError(), "com.plaza.sdk:DialogNotSupported");
  // Restores the loader, so the session case below fails for its own reason.
  PZDynamicFrameworkLoader::reset();

  auto session = PZSession::create("123", std::nullopt, std::nullopt, PZSessionTokenCachingStrategy::nullCacheInstance());
  // A session opened from a token with the web view login type is refused the sheet, and nothing
  // is logged for it.
  ASSERT_TRUE(session->openFromAccessTokenData(
      PZAccessTokenData::createTokenFromString("tok", std::nullopt, std::nullopt, PZSessionLoginType::WebView,
                                               std::nullopt),
      nullptr));
  EXPECT_FALSE(present(session));
  EXPECT_EQ(reasonOfError(), "DialogInvalidForSession");
  EXPECT_TRUE(sheetEvents(session).empty());

  PZSettings::setRestrictedTreatment(PZRestrictedTreatment::Yes);
  EXPECT_FALSE(PZNativeDialogs::canPresentShareDialogWithSession(nullptr));
  const std::size_t before = results.size();
  EXPECT_FALSE(PZNativeDialogs::presentShareDialogModallyFrom(app->screen, std::string("x"), nullptr, std::nullopt,
                                                              [this](auto result, const auto& error) {
                                                                results.push_back(result);
                                                                errors.push_back(error);
                                                              }));
  // The refusal does not call the handler during the call; the result arrives only after settle.
  EXPECT_EQ(results.size(), before);
  driver->settle();
  ASSERT_EQ(results.size(), before + 1);
  EXPECT_EQ(errors.back()->code(), 15);
}

}  // namespace
}  // namespace fv
