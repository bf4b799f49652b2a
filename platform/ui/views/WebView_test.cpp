/*
 * Tests the web view through a help screen whose delegate logs every navigation decision and load
 * event as a line of text. The loads go to a loopback HTTPS server that is trusted through a test
 * certificate authority. The fixture sets up routes for redirects, pages, a held reply and
 * oversized bodies, launches a single-screen app, and provides helpers that run the main loop
 * until loads end. Each test drives loads, taps or scrolls, then compares the drained log, the
 * paths served and the view's title, links or text against expected lists. The log is cleared by
 * take() between phases, while ends keeps a running total of finished and failed loads.
 */
#include "platform/ui/views/WebView.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/core/Strings.h"
#include "platform/device/Bundle.h"
#include "platform/net/HttpCookieStorage.h"
#include "platform/net/NetworkSettings.h"
#include "platform/net/UrlError.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/ViewController.h"
#include "platform/ui/views/ScrollView.h"
#include "testing/LoopbackServer.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TestCertificates.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using fvtest::succeeded;

// The title spans two lines with extra spaces, and the view reports it collapsed as "Key help".
// The inline script would rename it, so seeing the page's own title shows the script did not run.
// The four anchors give a server path, two js-call links and a javascript: link, and "Rate the
// app" begins in bold to check that link text is joined across elements.
const char* kHelpPage = R"page(<!DOCTYPE html>
<html><head><title>  Key
  help </title><script>document.title = "changed by a script";</script></head>
<body><h1>Sending to a computer</h1>
<p>Open <a href="/next">Next page</a> or <a href="js-call:goToPC">Open on a computer</a>.</p>
<a href="js-call:goToAppStore"><b>Rate</b> the app</a> <a href="javascript:alert(1)">Script</a>
</body></html>)page";

// A help screen: a web view that fills it, and everything the view says.
struct HelpScreen : ViewController, WebViewDelegate {
  // Created in viewDidLoad, so it is empty until the controller's view loads.
  std::shared_ptr<WebView> web;
  // Each delegate callback appends one line here; tests drain it with take() and compare whole
  // sequences.
  std::vector<std::string> log;
  // Decides each navigation. It allows everything by default, and tests replace it before the load
  // they mean to refuse.
  std::function<bool(const UrlRequest&)> allow = [](const UrlRequest&) { return true; };
  // Runs on the next finished load only, then clears itself.
  std::function<void(WebView&)> afterFinish;
  // Counts finished and failed loads together and is never reset, so waits pass running totals.
  int ends = 0;

  // Makes the web view fill the controller's view and resize with it, then registers this screen
  // as its delegate through shared_from_this. The screen must therefore already be owned by a
  // shared_ptr when its view loads.
  void viewDidLoad() override {
    setTitle("Help");
    setEdgesForExtendedLayout(kRectEdgeNone);
    web = std::make_shared<WebView>(view()->bounds());
    web->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    web->setDelegate(std::static_pointer_cast<HelpScreen>(shared_from_this()));
    view()->addSubview(web);
  }
  // Logs "ask <what> <type>" and appends " refused" when allow says no, e.g. "ask /start 5" for a
  // server page or "ask js-call:goToPC 0 refused" for a bridge link; the view obeys the returned
  // value.
  bool shouldStartLoadWithRequest(WebView&, const UrlRequest& request, WebViewNavigationType type) override {
    const bool allowed = allow(request);
    // Pages of the test server by their path, anything else whole.
    const Url& url = request.url();
    // http and https URLs log only their path, so lines do not depend on the server's port; other
    // schemes log the whole URL.
    const bool http = url.scheme() == "https" || url.scheme() == "http";
    log.push_back("ask " + (http ? url.path() : url.absoluteString()) + " " + std::to_string(static_cast<int>(type)) +
                  (allowed ? "" : " refused"));
    return allowed;
  }
  void webViewDidStartLoad(WebView&) override { log.push_back("start"); }
  void webViewDidFinishLoad(WebView& view) override {
    log.push_back("finish \"" + view.title() + "\"");
    ++ends;
    // std::exchange clears the hook before calling it, so a load the hook starts does not run it
    // again when that load finishes.
    if (afterFinish) std::exchange(afterFinish, nullptr)(view);
  }
  void didFailLoadWithError(WebView&, const Error& error) override {
    // Logged as domain and numeric code, e.g. "fail NSURLErrorDomain -999".
    log.push_back("fail " + error.domain() + " " + std::to_string(error.code()));
    ++ends;
  }
};

