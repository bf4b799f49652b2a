#pragma once
// LTKHTTPFetcherLoggingWebViewController shows one run's fetch log page in
// a web view that fills the screen (scrolling when the page is longer). The page's links (each fetch's text
// log, copies of XML and image replies) open in the same view; while the
// view can go back, a "⏎" button on the left of the bar goes back in its
// history, and otherwise the bar shows its usual back button.
//
// Easy to get wrong: the log lives in the sandbox, so the view is granted
// only the folder that holds the page; a link out of that folder does not
// load. A page that cannot be read shows why instead of an empty screen.
// Main thread only; make with std::make_shared.

#include <memory>
#include <string>

#include "platform/core/Url.h"
#include "platform/ui/navigation/ViewController.h"
#include "platform/ui/views/WebView.h"

namespace platform {
class Label;
}

namespace fv {

class LTKHTTPFetcherLoggingWebViewController : public platform::ViewController, public platform::WebViewDelegate {
 public:
  LTKHTTPFetcherLoggingWebViewController(platform::Url url, std::string title);

  const platform::Url& url() const { return url_; }
  std::shared_ptr<platform::WebView> webView() const { return webView_; }

  void loadView() override;
  void viewDidLoad() override;

  void webViewDidFinishLoad(platform::WebView& view) override;
  void didFailLoadWithError(platform::WebView& view, const platform::Error& error) override;

 private:
  void goBack();
  // "⏎" while the web view can go back, else no left button.
  void updateBackButton();

  platform::Url url_;
  std::shared_ptr<platform::WebView> webView_;
  std::shared_ptr<platform::Label> failureLabel_;  // while the last load failed
};

}  // namespace fv
