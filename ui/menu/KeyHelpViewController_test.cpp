// The key help pages and the computer-receive page, opened as the screens
// open them (through LaterScreens) over a main screen: the page each loads
// and how, the page's calls into the application, Done, and a link that
// arrives after its screen went.

#include "ui/menu/KeyHelpViewController.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "analytics/LMA.h"
#include "data/files/Utils.h"
#include "data/prefs/PrefManager.h"
#include "platform/core/Url.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/driver/ScreenRenderer.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "testing/PumpUntil.h"
#include "ui/UiTestSupport.h"
#include "ui/menu/MenuScreens.h"
#include "ui/menu/SendWebViewController.h"

namespace fv {
namespace {

using HelpFrom = LaterScreens::KeyHelpFrom;

// The file URL of the bundle's page, as the platform writes it.
std::string bundlePageUrl(const char* name) {
  // A resource that is not in the bundle fails the test here, and the empty string returned then
  // makes the URL comparison fail too instead of crashing.
  const auto path = platform::Bundle::main().pathForResource(name, "html");
  EXPECT_TRUE(path) << name << " is not among the resources";
  return path ? platform::Url::fileUrl(*path).absoluteString() : std::string();
}

// Each test starts with a main screen launched by the driver. The real menu screens are installed
// in the shared LaterScreens, so keyHelp makes the actual help pages.
class KeyHelpTest : public ::testing::Test, public fvtest::ScreenTestGround {
 protected:
  KeyHelpTest() {
    // This must run before presentHelp, which calls the keyHelp entry installed here.
    installMenuScreens(LaterScreens::shared());
    EXPECT_TRUE(driver->launch(app));
    driver->settle();
  }
  // The checks come first: no localized key was missing and the driver refused nothing. Then the
  // key server, driver, session, analytics and shared application are reset, so the next test
  // starts with no opened URLs.
  ~KeyHelpTest() override {
    EXPECT_EQ(platform::Bundle::main().missingLocalizedKeys(), std::vector<std::string>{});
    EXPECT_EQ(driver->refusals(), std::vector<std::string>{});
    keyServer.stop();
    driver.reset();
    app->session.reset();
    LMA::sharedInstance().reset();
    platform::Application::sharedApplication().reset();
  }

  // `screen` presented over the root as the screens present it, its page loaded.
  template <class Screen>
  std::shared_ptr<Screen> present(std::shared_ptr<Screen> screen) {
    // The screen is wrapped in a navigation controller on the root, as the screens present their
    // pages; Done must later leave nothing presented.
    app->root->presentInNavigation(screen);
    driver->settle();
    // pumpUntil runs the loop until the web view exists and has stopped loading. The second settle
    // then lets the driver catch up with the loaded page.
    EXPECT_TRUE(fvtest::pumpUntil([&] { return screen->webView() && !screen->webView()->isLoading(); }));
    driver->settle();
    return screen;
  }
  std::shared_ptr<KeyHelpViewController> presentHelp(HelpFrom from, const std::string& key) {
    // keyHelp returns a generic screen. The cast gives null if the entry made some other type, and
    // the test then fails instead of dereferencing it.
    auto made = std::dynamic_pointer_cast<KeyHelpViewController>(LaterScreens::shared().keyHelp(from, key));
    EXPECT_TRUE(made);
    return made ? present(made) : nullptr;
  }
  // Every URL the application was asked to open, in order; the page's calls into the application
  // appear here.
  std::vector<std::string> opened() const { return platform::Application::sharedApplication().openedURLs(); }
  // The page's text as the web view shows it, a line each.
  static std::vector<std::string> pageText(platform::WebView& web) {
    // Link lines are left out, so a key or note check cannot be met by a link's text.
    std::vector<std::string> lines;
    for (const auto& line : web.textLines())
      if (!line.isLink) lines.push_back(line.text);
    return lines;
  }

