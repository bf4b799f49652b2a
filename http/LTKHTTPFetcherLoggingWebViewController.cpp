/*
 * Shows a local HTML log page in a full-screen web view that may read sibling files from its own
 * folder, with the controller acting as the web view's delegate. Each finished or failed load
 * refreshes a left bar button that steps back through the page history. A failed load that was not
 * a cancellation shows a wrapped error label at the top, and the next successful load removes it.
 */
#include "http/LTKHTTPFetcherLoggingWebViewController.h"

#include <filesystem>

#include "platform/net/UrlError.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/views/Label.h"

namespace fv {

namespace {

constexpr const char* kLogPageBackTitle = "\xe2\x8f\x8e";  // U+23CE

}  // namespace

// Only the title and layout edges are set here; the views are built later in loadView.
LTKHTTPFetcherLoggingWebViewController::LTKHTTPFetcherLoggingWebViewController(platform::Url url, std::string title)
    : url_(std::move(url)) {
  setTitle(std::move(title));
  // The page starts below the bars rather than under them.
  setEdgesForExtendedLayout(platform::kRectEdgeNone);
}

void LTKHTTPFetcherLoggingWebViewController::loadView() {
  const platform::Rect bounds = platform::Screen::main().bounds();
  auto container = std::make_shared<platform::View>(bounds);
  // The web view is kept in webView_ because viewDidLoad, goBack and updateBackButton all use it,
  // so loadView has to run before any of them.
  webView_ = std::make_shared<platform::WebView>(bounds);
  webView_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleHeight);
  container->addSubview(webView_);
  setView(container);
}

void LTKHTTPFetcherLoggingWebViewController::viewDidLoad() {
  // shared_from_this needs the controller to be owned by a shared_ptr by the time its view loads.
  webView_->setDelegate(std::static_pointer_cast<LTKHTTPFetcherLoggingWebViewController>(shared_from_this()));
  // The page's neighbours (text logs, copies of replies) are in its folder.
  const std::string folder = std::filesystem::path(url_.filePath()).parent_path().string();
  webView_->loadFileUrl(url_, platform::Url::fileUrl(folder));
}

void LTKHTTPFetcherLoggingWebViewController::webViewDidFinishLoad(platform::WebView&) {
  // std::exchange clears the member before the label is removed, so a later failure builds a new
  // label.
  if (failureLabel_) std::exchange(failureLabel_, nullptr)->removeFromSuperview();
  updateBackButton();
}

void LTKHTTPFetcherLoggingWebViewController::didFailLoadWithError(platform::WebView&, const platform::Error& error) {
  updateBackButton();
  if (error.domain() == platform::kUrlErrorDomain && error.code() == platform::UrlErrorCode::Cancelled)
    return;  // another page took its place
  if (!failureLabel_) {
    // The label is inset 12 points on each side, hence the width minus 24.
    failureLabel_ = std::make_shared<platform::Label>(platform::Rect{12, 12, view()->bounds().width() - 24, 120});
    failureLabel_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth);
    failureLabel_->setNumberOfLines(0);
    view()->addSubview(failureLabel_);
  }
  failureLabel_->setText("The log page could not be opened: " + error.localizedDescription());
  platform::Rect frame = failureLabel_->frame();
  // Only the height changes, taken from what sizeThatFits reports for the label's current width.
  frame.size.height = failureLabel_->sizeThatFits(platform::Size{frame.width(), 0}).height;
  failureLabel_->setFrame(frame);  // the text from the top, not centred
}

void LTKHTTPFetcherLoggingWebViewController::goBack() {
  if (webView_->canGoBack()) webView_->goBack();
}

void LTKHTTPFetcherLoggingWebViewController::updateBackButton() {
  if (!webView_->canGoBack()) {
    // With no history the button is removed, so the first page shows none.
    navigationItem().setLeftBarButtonItem(nullptr);
    return;
  }
  // A new item is made on each update and replaces the previous one.
  auto back = platform::BarButtonItem::withTitle(kLogPageBackTitle);
  back->setTarget(std::static_pointer_cast<LTKHTTPFetcherLoggingWebViewController>(shared_from_this()),
                  &LTKHTTPFetcherLoggingWebViewController::goBack);
  navigationItem().setLeftBarButtonItem(back);
}

}  // namespace fv
