/*
 * Drives the log browser end to end through a UI driver. A loopback server answers fetches that
 * LTKHTTPFetcher logs into a temporary sandbox, giving two runs with fixed stamps. Decoys sit
 * beside them: another process's folder, a stray file and a link. The fixture launches a
 * one-screen app whose host counts Done calls. Each test opens the browser from that host, taps
 * through the list, a run's page and a fetch's text log, and checks the printed screen. It also
 * saves text and PNG samples. TearDown resets the class-wide logging state so no test sees
 * another's settings.
 */
#include "http/LTKHTTPFetcherLogViewController.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "http/HttpTestSupport.h"
#include "http/LTKHTTPFetcher.h"
#include "http/LTKHTTPFetcherLoggingWebViewController.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/views/Label.h"
#include "testing/LoopbackServer.h"

namespace fv {
namespace {

using namespace std::chrono_literals;
using fvtest::succeeded;

// The screen that opens the log browser and is told when it is done.
struct LogBrowserHost : platform::ViewController {
  // How many times the Done callback reached this host, and with which navigation controller. The
  // first test expects exactly one call, made with the controller that openLogs returned.
  int doneCalls = 0;
  const platform::NavigationController* doneWith = nullptr;
  void logsDone(platform::NavigationController& nav) {
    ++doneCalls;
    doneWith = &nav;
  }
};

class LTKHTTPFetcherLogBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "/doc" answers plain text. "/token" answers JSON whose access_token member the log snips, so
    // the page can show the token URL without the token.
    server.route("GET", "/doc", fvtest::answer("doc"));
    server.route("GET", "/token", [](fvtest::ServerRequest&, fvtest::ServerResponse& out) {
      out.setBody(R"({"access_token":"tok-123","expires_in":3600})", "application/json");
    });
    // Two runs of the process, an older and a newer one.
    logRun("2-09_09-48-12AM", {"/doc"});
    logRun("2-10_10-15-00AM", {"/doc", "/token"});
    // This folder starts with "Other", not with the process name "App", so the list must leave it
    // out.
    std::filesystem::create_directories(logDirectory() / "Other_log_2-11_08-00-00AM");
    // Neither a stray file nor a link to a folder elsewhere is a run.
    std::ofstream(logDirectory() / "App_notes.txt") << "notes";
    // A link to a directory, named exactly like a run folder of "App". The first test expects no
    // "2-12_00-00-00AM" row.
    std::filesystem::create_directory_symlink(logDirectory().parent_path(), logDirectory() / "App_log_2-12_00-00-00AM");
    ASSERT_TRUE(driver->launch(app));
  }
  // The logging settings are class-wide statics and outlive the fixture, so they are reset after
  // every test.
  void TearDown() override { LTKHTTPFetcher::resetLogging(); }