  // app->root is the main screen that every page here is presented over.
  std::shared_ptr<fvtest::SessionStackApp<BaseController>> app =
      std::make_shared<fvtest::SessionStackApp<BaseController>>();
};

TEST_F(KeyHelpTest, EachScreenLoadsTheHelpFileWithItsQueryEscapedIgnoringTheCacheWithinTenSeconds) {
  struct Case {
    HelpFrom from;
    std::string key;
    std::string screen;
    std::string query;
  } cases[] = {
      {HelpFrom::SendScreen, "482913", "STKeyHelpViewController", "?key=482913"},
      {HelpFrom::UploadToServerProgress, "482913", "UTSPKeyHelpViewController", "?mode=server&key=482913"},
      {HelpFrom::UploadToServerResult, "ab 12\xC3\xA9", "UTSRKeyHelpViewController", "?mode=server&key=ab%2012%C3%A9"},
  };
  // Example for the third case: the space in the key becomes %20, each of the two bytes above
  // ASCII becomes its own %XX escape, and both upload screens put mode=server before the key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.screen);
    auto help = presentHelp(c.from, c.key);
    ASSERT_TRUE(help);
    EXPECT_EQ(help->screenName(), c.screen);
    EXPECT_EQ(help->key(), c.key);
    EXPECT_EQ(help->title(), "How to receive");
    // Done is compared by identity with the navigation item's right button; that is the button
    // activate() uses below.
    EXPECT_EQ(help->navigationItem().rightBarButtonItem(), help->bbtDone());
    EXPECT_TRUE(help->webView()->isUserInteractionEnabled());
    const auto request = help->webView()->request();
    ASSERT_TRUE(request);
    // bundlePageUrl has no query, so each case's query starts with "?" and is appended as it is.
    EXPECT_EQ(request->url().absoluteString(), bundlePageUrl("key_help") + c.query);
    EXPECT_EQ(request->cachePolicy(), platform::UrlCachePolicy::ReloadIgnoringLocalCacheData);
    // Every help page asks the web view to ignore cached data and to give up after ten seconds.
    EXPECT_EQ(request->timeout(), platform::Duration(10.0));
    // The page is there, with its two calls into the application.
    EXPECT_EQ(help->webView()->title(), "How to receive");
    std::vector<std::string> hrefs;
    for (const auto& link : help->webView()->links()) hrefs.push_back(link.href);
    // The store call comes before the computer call in the page's link order.
    EXPECT_EQ(hrefs, (std::vector<std::string>{"js-call:goToAppStore", "js-call:goToPC"}));
    help->bbtDone()->activate();
    driver->settle();
    // Each case ends with nothing presented, so the next case is presented over a bare root.
    EXPECT_FALSE(app->root->presentedViewController()) << "Done closes";
  }
}

// The page's script fills in the key and the note for its mode from the query; the other mode's
// note and the key placeholder must not show.
TEST_F(KeyHelpTest, ThePageShowsTheKeyAndTheNoteOfItsModeAsABrowserWould) {
  const std::string direct = "Keep this screen open: the files go straight to the receiver while the key is valid.";
  const std::string parked =
      "The files wait on the server until the key expires, so the receiver can fetch them at any time before then.";
  struct Case {
    HelpFrom from;
    std::string key;
    std::string note;
    std::string otherNote;
  } cases[] = {
      {HelpFrom::SendScreen, "482913", direct, parked},
      {HelpFrom::UploadToServerProgress, "482913", parked, direct},
      {HelpFrom::UploadToServerResult, "ab 12\xC3\xA9", parked, direct},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.note);
    auto help = presentHelp(c.from, c.key);
    ASSERT_TRUE(help);
    const auto text = pageText(*help->webView());
    const auto has = [&](const std::string& line) { return std::find(text.begin(), text.end(), line) != text.end(); };
    EXPECT_TRUE(has(c.key)) << ::testing::PrintToString(text);
    EXPECT_TRUE(has(c.note)) << ::testing::PrintToString(text);
    EXPECT_FALSE(has(c.otherNote));
    EXPECT_FALSE(has("(the key on your screen)"));
    // printScreen is the driver's text of the whole screen, so the key must reach what is shown,
    // not only the page's text.
    EXPECT_NE(driver->printScreen().find(c.key), std::string::npos);
    // Only the send screen case writes a sample image.
    if (c.from == HelpFrom::SendScreen) {
      const auto shot = driver->renderScreen();
      ASSERT_TRUE(shot);
      EXPECT_TRUE(fvtest::succeeded(platform::writePng(*shot, 2, fvtest::uiSamplePath("key-help-send.png").string())));
    }
    help->bbtDone()->activate();
    driver->settle();
  }
}

