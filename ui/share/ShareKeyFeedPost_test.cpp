// The feed post of a device key: the compose screen, the friend picker
// swapped in and out for it, and the posts against the graph stand-in.

#include <gtest/gtest.h>

#include "platform/device/Bundle.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/controls/TextView.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/UiTestSupport.h"
#include "social/session/PZAccessTokenData.h"
#include "social/graph/PZGraphObject.h"
#include "social/session/PZSession.h"
#include "social/session/PZSessionTokenCachingStrategy.h"
#include "social/SocialTestSupport.h"
#include "social/views/PZGraphObjectTableCell.h"
#include "social/views/PZGraphObjectPagingLoader.h"
#include "social/views/ViewsTestSupport.h"
#include "transfer/sharing/IntroduceApp.h"
#include "ui/share/ShareKeySend2Device.h"
#include "ui/UiTestSupport.h"

namespace fv {
namespace {

// The home page and picture put into the info dictionary. A post sends them back as its link and
// picture.
constexpr const char* kFeedHome = "https://www.ferrovane.io/";
constexpr const char* kFeedIcon = "https://www.ferrovane.io/icon-124.png";

class ShareKeyFeedPostTest : public fvtest::GraphServiceClientTest {
 protected:
  fvtest::ScopedEnglishStrings strings;
  // Captured when the fixture is built, before SetUp changes the info dictionary, so TearDown can
  // put it back.
  platform::Dictionary previousInfo = platform::Bundle::main().infoDictionary();
  std::unique_ptr<platform::UiDriver> driver;
  std::shared_ptr<fvtest::SingleScreenApp<platform::ViewController>> app;
  std::shared_ptr<PZSession> session;
  // A device-key sharer, built fresh for each test. SetUp gives it the app's screen as its parent.
  std::shared_ptr<ShareKeySend2Device> sharer = ShareKeySend2Device::create();

  void SetUp() override {
    GraphServiceClientTest::SetUp();
    platform::Dictionary info = previousInfo;
    info.set(IntroduceApp::kHomePageUrlInfoKey, kFeedHome);
    info.set(ShareKeySend2Device::kFeedPictureUrlInfoKey, kFeedIcon);
    platform::Bundle::main().setInfoDictionary(info);
    driver = std::make_unique<platform::UiDriver>();
    app = std::make_shared<fvtest::SingleScreenApp<platform::ViewController>>();
    ASSERT_TRUE(driver->launch(app));
    // Two friends of the signed-in user for the picker to list. The first test expects the post to
    // Bob at target 2001.
    fvtest::befriend(graph, kGraphUserId, {"Bob Ray", "Cy Ng"});
    sharer->setParent(app->screen);
  }
  void TearDown() override {
    // The sharer goes before the driver, and the info dictionary is restored before the graph
    // fixture's own teardown.
    sharer.reset();
    driver.reset();
    platform::Bundle::main().setInfoDictionary(previousInfo);
    GraphServiceClientTest::TearDown();
  }

  // Posting to a friend's feed takes the permission to publish.
  void useOpenSession() {
    fvtest::GraphSessionOptions options;
    options.permissions = {"publish_actions"};
    session = openSession(options);
    // Tests that skip this leave the sharer without a session, which is the case the last test
    // checks.
    sharer->setSession(session);
  }
  std::shared_ptr<PZPublishToFeedViewController> compose() {
    // The compose screen sits inside the friend-feed controller the sharer presents.
    return sharer->pzPublishToFriendFeedController()->pzPublishToFeedController();
  }
  std::shared_ptr<platform::ViewController> shown() { return app->screen->presentedViewController(); }
  // Waits for the picker's friends, then taps the one of that name.
  void pick(const std::string& name) {
    auto picker = sharer->friendPickerController();
    // The picker's loader holds a connection while friends load, so its end means the rows are in.
    ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return !picker->loader()->connection(); }));
    driver->settle();
    auto table = picker->tableView();
    for (int s = 0; s < table->numberOfSections(); ++s) {
      for (int r = 0; r < table->numberOfRowsInSection(s); ++r) {
        auto cell = std::dynamic_pointer_cast<PZGraphObjectTableCell>(table->cellForRowAtIndexPath({s, r}));
        // Rows are matched by first name only: the name is cut at its first space, and the cell
        // title must start with what is left.
        if (cell && cell->title().starts_with(name.substr(0, name.find(' ')))) {
          ASSERT_TRUE(fvtest::succeeded(driver->tapRow(*table, {s, r})));
          ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.5))));
          driver->settle();
          return;
        }
      }
    }
    // Reached only when no row matched.
    FAIL() << "no row for " << name;
  }
  void openPicker() {
    ASSERT_TRUE(fvtest::succeeded(driver->tap(*compose()->btnAddFriend())));
    driver->settle();
    // The app's screen presents the picker in place of the compose screen.
    ASSERT_EQ(shown(), sharer->friendPickerController());
  }
};

