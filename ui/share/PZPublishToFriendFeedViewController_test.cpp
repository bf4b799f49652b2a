/*
 * Checks the token-field compose screen through a UI driver, with a manual clock and English
 * strings installed for each test. Each friend becomes a tinted token in a read-only field, and
 * friends set before load still appear. Share posts the edited text and friend ids only with both
 * a friend and a text, and the add button asks the delegate to pick. The layout fills the screen,
 * follows the text and the keyboard, and holds after a turn to landscape. The screen is shown
 * inside one navigation controller, made on the first present() and reused afterwards.
 */
#include "ui/share/PZPublishToFriendFeedViewController.h"

#include <gtest/gtest.h>

#include "platform/core/Clock.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/controls/Keyboard.h"
#include "platform/ui/controls/TextView.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/NavigationController.h"
#include "social/graph/PZGraphObject.h"
#include "ui/UiTestSupport.h"

namespace fv {
namespace {

class PZPublishToFriendFeedViewControllerTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  // Declared after the clock it installs, since members are built in declaration order. It keeps
  // the manual clock in force for the fixture's lifetime.
  platform::ScopedClock useClock{clock};
  fvtest::ScopedEnglishStrings strings;
  std::unique_ptr<platform::UiDriver> driver = std::make_unique<platform::UiDriver>();
  std::shared_ptr<fvtest::SingleScreenApp<platform::ViewController>> app =
      std::make_shared<fvtest::SingleScreenApp<platform::ViewController>>();
  std::shared_ptr<fvtest::RecordingFeedDelegate> heard = std::make_shared<fvtest::RecordingFeedDelegate>();
  // One screen per test, with its posts and pick requests recorded in heard.
  std::shared_ptr<PZPublishToFriendFeedViewController> screen = PZPublishToFriendFeedViewController::create(heard);
  std::shared_ptr<platform::NavigationController> navigation;

  void SetUp() override { ASSERT_TRUE(driver->launch(app)); }
  void TearDown() override { driver.reset(); }

  void present(const std::string& text, const PZFriendList& friends) {
    screen->setInitialText(text, friends);
    // The navigation controller is made only once and later calls present it again, so a shown
    // screen must be dismissed first.
    if (!navigation) {
      navigation = std::make_shared<platform::NavigationController>();
      navigation->setViewControllers({screen}, false);
    }
    app->screen->presentViewController(navigation, true);
    driver->settle();
  }
  std::vector<std::string> titles() const { return screen->tokenFieldView()->tokenTitles(); }
  double messageBottom() const {
    const auto message = screen->tvMessage();
    // The message's bottom edge, converted through the field view and its content view into the
    // screen view's coordinates, so it can be compared with the screen's own height.
    return message->convertRectTo(message->bounds(), screen->view().get()).maxY();
  }
};

TEST_F(PZPublishToFriendFeedViewControllerTest, EachFriendIsATokenTintedByItsCountAndTheFieldIsReadOnly) {
  // The fifth friend has an empty name and ends up with no token, so four titles are expected.
  present("Key 482913", {fvtest::feedFriend("1", "Ann Lee"), fvtest::feedFriend("2", "Bob Ray"),
                         fvtest::feedFriend("3", "Cy Ng"), fvtest::feedFriend("4", "Di Fox"),
                         fvtest::feedFriend("5", "")});
  EXPECT_EQ(screen->title(), strings.text("share_plaza_post"));
  EXPECT_EQ(screen->getMessage(), "Key 482913");
  EXPECT_TRUE(screen->bbtShare()->isEnabled());
  EXPECT_EQ(titles(), (std::vector<std::string>{"Ann Lee", "Bob Ray", "Cy Ng", "Di Fox"}));
  // Tints follow the count after each add: 1 blue, 2 green, 3 red, 4 green.
  const std::vector<platform::Color> tints{TFToken::blueTintColor(), TFToken::greenTintColor(),
                                           TFToken::redTintColor(), TFToken::greenTintColor()};
  const auto tokens = screen->tokenFieldView()->tokenField()->tokens();
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    SCOPED_TRACE(tokens[i]->title());
    EXPECT_EQ(tokens[i]->tintColor(), tints[i]);
    EXPECT_EQ(tokens[i]->accessoryType(), TFTokenAccessoryType::DisclosureIndicator);
  }
  ASSERT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("feed-token-compose-screen.png").string())));

  // Read-only: a tap neither focuses the field nor selects a token, and the
  // contact-add button stays hidden.
  auto field = screen->tokenFieldView()->tokenField();
  EXPECT_FALSE(field->isEditable());
  EXPECT_TRUE(screen->btnAddFriend()->isHidden());
  // Both the field and a token are tapped; neither tap may give focus, select a token or remove
  // one.
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*field)));
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*tokens[1])));
  EXPECT_FALSE(field->isFirstResponder());
  EXPECT_EQ(field->selectedToken(), nullptr);
  EXPECT_EQ(titles().size(), 4u);

  // A new list replaces the tokens, counting from one again.
  screen->setInitialText("Key 482913", {fvtest::feedFriend("3", "Cy Ng")});
  EXPECT_EQ(titles(), std::vector<std::string>{"Cy Ng"});
  EXPECT_EQ(field->tokens()[0]->tintColor(), TFToken::blueTintColor());
}

