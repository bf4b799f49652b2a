/*
 * Shows the bundle's key help page in a web view and answers the page's "js-call:" links. A
 * subclass builds the address with helpPageAddress from its key and a pattern, stores it with
 * setRequestString and then calls the base viewDidLoad. The base adds the web view and loads that
 * address through pageRequest.
 */
#include "ui/menu/KeyHelpViewController.h"

#include "data/files/Utils.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/core/Url.h"
#include "platform/device/Bundle.h"
#include "platform/device/Localized.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/navigation/NavigationItem.h"

namespace fv {

std::optional<platform::UrlRequest> pageRequest(const std::string& address) {
  // Rejecting the empty address also keeps front() below from reading an empty string.
  if (address.empty()) return std::nullopt;
  std::string escaped = platform::percentEscape(address);
  // A bundle path is a local file: its URL needs the file scheme.
  if (escaped.front() == '/') escaped = "file://" + escaped;
  auto url = platform::Url::parse(escaped);
  if (!url) return std::nullopt;
  // Every load goes to the source, ignoring the local cache, and fails after kLoadTimeout.
  return platform::UrlRequest(*url, platform::UrlCachePolicy::ReloadIgnoringLocalCacheData,
                              KeyHelpViewController::kLoadTimeout);
}

// A web view filling `screen`'s view, accepting touches.
std::shared_ptr<platform::WebView> addPageScreenWebView(platform::ViewController& screen) {
  auto view = screen.view();
  view->setBackgroundColor(platform::Color::white());
  auto web = std::make_shared<platform::WebView>(view->bounds());
  web->setAutoresizingMask(platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleHeight);
  web->setUserInteractionEnabled(true);
  // The pages fill in the key (and the rest the query says) with their
  // script in a browser; the web view runs none, so it fills them itself.
  web->setPageQueryFill(platform::PageQueryFill::FromQuery);
  view->addSubview(web);
  return web;
}

void loadPageScreenAddress(platform::WebView& web, const std::string& address) {
  // An address that makes no request, including the empty one from a missing page, loads nothing
  // and only logs.
  if (auto request = pageRequest(address)) web.loadRequest(std::move(*request));
  else platform::logf("no page to load at \"%@\"", address);
}

// The bundle's page `name` of type "html" with `key` put into `pattern`.
std::string bundlePageWithKey(const char* name, const char* pattern, const std::string& key) {
  const auto path = platform::Bundle::main().pathForResource(name, "html");
  // A page missing from the bundle gives an empty address, which pageRequest rejects.
  if (!path) return {};
  // With pattern "%@?key=%@", path P and key K, the result is "P?key=K".
  return platform::format(pattern, *path, key);
}

// --- KeyHelpViewController

KeyHelpViewController::KeyHelpViewController()
    : FVUIViewController("KeyHelpViewController"),
      bbtDone_(platform::BarButtonItem::system(platform::BarButtonSystemItem::Done)) {
  // The page starts below the navigation bar, not under it.
  setEdgesForExtendedLayout(platform::kRectEdgeNone);
}

std::string KeyHelpViewController::helpPageAddress(const char* pattern) const {
  // Uses key_ as it stands when this runs, so setKey must come before viewDidLoad.
  return bundlePageWithKey("key_help", pattern, key_);
}

void KeyHelpViewController::viewDidLoad() {
  FVUIViewController::viewDidLoad();
  setTitle(platform::localized("help_title"));
  // The target is set here, not in the constructor, because shared_from_this cannot be used while
  // the object is being constructed.
  bbtDone_->setTarget(std::static_pointer_cast<KeyHelpViewController>(shared_from_this()),
                      &KeyHelpViewController::doAction);
  navigationItem().setRightBarButtonItem(bbtDone_);
  webView_ = addPageScreenWebView(*this);
  webView_->setDelegate(std::weak_ptr<platform::WebViewDelegate>(
      std::static_pointer_cast<KeyHelpViewController>(shared_from_this())));
  // The subclass must already have set requestString_; if it is left empty, nothing loads.
  loadPageScreenAddress(*webView_, requestString_);
}

void KeyHelpViewController::doAction(platform::BarButtonItem& sender) {
  // Identity is compared by address, so only this screen's own Done button closes it.
  if (&sender == bbtDone_.get()) dismissViewController(true);
}

bool KeyHelpViewController::shouldStartLoadWithRequest(platform::WebView&, const platform::UrlRequest& request,
                                                       platform::WebViewNavigationType) {
  const std::string address = request.url().absoluteString();
  // Any address outside the page call scheme loads normally.
  if (!address.starts_with(kPageCallScheme)) return true;
  const auto pieces = platform::split(address, ":");
  // "js-call:goToPC" splits into "js-call" and "goToPC"; with no second piece, the command is
  // empty.
  const std::string command = pieces.size() > 1 ? pieces[1] : std::string();
  if (command == "goToPC") {
    Utils::goToPCWeb();
    return false;
  }
  if (command == "goToAppStore") {
    Utils::goToAppStore();
    return false;
  }
  // Any other call, empty or unknown, is let through to load.
  return true;
}

void STKeyHelpViewController::viewDidLoad() {
  // Set before the base viewDidLoad, which loads requestString_.
  setRequestString(helpPageAddress("%@?key=%@"));
  KeyHelpViewController::viewDidLoad();
}

void UTSPKeyHelpViewController::viewDidLoad() {
  // Same address as the result screen's help; only the screen name differs.
  setRequestString(helpPageAddress("%@?mode=server&key=%@"));
  KeyHelpViewController::viewDidLoad();
}

void UTSRKeyHelpViewController::viewDidLoad() {
  setRequestString(helpPageAddress("%@?mode=server&key=%@"));
  KeyHelpViewController::viewDidLoad();
}

}  // namespace fv