TEST_F(ShareKeyFeedPostTest, PickedFriendsComeBackWithTheEditedTextAndShareOnePostEach) {
  useOpenSession();
  sharer->shareActionPublishPlaza("Key 482913", {});
  driver->settle();
  ASSERT_EQ(shown(), sharer->pzPublishToFriendFeedController());
  EXPECT_EQ(compose()->getMessage(), "Key 482913");
  // Sharing stays off until a friend is picked.
  EXPECT_FALSE(compose()->bbtShare()->isEnabled());

  // First visit: Cy. The text edited before survives the visit.
  compose()->tvMessage()->setText("Take the key 482913");
  openPicker();
  EXPECT_EQ(sharer->friendPickerController()->title(), "Pick Friends");
  EXPECT_TRUE(sharer->friendPickerController()->selection().empty());
  pick("Cy Ng");
  ASSERT_EQ(shown(), sharer->pzPublishToFriendFeedController());
  // The picked friend's name now shows on the compose screen.
  EXPECT_EQ(compose()->lblPickFriend()->text(), "Cy Ng");
  EXPECT_EQ(compose()->getMessage(), "Take the key 482913");
  EXPECT_TRUE(compose()->bbtShare()->isEnabled());

  // Second visit: the picker starts empty again, and Bob replaces Cy.
  openPicker();
  EXPECT_TRUE(sharer->friendPickerController()->selection().empty());
  pick("Bob Ray");
  ASSERT_EQ(shown(), sharer->pzPublishToFriendFeedController());
  EXPECT_EQ(compose()->lblPickFriend()->text(), "Bob Ray");
  ASSERT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("feed-post-picked.png").string())));

  // One share with Bob picked gives one post to his id. It carries the edited text, the info
  // dictionary's link and picture, and the app's strings.
  compose()->bbtShare()->activate();
  driver->settle();
  EXPECT_EQ(shown(), nullptr);
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return graph.posts().size() == 1; }));
  const auto post = graph.posts()[0];
  EXPECT_EQ(post.targetId, "2001");
  EXPECT_EQ(post.authorId, kGraphUserId);
  EXPECT_EQ(post.params.at("message"), "Take the key 482913");
  EXPECT_EQ(post.params.at("link"), kFeedHome);
  EXPECT_EQ(post.params.at("picture"), kFeedIcon);
  EXPECT_EQ(post.params.at("name"), strings.text("app_name"));
  EXPECT_EQ(post.params.at("caption"), strings.text("app_caption"));
  EXPECT_EQ(post.params.at("description"), strings.text("app_description"));
  settle();
  EXPECT_EQ(driver->topPanel(), nullptr) << "a post that went through shows nothing";
  // The picker's reload at the last swap back ends before the stand-in goes.
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return !sharer->friendPickerController()->loader()->connection(); }));
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(3.0))));
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return !sharer->friendPickerController()->loader()->connection(); }));
  settle();
}