// Each test gets a fresh sandbox, authority, server, driver and app. The members are built in
// declaration order, so the server's certificate comes from ca, and the constructor body runs
// after all of them exist.
class WebViewTest : public ::testing::Test {
 protected:
  WebViewTest() {
    // The server's certificate is issued by ca, so loads to it succeed only because this file is
    // trusted; the destructor clears the setting.
    NetworkSettings::setTrustedCertificatesFile(ca.certificateFile());
    // Starts with no cookies, so the cookie test sees only the one /page sets.
    HttpCookieStorage::shared().removeAllCookies();
    // Builds a handler that serves html and adds a Set-Cookie header only when cookie is
    // non-empty.
    const auto page = [](const std::string& html, const std::string& cookie = {}) {
      return [html, cookie](fvtest::ServerRequest&, fvtest::ServerResponse& out) {
        if (!cookie.empty()) out.addHeader("Set-Cookie", cookie);
        out.setBody(html, "text/html; charset=utf-8");
      };
    };
    // Answers 302 with the given Location, which may be a path or a URL of another scheme.
    const auto redirect = [](const std::string& to) {
      return [to](fvtest::ServerRequest&, fvtest::ServerResponse& out) {
        out.setStatus(302);
        out.setHeader("Location", to);
      };
    };
    // /start reaches /page through /hop: two hops, so one load makes three requests and three
    // asks.
    server.route("GET", "/start", redirect("/hop"));
    server.route("GET", "/hop", redirect("/page"));
    server.route("GET", "/page", page(kHelpPage, "session=abc123; Path=/; Secure"));
    server.route("GET", "/next", page("<title>Next</title><a href='/page'>Back to help</a>"));
    // Redirects that leave http for other schemes, so the test can check that such a hop is asked
    // about and fails.
    server.route("GET", "/to-bridge", redirect("js-call:goToPC"));
    server.route("GET", "/to-file", redirect("file:///etc/passwd"));
    // /slow holds its replies until released, so a load can be caught in flight; slow points at
    // this route for the helpers and the destructor.
    slow = &server.route("GET", "/slow", page("<title>Late</title>")).holdReplies();
    server.route("GET", "/big", [](fvtest::ServerRequest&, fvtest::ServerResponse& out) {
      // Declares a length one byte over kWebViewMaxPageBytes and streams it in chunks of at most
      // 65536 bytes; the last chunk holds only what remains, e.g. eleven bytes when offset is the
      // limit minus 10.
      out.setStreamedBody(kWebViewMaxPageBytes + 1, [](std::uint64_t offset, fvtest::BodySink& sink) {
        const std::string chunk(std::min<std::uint64_t>(65536, kWebViewMaxPageBytes + 1 - offset), 'x');
        return sink.write(chunk);
      }, "text/html");
    });
    server.route("GET", "/big-unsized", [](fvtest::ServerRequest&, fvtest::ServerResponse& out) {
      // Has no declared length and writes 65536-byte chunks until offset passes the limit plus one
      // chunk, so the size is known only from the bytes as they arrive.
      out.setChunkedBody([](std::uint64_t offset, fvtest::BodySink& sink) {
        if (offset > kWebViewMaxPageBytes + 65536) {
          sink.finish();
          return true;
        }
        return sink.write(std::string(65536, 'y'));
      }, "text/html");
    });
    // Launches last, after the routes exist, so screen() and web() are usable once the constructor
    // returns.
    EXPECT_TRUE(driver->launch(app));
  }
  // Releases any held /slow replies so no request is still held when the server member is
  // destroyed, then drops the driver before restoring global settings and cookies.
  ~WebViewTest() override {
    if (slow) slow->release();
    driver.reset();
    NetworkSettings::setTrustedCertificatesFile("");
    HttpCookieStorage::shared().removeAllCookies();
    // Tests that point the bundle at a temporary directory rely on this reset.
    Bundle::main().setResourceDirectory("");
  }

