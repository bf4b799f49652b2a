/*
 * Lays out, draws and drives an alert box 270 points wide. metrics() turns the texts, field count
 * and button count into band heights; placement centres a box of that total height, buttonFrames
 * lays the buttons out at its bottom in displayOrder, and draw, buttonIndexAtPoint and buttonFrame
 * all read those frames. show hooks a watcher on each text field that relayouts the alert on every
 * edit, and layoutSubviews then asks the delegate again whether the first other button is enabled.
 * tapButton checks that state afresh, reports the click, and calls dismissWithClickedButtonIndex,
 * which removes the panel and posts didDismiss to the main run loop.
 */
#include "platform/ui/alerts/AlertView.h"

#include <cmath>

#include "platform/core/Strings.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/controls/TextField.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/drawing/GraphicsContext.h"
#include "platform/ui/views/Label.h"

namespace platform {

namespace {

constexpr double kAlertWidth = 270;
// With 16 on each side the text width is 270 - 32 = 238.
constexpr double kAlertPadding = 16;
constexpr double kAlertButtonHeight = 44;
constexpr double kAlertFieldHeight = 30;
const Font kAlertTitleFont = Font::boldSystemFont(17);
const Font kAlertMessageFont = Font::systemFont(13);

double textHeight(const std::string& text, const Font& font) {
  // An empty text takes no height, so a missing title or message adds nothing of its own.
  if (text.empty()) return 0;
  return textSize(text, font, Size{kAlertWidth - 2 * kAlertPadding, 0}, LineBreakMode::WordWrap).height;
}

// Watches the alert's fields so that the first other button follows them.
struct FieldWatcher {
  // Weak because the alert holds its fields and a field's target list holds the watcher; a strong
  // pointer here would keep the alert alive through that cycle.
  std::weak_ptr<AlertView> alert;
  void changed() {
    // The relayout reaches layoutSubviews, which reruns updateFirstOtherButton.
    if (auto a = alert.lock()) a->setNeedsLayout();
  }
};

}  // namespace

double AlertView::Metrics::total() const { return titleHeight + messageHeight + fieldsHeight + buttonsHeight; }

AlertView::AlertView(std::string title, std::string message, std::weak_ptr<AlertViewDelegate> delegate,
                     std::optional<std::string> cancelButtonTitle, std::vector<std::string> otherButtonTitles)
    : AlertPanel(Rect{0, 0, kAlertWidth, 100}), message_(toValidUtf8(message)), delegate_(std::move(delegate)) {
  setOpaque(false);
  setTitle(title);
  if (cancelButtonTitle) {
    // The cancel button takes index 0 only when a title is given; the other buttons follow from 1,
    // or from 0 without one.
    cancelIndex_ = 0;
    buttons_.push_back(toValidUtf8(*cancelButtonTitle));
  }
  for (auto& other : otherButtonTitles) buttons_.push_back(toValidUtf8(other));
}

void AlertView::setMessage(std::string_view message) { message_ = toValidUtf8(message); }

int AlertView::firstOtherButtonIndex() const {
  // The lowest index that is not the cancel button: cancel at 0 with others gives 1, no cancel
  // gives 0, and a lone cancel button gives -1.
  for (int i = 0; i < numberOfButtons(); ++i)
    if (i != cancelIndex_) return i;
  return -1;
}

void AlertView::setAlertViewStyle(AlertViewStyle style) {
  checkMainThread("AlertView::setAlertViewStyle");
  style_ = style;
  // Changing the style throws away the old fields and any text typed in them.
  for (auto& f : fields_) f->removeFromSuperview();
  fields_.clear();
  const int count = style == AlertViewStyle::Default ? 0 : style == AlertViewStyle::LoginAndPasswordInput ? 2 : 1;
  for (int i = 0; i < count; ++i) {
    auto field = std::make_shared<TextField>(Rect{0, 0, kAlertWidth - 2 * kAlertPadding, kAlertFieldHeight - 4});
    field->setBorderStyle(TextBorderStyle::Line);
    field->setFont(Font::systemFont(13));
    // The second field exists only in the login style, so i == 1 marks its password field.
    field->setSecureTextEntry(style == AlertViewStyle::SecureTextInput || i == 1);
    if (style == AlertViewStyle::LoginAndPasswordInput) field->setPlaceholder(i == 0 ? "Login" : "Password");
    fields_.push_back(field);
    addSubview(field);
  }
  setNeedsLayout();
}

std::shared_ptr<TextField> AlertView::textFieldAtIndex(int index) const {
  return index >= 0 && index < static_cast<int>(fields_.size()) ? fields_[static_cast<std::size_t>(index)] : nullptr;
}

void AlertView::updateFirstOtherButton() {
  auto d = delegate_.lock();
  // With no delegate, or in the default style with no fields, the button stays enabled and the
  // delegate is not asked.
  firstOtherEnabled_ = !d || style_ == AlertViewStyle::Default || d->alertViewShouldEnableFirstOtherButton(*this);
}

void AlertView::show() {
  checkMainThread("AlertView::show");
  // A second show while shown does nothing and sends no willPresent.
  if (isVisible()) return;
  auto self = std::static_pointer_cast<AlertView>(shared_from_this());
  for (auto& field : fields_) {
    // A fresh watcher for each show, dropped from watchers_ at dismissal.
    auto watcher = std::make_shared<FieldWatcher>();
    watcher->alert = self;
    // The watcher lives as long as the field's target list holds it.
    field->addTarget(watcher, &FieldWatcher::changed, kControlEventEditingChanged);
    watchers_.push_back(watcher);
  }
  // The delegate hears willPresent before the panel is on screen, and its answer on the first
  // other button is taken just before presenting.
  if (auto d = delegate_.lock()) d->willPresentAlertView(*this);
  updateFirstOtherButton();
  presentPanel();
  // Focus goes to the first field only after presentPanel has put the alert in the window.
  if (!fields_.empty()) fields_.front()->becomeFirstResponder();
  // The posted task holds the alert alive, and skips didPresent when the alert was dismissed
  // before the next turn of the loop.
  RunLoop::main()->post([self] {
    if (auto d = self->delegate_.lock(); d && self->isVisible()) d->didPresentAlertView(*self);
  });
}

void AlertView::dismissWithClickedButtonIndex(int index, bool) {
  checkMainThread("AlertView::dismissWithClickedButtonIndex");
  // An alert not shown gets no dismissal messages at all.
  if (!isVisible()) return;
  // Keeps the alert alive through removePanel, which drops the window's reference.
  auto self = std::static_pointer_cast<AlertView>(shared_from_this());
  // willDismiss comes at once, before removal; didDismiss only on the next turn of the loop.
  if (auto d = delegate_.lock()) d->willDismissWithButtonIndex(*this, index);
  removePanel();
  watchers_.clear();
  RunLoop::main()->post([self, index] {
    if (auto d = self->delegate_.lock()) d->didDismissWithButtonIndex(*self, index);
  });
}

bool AlertView::tapButton(int index) {
  checkMainThread("AlertView::tapButton");
  // A panel below another, or an index out of range such as 9 with four buttons, is refused
  // without any delegate call.
  if (!isTopPanel() || index < 0 || index >= numberOfButtons()) return false;
  // Recomputed here because a field may have changed since the last layout, as when text is
  // inserted and a button tapped at once.
  updateFirstOtherButton();
  if (index == firstOtherButtonIndex() && !firstOtherEnabled_) return false;
  auto self = std::static_pointer_cast<AlertView>(shared_from_this());
  // The click goes out before dismissal, so the delegate hears clicked, willDismiss, then
  // didDismiss.
  if (auto d = delegate_.lock()) d->clickedButtonAtIndex(*this, index);
  dismissWithClickedButtonIndex(index, true);
  return true;
}

std::optional<int> AlertView::buttonIndexAtPoint(Point point) const {
  // The frames are indexed by button index, so the first frame holding the point names the button.
  const auto frames = buttonFrames();
  for (std::size_t i = 0; i < frames.size(); ++i)
    if (frames[i].contains(point)) return static_cast<int>(i);
  return std::nullopt;
}

std::optional<Rect> AlertView::buttonFrame(int index) const {
  const auto frames = buttonFrames();
  if (index < 0 || static_cast<std::size_t>(index) >= frames.size()) return std::nullopt;
  return frames[static_cast<std::size_t>(index)];
}

// --- Layout and drawing

AlertView::Metrics AlertView::metrics() const {
  Metrics m;
  // Title band: its text plus 32 when there is no message, else plus 20, the 4 extra matching the
  // title's lower start in draw.
  m.titleHeight =
      title_.empty() ? 0
                     : textHeight(title_, kAlertTitleFont) + (message_.empty() ? 2 * kAlertPadding : kAlertPadding + 4);
  m.messageHeight =
      message_.empty() ? 0
                       : textHeight(message_, kAlertMessageFont) + (title_.empty() ? 2 * kAlertPadding : kAlertPadding);
  // With neither title nor message, 16 is left above whatever follows.
  if (title_.empty() && message_.empty()) m.titleHeight = kAlertPadding;
  // Each field gets a 30 band, plus 8 below them all: two login fields take 68.
  m.fieldsHeight = fields_.empty() ? 0 : static_cast<double>(fields_.size()) * kAlertFieldHeight + kAlertPadding / 2;
  // Exactly two buttons share one row of 44; any other count stacks them, so four buttons take
  // 176.
  m.sideBySide = numberOfButtons() == 2;
  m.buttonsHeight = (m.sideBySide ? 1 : numberOfButtons()) * kAlertButtonHeight;
  return m;
}

Rect AlertView::placement(Size window) const {
  const Metrics m = metrics();
  // The height is capped at the window height less 20, and both offsets are rounded to whole
  // points.
  const double height = std::min(m.total(), window.height - 20);
  return {std::round((window.width - kAlertWidth) / 2), std::round((window.height - height) / 2), kAlertWidth, height};
}

// Non-cancel buttons keep index order; the cancel button comes first when there are just two, else
// last. Cancel 0 with Stop, Later and More gives 1, 2, 3, 0.
std::vector<int> AlertView::displayOrder() const {
  std::vector<int> order;
  for (int i = 0; i < numberOfButtons(); ++i)
    if (i != cancelIndex_) order.push_back(i);
  // A cancel index set outside the buttons is left out of the order.
  if (cancelIndex_ >= 0 && cancelIndex_ < numberOfButtons()) {
    if (numberOfButtons() == 2) order.insert(order.begin(), cancelIndex_);
    else order.push_back(cancelIndex_);
  }
  return order;
}

std::vector<Rect> AlertView::buttonFrames() const {
  const Metrics m = metrics();
  // Buttons are anchored to the bottom of the bounds, so a capped height shortens what is above
  // them.
  const double top = bounds().height() - m.buttonsHeight;
  std::vector<Rect> frames(static_cast<std::size_t>(numberOfButtons()));
  const auto order = displayOrder();
  for (std::size_t k = 0; k < order.size(); ++k) {
    // Side by side, slot k starts at x = k × 135 in a 135-wide half; stacked, slot k starts 44 × k
    // below the top of the button band.
    frames[static_cast<std::size_t>(order[k])] =
        m.sideBySide ? Rect{k * kAlertWidth / 2, top, kAlertWidth / 2, kAlertButtonHeight}
                     : Rect{0, top + static_cast<double>(k) * kAlertButtonHeight, kAlertWidth, kAlertButtonHeight};
  }
  return frames;
}

void AlertView::layoutSubviews() {
  const Metrics m = metrics();
  // Fields start below the title and message bands, each 26 tall in its 30 band.
  double y = m.titleHeight + m.messageHeight;
  for (auto& field : fields_) {
    field->setFrame(Rect{kAlertPadding, y, kAlertWidth - 2 * kAlertPadding, kAlertFieldHeight - 4});
    y += kAlertFieldHeight;
  }
  // Layout is where each field edit, through the watcher, refreshes whether the first other button
  // is enabled.
  updateFirstOtherButton();
}

void AlertView::draw(GraphicsContext& context, const Rect&) {
  const Rect b = bounds();
  context.beginPath();
  context.addRoundedRect(b, 7);
  context.setFillColor(Color::grey(0.97));
  context.fillPath();
  const Metrics m = metrics();
  const double textWidth = kAlertWidth - 2 * kAlertPadding;
  context.setFillColor(Color::black());
  if (!title_.empty())
    context.drawText(
        title_, Rect{kAlertPadding, message_.empty() ? kAlertPadding : kAlertPadding + 4, textWidth, m.titleHeight},
        kAlertTitleFont, TextAlignment::Center, LineBreakMode::WordWrap);
  if (!message_.empty())
    context.drawText(
        message_, Rect{kAlertPadding, m.titleHeight + (title_.empty() ? kAlertPadding : 0), textWidth, m.messageHeight},
        kAlertMessageFont, TextAlignment::Center, LineBreakMode::WordWrap);
  const auto frames = buttonFrames();
  context.setFillColor(Color::grey(0.8));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Rect f = frames[i];
    // A hairline above each button, and a vertical one only where a frame does not start at the
    // left edge: the right half of a side-by-side pair.
    context.fillRect(Rect{f.minX(), f.minY(), f.width(), 0.5});
    if (f.minX() > 0) context.fillRect(Rect{f.minX(), f.minY(), 0.5, f.height()});
  }
  for (int i = 0; i < numberOfButtons(); ++i) {
    const Rect f = frames[static_cast<std::size_t>(i)];
    const bool enabled = i != firstOtherButtonIndex() || firstOtherEnabled_;
    // The cancel button is the only one in bold; a disabled first other button is drawn grey
    // instead of the tint.
    const Font font = i == cancelIndex_ ? Font::boldSystemFont(17) : Font::systemFont(17);
    context.setFillColor(enabled ? tintColor() : Color::grey(0.6));
    context.drawText(buttons_[static_cast<std::size_t>(i)],
                     Rect{f.minX() + 4, f.midY() - font.lineHeight() / 2, f.width() - 8, font.lineHeight() + 1}, font,
                     TextAlignment::Center, LineBreakMode::TruncatingMiddle, 1);
  }
}

std::string AlertView::printedText() const {
  // Prints "alert", the quoted title, then the message after ": " (or a space with no title), each
  // button in display order with "(disabled)" after a disabled first other button, then each field
  // on an indented line.
  std::string line = "alert";
  if (!title_.empty()) line.append(" ").append(quotedForPrinting(title_));
  if (!message_.empty()) line += (title_.empty() ? " " : ": ") + quotedForPrinting(message_);
  for (int i : displayOrder()) {
    line += " [" + buttons_[static_cast<std::size_t>(i)] + "]";
    if (i == firstOtherButtonIndex() && !firstOtherEnabled_) line += " (disabled)";
  }
  for (const auto& field : fields_) line += "\n  " + field->printedText();
  return line;
}

}  // namespace platform
