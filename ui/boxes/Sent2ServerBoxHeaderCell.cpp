/*
 * Builds and lays out the header row of one server key: a letter view, an expiry label, four
 * right-aligned buttons and a spinner. The box fills the cell through the setters, then calls
 * setButtonActionTarget, which wires the buttons and picks buttons or spinner. Button presses go
 * to the weakly held delegate. Copy shows a clipboard alert that a timer closes, share fills a
 * lazily made ShareKeySend2Server from the cell's fields and the history, and delete asks for
 * confirmation first. The stored link, count, expiry and index path are read only when share is
 * pressed.
 */
#include "ui/boxes/Sent2ServerBoxHeaderCell.h"

#include "data/db/HistoryDBUtils.h"
#include "data/files/Utils.h"
#include "platform/core/Strings.h"
#include "platform/device/Localized.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/navigation/ViewController.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/views/Label.h"
#include "ui/frame/CopyToClipboardUtils.h"
#include "ui/frame/KeyUtils.h"
#include "ui/share/ShareKeySend2Server.h"

namespace fv {

namespace {

constexpr double kHeaderKeyX = 8;
constexpr double kHeaderKeyY = 9;
constexpr double kHeaderButtonWidth = 52;
constexpr int kHeaderTransferType = 2;  // the server's colours

// Falls back to the bold system font at the same size when Helvetica-Bold is not available.
platform::Font headerKeyFont() {
  return platform::Font::named("Helvetica-Bold", 24).value_or(platform::Font::boldSystemFont(24));
}

std::shared_ptr<platform::Button> headerButton(const char* titleKey) {
  auto button = std::make_shared<platform::Button>(platform::ButtonType::System);
  button->setTitle(platform::localized(titleKey));
  button->titleLabel()->setFont(platform::Font::systemFont(14));
  // A flexible left margin keeps the buttons tied to the right edge when the width changes.
  button->setAutoresizingMask(platform::kAutoresizingFlexibleLeftMargin);
  return button;
}

}  // namespace

Sent2ServerBoxHeaderCell::Sent2ServerBoxHeaderCell()
    : platform::TableViewCell(platform::TableViewCellStyle::Default, kIdentifier),
      viewKey_(std::make_shared<KeyLettersView>()),
      lblExpireTime_(std::make_shared<platform::Label>()),
      btnSendKey_(headerButton("sent2server_box_btn_send")),
      btnCopy_(headerButton("sent2server_box_btn_copy")),
      btnShare_(headerButton("sent2server_box_btn_share")),
      btnDelete_(headerButton("sent2server_box_btn_delete")),
      activityIndicator_(std::make_shared<platform::ActivityIndicator>(platform::ActivityIndicatorStyle::Gray)) {
  setSelectionStyle(platform::TableViewCellSelectionStyle::None);
  lblExpireTime_->setFont(platform::Font::systemFont(12));
  lblExpireTime_->setTextColor(platform::Color::darkGray());
  for (const auto& view : std::initializer_list<std::shared_ptr<platform::View>>{
           viewKey_, lblExpireTime_, btnSendKey_, btnCopy_, btnShare_, btnDelete_, activityIndicator_})
    contentView()->addSubview(view);
  activityIndicator_->setHidesWhenStopped(true);
}

Sent2ServerBoxHeaderCell::~Sent2ServerBoxHeaderCell() {
  // Detaches this cell from a delete alert that may still be showing, so a late answer does not
  // reach a destroyed cell.
  if (alertDelete_) alertDelete_->setDelegate({});
}

std::shared_ptr<Sent2ServerBoxHeaderCell> Sent2ServerBoxHeaderCell::self() {
  return std::static_pointer_cast<Sent2ServerBoxHeaderCell>(shared_from_this());
}

void Sent2ServerBoxHeaderCell::setKey(const std::optional<std::string>& key) {
  // No key leaves the previous key and its letters in place.
  if (!key) return;
  key_ = *key;
  // A reused cell still holds the letters of the key it showed before.
  for (const auto& label : keyLabels_) label->removeFromSuperview();
  keyLabels_.clear();
  // colors[i] is read for every character, so getColors must give at least one colour per
  // character.
  const auto colors = KeyUtils::getColors(key_, KeyUtils::getDarkColor(kHeaderTransferType),
                                          KeyUtils::getLightColor(kHeaderTransferType));
  const auto characters = KeyUtils::characters(key_);
  double x = kHeaderKeyX;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    auto label = std::make_shared<platform::Label>();
    label->setFont(headerKeyFont());
    label->setText(characters[i]);
    label->setTextColor(colors[i]);
    // Measured against a large box to get the letter's natural size. Letters are placed left to
    // right from x = 8, so widths 15 and 14 put them at 8 and 23, and the next one at 37.
    const platform::Size size = label->sizeThatFits(platform::Size{1000, 1000});
    label->setFrame(platform::Rect{x, kHeaderKeyY, size.width, size.height});
    x += size.width;
    viewKey_->addSubview(label);
    keyLabels_.push_back(std::move(label));
  }
}

void Sent2ServerBoxHeaderCell::setExpirationTime(std::int64_t expireTime) {
  // Zero is ignored, so a reused cell keeps the previous expiry text.
  if (expireTime == 0) return;
  expireTime_ = expireTime;
  lblExpireTime_->setText(
      platform::localized("sent2server_box_expire", {{"EXPIRE", Utils::getLocalFormatTimeString(expireTime)}}));
}