  // Valid only after launch has created the screen and loaded its view.
  HelpScreen& screen() { return *app->screen; }
  WebView& web() { return *app->screen->web; }
  // Builds a request to the test server that ignores the local cache and carries a timeout of
  // Duration(10), which the redirect test reads back.
  UrlRequest request(const std::string& path) const {
    return UrlRequest(*Url::parse(server.url(path)), UrlCachePolicy::ReloadIgnoringLocalCacheData, Duration(10));
  }
  // Runs the main loop until the server holds `count` requests, waiting in
  // real time: the driver's own wait moves the manual clock on, and on a slow
  // machine the load would time out before its request arrived.
  bool heldInRealTime(size_t count) {
    // Ten seconds of wall time, with a settle of the main loop between each 20ms poll of the
    // server.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      driver->settle();
      if (slow->waitUntilHeld(count, 20ms)) return true;
    }
    return false;
  }
  // Runs the main loop until `count` loads have ended.
  void waitForEnds(int count) {
    // On timeout the failure message prints the whole log joined by newlines. ASSERT here returns
    // only from this helper, so the calling test carries on after a failed wait.
    ASSERT_TRUE(succeeded(driver->runUntil([&] { return screen().ends >= count; }, 10s))) << join(screen().log, "\n");
  }
  // Paths of every request the server has received so far in this test, in arrival order.
  std::vector<std::string> served() {
    std::vector<std::string> paths;
    for (const auto& r : server.requests().entries()) paths.push_back(r.path);
    return paths;
  }
  // Returns the log and leaves it empty, so each expectation covers only the events since the last
  // take.
  std::vector<std::string> take() { return std::exchange(screen().log, {}); }

  ScopedTemporarySandbox sandbox;
  fvtest::TestCertificateAuthority ca;
  fvtest::LoopbackServer server{ca.issueServerCertificate()};
  fvtest::Route* slow = nullptr;
  std::unique_ptr<UiDriver> driver = std::make_unique<UiDriver>();
  std::shared_ptr<fvtest::SingleScreenApp<HelpScreen>> app =
      std::make_shared<fvtest::SingleScreenApp<HelpScreen>>(fvtest::ScreenWrapping::InNavigation);
};

// Every hop is asked about with type 5, but "start" appears only once, after the first ask.
TEST_F(WebViewTest, ARedirectChainAsksOncePerHopAndThePageKeepsItsCookie) {
  web().loadRequest(request("/start"));
  waitForEnds(1);
  EXPECT_EQ(take(), (std::vector<std::string>{"ask /start 5", "start", "ask /hop 5", "ask /page 5",
                                             "finish \"Key help\""}));
  // The view's request becomes the last hop's URL, keeping the timeout of the original request.
  EXPECT_EQ(web().request()->url().path(), "/page");
  EXPECT_EQ(web().request()->timeout(), Duration(10));
  EXPECT_EQ(served(), (std::vector<std::string>{"/start", "/hop", "/page"}));
  // The cookie set with Secure by the HTTPS page is stored under the /page URL.
  const auto cookies = HttpCookieStorage::shared().cookiesForUrl(*Url::parse(server.url("/page")));
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].name, "session");
  EXPECT_EQ(cookies[0].value, "abc123");
  // The page's own script never ran: the title is the page's.
  EXPECT_EQ(web().stringByEvaluatingJavaScript("document.title"), "Key help");
  // Four anchors, the javascript: one included; index 2 is the one whose text runs across the <b>
  // element.
  ASSERT_EQ(web().links().size(), 4u);
  EXPECT_EQ(web().links()[2].text, "Rate the app");
  const std::string text = driver->printScreen();
  // The screen dump lists the view with its title and URL, then each link indented four spaces
  // with its text and target, in page order.
  EXPECT_NE(text.find("web view \"Key help\" " + server.url("/page") + "\n    link \"Next page\" /next\n"
                      "    link \"Open on a computer\" js-call:goToPC\n"),
            std::string::npos)
      << text;
  // Writes a sample image; the test requires only that saving succeeds.
  EXPECT_TRUE(succeeded(driver->savePng(fvtest::uiSamplePath("web-view.png").string())));
}