TEST_F(KeyHelpTest, ThePagesCallsOpenTheComputerPageOrTheStoreAndThePageStays) {
  // The computer page is the home page of the server in use.
  PrefManager::setApiServer(keyServer.url("/ferro/api/v1/"));
  auto help = presentHelp(HelpFrom::SendScreen, "482913");
  ASSERT_TRUE(help);
  // The request is kept so it can be checked after the taps that the page did not navigate away.
  const auto shown = help->webView()->request();
  ASSERT_TRUE(driver->tapLink(*help->webView(), "Open the web page for computers").ok());
  driver->settle();
  EXPECT_EQ(opened(), std::vector<std::string>{keyServer.url("/ferro/")});
  ASSERT_TRUE(driver->tapLink(*help->webView(), "Get ferrovane for your phone").ok());
  driver->settle();
  // opened() accumulates, so after the second tap it holds both URLs. Its first entry must also
  // equal getWebServer(), the home page worked out from the API server.
  EXPECT_EQ(opened(), (std::vector<std::string>{PrefManager::getWebServer(), Utils::appStoreUrl()}));
  EXPECT_FALSE(help->webView()->isLoading());
  EXPECT_EQ(help->webView()->request()->url(), shown->url()) << "the help page stays";
  EXPECT_TRUE(app->root->presentedViewController());

  // What the bridge answers for each request, and what it opens.
  struct Ask {
    std::string url;
    bool loaded;
    std::size_t opens;
  } asks[] = {
      {"js-call:goToPC", false, 1},       {"js-call:goToAppStore", false, 1}, {"js-call:somethingElse", true, 0},
      {"js-call:", true, 0},              {"https://example.test/", true, 0},  {"file:///js-call:goToPC", true, 0},
  };
  for (const auto& ask : asks) {
    SCOPED_TRACE(ask.url);
    const auto before = opened().size();
    // The delegate method is called directly, as the web view would call it for a clicked link;
    // its answer says whether the load goes ahead.
    EXPECT_EQ(help->shouldStartLoadWithRequest(*help->webView(), platform::UrlRequest(*platform::Url::parse(ask.url)),
                                               platform::WebViewNavigationType::LinkClicked),
              ask.loaded);
    EXPECT_EQ(opened().size(), before + ask.opens);
  }
}

TEST_F(KeyHelpTest, DoneFromAnotherSenderIsIgnored) {
  auto help = presentHelp(HelpFrom::SendScreen, "482913");
  ASSERT_TRUE(help);
  // The new item is of the same system Done kind as the screen's button, so only identity tells
  // them apart.
  auto other = platform::BarButtonItem::system(platform::BarButtonSystemItem::Done);
  help->doAction(*other);
  driver->settle();
  EXPECT_TRUE(app->root->presentedViewController());
  help->doAction(*help->bbtDone());
  driver->settle();
  EXPECT_FALSE(app->root->presentedViewController());
}

TEST_F(KeyHelpTest, ALinkThatArrivesAfterTheScreenWentOpensNothing) {
  auto help = presentHelp(HelpFrom::SendScreen, "482913");
  ASSERT_TRUE(help);
  // The web view is kept alive past its screen; the weak pointer then proves the screen itself was
  // destroyed.
  auto web = help->webView();
  std::weak_ptr<KeyHelpViewController> gone = help;
  // The page outlives its screen (a load still under way holds it): a link
  // tapped on it then is asked of nobody.
  help->bbtDone()->activate();
  help.reset();
  driver->settle();
  ASSERT_TRUE(gone.expired());
  // The tap goes to the page alone; with its controller gone, nothing handles the call and no URL
  // opens.
  ASSERT_TRUE(web->clickLink("Open the web page for computers"));
  driver->settle();
  EXPECT_TRUE(opened().empty());
}