void Sent2ServerBoxHeaderCell::setButtonActionTarget(bool deleting) {
  const auto me = self();
  // Old targets are removed first so a reused cell does not gather a second action per press.
  for (const auto& button : {btnSendKey_, btnCopy_, btnDelete_}) button->removeTarget(this, platform::kControlEventTouchUpInside);
  btnShare_->removeTarget(this, platform::kControlEventTouchUpInside);
  btnSendKey_->addTarget(me, &Sent2ServerBoxHeaderCell::btnSendKeyPressed, platform::kControlEventTouchUpInside);
  btnCopy_->addTarget(me, &Sent2ServerBoxHeaderCell::btnCopyPressed, platform::kControlEventTouchUpInside);
  btnShare_->addTarget(me, &Sent2ServerBoxHeaderCell::btnSharePressed, platform::kControlEventTouchUpInside);
  btnDelete_->addTarget(me, &Sent2ServerBoxHeaderCell::btnDeletePressed, platform::kControlEventTouchUpInside);
  showSpinner(deleting);
}

void Sent2ServerBoxHeaderCell::showSpinner(bool deleting) {
  // While deleting, all four buttons are hidden and only the spinner shows.
  for (const auto& button : {btnSendKey_, btnCopy_, btnShare_, btnDelete_}) button->setHidden(deleting);
  if (deleting) {
    activityIndicator_->startAnimating();
  } else {
    activityIndicator_->stopAnimating();
  }
}

void Sent2ServerBoxHeaderCell::btnSendKeyPressed() {
  if (auto delegate = delegate_.lock()) delegate->sent2ServerBoxHeaderCellOnPressedSendKey(key_);
}

void Sent2ServerBoxHeaderCell::btnCopyPressed() {
  // The confirmation goes by itself; the timer does not hold the cell.
  std::weak_ptr<platform::AlertView> alert = CopyToClipboardUtils::copy(key_);
  // After kClipboardAlertSeconds the alert, if still up, is dismissed with index 0 and no
  // animation.
  platform::RunLoop::main()->schedule(platform::Duration(kClipboardAlertSeconds), [alert] {
    if (auto shown = alert.lock()) shown->dismissWithClickedButtonIndex(0, false);
  });
}

void Sent2ServerBoxHeaderCell::btnSharePressed(platform::Button& button) {
  // Made once and reused on later presses.
  if (!shareKeySend2Server_) shareKeySend2Server_ = ShareKeySend2Server::create();
  std::uint64_t size = 0;
  // The total size sums the file lengths of every history row under this key. An unparsable or
  // negative value adds 0, so "100", "abc" and "-5" give 100.
  for (const auto& row : HistoryDBUtils::query({HistoryDBUtils::kFileLength}, key_))
    if (!row.empty()) size += static_cast<std::uint64_t>(std::max<std::int64_t>(0, platform::parseInt64(row[0]).value_or(0)));
  shareKeySend2Server_->setParent(parent_.lock());
  shareKeySend2Server_->setKey(key_);
  shareKeySend2Server_->setExpireTime(expireTime_);
  shareKeySend2Server_->setFilesCount(filesCount_);
  shareKeySend2Server_->setFullUrl(link_);
  shareKeySend2Server_->setFileSize(size);
  platform::Rect row;
  // With no delegate the row stays a default Rect.
  if (auto delegate = delegate_.lock()) row = delegate->sent2ServerBoxHeaderCellOnPressedShare(indexPath_);
  const platform::Rect frame = button.frame();
  // The anchor takes x, width and height from the button and y from the row's rectangle in the
  // table's superview.
  shareKeySend2Server_->startFromRect(platform::Rect{frame.minX(), row.minY(), frame.width(), frame.height()});
}

void Sent2ServerBoxHeaderCell::btnDeletePressed() {
  // Cancel is index 0 and confirm is index 1, which clickedButtonAtIndex checks.
  alertDelete_ = std::make_shared<platform::AlertView>(
      platform::localized("sent2server_box_delete_alert_title", {{"KEY", key_}}),
      platform::localized("sent2server_box_delete_alert_message"),
      std::weak_ptr<platform::AlertViewDelegate>(self()), platform::localized("btn_cancel"),
      std::vector<std::string>{platform::localized("btn_confirm")});
  alertDelete_->show();
}

void Sent2ServerBoxHeaderCell::clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) {
  // Only confirm on this cell's own delete alert goes on. With no live delegate nothing is sent
  // and the spinner does not appear.
  if (&alert != alertDelete_.get() || buttonIndex != 1) return;
  auto delegate = delegate_.lock();
  if (!delegate) return;
  delegate->Sent2ServerBoxHeaderCellOnNotify(Sent2ServerBoxNotify::Delete, key_);
  showSpinner(true);
}

void Sent2ServerBoxHeaderCell::layoutSubviews() {
  platform::TableViewCell::layoutSubviews();
  const platform::Rect bounds = contentView()->bounds();
  viewKey_->setFrame(bounds);
  lblExpireTime_->setFrame(platform::Rect{kHeaderKeyX, 39, bounds.width() - 2 * kHeaderKeyX, 18});
  // The buttons sit side by side from the right, 4 in from the edge: a width of 320 gives x = 108,
  // so they span 108 to 316. Each is 34 high from y 4, and the expiry label sits below them at y
  // 39.
  double x = bounds.width() - 4 * kHeaderButtonWidth - 4;
  for (const auto& button : {btnSendKey_, btnCopy_, btnShare_, btnDelete_}) {
    button->setFrame(platform::Rect{x, 4, kHeaderButtonWidth, 34});
    x += kHeaderButtonWidth;
  }
  const platform::Size spinner = activityIndicator_->sizeThatFits(bounds.size);
  // The spinner is centred vertically, 16 in from the right, over the buttons' area.
  activityIndicator_->setFrame(platform::Rect{bounds.width() - spinner.width - 16, (bounds.height() - spinner.height) / 2,
                                              spinner.width, spinner.height});
}

}  // namespace fv