// A refused first navigation stops before "start", logs nothing else and leaves isLoading false.
TEST_F(WebViewTest, ARefusedNavigationOrHopLoadsNothing) {
  screen().allow = [](const UrlRequest& r) { return r.url().path() != "/start"; };
  web().loadRequest(request("/start"));
  driver->settle();
  EXPECT_EQ(take(), (std::vector<std::string>{"ask /start 5 refused"}));
  EXPECT_FALSE(web().isLoading());
  // Refusing a hop ends the load there: the page is never fetched.
  screen().allow = [](const UrlRequest& r) { return r.url().path() != "/hop"; };
  web().loadRequest(request("/start"));
  waitForEnds(1);
  // Refusing the hop after the load has started fails it with WebKitErrorDomain 102 instead of
  // leaving it silent.
  EXPECT_EQ(take(), (std::vector<std::string>{"ask /start 5", "start", "ask /hop 5 refused",
                                             "fail WebKitErrorDomain 102"}));
  // Only /start reached the server in this test, because the first refused load sent nothing.
  EXPECT_EQ(served(), (std::vector<std::string>{"/start"}));
  // Passes whether the view has no request at all or one for another path.
  EXPECT_FALSE(web().request() && web().request()->url().path() == "/page");
}

TEST_F(WebViewTest, LinksTappedByTextAreLinkClicksAndBridgeLinksFetchNothing) {
  web().loadRequest(request("/page"));
  waitForEnds(1);
  take();
  // The help page's bridge: "js-call:" commands reach the delegate, which keeps two of them.
  screen().allow = [](const UrlRequest& r) { return r.url().absoluteString() != "js-call:goToPC"; };
  // Both bridge taps are asked with type 0. The refused one ends there; the allowed one starts and
  // fails with -1002, which is the second end.
  ASSERT_TRUE(succeeded(driver->tapLink(web(), "Open on a computer")));
  ASSERT_TRUE(succeeded(driver->tapLink(web(), "Rate the app")));  // allowed: it cannot load
  waitForEnds(2);
  // The javascript: link logs nothing and adds no end, so the next wait counts only /next.
  ASSERT_TRUE(succeeded(driver->tapLink(web(), "Script")));  // never run, never asked
  ASSERT_TRUE(succeeded(driver->tapLink(web(), "Next page")));
  waitForEnds(3);
  EXPECT_EQ(take(), (std::vector<std::string>{"ask js-call:goToPC 0 refused", "ask js-call:goToAppStore 0", "start",
                                             "fail NSURLErrorDomain -1002", "ask /next 0", "start",
                                             "finish \"Next\""}));
  // The js-call links never reached the server.
  EXPECT_EQ(served(), (std::vector<std::string>{"/page", "/next"}));
  // Tapping text that no link has returns an error.
  EXPECT_FALSE(driver->tapLink(web(), "No such link").ok());
  // A redirect to another scheme reaches the delegate and fails the same way.
  web().loadRequest(request("/to-bridge"));
  // The second load replaces the first before it is asked about, so /to-bridge leaves no line. Its
  // own redirect to a file URL is asked, allowed by the delegate, and still fails with -1002.
  web().loadRequest(request("/to-file"));  // replaces it before it begins
  waitForEnds(4);
  EXPECT_EQ(take(), (std::vector<std::string>{"ask /to-file 5", "start", "ask file:///etc/passwd 5",
                                             "fail NSURLErrorDomain -1002"}));
  // Back and forward.
  ASSERT_TRUE(web().canGoBack());
  // /page is behind /next in the history, and nothing is ahead yet.
  EXPECT_FALSE(web().canGoForward());
  // Going back reloads /page with type 2 and gives a full start and finish, after which going
  // forward becomes possible.
  web().goBack();
  waitForEnds(5);
  EXPECT_EQ(take(), (std::vector<std::string>{"ask /page 2", "start", "finish \"Key help\""}));
  EXPECT_TRUE(web().canGoForward());
}

// A pointer's tap: down the page, the links answer in the order drawn,
// each by its own address though both read "Open", and text between them
// takes nothing.
TEST_F(WebViewTest, ATapFollowsTheLinkDrawnWhereItLandsEvenWhenAnotherHasItsText) {
  // The base URL makes the relative hrefs resolve to /a.html and /b.html.
  web().loadHtmlString("<p>First</p><a href='a.html'>Open</a><p>Between the two</p><a href='b.html'>Open</a>",
                       *Url::parse("https://fv.example.com/"));
  waitForEnds(1);
  // Every navigation is refused, so taps only log asks and the page stays in place.
  screen().allow = [](const UrlRequest&) { return false; };
  take();
  std::vector<std::string> followed;
  // Taps down the view's height in 2-point steps at x=40.
  for (double y = 0; y < web().bounds().height(); y += 2) {
    (void)web().tapAt(Point{40, y});
    driver->settle();
    // Drops only repeats of the last kept entry, so each link shows once however many rows of it
    // are hit.
    for (const auto& entry : take())
      if (followed.empty() || followed.back() != entry) followed.push_back(entry);
  }
  // The text rows and the paragraph between the links add nothing, and a comes before b even
  // though both read "Open".
  EXPECT_EQ(followed, (std::vector<std::string>{"ask /a.html 0 refused", "ask /b.html 0 refused"}));
}