  std::filesystem::path logDirectory() const {
    // The sandbox's documents directory plus "LTKHTTPDebugLogs", which is also where
    // loggingDirectory puts the log when none is set.
    return std::filesystem::path(scopedSandbox.sandbox().documentsDirectory()) / "LTKHTTPDebugLogs";
  }
  void logRun(const std::string& stamp, const std::vector<std::string>& paths) {
    LTKHTTPFetcher::resetLogging();
    // A fixed process name and date stamp make the run folder names predictable:
    // "App_log_<stamp>".
    LTKHTTPFetcher::setLoggingProcessName("App");
    LTKHTTPFetcher::setLoggingDateStamp(stamp);
    LTKHTTPFetcher::setLoggingEnabled(true);
    for (const auto& path : paths) {
      auto fetcher = LTKHTTPFetcher::fetcherWithURLString(server.url(path));
      auto outcome = fvtest::beginRecording(*fetcher);
      // Waits until the fetch has reported and stopped fetching, so its log entry has been written
      // before the next fetch or run starts.
      fvtest::runLoopUntil(*platform::RunLoop::current(), [&] { return outcome->calls > 0 && !fetcher->isFetching(); });
    }
  }
  std::shared_ptr<platform::NavigationController> openLogs() {
    // app->screen is the target. The callback holds it weakly, and it lives as long as the app.
    auto nav = LTKHTTPFetcherLogViewController::controllerWithTarget(app->screen, &LogBrowserHost::logsDone);
    app->screen->presentViewController(nav, false);
    // Lets the presentation finish so topScreen is the list when the test looks at it.
    driver->settle();
    return nav;
  }
  std::shared_ptr<LTKHTTPFetcherLoggingWebViewController> pageScreen() {
    return std::dynamic_pointer_cast<LTKHTTPFetcherLoggingWebViewController>(driver->topScreen());
  }
  void waitForPage(const std::function<bool(platform::WebView&)>& shown) {
    auto page = pageScreen();
    ASSERT_TRUE(page);
    // Waits up to ten seconds for the page to stop loading and meet the caller's condition. On
    // failure it prints the screen to help diagnose it.
    ASSERT_TRUE(succeeded(driver->runUntil([&] { return !page->webView()->isLoading() && shown(*page->webView()); }, 10s)))
        << driver->printScreen();
  }
  std::string leftButtonTitle() {
    auto item = driver->topScreen()->navigationItem().leftBarButtonItem();
    // "(none)" stands for a screen whose navigation item has no left button.
    return item ? item->displayTitle() : "(none)";
  }
  // The screen as text and as a picture, for a person to look at.
  void saveSample(const std::string& name) {
    std::ofstream(fvtest::uiSamplePath(name + ".txt")) << driver->printScreen();
    EXPECT_TRUE(succeeded(driver->savePng(fvtest::uiSamplePath(name + ".png").string())));
  }

  platform::ScopedTemporarySandbox scopedSandbox;
  fvtest::LoopbackServer server;
  std::unique_ptr<platform::UiDriver> driver = std::make_unique<platform::UiDriver>();
  std::shared_ptr<fvtest::SingleScreenApp<LogBrowserHost>> app =
      std::make_shared<fvtest::SingleScreenApp<LogBrowserHost>>();
};