TEST_F(KeyHelpTest, TheHelpScreenPrintsAndRenders) {
  auto help = presentHelp(HelpFrom::UploadToServerResult, "482913");
  ASSERT_TRUE(help);
  const std::string printed = driver->printScreen();
  for (const char* text : {"How to receive", "Open the web page for computers", "Get ferrovane for your phone"})
    EXPECT_NE(printed.find(text), std::string::npos) << text << " in\n" << printed;
  const auto shot = driver->renderScreen();
  ASSERT_TRUE(shot);
  EXPECT_TRUE(fvtest::succeeded(platform::writePng(*shot, 2, fvtest::uiSamplePath("key-help.png").string())));
}

// The computer page's query carries the key, then the short link if there is one, then the web
// home page derived from the API server.
TEST_F(KeyHelpTest, TheComputerPageCarriesTheKeyAndTheShortLinkWhenThereIsOne) {
  // The home page of the server the application uses, not a fixed host.
  PrefManager::setApiServer(keyServer.url("/p/api/v1/"));
  // With /p/api/v1/ as the API server, the home page is keyServer's /p/.
  const std::string web = keyServer.url("/p/");
  // A missing short link and an empty one give the same query, without shorturl.
  struct Case {
    std::optional<std::string> shortUrl;
    std::string query;
  } cases[] = {
      {"https://s.example/x1", "?key=482913&shorturl=https://s.example/x1&web=" + web},
      {std::nullopt, "?key=482913&web=" + web},
      {"", "?key=482913&web=" + web},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto page = std::make_shared<SendWebViewController>();
    // setKey comes before present, so the first load already carries the query.
    page->setKey("482913", c.shortUrl);
    present(page);
    EXPECT_EQ(page->title(), "Receive on a computer");
    EXPECT_EQ(page->navigationItem().rightBarButtonItem(), page->bbtDone());
    const auto request = page->webView()->request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->url().absoluteString(), bundlePageUrl("send_web") + c.query);
    EXPECT_EQ(request->cachePolicy(), platform::UrlCachePolicy::ReloadIgnoringLocalCacheData);
    EXPECT_EQ(request->timeout(), platform::Duration(10.0));
    EXPECT_EQ(page->webView()->title(), "Receive on a computer");
    const auto text = pageText(*page->webView());
    const auto has = [&](const std::string& line) { return std::find(text.begin(), text.end(), line) != text.end(); };
    EXPECT_TRUE(has("482913")) << ::testing::PrintToString(text);
    EXPECT_FALSE(has("(the key on your screen)"));
    // The home page address replaces its placeholder line on the page.
    EXPECT_TRUE(has(web)) << ::testing::PrintToString(text);
    EXPECT_FALSE(has("(the ferrovane web page)"));
    // The link line shows only for a present, non-empty short link, the same rule the query
    // follows.
    const bool withLink = c.shortUrl && !c.shortUrl->empty();
    EXPECT_EQ(has("Or type this link into the computer's browser:"), withLink);
    if (withLink) {
      EXPECT_TRUE(has(*c.shortUrl)) << ::testing::PrintToString(text);
    }
    // Only the case with no short link writes a sample image.
    if (!c.shortUrl) {
      const auto shot = driver->renderScreen();
      ASSERT_TRUE(shot);
      EXPECT_TRUE(fvtest::succeeded(platform::writePng(*shot, 2, fvtest::uiSamplePath("send-web.png").string())));
    }
    page->bbtDone()->activate();
    driver->settle();
    EXPECT_FALSE(app->root->presentedViewController());
  }
}

}  // namespace
}  // namespace fv