TEST_F(WebViewTest, AnHtmlStringLoadsThenItsRequestAndScriptsGoToTheHandler) {
  std::vector<std::string> scripts;
  // Scripts the view does not answer itself go to this handler, and its return value becomes the
  // result of the evaluation.
  web().setScriptHandler([&](WebView&, std::string_view script) {
    scripts.emplace_back(script);
    return std::string("handled");
  });
  // When the string finishes loading, the hook starts /page from inside the finish callback.
  screen().afterFinish = [&](WebView& view) { view.loadRequest(request("/page")); };
  // With no base URL the string is asked about as about:blank with type 5.
  web().loadHtmlString("<html><body><title>Please wait</title><a href='x.html'>Relative</a></body></html>");
  EXPECT_TRUE(screen().log.empty());  // nothing is reported from within the call
  waitForEnds(2);
  EXPECT_EQ(take(), (std::vector<std::string>{"ask about:blank 5", "start", "finish \"Please wait\"", "ask /page 5",
                                             "start", "finish \"Key help\""}));
  // The spaces and semicolon do not stop the view answering document.title itself; scripts shows
  // the handler was not called.
  EXPECT_EQ(web().stringByEvaluatingJavaScript(" document.title; "), "Key help");
  EXPECT_EQ(web().stringByEvaluatingJavaScript("document.body.setAttribute('orientation', 90);"), "handled");
  EXPECT_EQ(scripts, (std::vector<std::string>{"document.body.setAttribute('orientation', 90);"}));
  // Links of an HTML string resolve against its base.
  web().loadHtmlString("<a href='help/x.html'>Relative</a>", *Url::parse("https://fv.example.com/a/b.html"));
  waitForEnds(3);
  screen().allow = [](const UrlRequest&) { return false; };
  take();
  ASSERT_TRUE(succeeded(driver->tapLink(web(), "Relative")));
  EXPECT_EQ(take(), (std::vector<std::string>{"ask /a/help/x.html 0 refused"}));
}

TEST_F(WebViewTest, DeeplyNestedOrMalformedPagesAreReadWithoutHarm) {
  std::string deep;
  // 200000 nested divs that are never closed, before one link.
  for (int i = 0; i < 200000; ++i) deep += "<div>";
  deep += "<a href='/deep'>Deep link</a>";
  web().loadHtmlString(deep, *Url::parse(server.url("/")));
  waitForEnds(1);
  // The title's invalid byte comes back as the Unicode replacement character, the <b> tag is
  // dropped and the surrounding text is kept.
  web().loadHtmlString("<title>Broken \xff <b>markup</title><a href=/x>unclosed", *Url::parse(server.url("/")));
  waitForEnds(2);
  EXPECT_EQ(screen().log.back(), "finish \"Broken \xef\xbf\xbd markup\"");
  // The unclosed anchor still counts as a link. The deep page's link is gone because the second
  // string replaced that page.
  ASSERT_EQ(web().links().size(), 1u);
  EXPECT_EQ(web().links()[0].text, "unclosed");
}