TEST_F(LTKHTTPFetcherLogBrowserTest, APersonPicksARunReadsItsPageAndFetchLogThenIsDone) {
  auto nav = openLogs();
  EXPECT_EQ(nav->modalTransitionStyle(), platform::ModalTransitionStyle::FlipHorizontal);
  auto list = std::dynamic_pointer_cast<LTKHTTPFetcherLogViewController>(driver->topScreen());
  ASSERT_TRUE(list);
  std::vector<std::string> runs;
  for (const auto& run : list->runFolders()) runs.push_back(run.name);
  // Only the two real runs are listed, newer first. The other process's folder, the stray file and
  // the link are left out.
  EXPECT_EQ(runs, (std::vector<std::string>{"App_log_2-10_10-15-00AM", "App_log_2-09_09-48-12AM"}));
  const std::string listText = driver->printScreen();
  EXPECT_NE(listText.find("HTTP Logs"), std::string::npos) << listText;
  // The printed screen quotes the row labels. The short names are found this way, in newest-first
  // order, and no label carries the "App_log_" prefix.
  const auto newer = listText.find("\"2-10_10-15-00AM\"");
  const auto older = listText.find("\"2-09_09-48-12AM\"");
  EXPECT_TRUE(newer != std::string::npos && older != std::string::npos && newer < older) << listText;
  EXPECT_EQ(listText.find("App_log_"), std::string::npos) << listText;
  EXPECT_EQ(listText.find("newest"), std::string::npos) << listText;
  EXPECT_EQ(listText.find("Other"), std::string::npos) << listText;
  saveSample("http-logs-list");

  ASSERT_TRUE(succeeded(driver->tap("2-10_10-15-00AM")));
  waitForPage([](platform::WebView& web) { return !web.title().empty(); });
  // The pushed page is titled with the shortened folder name.
  EXPECT_EQ(pageScreen()->title(), "2-10_10-15-00AM");
  // The HTML title is written by the first entry of the run: the process name and the stamp.
  EXPECT_EQ(pageScreen()->webView()->title(), "App HTTP fetch log 2-10_10-15-00AM");
  EXPECT_EQ(leftButtonTitle(), "(none)");
  const std::string pageText = driver->printScreen();
  // The second fetch of this run went to "/token", so its URL must show on the page.
  EXPECT_NE(pageText.find(server.url("/token")), std::string::npos) << pageText;
  saveSample("http-logs-page");

  // The second fetch's text log, then back to the page by "⏎".
  ASSERT_TRUE(succeeded(driver->tapLink(*pageScreen()->webView(), "request/response log")));
  waitForPage([](platform::WebView& web) { return web.canGoBack(); });
  // Once the web view can go back, the page screen's left button changes from none to the back
  // symbol. Tapping that symbol returns to the page, and the button goes away again.
  EXPECT_EQ(leftButtonTitle(), "\xe2\x8f\x8e");
  const std::string fetchText = driver->printScreen();
  EXPECT_NE(fetchText.find("Request: GET " + server.url("/doc")), std::string::npos) << fetchText;
  saveSample("http-logs-fetch");
  ASSERT_TRUE(succeeded(driver->tap("\xe2\x8f\x8e")));
  waitForPage([](platform::WebView& web) { return !web.canGoBack(); });
  EXPECT_EQ(leftButtonTitle(), "(none)");

  ASSERT_TRUE(succeeded(driver->tapBack()));
  EXPECT_EQ(driver->topScreen(), list);
  // Done is tapped twice, but the callback is cleared before it runs, so the host counts only one
  // call.
  ASSERT_TRUE(succeeded(driver->tap("Done")));
  ASSERT_TRUE(succeeded(driver->tap("Done")));
  EXPECT_EQ(app->screen->doneCalls, 1);
  EXPECT_EQ(app->screen->doneWith, nav.get());
}

TEST_F(LTKHTTPFetcherLogBrowserTest, ARunWithoutAPageSaysSo) {
  // An empty run folder has no page file, so opening its row has nothing to show.
  std::filesystem::create_directories(logDirectory() / "App_log_2-12_07-00-00PM");
  openLogs();
  ASSERT_TRUE(succeeded(driver->tap("2-12_07-00-00PM")));
  // The page screen is expected to add a subview carrying the failure text beside its web view.
  ASSERT_TRUE(succeeded(driver->runUntil([&] { return pageScreen()->view()->subviews().size() > 1; }, 10s)));
  const std::string text = driver->printScreen();
  EXPECT_NE(text.find("The log page could not be opened"), std::string::npos) << text;
  saveSample("http-logs-missing-page");
}

TEST_F(LTKHTTPFetcherLogBrowserTest, DoneCallsNoTargetThatIsGoneOrMissing) {
  const auto listOf = [](const std::shared_ptr<platform::NavigationController>& nav) {
    return std::dynamic_pointer_cast<LTKHTTPFetcherLogViewController>(nav->topViewController());
  };
  auto host = std::make_shared<LogBrowserHost>();
  auto nav = LTKHTTPFetcherLogViewController::controllerWithTarget(host, &LogBrowserHost::logsDone);
  // A live target and an action give the list a callback.
  ASSERT_TRUE(listOf(nav)->callbackBlock());
  host.reset();
  // The host is gone, so the weak pointer fails and logsDone is not called. Nothing is counted,
  // and nothing crashes.
  listOf(nav)->callbackBlock()();  // the target is gone: nothing to call
  // With a null target, controllerWithTarget builds no function, so no callback is set.
  auto without = LTKHTTPFetcherLogViewController::controllerWithTarget<LogBrowserHost>(nullptr, &LogBrowserHost::logsDone);
  EXPECT_FALSE(listOf(without)->callbackBlock());
}

}  // namespace
}  // namespace fv
