#pragma once
// KeyHelpViewController shows the application's page "key_help.html" for a
// key: how a receiver uses it on a phone or a computer. The page talks back
// through "js-call:" links: "js-call:goToPC" opens the page for receiving
// on a computer and "js-call:goToAppStore" the store page; neither is
// loaded, so the help page stays where it was. Done closes the screen.
// The three subclasses differ only in the query they give the page: the
// send screen's help asks for "?key=", the two upload-to-server screens'
// for "?mode=server&key=".
//
// Easy to get wrong: a subclass sets the address in its viewDidLoad before
// the base loads it. The web view holds this screen weakly as its delegate,
// so a link tapped after the screen went opens nothing. Main thread only;
// make them with std::make_shared.

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Clock.h"
#include "platform/ui/views/WebView.h"
#include "ui/frame/FVUIViewController.h"

namespace platform {
class BarButtonItem;
}  // namespace platform

namespace fv {

class KeyHelpViewController : public FVUIViewController, public platform::WebViewDelegate {
 public:
  // How long the page may take before its load fails.
  static constexpr platform::Duration kLoadTimeout{10.0};
  // The prefix of the page's calls into the application.
  static constexpr const char* kPageCallScheme = "js-call:";

  KeyHelpViewController();

  void setKey(std::string key) { key_ = std::move(key); }
  const std::string& key() const { return key_; }

  void viewDidLoad() override;
  std::string screenName() const override { return "KeyHelpViewController"; }

  // Closes the screen when `sender` is the Done button.
  void doAction(platform::BarButtonItem& sender);

  // The page's bridge: answers whether the request is loaded.
  bool shouldStartLoadWithRequest(platform::WebView& webView, const platform::UrlRequest& request,
                                  platform::WebViewNavigationType type) override;

  const std::shared_ptr<platform::BarButtonItem>& bbtDone() const { return bbtDone_; }
  const std::shared_ptr<platform::WebView>& webView() const { return webView_; }
  const std::string& requestString() const { return requestString_; }

 protected:
  void setRequestString(std::string requestString) { requestString_ = std::move(requestString); }
  // The help page's path with this screen's key, put into `pattern`
  // ("%@?key=%@": the path, then the key); empty when the page is missing.
  std::string helpPageAddress(const char* pattern) const;

 private:
  std::string key_;
  std::shared_ptr<platform::BarButtonItem> bbtDone_;
  std::shared_ptr<platform::WebView> webView_;
  std::string requestString_;
};

// The help of the send screen.
class STKeyHelpViewController : public KeyHelpViewController {
 public:
  void viewDidLoad() override;
  std::string screenName() const override { return "STKeyHelpViewController"; }
};

// The help of the upload-to-server progress screen.
class UTSPKeyHelpViewController : public KeyHelpViewController {
 public:
  void viewDidLoad() override;
  std::string screenName() const override { return "UTSPKeyHelpViewController"; }
};

// The help of the upload-to-server result screen.
class UTSRKeyHelpViewController : public KeyHelpViewController {
 public:
  void viewDidLoad() override;
  std::string screenName() const override { return "UTSRKeyHelpViewController"; }
};

// The request a page screen loads for `address` (a path with its query):
// escaped as UTF-8, a file URL for a path, the local cache ignored, 10 s to
// load. nullopt when the address makes no URL.
std::optional<platform::UrlRequest> pageRequest(const std::string& address);

// What the page screens share: a white view filled by a web view that
// accepts touches and fills the page from its query (the key, the mode);
// the page at `address` loaded into it (nothing, with a
// log line, when the address makes no request); the bundle's page `name`
// of type "html" with `key` put into `pattern` (the path, then the key),
// empty when the bundle has no such page.
std::shared_ptr<platform::WebView> addPageScreenWebView(platform::ViewController& screen);
void loadPageScreenAddress(platform::WebView& web, const std::string& address);
std::string bundlePageWithKey(const char* name, const char* pattern, const std::string& key);

}  // namespace fv