TEST_F(WebViewTest, StoppingOrReplacingALoadFailsItAsCancelled) {
  web().loadRequest(request("/slow"));
  // The request must reach the server before stopping, so the load is actually in flight.
  ASSERT_TRUE(heldInRealTime(1));
  EXPECT_TRUE(web().isLoading());
  // isLoading turns false at once, while the cancelled failure arrives later on the main loop.
  web().stopLoading();
  EXPECT_FALSE(web().isLoading());
  waitForEnds(1);
  EXPECT_EQ(take(), (std::vector<std::string>{"ask /slow 5", "start", "fail NSURLErrorDomain -999"}));
  web().loadRequest(request("/slow"));
  // The stopped load's request is still held by the server: this one is the second.
  ASSERT_TRUE(heldInRealTime(2));
  // Replacing an in-flight load logs the new ask, then the old load's -999 failure, then the new
  // start.
  web().loadRequest(request("/next"));
  waitForEnds(3);
  EXPECT_EQ(take(), (std::vector<std::string>{"ask /slow 5", "start", "ask /next 5", "fail NSURLErrorDomain -999",
                                             "start", "finish \"Next\""}));
  // Releasing lets both held /slow replies arrive, and the view ignores them.
  slow->release();
  driver->settle();
  EXPECT_EQ(web().title(), "Next");  // the late answer changes nothing
  // A load stopped before it began is never asked about.
  web().loadRequest(request("/page"));
  web().stopLoading();
  driver->settle();
  EXPECT_TRUE(screen().log.empty());
}

TEST_F(WebViewTest, PagesBeyondTheLimitAndUntrustedServersFail) {
  // Both oversized bodies fail with -1103, whether the length was declared or only counted.
  web().loadRequest(request("/big"));
  waitForEnds(1);
  web().loadRequest(request("/big-unsized"));
  waitForEnds(2);
  // A server whose certificate comes from an authority the fixture never trusted.
  fvtest::TestCertificateAuthority stranger{"someone else"};
  fvtest::LoopbackServer untrusted{stranger.issueServerCertificate()};
  untrusted.route("GET", "/page", [](fvtest::ServerRequest&, fvtest::ServerResponse& out) { out.setBody("<title>x</title>"); });
  // Uses the protocol cache policy, unlike request(); the expected failure is -1202.
  web().loadRequest(UrlRequest(*Url::parse(untrusted.url("/page")), UrlCachePolicy::UseProtocolCachePolicy, Duration(10)));
  waitForEnds(3);
  EXPECT_EQ(take(), (std::vector<std::string>{"ask /big 5", "start", "fail NSURLErrorDomain -1103", "ask /big-unsized 5",
                                             "start", "fail NSURLErrorDomain -1103", "ask /page 5", "start",
                                             "fail NSURLErrorDomain -1202"}));
  // No load in this test succeeded, so the title stays empty.
  EXPECT_TRUE(web().title().empty());
}

TEST_F(WebViewTest, FileUrlsLoadOnlyFromTheBundlesResources) {
  fvtest::TemporaryDirectory resources{"resources"};
  std::ofstream(resources.file("key_help.html")) << "<title>Help for the key</title>";
  // secret.html sits one level above the resource directory, reachable by ".." or by an absolute
  // path.
  std::ofstream(resources.path().parent_path() / "secret.html") << "<title>Secret</title>";
  // File URLs are checked against this directory; the destructor clears it.
  Bundle::main().setResourceDirectory(resources.path().string());
  const std::string root = resources.path().string();
  // A query string does not stop a resource from loading, and a missing file inside fails with
  // -1100. Anything that resolves outside, by ".." or by a direct path, fails with -1002.
  struct Case {
    std::string url;
    std::string outcome;
  } cases[] = {
      {"file://" + root + "/key_help.html?key=123456", "finish \"Help for the key\""},
      {"file://" + root + "/missing.html", "fail NSURLErrorDomain -1100"},
      {"file://" + root + "/../secret.html", "fail NSURLErrorDomain -1002"},
      {"file://" + resources.path().parent_path().string() + "/secret.html", "fail NSURLErrorDomain -1002"},
      {"file:///etc/passwd", "fail NSURLErrorDomain -1002"},
  };
  // A local count that gains one end per case, matching the cumulative screen().ends.
  int ends = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    web().loadRequest(UrlRequest(*Url::parse(c.url)));
    waitForEnds(++ends);
    EXPECT_EQ(screen().log.back(), c.outcome);
  }
  // A symlink inside the directory that points to the outside file is judged by its target and
  // fails.
  std::filesystem::create_symlink(resources.path().parent_path() / "secret.html", resources.file("link.html"));
  web().loadRequest(UrlRequest(*Url::parse("file://" + root + "/link.html")));
  waitForEnds(++ends);
  EXPECT_EQ(screen().log.back(), "fail NSURLErrorDomain -1002");
}

