/*
 * Drives the friend-feed compose screen through a UI driver and checks it against a recording
 * delegate. A friend list becomes a comma-joined label, and Share stays disabled while no friend
 * is picked. Share or Cancel closes the screen, and text and friend ids are posted only when the
 * text is not empty. Every test presents the same controller through present(), so a screen left
 * open must be dismissed before it is shown again.
 */
#include "ui/share/PZPublishToFeedViewController.h"

#include <gtest/gtest.h>

#include "platform/core/Log.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/controls/Keyboard.h"
#include "platform/ui/controls/TextView.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/views/Label.h"
#include "social/graph/PZGraphObject.h"
#include "ui/UiTestSupport.h"

namespace fv {
namespace {

class PZPublishToFeedViewControllerTest : public ::testing::Test {
 protected:
  fvtest::ScopedEnglishStrings strings;
  std::unique_ptr<platform::UiDriver> driver = std::make_unique<platform::UiDriver>();
  std::shared_ptr<fvtest::SingleScreenApp<platform::ViewController>> app =
      std::make_shared<fvtest::SingleScreenApp<platform::ViewController>>();
  std::shared_ptr<fvtest::RecordingFeedDelegate> heard = std::make_shared<fvtest::RecordingFeedDelegate>();
  // Created with the recording delegate, so each post lands in heard->feeds and each pick request
  // in heard->pickRequests.
  std::shared_ptr<PZPublishToFriendFeedController> feed = PZPublishToFriendFeedController::create(heard);

  void SetUp() override { ASSERT_TRUE(driver->launch(app)); }
  void TearDown() override { driver.reset(); }

  // Text and friends are set before presenting. settle() runs the presentation to its end, so the
  // returned inner screen has its view loaded and laid out.
  std::shared_ptr<PZPublishToFeedViewController> present(const std::string& text, const PZFriendList& friends) {
    feed->setInitialText(text, friends);
    app->screen->presentViewController(feed, true);
    driver->settle();
    return feed->pzPublishToFeedController();
  }
};

TEST_F(PZPublishToFeedViewControllerTest, TheScreenShowsTextAndFriendsAndSharesOnlyWithAFriend) {
  auto screen = present("Key 123456", {});
  EXPECT_EQ(screen->tvMessage()->text(), "Key 123456");
  EXPECT_EQ(screen->lblPickFriend()->text(), "");
  // With no friend picked Share is disabled, so the activation below neither closes the screen nor
  // posts.
  EXPECT_FALSE(screen->bbtShare()->isEnabled());
  screen->bbtShare()->activate();
  driver->settle();
  EXPECT_EQ(app->screen->presentedViewController(), feed);
  EXPECT_TRUE(heard->feeds.empty());

  // The screen is still shown from the first step and must go before present() can show it again.
  app->screen->dismissViewController(false);
  driver->settle();
  screen = present("edited", {fvtest::feedFriend("7", "Bob Ray"), fvtest::feedFriend("9", "Cy Ng")});
  EXPECT_EQ(screen->lblPickFriend()->text(), "Bob Ray, Cy Ng");
  EXPECT_EQ(screen->getMessage(), "edited");
  EXPECT_TRUE(screen->bbtShare()->isEnabled());
  ASSERT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("feed-compose-screen.png").string())));

  screen->bbtShare()->activate();
  driver->settle();
  EXPECT_EQ(app->screen->presentedViewController(), nullptr);
  ASSERT_EQ(heard->feeds.size(), 1u);
  EXPECT_EQ(heard->feeds[0].first, "edited");
  // Friends reach the delegate as their ids in list order, not as their names.
  EXPECT_EQ(heard->feeds[0].second, (std::vector<std::string>{"7", "9"}));
}

TEST_F(PZPublishToFeedViewControllerTest, EmptyTextOrCancelClosesWithoutPosting) {
  // One pass shares empty text and the other cancels with text. Both must close the screen and
  // neither may post, which is checked once after both passes. No dismiss is needed between passes
  // because each activation closes the screen.
  for (const bool share : {true, false}) {
    SCOPED_TRACE(share ? "share with empty text" : "cancel");
    auto screen = present(share ? "" : "some text", {fvtest::feedFriend("7", "Bob Ray")});
    (share ? screen->bbtShare() : screen->bbtCancel())->activate();
    driver->settle();
    EXPECT_EQ(app->screen->presentedViewController(), nullptr);
  }
  EXPECT_TRUE(heard->feeds.empty());
}

TEST_F(PZPublishToFeedViewControllerTest, AddFriendsAsksTheDelegateAndTheMessageClearsTheKeyboard) {
  auto screen = present("text", {});
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*screen->btnAddFriend())));
  EXPECT_EQ(heard->pickRequests, 1);

  const double bottom = screen->view()->bounds().size.height;
  // The keyboard frame is 216 high, so the message's bottom must move up by that much and come
  // back on hide.
  platform::NotificationCenter::defaultCenter().post(
      platform::kKeyboardWillShowNotification, nullptr,
      platform::Value(platform::Dictionary{{platform::kKeyboardFrameEndUserInfoKey,
                                            platform::rectDescription(platform::Rect{0, 264, 320, 216})}}));
  EXPECT_EQ(screen->keyboardHeight(), 216);
  EXPECT_DOUBLE_EQ(screen->tvMessage()->frame().origin.y + screen->tvMessage()->frame().size.height, bottom - 216);
  platform::NotificationCenter::defaultCenter().post(platform::kKeyboardWillHideNotification);
  EXPECT_DOUBLE_EQ(screen->tvMessage()->frame().origin.y + screen->tvMessage()->frame().size.height, bottom);
}

}  // namespace
}  // namespace fv
