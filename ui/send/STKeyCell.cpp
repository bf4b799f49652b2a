/*
 * A table cell that shows a transfer key as a row of separately coloured letters followed by a
 * help button, plus a help line, a countdown, and Copy, Share and QR code buttons. setKey draws
 * the letters and, on first use, wires the buttons to this cell through shared_from_this. The cell
 * must therefore already be held by a shared pointer. placeKey centres the letters and help icon
 * in the key line, and layoutSubviews lays out the other rows. Help and QR screens open from the
 * weakly held parent. The share helper is created on the first Share and cancelled when the cell
 * is destroyed.
 */
#include "ui/send/STKeyCell.h"

#include <cmath>

#include "e2e/Keys.h"
#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/device/Bundle.h"
#include "platform/device/Localized.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/navigation/ViewController.h"
#include "platform/ui/views/Label.h"
#include "ui/frame/BaseController.h"
#include "ui/frame/CopyToClipboardUtils.h"
#include "ui/frame/KeyUtils.h"
#include "ui/frame/LaterScreens.h"
#include "ui/share/GenertorQRCodeViewController.h"
#include "ui/share/ShareKeySend2Device.h"

namespace fv {

namespace {

constexpr double kKeyLineHeight = 44;
constexpr double kKeyCellMargin = 10;

// Helvetica 24 when the platform has it, otherwise the system font at 24. placeKey measures with
// this same font, so the measured widths match the drawn letters.
platform::Font keyCellFont() { return platform::Font::named("Helvetica", 24).value_or(platform::Font::systemFont(24)); }

std::shared_ptr<platform::Button> keyCellButton(const char* titleKey) {
  auto button = std::make_shared<platform::Button>(platform::ButtonType::System);
  button->setTitle(platform::localized(titleKey));
  button->titleLabel()->setFont(platform::Font::systemFont(15));
  return button;
}

// Does nothing when the parent is gone or there is no screen. A BaseController parent presents it
// inside a navigation stack; any other controller presents it modally with animation.
void presentFromCell(const std::weak_ptr<platform::ViewController>& parent,
                     std::shared_ptr<platform::ViewController> screen) {
  auto presenter = parent.lock();
  if (!presenter || !screen) return;
  if (auto base = std::dynamic_pointer_cast<BaseController>(presenter)) {
    base->presentInNavigation(std::move(screen));
    return;
  }
  presenter->presentViewController(std::move(screen), true);
}

// The drawn help icon, or the platform's info button where the bundle has
// no icon; named by the page it opens, since it shows no text.
std::shared_ptr<platform::Button> keyHelpButton() {
  auto icon = platform::Bundle::main().imageNamed("ic_help.png");
  // A Custom button shows the bundle icon; InfoDark falls back to the platform's info glyph.
  auto button = std::make_shared<platform::Button>(icon ? platform::ButtonType::Custom : platform::ButtonType::InfoDark);
  if (icon) button->setImage(std::move(icon));
  button->setAccessibilityLabel(platform::localized("help_title"));
  return button;
}

}  // namespace

// The help button is not added here. setKey puts it inside viewKey_ after the letters.
STKeyCell::STKeyCell()
    : platform::TableViewCell(platform::TableViewCellStyle::Default, kIdentifier),
      viewKey_(std::make_shared<KeyLettersView>()),
      btnKeyHelp_(keyHelpButton()),
      lblRemaindTime_(std::make_shared<platform::Label>()),
      lblHelpMessage_(std::make_shared<platform::Label>()),
      btnCopy_(keyCellButton("btn_copy")),
      btnShare_(keyCellButton("btn_share")),
      btnQRCode_(keyCellButton("btn_qrcode")) {
  setSelectionStyle(platform::TableViewCellSelectionStyle::None);
  lblRemaindTime_->setFont(platform::Font::boldSystemFont(15));
  lblRemaindTime_->setTextAlignment(platform::TextAlignment::Right);
  lblHelpMessage_->setFont(platform::Font::systemFont(13));
  lblHelpMessage_->setTextColor(platform::Color::darkGray());
  for (const auto& view : std::initializer_list<std::shared_ptr<platform::View>>{
           viewKey_, lblHelpMessage_, lblRemaindTime_, btnCopy_, btnShare_, btnQRCode_})
    contentView()->addSubview(view);
}

STKeyCell::~STKeyCell() {
  if (shareKeySend2Device_) shareKeySend2Device_->cancel();
}

std::shared_ptr<STKeyCell> STKeyCell::self() { return std::static_pointer_cast<STKeyCell>(shared_from_this()); }

void STKeyCell::connectButtons() {
  // The flag stops repeated setKey calls from adding each target again.
  if (connected_) return;
  connected_ = true;
  const auto me = self();
  btnKeyHelp_->addTarget(me, &STKeyCell::btnKeyHelpPressed, platform::kControlEventTouchUpInside);
  btnCopy_->addTarget(me, &STKeyCell::btnCopyPressed, platform::kControlEventTouchUpInside);
  btnShare_->addTarget(me, &STKeyCell::btnSharePressed, platform::kControlEventTouchUpInside);
  btnQRCode_->addTarget(me, &STKeyCell::btnQRCodePressed, platform::kControlEventTouchUpInside);
}

void STKeyCell::setKey(const std::optional<std::string>& key) {
  // A missing or empty key leaves the cell as it was, with its buttons still unwired.
  if (!key || key->empty()) return;
  connectButtons();
  // The table draws this row on every reload: the same key is drawn once.
  if (*key == key_ && !keyLabels_.empty()) return;
  key_ = *key;
  // The old letters and the help button come out, so a new key replaces the row rather than
  // extending it. The button is re-added last so it sits after the letters.
  for (const auto& label : keyLabels_) label->removeFromSuperview();
  keyLabels_.clear();
  btnKeyHelp_->removeFromSuperview();
  const auto colors =
      KeyUtils::getColors(key_, KeyUtils::getDarkColor(transferType_), KeyUtils::getLightColor(transferType_));
  const auto characters = KeyUtils::characters(key_);
  for (std::size_t i = 0; i < characters.size(); ++i) {
    auto label = std::make_shared<platform::Label>();
    label->setFont(keyCellFont());
    label->setText(characters[i]);
    // Letters beyond the colour list are drawn in black.
    label->setTextColor(i < colors.size() ? colors[i] : platform::Color::black());
    viewKey_->addSubview(label);
    keyLabels_.push_back(std::move(label));
  }
  viewKey_->addSubview(btnKeyHelp_);
  lblHelpMessage_->setText(platform::localized(encrypted_ ? "e2e_key_notice" : "enter_key"));
  placeKey();
}

void STKeyCell::setEncrypted(bool encrypted) {
  encrypted_ = encrypted;
  // Before any key is set, only the flag is stored; setKey picks the text later.
  if (!key_.empty()) lblHelpMessage_->setText(platform::localized(encrypted_ ? "e2e_key_notice" : "enter_key"));
}

void STKeyCell::placeKey() {
  const platform::Font font = keyCellFont();
  const platform::Size whole = platform::textSize(key_, font);
  const platform::Size icon = btnKeyHelp_->sizeThatFits(platform::Size{44, 44});
  // Centres the text vertically in the 44-point key line.
  const double top = (kKeyLineHeight - whole.height) * 0.5;
  // Centres letters plus icon together. With a 320-wide key view, 200-wide letters and a 24-wide
  // icon, x starts at 48, each label follows the previous one at its own measured width, and the
  // icon lands at 248.
  double x = (viewKey_->bounds().width() - (whole.width + icon.width)) * 0.5;
  for (const auto& label : keyLabels_) {
    const platform::Size size = platform::textSize(label->text(), font);
    label->setFrame(platform::Rect{x, top, size.width, size.height});
    x += size.width;
  }
  btnKeyHelp_->setFrame(platform::Rect{x, (kKeyLineHeight - icon.height) * 0.5, icon.width, icon.height});
}

void STKeyCell::setRemaindTime(double seconds) {
  // Ticks come just after each whole second, so the seconds round up: a
  // second into a ten-minute countdown reads 9:59, not 9:58.
  const int whole = seconds > 0 ? static_cast<int>(std::ceil(seconds)) : 0;
  // Gives minutes and two-digit seconds: 125.3 rounds up to 126 and reads 2:06. Zero or a negative
  // value reads 0:00.
  lblRemaindTime_->setText(platform::format("%d:%.2d", whole / 60, whole % 60));
}

void STKeyCell::btnKeyHelpPressed() {
  // The page is named by the key's digits: an encrypted key's words stay
  // out of its address.
  const auto typed = e2e::parseTypedKey(key_);
  // When the key does not parse as a typed key, the raw key is used as the page's name.
  const std::string digits = typed.ok() ? typed->lookedUp : key_;
  // With no key-help screen registered, the press does nothing.
  if (LaterScreens::shared().keyHelp)
    presentFromCell(parent_, LaterScreens::shared().keyHelp(LaterScreens::KeyHelpFrom::SendScreen, digits));
}

void STKeyCell::btnCopyPressed() {
  // The confirmation goes by itself; the timer holds neither cell nor alert.
  std::weak_ptr<platform::AlertView> alert = CopyToClipboardUtils::copy(key_);
  // If the alert is already gone when the timer fires, nothing happens.
  platform::RunLoop::main()->schedule(platform::Duration(kClipboardAlertSeconds), [alert] {
    if (auto shown = alert.lock()) shown->dismissWithClickedButtonIndex(0, false);
  });
}

void STKeyCell::btnSharePressed(platform::Button& button) {
  // One helper is kept across presses and refreshed each time with the current key, file count,
  // size and link. A missing link is passed as an empty string.
  if (!shareKeySend2Device_) shareKeySend2Device_ = ShareKeySend2Device::create();
  shareKeySend2Device_->setParent(parent_.lock());
  shareKeySend2Device_->setKey(key_);
  shareKeySend2Device_->setFilesCount(filesCount_);
  shareKeySend2Device_->setFileSize(fileSize_);
  shareKeySend2Device_->setFullUrl(link_.value_or(""));
  const platform::Rect frame = button.frame();
  // The anchor keeps the button's x, width and height, but its y is the cell's top raised by
  // kShareRectLift.
  shareKeySend2Device_->startFromRect(
      platform::Rect{frame.minX(), this->frame().minY() - kShareRectLift, frame.width(), frame.height()});
}

void STKeyCell::btnQRCodePressed() { presentFromCell(parent_, GenertorQRCodeViewController::create()); }

void STKeyCell::layoutSubviews() {
  platform::TableViewCell::layoutSubviews();
  const platform::Rect bounds = contentView()->bounds();
  viewKey_->setFrame(platform::Rect{0, 0, bounds.width(), kKeyLineHeight});
  placeKey();
  const double width = bounds.width() - 2 * kKeyCellMargin;
  // The help line takes 70% of the inner width and the countdown the other 30%, both 24 high below
  // the key line. On a 320-wide cell the inner width is 300, so the help line is 210 wide and the
  // countdown starts at x = 220, 90 wide.
  lblHelpMessage_->setFrame(platform::Rect{kKeyCellMargin, kKeyLineHeight, width * 0.7, 24});
  lblRemaindTime_->setFrame(platform::Rect{kKeyCellMargin + width * 0.7, kKeyLineHeight, width * 0.3, 24});
  // The three buttons split the inner width equally: at 300 they are each 100 wide at x = 10, 110
  // and 210, and 72 down.
  const double buttonWidth = width / 3;
  double x = kKeyCellMargin;
  for (const auto& button : {btnCopy_, btnShare_, btnQRCode_}) {
    button->setFrame(platform::Rect{x, kKeyLineHeight + 28, buttonWidth, 36});
    x += buttonWidth;
  }
}

}  // namespace fv