// The application's own pages mark what their script fills in a browser;
// a view told to fill from the query shows them filled, without a script.
TEST_F(WebViewTest, AFilePageIsFilledFromItsQueryWhenTheViewIsToldToAndAPageFromTheNetworkNever) {
  // data-query takes the named query value as its text. data-query-if keeps an element only when
  // its condition holds and data-query-unless only when it does not; a bare name means a non-empty
  // value.
  const std::string marked =
      "<title>Help</title><script>fillFromQuery();</script>"
      "<p data-query=\"key\">(your key)</p>"
      "<p data-query-if=\"mode=server\">On the server.</p><p data-query-unless=\"mode=server\">Straight over.</p>"
      "<div data-query-if=\"link\"><p>Or:</p><a href=\"js-call:open\" data-query=\"link\">(link)</a></div>";
  fvtest::TemporaryDirectory resources{"resources"};
  std::ofstream(resources.file("help.html")) << marked;
  Bundle::main().setResourceDirectory(resources.path().string());
  // The same markup served over HTTPS, for the case that must stay unfilled.
  server.route("GET", "/marked", [&](fvtest::ServerRequest&, fvtest::ServerResponse& out) {
    out.setBody(marked, "text/html; charset=utf-8");
  });
  const std::string file = "file://" + resources.path().string() + "/help.html";
  // text lists the expected text lines in order. In the second case key percent-decodes to "ab 12"
  // followed by an accented e, and mode=server swaps which paragraph shows.
  struct Case {
    PageQueryFill fill;
    std::string url;
    std::vector<std::string> text;
  } cases[] = {
      {PageQueryFill::FromQuery, file + "?key=482913", {"482913", "Straight over."}},
      {PageQueryFill::FromQuery, file + "?mode=server&key=ab%2012%C3%A9&link=https://s.example/x1",
       {"ab 12\xC3\xA9", "On the server.", "Or:", "https://s.example/x1"}},
      // An empty value fills nothing; a pair that does not decode is left out.
      {PageQueryFill::FromQuery, file + "?key=&mode=%E9&link=", {"(your key)", "Straight over."}},
      {PageQueryFill::FromQuery, file, {"(your key)", "Straight over."}},
      {PageQueryFill::None, file + "?key=482913",
       {"(your key)", "On the server.", "Straight over.", "Or:", "(link)"}},
      {PageQueryFill::FromQuery, server.url("/marked?key=482913"),
       {"(your key)", "On the server.", "Straight over.", "Or:", "(link)"}},
  };
  int ends = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The fill mode is set before each load and applies to that load.
    web().setPageQueryFill(c.fill);
    web().loadRequest(UrlRequest(*Url::parse(c.url)));
    waitForEnds(++ends);
    // Every case finishes titled Help, because the inline script does not run.
    ASSERT_EQ(screen().log.back(), "finish \"Help\"");
    std::vector<std::string> text;
    // Elements hidden by a condition are absent from textLines, and unfilled placeholders keep
    // their text.
    for (const auto& line : web().textLines()) text.push_back(line.text);
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(WebViewTest, AGrantedFolderOpensItsFilesAndNothingBeyond) {
  fvtest::TemporaryDirectory logs{"logs"};
  const auto outside = logs.path().parent_path();
  // This folder's path begins with the granted folder's path as text; it is the look-alike case
  // below.
  std::filesystem::create_directories(outside / "logs-other");
  std::ofstream(outside / "logs-other" / "near.html") << "<title>Near</title>";
  std::ofstream(outside / "secret.html") << "<title>Secret</title>";
  std::ofstream(logs.file("page.html")) << "<html><head><title>Run log</title></head><body>"
                                           "<b>Sun 10:00</b><a href='fetch_1.txt'><i>request/response log</i></a><br>"
                                           "<b>request:</b> GET <code>https://example.org/x</code><br>\n</body></html>";
  std::ofstream(logs.file("fetch_1.txt")) << "Request: GET https://example.org/x\n\nResponse: status 200\n";
  // out.html inside the folder links to a file outside it.
  std::filesystem::create_symlink(outside / "secret.html", logs.file("out.html"));
  const std::string root = logs.path().string();
  const Url folder = Url::fileUrl(root);

  // The second argument grants the folder, so the page and the files under it may load.
  web().loadFileUrl(Url::fileUrl(root + "/page.html"), folder);
  waitForEnds(1);
  ASSERT_EQ(screen().log.back(), "finish \"Run log\"");
  std::vector<std::string> lines;
  // Links are prefixed to tell them from plain text. The bold, code and plain text of a line run
  // together, as the expected list shows.
  for (const auto& line : web().textLines()) lines.push_back((line.isLink ? "link " : "") + line.text);
  EXPECT_EQ(lines, (std::vector<std::string>{"Sun 10:00", "link request/response log",
                                             "request: GET https://example.org/x"}));
  EXPECT_NE(driver->printScreen().find("text \"request: GET https://example.org/x\""), std::string::npos);
  EXPECT_TRUE(succeeded(driver->savePng(fvtest::uiSamplePath("web-view-file.png").string())));

  // A link to a text file of the folder shows its lines as they stand.
  ASSERT_TRUE(succeeded(driver->tapLink(web(), "request/response log")));
  waitForEnds(2);
  // A plain text file has no title, so the finish line shows an empty one; its lines keep the
  // blank line between them.
  ASSERT_EQ(screen().log.back(), "finish \"\"");
  lines.clear();
  for (const auto& line : web().textLines()) lines.push_back(line.text);
  EXPECT_EQ(lines, (std::vector<std::string>{"Request: GET https://example.org/x", "", "Response: status 200"}));
  EXPECT_TRUE(web().canGoBack());

  // Nothing outside the folder loads, by "..", a look-alike folder, a link
  // or an absolute path; nor without a grant.
  struct Case {
    std::string url;
    std::string outcome;
  } cases[] = {
      {"file://" + root + "/missing.html", "fail NSURLErrorDomain -1100"},
      {"file://" + root + "/../secret.html", "fail NSURLErrorDomain -1002"},
      {"file://" + root + "-other/near.html", "fail NSURLErrorDomain -1002"},
      {"file://" + root + "/out.html", "fail NSURLErrorDomain -1002"},
      {"file:///etc/passwd", "fail NSURLErrorDomain -1002"},
  };
  // Starts at 2 for the two loads above.
  int ends = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    web().loadRequest(UrlRequest(*Url::parse(c.url)));
    waitForEnds(++ends);
    EXPECT_EQ(screen().log.back(), c.outcome);
  }
  // Granting a folder that does not contain the page fails the load in the same way.
  web().loadFileUrl(Url::fileUrl(root + "/page.html"), Url::fileUrl(root + "/nested"));
  waitForEnds(++ends);
  EXPECT_EQ(screen().log.back(), "fail NSURLErrorDomain -1002");
  // A folder URL with a trailing slash grants the same as one without.
  web().loadFileUrl(Url::fileUrl(root + "/page.html"), *Url::parse("file://" + root + "/"));
  waitForEnds(++ends);
  EXPECT_EQ(screen().log.back(), "finish \"Run log\"");
}

