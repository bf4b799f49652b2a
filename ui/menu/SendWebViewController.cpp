/*
 * Shows a bundled web page explaining how to receive files on a computer. setKey stores the key
 * and the optional short link, and viewDidLoad builds the page address from them and the
 * configured web server, then loads it. Done dismisses the screen. setKey has to be called before
 * the view loads, because the address is built only in viewDidLoad.
 */
#include "ui/menu/SendWebViewController.h"

#include "data/prefs/PrefManager.h"
#include "platform/core/Format.h"
#include "platform/core/Url.h"
#include "platform/device/Localized.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/views/WebView.h"
#include "ui/menu/KeyHelpViewController.h"

namespace fv {

SendWebViewController::SendWebViewController()
    : FVUIViewController("SendWebViewController"),
      bbtDone_(platform::BarButtonItem::system(platform::BarButtonSystemItem::Done)) {
  // The page starts below the navigation bar, not under it.
  setEdgesForExtendedLayout(platform::kRectEdgeNone);
}

void SendWebViewController::setKey(std::string key, std::optional<std::string> shortUrl) {
  key_ = std::move(key);
  // An empty short link is stored as no link, so viewDidLoad never appends an empty shorturl
  // parameter.
  if (shortUrl && shortUrl->empty()) shortUrl.reset();
  shortUrl_ = std::move(shortUrl);
}

void SendWebViewController::viewDidLoad() {
  FVUIViewController::viewDidLoad();
  setTitle(platform::localized("mvsnd_sendto_pc_btn"));
  bbtDone_->setTarget(std::static_pointer_cast<SendWebViewController>(shared_from_this()),
                      &SendWebViewController::doAction);
  navigationItem().setRightBarButtonItem(bbtDone_);
  webView_ = addPageScreenWebView(*this);
  std::string address = bundlePageWithKey("send_web", "%@?key=%@", key_);
  // Parameters are appended only to a non-empty address, so key "K" with link "S" reads
  // ...?key=K&shorturl=S&web=... .
  if (!address.empty() && shortUrl_) address = platform::format("%@&shorturl=%@", address, *shortUrl_);
  // The home page of the server in use, where the computer types the key.
  if (!address.empty()) {
    address = platform::format("%@&web=%@", address, platform::percentEscape(PrefManager::getWebServer(), "&#+=%"));
  }
  loadPageScreenAddress(*webView_, address);
}

void SendWebViewController::doAction(platform::BarButtonItem& sender) {
  if (&sender == bbtDone_.get()) dismissViewController(true);
}

}  // namespace fv
