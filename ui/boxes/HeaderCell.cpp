/*
 * Heads one past send in a table: a bold two-line label with the send time, a "send again" button
 * and a delete button that asks for confirmation first. drawDateTaime stores the time and whether
 * sending is allowed, wires the buttons to the cell the first time it is called, and leaves the
 * drawing to a task posted to the main run loop. Both buttons and the confirmation report to a
 * weakly held delegate with the cell's key, which is read and written under keyMutex_. The cell
 * must be owned by a shared_ptr, because self() relies on shared_from_this.
 */
#include "ui/boxes/HeaderCell.h"

#include "data/files/Utils.h"
#include "platform/core/Mutex.h"
#include "platform/device/Localized.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/views/Label.h"

namespace fv {

namespace {
constexpr double kSentHeaderButtonWidth = 84;
}  // namespace

HeaderCell::HeaderCell()
    : platform::TableViewCell(platform::TableViewCellStyle::Default, kIdentifier),
      lblDateTime_(std::make_shared<platform::Label>()),
      btnSend_(std::make_shared<platform::Button>(platform::ButtonType::System)),
      btnDelete_(std::make_shared<platform::Button>(platform::ButtonType::System)) {
  setSelectionStyle(platform::TableViewCellSelectionStyle::None);
  lblDateTime_->setFont(platform::Font::boldSystemFont(14));
  lblDateTime_->setNumberOfLines(2);
  btnSend_->setTitle(platform::localized("btn_send_again"));
  btnDelete_->setTitle(platform::localized("btn_delete"));
  for (const auto& view : std::initializer_list<std::shared_ptr<platform::View>>{lblDateTime_, btnSend_, btnDelete_})
    contentView()->addSubview(view);
  // The send button starts hidden and disabled; only drawSendButton, run after drawDateTaime,
  // shows it.
  btnSend_->setHidden(true);
  btnSend_->setEnabled(false);
}

HeaderCell::~HeaderCell() {
  // The delegate is cleared before dismissing, so a late answer from the alert cannot reach a cell
  // that is being destroyed.
  if (alertDelete_) {
    alertDelete_->setDelegate({});
    alertDelete_->dismissWithClickedButtonIndex(0, false);
  }
}

// This throws std::bad_weak_ptr if the cell is not owned by a shared_ptr. It also cannot work
// inside the constructor, which is why the buttons get their targets later.
std::shared_ptr<HeaderCell> HeaderCell::self() { return std::static_pointer_cast<HeaderCell>(shared_from_this()); }

std::string HeaderCell::key() const {
  platform::MutexLock lock(keyMutex_);
  return key_;
}

void HeaderCell::setKey(std::string key) {
  platform::MutexLock lock(keyMutex_);
  key_ = std::move(key);
}

void HeaderCell::drawDateTaime(std::int64_t dateTime, bool isEnableSend) {
  dateTime_ = dateTime;
  isEnableSend_ = isEnableSend;
  // A reused cell receives drawDateTaime again for each row, and the flag keeps the targets from
  // being added a second time.
  if (!targetsSet_) {
    targetsSet_ = true;
    btnSend_->addTarget(self(), &HeaderCell::onPressedSend, platform::kControlEventTouchUpInside);
    btnDelete_->addTarget(self(), &HeaderCell::onPressedDelete, platform::kControlEventTouchUpInside);
  }
  // The task holds the cell through bindWeak, so a cell that has been released before the loop's
  // next turn is not drawn.
  platform::RunLoop::main()->post(platform::bindWeak(self(), [](HeaderCell& cell) {
    cell.drawDateTime();
    cell.drawSendButton();
  }));
}

void HeaderCell::drawDateTime() { lblDateTime_->setText(Utils::getLocalFormatTimeString(dateTime_)); }

void HeaderCell::drawSendButton() {
  btnSend_->setEnabled(isEnableSend_);
  btnSend_->setHidden(!isEnableSend_);
}

void HeaderCell::onPressedSend() {
  if (auto delegate = delegate_.lock()) delegate->headerCellOnSend(key());
}

void HeaderCell::onPressedDelete() {
  // The alert is built once and kept for later presses.
  if (!alertDelete_)
    alertDelete_ = std::make_shared<platform::AlertView>(
        platform::localized("delete_history_title"), platform::localized("delete_history_message"),
        std::weak_ptr<platform::AlertViewDelegate>(self()), platform::localized("btn_cancel"),
        std::vector<std::string>{platform::localized("btn_confirm")});
  // Showing it only when it is not already visible keeps a second tap from stacking another copy.
  if (!alertDelete_->isVisible()) alertDelete_->show();
}

void HeaderCell::clickedButtonAtIndex(platform::AlertView&, int buttonIndex) {
  // Only index 1 counts as a confirmation; any other index is ignored.
  if (buttonIndex != 1) return;
  if (auto delegate = delegate_.lock()) delegate->headerCellOnDelete(key());
}

void HeaderCell::layoutSubviews() {
  platform::TableViewCell::layoutSubviews();
  const platform::Rect bounds = contentView()->bounds();
  // The buttons take 2 * 84 + 8 = 176 points on the right. With a width of 320, the label runs
  // from x=12 with width 132, send sits at 144, and delete sits at 320 - 84 - 8 = 228, which
  // leaves an 8-point right margin.
  const double buttons = 2 * kSentHeaderButtonWidth + 8;
  lblDateTime_->setFrame(platform::Rect{12, 0, bounds.width() - buttons - 12, bounds.height()});
  btnSend_->setFrame(platform::Rect{bounds.width() - buttons, 8, kSentHeaderButtonWidth, 44});
  btnDelete_->setFrame(platform::Rect{bounds.width() - kSentHeaderButtonWidth - 8, 8, kSentHeaderButtonWidth, 44});
}

}  // namespace fv