TEST_F(ShareKeyFeedPostTest, DoneOrCancelInThePickerSwapsBackUnchanged) {
  useOpenSession();
  // Both of the picker's closing buttons are checked on the same fixture. Each pass opens a new
  // compose screen and cancels it.
  for (const char* button : {"Done", "Cancel"}) {
    SCOPED_TRACE(button);
    sharer->shareActionPublishPlaza("text", {});
    driver->settle();
    openPicker();
    auto picker = sharer->friendPickerController();
    if (std::string(button) == "Done") picker->doneButtonPressed();
    else picker->cancelButtonPressed();
    driver->settle();
    ASSERT_EQ(shown(), sharer->pzPublishToFriendFeedController());
    EXPECT_EQ(compose()->getMessage(), "text");
    // Nothing was picked, so sharing stays off.
    EXPECT_FALSE(compose()->bbtShare()->isEnabled());
    compose()->bbtCancel()->activate();
    driver->settle();
    ASSERT_EQ(shown(), nullptr);
  }
  // Neither path posted.
  EXPECT_TRUE(graph.posts().empty());
}

TEST_F(ShareKeyFeedPostTest, EachFailedPostShowsItsAlertAndEmptyTextPostsNothing) {
  useOpenSession();
  auto bob = PZGraphObject::initWrappingDictionary(platform::Dictionary{{"id", "2001"}, {"name", "Bob Ray"}});
  auto cy = PZGraphObject::initWrappingDictionary(platform::Dictionary{{"id", "2002"}, {"name", "Cy Ng"}});

  // Each post that fails puts up its own alert; `count` of them are taken
  // off the screen, one by one, and their texts returned.
  auto dismissAlerts = [&](std::size_t count) {
    std::vector<std::string> messages;
    // Each pass settles, takes the top alert if there is one and records its text. The wait ends
    // once count alerts have been taken, and on failure the message tells how many came.
    EXPECT_TRUE(fvtest::runMainLoopUntil([&] {
      driver->settle();
      if (auto alert = std::dynamic_pointer_cast<platform::AlertView>(driver->topPanel())) {
        EXPECT_EQ(alert->title(), "Result");
        EXPECT_EQ(alert->buttonTitles(), std::vector<std::string>{"OK!"});
        messages.push_back(alert->message());
        alert->dismissWithClickedButtonIndex(0, false);
        driver->settle();
      }
      return messages.size() == count;
    })) << messages.size() << " of " << count << " alerts came";
    return messages;
  };

  // The graph service refuses a post with no text: each comes back as a
  // failure with its alert, and nothing is posted.
  sharer->PZPublishToFriendFeedRequestFeed("", {bob, cy});
  EXPECT_EQ(dismissAlerts(2).size(), 2u);
  EXPECT_TRUE(graph.posts().empty());

  // Scripts an error for each friend's feed path, so both posts fail the same way and their alerts
  // read alike.
  graph.scriptGraphError("2001/feed", 200);
  graph.scriptGraphError("2002/feed", 200);
  sharer->PZPublishToFriendFeedRequestFeed("hello", {bob, cy});
  const auto messages = dismissAlerts(2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], messages[1]);
  // The alert text carries the error's domain and code, and only the prefix is fixed.
  EXPECT_TRUE(messages[0].starts_with("error: domain = com.plaza.sdk, code = ")) << messages[0];
  settle();
  EXPECT_EQ(driver->topPanel(), nullptr) << "one alert a failed post";
  EXPECT_TRUE(graph.posts().empty());
}

TEST_F(ShareKeyFeedPostTest, AnIdFromTheNetworkNamesOneSegment) {
  useOpenSession();
  // An id with a slash and query characters, and one made of two dots: neither may add segments to
  // the request path.
  auto odd = PZGraphObject::initWrappingDictionary(platform::Dictionary{{"id", "me/photos?x="}, {"name", "Odd"}});
  auto dots = PZGraphObject::initWrappingDictionary(platform::Dictionary{{"id", ".."}, {"name", "Dots"}});
  sharer->PZPublishToFriendFeedRequestFeed("hello", {odd, dots});
  // The stand-in knows no such user: the post fails, and its alert says so.
  // The post to ".." fails at once, without a request, and its alert may
  // come first: the wait is for the other post's request too.
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] {
    driver->settle();
    return driver->topPanel() != nullptr && !graph.requests().entries().empty();
  }));
  const auto entries = graph.requests().entries();
  // Only one request was made, because the ".." post never reached the network.
  ASSERT_EQ(entries.size(), 1u);
  // The slash, question mark and equals sign are percent-encoded, so the whole id stays one
  // segment before /feed.
  EXPECT_TRUE(entries[0].target.starts_with("/me%2Fphotos%3Fx%3D/feed")) << entries[0].target;
  // Nothing went to the photos path the id spells out.
  EXPECT_TRUE(graph.photos().empty());
}

