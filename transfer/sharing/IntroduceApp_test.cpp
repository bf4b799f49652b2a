// The tell-a-friend sheet worked through the interface driver: its buttons
// on systems before and after 6.0, the channel behind each index, the
// composers it opens and the alerts when a channel is not possible.

#include "transfer/sharing/IntroduceApp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/device/Bundle.h"
#include "platform/device/Device.h"
#include "platform/device/Localized.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/alerts/AlertPanel.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/handoff/SocialComposeViewController.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "transfer/base/TransferStrings.h"
#include "widgets/WidgetsTestSupport.h"

namespace fv {
namespace {

using fvtest::succeeded;
using platform::AlertPanel;

// The home page configured for every test unless the test replaces it; the social post must
// contain it after "URL: ".
constexpr const char* kHomePage = "https://ferrovane.example/";

// Reads the whole file as bytes; a path that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class IntroduceAppTest : public ::testing::Test {
 protected:
  // The screen carries the More item that showSheet anchors to, and the home page is set before
  // launch so each test starts with a valid one.
  IntroduceAppTest() {
    app->screen->navigationItem().setRightBarButtonItem(more);
    platform::Bundle::main().setInfoDictionary({{IntroduceApp::kHomePageUrlInfoKey, kHomePage}});
    EXPECT_TRUE(driver->launch(app));
  }
  // IntroduceApp is one shared instance and the platform fakes are process-wide, so every setting
  // a test may change is put back after the driver goes: version 7.0, no strings, no accounts, no
  // text sending.
  ~IntroduceAppTest() override {
    driver.reset();
    platform::Device::current().setInterfaceSystemVersion("7.0");
    platform::Bundle::main().setInfoDictionary({});
    platform::Bundle::main().setLocalizedStrings({});
    platform::MailComposeViewController::setMailAccount(std::nullopt);
    platform::MessageComposeViewController::setCanSendText(false);
    platform::SocialComposeViewController::setAccount(platform::kSocialServiceTypeNetwork, std::nullopt);
    platform::SocialComposeViewController::setAccount(platform::kSocialServiceTypeMicroblog, std::nullopt);
  }

  // The test screen is the parent; settling lets the sheet appear before any tap.
  void showSheet() {
    introduce->showFromBarButtonItem(*more, true, app->screen);
    driver->settle();
  }
  // What the screen presents after the sheet's button `index` was chosen;
  // "" for nothing.
  std::string chosen(int index) {
    // Each call shows a fresh sheet, so one loop can try every index in turn.
    showSheet();
    EXPECT_TRUE(succeeded(driver->tapPanelButton(index)));
    driver->settle();
    auto presented = app->screen->navigationController()->presentedViewController();
    if (!presented) return "";
    std::string name = presented->screenName();
    // Social sheets are told apart by service type, giving names such as
    // "SocialComposeViewController social.network".
    if (auto sheet = std::dynamic_pointer_cast<platform::SocialComposeViewController>(presented))
      name += " " + sheet->serviceType();
    // The presented screen is dismissed so the next call starts with nothing on top.
    app->screen->navigationController()->dismissViewController(false);
    driver->settle();
    return name;
  }
  std::shared_ptr<platform::ViewController> presented() {
    return app->screen->navigationController()->presentedViewController();
  }
  // Posts the social sheet on top; the text of the post it wrote.
  std::string post() {
    // Only a social sheet can be posted; anything else gives an empty text.
    auto sheet = std::dynamic_pointer_cast<platform::SocialComposeViewController>(presented());
    if (!sheet) return "";
    EXPECT_TRUE(succeeded(driver->tap("Post")));
    EXPECT_FALSE(presented()) << "the sheet goes by itself";
    // The post's text is read from the first file the sheet wrote; no file gives an empty text.
    return sheet->postedFiles().empty() ? "" : readFile(sheet->postedFiles()[0]);
  }

