/*
 * Builds two progress table cells: a plain one with only a centered spinner, and an active one
 * that adds a two-line message and a cancel button. Each constructor turns off selection and adds
 * the subviews, and layoutSubviews places them from the content view's bounds. The active cell
 * gets its cancel handling from load, which sends taps to btnCancelPressed and on to the delegate.
 * loadMessages starts the active spinner and sets the localized button title.
 */
#include "ui/progress/VCCProgress.h"

#include <algorithm>

#include "platform/device/Localized.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/controls/Control.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/views/Label.h"

namespace fv {

namespace {
// Both cells draw the spinner as a square of this side.
constexpr double kVccSpinnerSide = 20;
constexpr double kActiveMargin = 10;
constexpr double kActiveButtonWidth = 90;
constexpr double kActiveButtonHeight = 32;
}  // namespace

VCCProgress::VCCProgress(platform::TableViewCellStyle style, std::string reuseIdentifier)
    : platform::TableViewCell(style, std::move(reuseIdentifier)),
      aivProgress_(std::make_shared<platform::ActivityIndicator>(platform::ActivityIndicatorStyle::Gray)) {
  setSelectionStyle(platform::TableViewCellSelectionStyle::None);
  contentView()->addSubview(aivProgress_);
  // This spinner runs from construction, while the active cell's starts only in loadMessages.
  aivProgress_->startAnimating();
}

void VCCProgress::layoutSubviews() {
  platform::TableViewCell::layoutSubviews();
  const platform::Rect bounds = contentView()->bounds();
  // Centers the spinner: a 320×44 content view puts it at (150, 12).
  aivProgress_->setFrame(platform::Rect{(bounds.width() - kVccSpinnerSide) / 2, (bounds.height() - kVccSpinnerSide) / 2,
                                        kVccSpinnerSide, kVccSpinnerSide});
}

std::shared_ptr<VCCActiveProgress> VCCActiveProgress::load() {
  auto cell = std::make_shared<VCCActiveProgress>();
  // Wired here rather than in the constructor because the target is the shared cell itself, so a
  // cell built with the constructor alone gets no cancel handling.
  cell->btnCancel_->addTarget(cell, &VCCActiveProgress::btnCancelPressed, platform::kControlEventTouchUpInside);
  return cell;
}

VCCActiveProgress::VCCActiveProgress()
    : platform::TableViewCell(platform::TableViewCellStyle::Default, kIdentifier),
      aivProg_(std::make_shared<platform::ActivityIndicator>(platform::ActivityIndicatorStyle::Gray)),
      lblMessage_(std::make_shared<platform::Label>()),
      btnCancel_(std::make_shared<platform::Button>(platform::ButtonType::System)) {
  setSelectionStyle(platform::TableViewCellSelectionStyle::None);
  lblMessage_->setFont(platform::Font::systemFont(15));
  lblMessage_->setNumberOfLines(2);
  for (const auto& view :
       std::initializer_list<std::shared_ptr<platform::View>>{aivProg_, lblMessage_, btnCancel_})
    contentView()->addSubview(view);
}

void VCCActiveProgress::loadMessages() {
  aivProg_->startAnimating();
  const std::string cancel = platform::localized("btn_cancel");
  btnCancel_->setTitle(cancel, platform::kControlStateNormal);
  // The same title for both states keeps the text unchanged while the button is pressed.
  btnCancel_->setTitle(cancel, platform::kControlStateHighlighted);
}

void VCCActiveProgress::setMessage(const std::string& message) { lblMessage_->setText(message); }

void VCCActiveProgress::btnCancelPressed() {
  // With no delegate set, the tap is dropped.
  if (auto listener = delegate()) listener->VCCActiveProgressCancel();
}

// A row as high as a search's shows the button under the message; a lower
// one (a send's) keeps all three on one line.
void VCCActiveProgress::layoutSubviews() {
  platform::TableViewCell::layoutSubviews();
  const platform::Rect bounds = contentView()->bounds();
  // Worked example for a 320×44 one-line row: spinner at y 12, message from x 40 to 210 (width
  // 170), button at x 220, y 6.
  const bool twoLines = bounds.height() >= getHeightOfSearching();
  const double lineHeight = twoLines ? bounds.height() / 2 : bounds.height();
  const double spinnerTop = (lineHeight - kVccSpinnerSide) / 2;
  aivProg_->setFrame(platform::Rect{kActiveMargin, spinnerTop, kVccSpinnerSide, kVccSpinnerSide});
  const double messageLeft = kActiveMargin * 2 + kVccSpinnerSide;
  const double messageRight = twoLines ? bounds.width() - kActiveMargin
                                       : bounds.width() - kActiveMargin * 2 - kActiveButtonWidth;
  // The width is clamped at zero so a narrow row cannot produce a negative frame.
  lblMessage_->setFrame(platform::Rect{messageLeft, 0, std::max(0.0, messageRight - messageLeft), lineHeight});
  const double buttonTop = twoLines ? lineHeight + (lineHeight - kActiveButtonHeight) / 2
                                    : (lineHeight - kActiveButtonHeight) / 2;
  // In two-line mode the button is centered horizontally in the lower half.
  const double buttonLeft = twoLines ? (bounds.width() - kActiveButtonWidth) / 2
                                     : bounds.width() - kActiveMargin - kActiveButtonWidth;
  btnCancel_->setFrame(platform::Rect{buttonLeft, buttonTop, kActiveButtonWidth, kActiveButtonHeight});
}

}  // namespace fv