TEST_F(ShareKeyFeedPostTest, ASessionWithACachedTokenOpensAndTheComposeScreenComesUpOnce) {
  const std::vector<std::string> permissions{"status_update", "read_friendlists"};
  // A token for the signed-in user, valid for an hour. It is cached so the new session finds it
  // without a login.
  const std::string token = graph.issueToken(kGraphUserId, "123", permissions);
  const platform::Date now = clock->now();
  PZSessionTokenCachingStrategy::defaultInstance()->cachePZAccessTokenData(*PZAccessTokenData::createTokenFromString(
      token, permissions, now.addingSeconds(3600), PZSessionLoginType::PlazaApplication, now));
  session = PZSession::create(std::string("123"), permissions, std::nullopt,
                              PZSessionTokenCachingStrategy::defaultInstance());
  // The cached token is loaded but the session is not open yet; sharing opens it.
  ASSERT_EQ(session->state(), PZSessionState::CreatedTokenLoaded);
  sharer->setSession(session);

  sharer->shareActionPublishPlaza("Key 482913", {});
  // The session opens while the main loop runs, so the test waits for the compose screen to
  // appear.
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] {
    driver->settle();
    return shown() != nullptr;
  }));
  EXPECT_TRUE(session->isOpen());
  // The opened session becomes the active one.
  EXPECT_EQ(PZSession::activeSession(), session);
  EXPECT_EQ(compose()->getMessage(), "Key 482913");
  compose()->bbtCancel()->activate();
  driver->settle();

  // A later change of the open session does not bring the screen back.
  session->refreshAccessToken(token, now.addingSeconds(7200));
  // Runs the loop so any reaction to the refreshed token has had its chance to show a screen.
  settle();
  driver->settle();
  EXPECT_EQ(shown(), nullptr);
}

TEST_F(ShareKeyFeedPostTest, ThePostChannelOfTheSheetOpensTheComposeScreenWithTheShareText) {
  useOpenSession();
  sharer->setKey("482913");
  // With a short link already held, the pick runs at once without a shortening.
  sharer->setShortUrl(std::string("https://sho.rt/x1"));
  sharer->setFilesCount(2);
  sharer->setFileSize(2048);
  // Calls the delegate method directly, as the sheet would.
  sharer->SelectActionOnNotify(ShareAction::FeedPost);
  driver->settle();
  ASSERT_EQ(shown(), sharer->pzPublishToFriendFeedController());
  // The sharer's ShareKeyMessage builds the expected text. Its arguments take the size before the
  // count.
  EXPECT_EQ(compose()->getMessage(),
            sharer->shareKeyMessage().getSubjectBodyWithKey("482913", "https://sho.rt/x1", 2048, 2));
  // The sheet's path starts with no friend picked.
  EXPECT_TRUE(compose()->selectedContacts().empty());
}

// No social session at all (the deployment names no application id): the
// channel says why it cannot post instead of doing nothing.
TEST_F(ShareKeyFeedPostTest, WithoutASessionTheDeviceSaysThePostIsNotAvailable) {
  // Without setSession, the sharer presents nothing and puts up an alert instead.
  sharer->shareActionPublishPlaza("Key 482913", {});
  driver->settle();
  EXPECT_EQ(shown(), nullptr);
  auto alert = std::dynamic_pointer_cast<platform::AlertView>(driver->topPanel());
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->message(), "Signing in with Plaza is not available.");
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton("OK")));
  // No request reached the graph service.
  EXPECT_TRUE(graph.requests().entries().empty());
}

}  // namespace
}  // namespace fv
