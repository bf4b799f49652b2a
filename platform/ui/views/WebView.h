#pragma once
// WebView shows web pages the way screens of this system need them: it
// loads a request (http and https through UrlConnection, with the request's
// time-out and cache policy, certificates verified and cookies kept in the
// shared cookie store; file URLs of the bundle's resources, or of one folder
// a screen grants with loadFileUrl; "about:blank")
// or an HTML string with a base URL; it asks its delegate (held weakly)
// before every load and every redirect hop, and reports each load's start
// and its finish or failure; it keeps a back and forward history; it reads
// the page's title and links, which the driver taps by their text; and it
// answers script evaluation: "document.title" from the page, anything else
// from a handler a program or test installs.
//
// What it does not do: it is no HTML engine. It lays nothing out (it draws
// the page's title, then its text a block a line, each link on a line of
// its own; a ".txt" file or a text/plain reply as its lines; a page taller
// than the view scrolls), runs no page scripts (script and
// "javascript:" links are ignored), loads no images, style sheets, frames
// or other sub-resources, submits no forms, and keeps no page cache. What
// the application's own pages fill in with their script in a browser they
// mark for their address's query instead, and a screen that shows them
// turns on filling from the query (setPageQueryFill); a page from the
// network is always shown as it comes.
//
// The navigation type a delegate is asked with: LinkClicked for a tapped
// link, BackForward for history, Reload for reload, Other for loads in code
// and for every redirect hop. Easy to get wrong, and handled here:
// - A request the delegate allows but that this view cannot load (another
//   scheme, such as a page's "js-call:" links or a dialog's "pzconnect:"
//   redirect; a file outside the bundle's resources and the granted folder,
//   judged on the resolved path so that neither ".." nor a symbolic link
//   leads out; any scheme reached by a redirect) fails with the unsupported-URL error without touching the
//   disk or the network.
// - A page larger than kWebViewMaxPageBytes fails instead of filling memory.
// - Stopping, or a new load replacing one under way, fails the old one
//   with the cancelled error (-999); refusing a redirect fails it with
//   "WebKitErrorDomain" 102 (frame load interrupted).
// - Every report arrives on a later turn of the main loop than the call
//   that started the load, so a delegate may start the next load from any
//   of them. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Url.h"
#include "platform/net/UrlRequest.h"
#include "platform/ui/views/View.h"

namespace platform {

class ScrollView;
class WebView;

// The platform's numbers.
enum class WebViewNavigationType {
  LinkClicked = 0,
  FormSubmitted = 1,
  BackForward = 2,
  Reload = 3,
  FormResubmitted = 4,
  Other = 5,
};

inline constexpr const char* kWebKitErrorDomain = "WebKitErrorDomain";
inline constexpr long kWebKitErrorFrameLoadInterrupted = 102;
inline constexpr std::size_t kWebViewMaxPageBytes = 8 * 1024 * 1024;

class WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;
  virtual bool shouldStartLoadWithRequest(WebView&, const UrlRequest&, WebViewNavigationType) { return true; }
  virtual void webViewDidStartLoad(WebView&) {}
  virtual void webViewDidFinishLoad(WebView&) {}
  virtual void didFailLoadWithError(WebView&, const Error&) {}
};

// Whether pages read from files are filled from their address's query.
enum class PageQueryFill {
  None,       // every page shows as it is
  FromQuery,  // marked elements of a file's page follow the query
};

// A link of the page: its text (white space collapsed) and its target as
// written.
struct WebLink {
  std::string text;
  std::string href;
};

// A line of the page's text: a block of text, or one link's text.
struct WebTextLine {
  std::string text;
  bool isLink = false;
};

class WebView : public View {
 public:
  using ScriptHandler = std::function<std::string(WebView&, std::string_view script)>;

  explicit WebView(Rect frame = {});
  ~WebView() override;

  void setDelegate(std::weak_ptr<WebViewDelegate> delegate) { delegate_ = std::move(delegate); }
  // Answers the scripts other than "document.title"; none answers "".
  void setScriptHandler(ScriptHandler handler) { scriptHandler_ = std::move(handler); }
  // With FromQuery, a page read from a file shows its marked elements as
  // the query of its address ("?key=482913&mode=server", each pair
  // percent-decoded as UTF-8, a malformed pair left out) has them, from
  // the next page on: data-query="NAME" shows the query's NAME as text in
  // place of the element's content when the query has a non-empty one;
  // data-query-if="NAME" (or "NAME=VALUE") keeps the element only when the
  // query has a non-empty NAME (equal to VALUE), and data-query-unless
  // leaves it out then. None by default.
  void setPageQueryFill(PageQueryFill fill);

  void loadRequest(UrlRequest request);
  // The page is `html`; its links resolve against `baseUrl` ("about:blank"
  // when none), which is also what the delegate is asked about.
  void loadHtmlString(std::string html, std::optional<Url> baseUrl = std::nullopt);
  // The file `file` names, when it lies inside the folder `readAccess`
  // names; from then on links of this view's pages to files inside that
  // folder load too (one granted folder per view, the latest). A file
  // outside it fails with the unsupported-URL error unread.
  void loadFileUrl(const Url& file, const Url& readAccess);
  void stopLoading();
  void reload();
  bool canGoBack() const;
  bool canGoForward() const;
  void goBack();
  void goForward();

  bool isLoading() const;
  // The request of the page shown, or of the load under way; nullopt before
  // the first.
  std::optional<UrlRequest> request() const;
  const std::string& title() const;
  const std::vector<WebLink>& links() const;
  // The page's text as drawn (bounded), links included in their place.
  const std::vector<WebTextLine>& textLines() const;
  // "document.title" (with or without a ";") is the page's title; every
  // other script goes to the handler. Page scripts never run.
  std::string stringByEvaluatingJavaScript(std::string_view script);

  // --- The driver's side: the user taps the first link with this text
  // (white space collapsed); false when the page has none.
  bool clickLink(std::string_view text);
  // The user taps the page at `point` (in this view's bounds): the link
  // drawn there is followed as clickLink follows it, even where another
  // link has the same text; false when no link is drawn there.
  bool tapAt(Point point);

  // The view that scrolls the page when it is taller than the web view.
  std::shared_ptr<ScrollView> scrollView() const { return scroll_; }

  void layoutSubviews() override;
  std::string printedText() const override;
  bool printsSubviews() const override { return false; }

 private:
  bool follow(const WebLink& link);
  struct Core;
  std::shared_ptr<Core> core_;
  std::shared_ptr<ScrollView> scroll_;
  std::shared_ptr<View> page_;  // draws the page, as tall as it is
  std::weak_ptr<WebViewDelegate> delegate_;
  ScriptHandler scriptHandler_;
};

}  // namespace platform