TEST_F(WebViewTest, APageTallerThanTheViewScrollsToItsEnd) {
  std::string html = "<title>Long</title>";
  // 80 paragraphs; the check below expects more than 15 points of height per paragraph, so the
  // content is taller than the view.
  for (int i = 1; i <= 80; ++i) html += "<p>Paragraph " + std::to_string(i) + "</p>";
  web().loadHtmlString(html);
  waitForEnds(1);
  driver->settle();
  auto& scroll = *web().scrollView();
  EXPECT_GT(scroll.contentSize().height, 80 * 15.0);
  // Drags to the maximum offset, which brings the last paragraphs to the bottom of the view.
  ASSERT_TRUE(succeeded(driver->dragTo(scroll, scroll.maximumContentOffset())));
  const auto bitmap = driver->renderScreen();
  ASSERT_TRUE(bitmap);
  // The title has gone up out of sight and the last paragraphs show: dark
  // text fills the view's lower half.
  const double scale = bitmap->width() / Screen::main().bounds().width();
  const Rect lower{0, Screen::main().bounds().height() / 2, Screen::main().bounds().width(),
                   Screen::main().bounds().height() / 2};
  // More than 100 dark pixels in the lower half.
  EXPECT_GT(fvtest::countPixels(*bitmap, lower, scale, fvtest::isDark), 100);
  EXPECT_TRUE(succeeded(driver->savePng(fvtest::uiSamplePath("web-view-scrolled.png").string())));
}

}  // namespace
}  // namespace platform
