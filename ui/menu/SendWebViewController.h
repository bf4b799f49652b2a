#pragma once
// SendWebViewController shows the application's page "send_web.html" with
// a key and, when there is one, its short link: how to receive the files on
// a computer. Done closes it. The page is loaded like the key help page
// (UTF-8 escapes, the local cache ignored, 10 s).
//
// Main thread only; make it with std::make_shared.

#include <memory>
#include <optional>
#include <string>

#include "ui/frame/FVUIViewController.h"

namespace platform {
class BarButtonItem;
class WebView;
}  // namespace platform

namespace fv {

class SendWebViewController : public FVUIViewController {
 public:
  SendWebViewController();

  // Keeps the key and, when given, the short link.
  void setKey(std::string key, std::optional<std::string> shortUrl = std::nullopt);
  const std::string& key() const { return key_; }
  const std::optional<std::string>& shortUrl() const { return shortUrl_; }

  void viewDidLoad() override;
  std::string screenName() const override { return "SendWebViewController"; }

  // Closes the screen when `sender` is the Done button.
  void doAction(platform::BarButtonItem& sender);

  const std::shared_ptr<platform::BarButtonItem>& bbtDone() const { return bbtDone_; }
  const std::shared_ptr<platform::WebView>& webView() const { return webView_; }

 private:
  std::string key_;
  std::optional<std::string> shortUrl_;
  std::shared_ptr<platform::BarButtonItem> bbtDone_;
  std::shared_ptr<platform::WebView> webView_;
};

}  // namespace fv