TEST_F(PZPublishToFriendFeedViewControllerTest, FriendsSetBeforeTheViewLoadsBecomeItsTokens) {
  // Set while the view does not exist: pickedContacts finds no field, and the list only waits in
  // the screen.
  screen->setInitialText("text", {fvtest::feedFriend("7", "Bob Ray"), fvtest::feedFriend("9", "Cy Ng")});
  EXPECT_FALSE(screen->isViewLoaded());
  // Passing selectedContacts keeps the list unchanged; the tokens come from viewDidLoad.
  present("text", screen->selectedContacts());
  EXPECT_EQ(titles(), (std::vector<std::string>{"Bob Ray", "Cy Ng"}));
}

TEST_F(PZPublishToFriendFeedViewControllerTest, ShareHandsOverTheEditedTextOnlyWithAFriendAndAText) {
  struct Case {
    const char* name;
    PZFriendList friends;
    std::string typed;
    bool cancel;
    bool shareEnabled;
    bool posts;
  };
  // Share is enabled only with a friend. The screen closes on an enabled Share or on Cancel, but
  // only the first case has both a friend and text and so posts.
  const std::vector<Case> cases{
      {"share", {fvtest::feedFriend("7", "Bob Ray"), fvtest::feedFriend("9", "Cy Ng")}, "edited", false, true, true},
      {"empty text", {fvtest::feedFriend("7", "Bob Ray")}, "", false, true, false},
      {"no friend", {}, "edited", false, false, false},
      {"cancel", {fvtest::feedFriend("7", "Bob Ray")}, "edited", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no recorded posts, since the same delegate serves the whole loop.
    heard->feeds.clear();
    present("Key 482913", c.friends);
    EXPECT_EQ(screen->bbtShare()->isEnabled(), c.shareEnabled);
    // The typed text replaces the initial key, so a post must carry "edited" and not the key text.
    screen->tvMessage()->setText(c.typed);
    (c.cancel ? screen->bbtCancel() : screen->bbtShare())->activate();
    driver->settle();
    // Only a disabled Share leaves the navigation controller shown.
    EXPECT_EQ(app->screen->presentedViewController(), c.shareEnabled || c.cancel ? nullptr : navigation);
    if (c.posts) {
      ASSERT_EQ(heard->feeds.size(), 1u);
      EXPECT_EQ(heard->feeds[0].first, "edited");
      EXPECT_EQ(heard->feeds[0].second, (std::vector<std::string>{"7", "9"}));
    } else {
      EXPECT_TRUE(heard->feeds.empty());
    }
    // A screen left shown must go before the next case presents the same navigation controller
    // again.
    if (app->screen->presentedViewController()) {
      app->screen->dismissViewController(false);
      driver->settle();
    }
  }
}

TEST_F(PZPublishToFriendFeedViewControllerTest, TheContactAddButtonAsksTheDelegateToPickAFriend) {
  present("text", {});
  // The actions are sent straight to the button, which viewWillAppear has hidden.
  screen->btnAddFriend()->sendActionsForControlEvents(platform::kControlEventTouchUpInside);
  EXPECT_EQ(heard->pickRequests, 1);
}

TEST_F(PZPublishToFriendFeedViewControllerTest, TheMessageFillsTheRoomGrowsWithItsTextAndKeepsClearOfTheKeyboard) {
  present("short", {fvtest::feedFriend("7", "Bob Ray")});
  const double bottom = screen->view()->bounds().size.height;
  EXPECT_DOUBLE_EQ(messageBottom(), bottom) << "a short message fills the screen below the tokens";
  // The message's top, in field view coordinates, lies below the token field; the 1 point allows
  // for rounding of the frames.
  EXPECT_GT(screen->tvMessage()->frame().origin.y + screen->tokenFieldView()->contentView()->frame().origin.y,
            screen->tokenFieldView()->tokenField()->frame().maxY() - 1);

  std::string longText;
  for (int i = 0; i < 80; ++i) longText += "line " + std::to_string(i) + "\n";
  screen->tvMessage()->setText(longText);
  // Called by hand so that resizeViews runs for the new text.
  screen->textViewDidChange(*screen->tvMessage());
  const auto message = screen->tvMessage();
  // Text needing h points gets a message h plus one line height tall, that line grown ahead of the
  // text.
  EXPECT_DOUBLE_EQ(message->frame().size.height,
                   message->sizeThatFits({message->frame().size.width, 1e9}).height + message->font().lineHeight());
  // Eighty lines are taller than the screen, so the content outgrows the field view and scrolls.
  EXPECT_GT(screen->tokenFieldView()->contentSize().height, screen->tokenFieldView()->frame().size.height)
      << "the long message scrolls with the tokens";

  platform::NotificationCenter::defaultCenter().post(
      platform::kKeyboardWillShowNotification, nullptr,
      platform::Value(platform::Dictionary{{platform::kKeyboardFrameEndUserInfoKey,
                                            platform::rectDescription(platform::Rect{0, 264, 320, 216})}}));
  EXPECT_EQ(screen->keyboardHeight(), 216);
  // A keyboard 216 high ends the field view 216 above the bottom; after hide it reaches the bottom
  // again.
  EXPECT_DOUBLE_EQ(screen->tokenFieldView()->frame().maxY(), bottom - 216);
  platform::NotificationCenter::defaultCenter().post(platform::kKeyboardWillHideNotification);
  EXPECT_DOUBLE_EQ(screen->tokenFieldView()->frame().maxY(), bottom);
}

TEST_F(PZPublishToFriendFeedViewControllerTest, TurningTheDeviceLaysTheScreenOutAgainButNeverUpsideDown) {
  EXPECT_EQ(screen->supportedInterfaceOrientations(), platform::kOrientationMaskAllButUpsideDown);
  present("Key 482913", {fvtest::feedFriend("7", "Bob Ray"), fvtest::feedFriend("9", "Cy Ng")});
  ASSERT_TRUE(fvtest::succeeded(driver->rotate(platform::InterfaceOrientation::LandscapeLeft)));
  // One second is advanced so the rotation's animated layout runs to its end before settling.
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(1.0))));
  driver->settle();
  const double width = screen->view()->bounds().size.width;
  // Landscape makes the view wider than high. Field view and message must take the new width, and
  // the message must still reach the bottom.
  EXPECT_GT(width, screen->view()->bounds().size.height);
  EXPECT_DOUBLE_EQ(screen->tokenFieldView()->frame().size.width, width);
  EXPECT_DOUBLE_EQ(screen->tvMessage()->frame().size.width, width);
  EXPECT_DOUBLE_EQ(messageBottom(), screen->view()->bounds().size.height);
  ASSERT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("feed-token-compose-landscape.png").string())));
}

}  // namespace
}  // namespace fv