  // The clock is declared before useClock because members are initialised in declaration order,
  // and useClock installs it for the fixture's lifetime.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock useClock{clock};
  platform::ScopedTemporarySandbox sandbox;
  std::unique_ptr<platform::UiDriver> driver = std::make_unique<platform::UiDriver>();
  std::shared_ptr<fvtest::SingleScreenApp<fvtest::PlainScreen>> app =
      std::make_shared<fvtest::SingleScreenApp<fvtest::PlainScreen>>(fvtest::ScreenWrapping::InNavigation);
  std::shared_ptr<platform::BarButtonItem> more = platform::BarButtonItem::withTitle("More");
  // The same shared instance serves every test and keeps its sheet and parent between them, so
  // each test shows its own sheet.
  std::shared_ptr<IntroduceApp> introduce = IntroduceApp::sharedInstance();
};

TEST_F(IntroduceAppTest, TheSheetOffersTheChannelsOfTheSystemVersionAndEachIndexItsChannel) {
  // Both accounts are set so that indexes 1 and 2 open composers, not alerts.
  platform::MailComposeViewController::setMailAccount("me@example.com");
  platform::MessageComposeViewController::setCanSendText(true);
  // Below 6.0, index 3 is cancel and opens nothing. From 6.0 on, the channels run to 4 and cancel
  // is 5. Index 0, the heading, opens nothing on either.
  const struct {
    const char* version;
    std::vector<std::string> buttons;
    int cancel;
    std::vector<std::string> channels;  // by index
  } cases[] = {
      {"5.1",
       {"menu_introduce_ferrovane", "share_email", "share_text_message", "btn_cancel"},
       3,
       {"", "MailComposeViewController", "MessageComposeViewController", ""}},
      {"7.0",
       {"menu_introduce_ferrovane", "share_email", "share_text_message", "share_plaza_post", "share_tweet",
        "btn_cancel"},
       5,
       {"", "MailComposeViewController", "MessageComposeViewController",
        "SocialComposeViewController social.network", "SocialComposeViewController social.microblog", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    platform::Device::current().setInterfaceSystemVersion(c.version);
    showSheet();
    auto sheet = introduce->uiActionSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->title(), "");
    EXPECT_EQ(sheet->buttonTitles(), c.buttons);
    // The heading sits in the destructive slot, which is index 0.
    EXPECT_EQ(sheet->destructiveButtonIndex(), 0);
    EXPECT_EQ(sheet->cancelButtonIndex(), c.cancel);
    // dismiss reports index 5, so it must take the sheet away with no alert and no composer.
    introduce->dismiss(false);
    driver->settle();
    EXPECT_TRUE(fvtest::printedPanels().empty());
    EXPECT_FALSE(presented()) << "dismissing selects nothing";

    // Every index is tried, the heading and cancel included, and each expects "" where nothing is
    // presented.
    for (int index = 0; index < static_cast<int>(c.channels.size()); ++index)
      EXPECT_EQ(chosen(index), c.channels[index]) << "index " << index;
  }
}

TEST_F(IntroduceAppTest, TheMailHoldsTheInvitationAsItsBodyWithoutSubjectAndGoesWhenSent) {
  // With the English strings loaded, the body is the translated invitation, which must differ from
  // its key.
  platform::Bundle::main().setLocalizedStrings(transferEnglishStrings());
  platform::MailComposeViewController::setMailAccount("me@example.com");
  showSheet();
  ASSERT_TRUE(succeeded(driver->tapPanelButton(IntroduceApp::kButtonEmail)));
  auto mail = std::dynamic_pointer_cast<platform::MailComposeViewController>(presented());
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->subject(), "");
  EXPECT_EQ(mail->messageBody(), platform::localized("announce_ferrovane"));
  EXPECT_NE(mail->messageBody(), "announce_ferrovane");

  // The driver fills the recipient and taps Send, after which the delegate callback must have
  // dismissed the composer.
  ASSERT_TRUE(succeeded(driver->typeInto("To:", "friend@example.org")));
  ASSERT_TRUE(succeeded(driver->tap("Send")));
  EXPECT_TRUE(mail->sentFile());
  EXPECT_FALSE(presented()) << "the answer dismisses the composer";
}

TEST_F(IntroduceAppTest, TheTextMessageHoldsTheInvitationAndGoesWhenCancelled) {
  platform::MessageComposeViewController::setCanSendText(true);
  showSheet();
  ASSERT_TRUE(succeeded(driver->tapPanelButton(IntroduceApp::kButtonTextMessage)));
  auto message = std::dynamic_pointer_cast<platform::MessageComposeViewController>(presented());
  ASSERT_TRUE(message);
  // No strings are loaded in this test, so the body is the key itself.
  EXPECT_EQ(message->body(), "announce_ferrovane");
  // Cancelling also finishes the composer, so it goes.
  ASSERT_TRUE(succeeded(driver->tap("Cancel")));
  EXPECT_FALSE(presented());
}

TEST_F(IntroduceAppTest, MailOrTextThatCannotBeSentShowsItsAlert) {
  // No account and no text sending are set here, so each channel shows its alert, printed with its
  // message key and confirm button.
  const struct {
    int index;
    const char* alert;
  } cases[] = {
      {IntroduceApp::kButtonEmail, "alert \"altdlg_fail_open_email_sender_message\" [btn_confirm]"},
      {IntroduceApp::kButtonTextMessage, "alert \"altdlg_fail_open_sms_sender_message\" [btn_confirm]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    showSheet();
    ASSERT_TRUE(succeeded(driver->tapPanelButton(c.index)));
    EXPECT_EQ(fvtest::printedPanels(), (std::vector<std::string>{c.alert}));
    EXPECT_FALSE(presented());
    // The alert is closed so the next case starts with no panel.
    ASSERT_TRUE(succeeded(driver->tapPanelButton("btn_confirm")));
  }
}

TEST_F(IntroduceAppTest, ThePostCarriesTheHomePageAndTheTweetNoUrl) {
  // Both services get an account so that both sheets can post.
  platform::SocialComposeViewController::setAccount(platform::kSocialServiceTypeNetwork, "ann");
  platform::SocialComposeViewController::setAccount(platform::kSocialServiceTypeMicroblog, "ann");

  showSheet();
  ASSERT_TRUE(succeeded(driver->tapPanelButton(IntroduceApp::kButtonFeedPlaza)));
  const std::string feedPost = post();
  // The post must carry the configured home page after "URL: " and the invitation after a blank
  // line.
  EXPECT_NE(feedPost.find(std::string("URL: ") + kHomePage), std::string::npos) << feedPost;
  EXPECT_NE(feedPost.find("\n\nannounce_ferrovane"), std::string::npos) << feedPost;

  showSheet();
  ASSERT_TRUE(succeeded(driver->tapPanelButton(IntroduceApp::kButtonTweet)));
  const std::string tweet = post();
  EXPECT_NE(tweet.find("Service: Microblog"), std::string::npos) << tweet;
  // The tweet has no URL line; only the Plaza post attaches the home page.
  EXPECT_EQ(tweet.find("URL:"), std::string::npos) << tweet;
  EXPECT_NE(tweet.find("announce_ferrovane"), std::string::npos) << tweet;

  // A home page that is not configured (or is no web address) is left out.
  for (const char* configured : {"", "javascript:alert(1)"}) {
    SCOPED_TRACE(configured);
    // An empty value and a scheme that is not a web one both fail homePageUrl, so the post has no
    // URL line and the log names the setting.
    platform::Bundle::main().setInfoDictionary({{IntroduceApp::kHomePageUrlInfoKey, configured}});
    platform::LogCapture log;
    showSheet();
    ASSERT_TRUE(succeeded(driver->tapPanelButton(IntroduceApp::kButtonFeedPlaza)));
    EXPECT_EQ(post().find("URL:"), std::string::npos);
    EXPECT_TRUE(log.contains(IntroduceApp::kHomePageUrlInfoKey));
  }
}

TEST_F(IntroduceAppTest, ASecondShowLeavesOneSheetAndSelectsNothing) {
  platform::MailComposeViewController::setMailAccount("me@example.com");
  showSheet();
  const auto first = introduce->uiActionSheet();
  showSheet();
  // The second show took the first sheet away: only the new sheet is shown, and no composer
  // opened.
  ASSERT_EQ(AlertPanel::shownPanels().size(), 1u);
  EXPECT_EQ(AlertPanel::shownPanels()[0], introduce->uiActionSheet());
  EXPECT_NE(introduce->uiActionSheet(), first);
  EXPECT_FALSE(presented());
  // The parent is held weakly and is still the test screen.
  EXPECT_EQ(introduce->parent(), app->screen);

  // Indexes no sheet has select nothing either.
  for (int index : {-1, 6, 42}) introduce->didDismissWithButtonIndex(*first, index);
  // Settling first means anything those calls had presented would now be on top.
  driver->settle();
  EXPECT_FALSE(presented());
}

TEST_F(IntroduceAppTest, TheSheetReadsInEnglishWithTheApplicationsStrings) {
  // Clears the record of keys looked up without a string; the record is checked to be empty at the
  // end.
  platform::Bundle::main().setLocalizedStrings(transferEnglishStrings());
  platform::Bundle::main().clearMissingLocalizedKeys();
  showSheet();
  EXPECT_EQ(introduce->uiActionSheet()->buttonTitles(),
            (std::vector<std::string>{"Tell a friend about Ferrovane", "Email", "Text Message", "Post to Plaza", "Tweet",
                                      "Cancel"}));
  // Writes a picture of the English sheet to the UI sample path.
  ASSERT_TRUE(succeeded(driver->savePng(fvtest::uiSamplePath("IntroduceApp-sheet.png").string())));
  // No mail account is set, so Email shows the alert, whose confirm button reads OK in English.
  ASSERT_TRUE(succeeded(driver->tapPanelButton("Email")));
  ASSERT_TRUE(succeeded(driver->tapPanelButton("OK")));
  // Every key used by the sheet and the alert found an English string.
  EXPECT_TRUE(platform::Bundle::main().missingLocalizedKeys().empty());
}

}  // namespace
}  // namespace fv
