/*
 * Lays out, draws and runs an action sheet whose buttons are indexed destructive first, then the
 * others, then cancel. On a pad it is a popover beside an anchor and shows no cancel row;
 * elsewhere it sits at the window's bottom with cancel in a separate rounded row. shownButtons
 * fixes which indices appear and in what order; placement sizes the sheet, and buttonRows frames
 * each row for drawing, hit tests and printing. present and dismissal call the delegate's
 * will-methods at once and post the did-methods to the main run loop.
 */
#include "platform/ui/alerts/ActionSheet.h"

#include <algorithm>
#include <cmath>

#include "platform/core/Strings.h"
#include "platform/device/Device.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/drawing/GraphicsContext.h"
#include "platform/ui/navigation/NavigationBar.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/Window.h"

namespace platform {

namespace {

constexpr double kSheetMargin = 8;
constexpr double kSheetButtonHeight = 44;
constexpr double kSheetPopoverWidth = 272;
// The widest a sheet gets, centred, in a wide window (a desktop's, full
// screen): rows that ran across the whole screen put a label half a metre
// from its edges. A phone's window, even on its side, is narrower.
constexpr double kSheetMostWidth = 600;
const Font kSheetTitleFont = Font::systemFont(13);

}  // namespace

// With all three kinds of title given, for example Delete, Share and Cancel, the indices are 0, 1
// and 2, destructiveIndex_ is 0, cancelIndex_ is 2 and firstOtherButtonIndex is 1.
ActionSheet::ActionSheet(std::string title, std::weak_ptr<ActionSheetDelegate> delegate,
                         std::optional<std::string> cancelButtonTitle, std::optional<std::string> destructiveButtonTitle,
                         std::vector<std::string> otherButtonTitles)
    : delegate_(std::move(delegate)) {
  // Drawing fills only rounded shapes or the popover frame, so the corners must stay transparent.
  setOpaque(false);
  setTitle(title);
  if (destructiveButtonTitle) {
    destructiveIndex_ = 0;
    buttons_.push_back(toValidUtf8(*destructiveButtonTitle));
  }
  for (auto& other : otherButtonTitles) buttons_.push_back(toValidUtf8(other));
  if (cancelButtonTitle) {
    cancelIndex_ = numberOfButtons();
    buttons_.push_back(toValidUtf8(*cancelButtonTitle));
  }
}


int ActionSheet::firstOtherButtonIndex() const {
  for (int i = 0; i < numberOfButtons(); ++i)
    if (i != cancelIndex_ && i != destructiveIndex_) return i;
  return -1;
}

bool ActionSheet::asPopover() const {
  return Device::current().userInterfaceIdiom() == InterfaceIdiom::Pad;
}

std::vector<int> ActionSheet::shownButtons() const {
  std::vector<int> order;
  for (int i = 0; i < numberOfButtons(); ++i)
    if (i != cancelIndex_) order.push_back(i);
  // In a popover the cancel index is left out, so a tap outside is the only way to cancel;
  // elsewhere cancel is moved to the end.
  if (cancelIndex_ >= 0 && cancelIndex_ < numberOfButtons() && !asPopover()) order.push_back(cancelIndex_);
  return order;
}

double ActionSheet::contentHeight() const {
  const double titleHeight =
      title_.empty()
          ? 0
          : textSize(title_, kSheetTitleFont, Size{kSheetPopoverWidth - 32, 0}, LineBreakMode::WordWrap).height + 24;
  const auto shown = shownButtons();
  const bool cancelApart = !asPopover() && cancelIndex_ >= 0 && cancelIndex_ < numberOfButtons();
  // For example, with no title and three shown buttons with cancel apart, the height is 3 × 44 + 8
  // = 140.
  return titleHeight + static_cast<double>(shown.size()) * kSheetButtonHeight + (cancelApart ? kSheetMargin : 0);
}

Rect ActionSheet::placement(Size window) const {
  const double height = std::min(contentHeight(), window.height - 2 * kSheetMargin);
  if (!asPopover()) {
    // In a 1280-point-wide window the width is capped at 600 with x = round(680 / 2) = 340; in a
    // 375-point-wide window it is 359 with x = 8.
    const double width = std::min(window.width - 2 * kSheetMargin, kSheetMostWidth);
    return {std::round((window.width - width) / 2), window.height - kSheetMargin - height, width, height};
  }
  const Rect anchor = anchor_.value_or(Rect{window.width / 2, window.height / 2, 0, 0});
  // The popover geometry is kept in popover_ because draw needs the same frame and arrow later.
  popover_ = placePopover(Size{kSheetPopoverWidth, height}, anchor, window, kPopoverArrowDirectionAny);
  return popover_.box;
}

void ActionSheet::present(std::optional<Rect> anchor) {
  checkMainThread("ActionSheet::show");
  // Presenting a sheet that is already visible does nothing, so the delegate is not told twice.
  if (isVisible()) return;
  anchor_ = anchor;
  auto self = std::static_pointer_cast<ActionSheet>(shared_from_this());
  if (auto d = delegate_.lock()) d->willPresentActionSheet(*this);
  presentPanel();
  // The posted block holds self, so the sheet lives until the block runs. didPresent fires only if
  // the sheet is still visible then, so a dismissal in between suppresses it.
  RunLoop::main()->post([self] {
    if (auto d = self->delegate_.lock(); d && self->isVisible()) d->didPresentActionSheet(*self);
  });
}

void ActionSheet::showInView(const View& view) {
  present(view.convertRectTo(Rect{view.bounds().center(), Size{}}, nullptr));
}

void ActionSheet::showFromRect(const Rect& rect, const View& view, bool) { present(view.convertRectTo(rect, nullptr)); }

void ActionSheet::showFromBarButtonItem(const BarButtonItem& item, bool) {
  present(frameOfBarButtonItemOnScreen(item));
}

void ActionSheet::dismissWithClickedButtonIndex(int index, bool) {
  checkMainThread("ActionSheet::dismissWithClickedButtonIndex");
  if (!isVisible()) return;
  auto self = std::static_pointer_cast<ActionSheet>(shared_from_this());
  if (auto d = delegate_.lock()) d->willDismissWithButtonIndex(*this, index);
  removePanel();
  RunLoop::main()->post([self, index] {
    if (auto d = self->delegate_.lock()) d->didDismissWithButtonIndex(*self, index);
  });
}

bool ActionSheet::tapOutside() {
  checkMainThread("ActionSheet::tapOutside");
  if (!asPopover() || !isTopPanel()) return false;
  // The local reference keeps the sheet alive while delegate callbacks run, even if they drop
  // their own references to it.
  auto self = std::static_pointer_cast<ActionSheet>(shared_from_this());
  const int index = cancelIndex_ < numberOfButtons() ? cancelIndex_ : -1;
  if (auto d = delegate_.lock()) d->clickedButtonAtIndex(*this, index);
  dismissWithClickedButtonIndex(index, true);
  return true;
}

bool ActionSheet::tapButton(int index) {
  checkMainThread("ActionSheet::tapButton");
  if (!isTopPanel() || index < 0 || index >= numberOfButtons()) return false;
  auto self = std::static_pointer_cast<ActionSheet>(shared_from_this());
  if (auto d = delegate_.lock()) d->clickedButtonAtIndex(*this, index);
  dismissWithClickedButtonIndex(index, true);
  return true;
}

void ActionSheet::draw(GraphicsContext& context, const Rect&) {
  const Rect b = bounds();
  const auto shown = shownButtons();
  // The cancel row counts as apart only when it was put last, which never happens for a popover.
  const bool cancelApart = !shown.empty() && shown.back() == cancelIndex_;
  const double mainHeight = b.height() - (cancelApart ? kSheetButtonHeight + kSheetMargin : 0);
  if (asPopover()) {
    // popover_ is in window coordinates, so it is shifted by the sheet's own origin to draw in
    // local coordinates.
    drawPopoverFrame(context, popover_, Point{-frame().minX(), -frame().minY()}, Color::grey(0.97));
  } else {
    context.beginPath();
    // The main background stops above the cancel row and its gap; the cancel row gets its own
    // white rounded rectangle.
    context.addRoundedRect(Rect{0, 0, b.width(), mainHeight}, 7);
    context.setFillColor(Color::grey(0.97));
    context.fillPath();
  }
  if (!title_.empty()) {
    const double h = titleHeight();
    context.setFillColor(Color::grey(0.56));
    context.drawText(title_, Rect{16, 12, b.width() - 32, h - 24}, kSheetTitleFont, TextAlignment::Center,
                     LineBreakMode::WordWrap);
  }
  for (const Row& row : buttonRows()) {
    const int index = row.index;
    const double y = row.frame.minY();
    if (index == cancelIndex_ && cancelApart) {
      context.beginPath();
      context.addRoundedRect(row.frame, 7);
      context.setFillColor(Color::white());
      context.fillPath();
    } else if (y > 0) {
      context.setFillColor(Color::grey(0.8));
      context.fillRect(Rect{0, y, b.width(), 0.5});
    }
    const Font font = index == cancelIndex_ ? Font::boldSystemFont(20) : Font::systemFont(20);
    context.setFillColor(index == destructiveIndex_ ? Color::rgb255(255, 59, 48) : tintColor());
    context.drawText(buttons_[static_cast<std::size_t>(index)],
                     Rect{8, y + (kSheetButtonHeight - font.lineHeight()) / 2, b.width() - 16, font.lineHeight() + 1},
                     font, TextAlignment::Center, LineBreakMode::TruncatingMiddle, 1);
  }
}

double ActionSheet::titleHeight() const {
  if (title_.empty()) return 0;
  return textSize(title_, kSheetTitleFont, Size{bounds().width() - 32, 0}, LineBreakMode::WordWrap).height + 24;
}

std::vector<ActionSheet::Row> ActionSheet::buttonRows() const {
  const auto shown = shownButtons();
  const bool cancelApart = !shown.empty() && shown.back() == cancelIndex_;
  std::vector<Row> rows;
  double y = titleHeight();
  for (int index : shown) {
    // The extra margin opens the gap before cancel. For example, with a 40-point title and cancel
    // at index 2, rows start at 40, 84 and 136.
    if (index == cancelIndex_ && cancelApart) y += kSheetMargin;
    rows.push_back(Row{index, Rect{0, y, bounds().width(), kSheetButtonHeight}});
    y += kSheetButtonHeight;
  }
  return rows;
}

std::optional<int> ActionSheet::buttonIndexAtPoint(Point point) const {
  for (const Row& row : buttonRows())
    if (row.frame.contains(point)) return row.index;
  return std::nullopt;
}

std::optional<Rect> ActionSheet::buttonFrame(int index) const {
  for (const Row& row : buttonRows())
    if (row.index == index) return row.frame;
  return std::nullopt;
}

std::string ActionSheet::printedText() const {
  std::string line = "action sheet";
  if (!title_.empty()) line.append(" ").append(quotedForPrinting(title_));
  line += ":";
  // Only shown buttons are printed, so a popover's text has no cancel button.
  for (int i : shownButtons()) {
    line += " [" + buttons_[static_cast<std::size_t>(i)] + "]";
    if (i == destructiveIndex_) line += " (destructive)";
  }
  return line;
}

}  // namespace platform
