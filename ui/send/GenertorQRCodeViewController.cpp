/*
 * Shows the current transfer's link as a QR code on a white screen, with a message above it and a
 * spinner where the code will appear. viewDidAppear reads the link and the image view's width on
 * the main thread. genQRCode then encodes and builds the bitmap on a background queue. The image
 * goes back through the main run loop to drawQRCode, but only if the screen still exists. Done
 * dismisses the screen, and generationsFinished_ counts the results drawn.
 */
#include "ui/send/GenertorQRCodeViewController.h"

#include <cmath>
#include <cstring>

#include "analytics/StatusEvent.h"
#include "platform/device/Localized.h"
#include "platform/media/Image.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"
#include "qrcode/ZembraEncoder.h"
#include "ui/BaseController.h"

namespace fv {

namespace {

// Sizes in points: the code's largest side, the margin around the views, and the message's height.
constexpr double kQRCodeSide = 240;
constexpr double kQRCodeMargin = 20;
constexpr double kQRMessageHeight = 60;

// The link of the session's upload, through the application's delegate.
std::optional<std::string> currentTransferLink() {
  // The cast gives null when the app delegate is not a TransferSessionOwner. That case, like a
  // delegate with no transfer manager, yields no link.
  auto owner = std::dynamic_pointer_cast<TransferSessionOwner>(platform::Application::sharedApplication().delegate());
  auto session = owner ? owner->transferManager() : nullptr;
  if (!session) return std::nullopt;
  return session->getLink();
}

}  // namespace

std::shared_ptr<GenertorQRCodeViewController> GenertorQRCodeViewController::create() {
  auto screen = std::make_shared<GenertorQRCodeViewController>();
  screen->bbtDone_ = platform::BarButtonItem::system(platform::BarButtonSystemItem::Done);
  // Done is wired to this screen's own handler, which dismisses it.
  screen->bbtDone_->setTarget(screen, &GenertorQRCodeViewController::onPressedDone);
  return screen;
}

GenertorQRCodeViewController::GenertorQRCodeViewController() : FVUIViewController("GenertorQRCodeViewController") {
  // The message sits at the top: below the navigation bar, not under it.
  setEdgesForExtendedLayout(platform::kRectEdgeNone);
}

void GenertorQRCodeViewController::viewDidLoad() {
  FVUIViewController::viewDidLoad();
  view()->setBackgroundColor(platform::Color::white());

  lblMessage_ = std::make_shared<platform::Label>();
  lblMessage_->setTextAlignment(platform::TextAlignment::Center);
  lblMessage_->setNumberOfLines(0);
  lblMessage_->setFont(platform::Font::systemFont(15));
  ivQRCode_ = std::make_shared<platform::ImageView>();
  aivGenerating_ = std::make_shared<platform::ActivityIndicator>(platform::ActivityIndicatorStyle::Gray);
  // Stopping alone would leave the spinner showing, so drawQRCode hides it explicitly.
  aivGenerating_->setHidesWhenStopped(false);
  for (const auto& subview : std::initializer_list<std::shared_ptr<platform::View>>{lblMessage_, ivQRCode_, aivGenerating_}) {
    // Flexible side margins keep the three views centred when the view's width changes after this
    // layout.
    subview->setAutoresizingMask(platform::kAutoresizingFlexibleLeftMargin | platform::kAutoresizingFlexibleRightMargin);
    view()->addSubview(subview);
  }
  layoutQRCodeViews();

  setTitle(platform::localized("mvrcv_input_file_scan_qrcode_title"));
  navigationItem().setRightBarButtonItem(bbtDone_);
  lblMessage_->setText(platform::localized("mvsnd_sendto_gen_qrcode_comment"));
}

void GenertorQRCodeViewController::layoutQRCodeViews() {
  const platform::Rect bounds = view()->bounds();
  // The code never exceeds 240. On a 320-wide view, 320−40 = 280, so the side is 240, x =
  // (320−240)/2 = 40 and y = 2·20+60 = 100. On a 260-wide view the side shrinks to 220.
  const double side = std::min(kQRCodeSide, bounds.width() - 2 * kQRCodeMargin);
  lblMessage_->setFrame({kQRCodeMargin, kQRCodeMargin, bounds.width() - 2 * kQRCodeMargin, kQRMessageHeight});
  ivQRCode_->setFrame({(bounds.width() - side) / 2, 2 * kQRCodeMargin + kQRMessageHeight, side, side});
  aivGenerating_->setCenter(ivQRCode_->frame().center());
}

void GenertorQRCodeViewController::viewDidAppear(bool animated) {
  FVUIViewController::viewDidAppear(animated);
  aivGenerating_->setHidden(false);
  aivGenerating_->startAnimating();
  // Both are main-thread state: read here, handed to the background work.
  const auto link = currentTransferLink();
  // A width of 0 makes genQRCode return no image.
  const int width = ivQRCode_ ? static_cast<int>(ivQRCode_->frame().width()) : 0;
  std::weak_ptr<GenertorQRCodeViewController> weakSelf =
      std::static_pointer_cast<GenertorQRCodeViewController>(shared_from_this());
  // generationQueue_ replaces the global queue when it is set.
  auto queue = generationQueue_ ? generationQueue_ : platform::DispatchQueue::global();
  queue->async([weakSelf, link, width] {
    auto image = genQRCode(link, width);
    // Views are touched only on the main loop. The weak pointer means a dismissed screen is
    // neither kept alive nor drawn into.
    platform::RunLoop::main()->post([weakSelf, image = std::move(image)] {
      if (auto self = weakSelf.lock()) self->drawQRCode(image);
    });
  });
  // Every appearance starts a new generation and records one open-QR-code click.
  StatusEvent::sharedInstance().onClick(static_cast<std::int32_t>(StatusEventClickCode::OpenQrCode));
}

void GenertorQRCodeViewController::onPressedDone() { dismissViewController(true); }

std::shared_ptr<const platform::Image> GenertorQRCodeViewController::genQRCode(const std::optional<std::string>& link,
                                                                              int width) {
  // No link, an empty link or a non-positive width gives a null image. drawQRCode still stops the
  // spinner and counts it.
  if (!link || link->empty() || width <= 0) return nullptr;
  const auto code = ZembraEncoder::encode(*link, width);  // none when the symbol is wider than `width`
  if (!code) return nullptr;
  auto bitmap = platform::Bitmap::create(code->width, code->height);
  if (!bitmap) return nullptr;
  // The encoder's RGBA bytes go straight into a bitmap created with the code's own width and
  // height.
  std::memcpy(bitmap->data(), code->rgba.data(), code->rgba.size());
  return std::make_shared<const platform::Image>(std::move(*bitmap));
}

void GenertorQRCodeViewController::drawQRCode(std::shared_ptr<const platform::Image> image) {
  qrCode_ = std::move(image);
  ivQRCode_->setImage(qrCode_);
  aivGenerating_->stopAnimating();
  aivGenerating_->setHidden(true);
  // Null results are counted too, so this counts finished generations rather than images shown.
  ++generationsFinished_;
}

}  // namespace fv
