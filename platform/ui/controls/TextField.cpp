/*
 * Implements a single-line text control that edits only at the end of its text: typed characters
 * append, delete removes the last character, and each change asks the delegate first, then sends
 * editing-changed and posts a text-did-change notification. Becoming and resigning first responder
 * set the editing flag, consult the delegate and tell Keyboard. A HandOver surrounds the responder
 * switch, so editing moving between inputs keeps the keyboard up. Each time the held text is
 * replaced, its old buffer is zeroed first. Text, clear button and caret rects are derived from
 * the bounds, the border inset and the optional left and right views.
 */
#include "platform/ui/controls/TextField.h"

#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/security/SecureMemory.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/controls/Pasteboard.h"
#include "platform/ui/drawing/GraphicsContext.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/Window.h"

namespace platform {

namespace {

// Space kept on each side of the text whenever there is a border.
constexpr double kInset = 7;
constexpr double kClearButtonSize = 19;

// A field may hold a secret (a key's words, a pasted link): what it held is
// wiped before it is let go, spare capacity included, so that no copy of it
// stays behind in freed memory.
void replaceWiping(std::string& held, std::string next) {
  // Growing to the capacity first makes secureZero cover the spare bytes past the text too, not
  // just the characters in use.
  held.resize(held.capacity());
  secureZero(held);
  held = std::move(next);
}

}  // namespace

TextField::TextField(Rect frame) : Control(frame) { setOpaque(false); }

TextField::~TextField() { replaceWiping(text_, {}); }

void TextField::setText(std::string_view text) {
  checkMainThread("TextField::setText");
  replaceWiping(text_, toValidUtf8(text));
}

void TextField::setPlaceholder(std::string_view placeholder) { placeholder_ = toValidUtf8(placeholder); }

void TextField::setLeftView(std::shared_ptr<View> view) {
  if (left_) left_->removeFromSuperview();
  left_ = std::move(view);
  if (left_) addSubview(left_);
  setNeedsLayout();
}

void TextField::setRightView(std::shared_ptr<View> view) {
  if (right_) right_->removeFromSuperview();
  right_ = std::move(view);
  if (right_) addSubview(right_);
  setNeedsLayout();
}

bool TextField::becomeFirstResponder() {
  checkMainThread("TextField::becomeFirstResponder");
  if (editing_) return true;
  // An input outside any window cannot edit.
  if (!isEnabled() || !window()) return false;
  auto self = std::static_pointer_cast<TextField>(shared_from_this());
  auto delegate = delegate_.lock();
  if (delegate && !delegate->textFieldShouldBeginEditing(*this)) return false;
  {
    // If taking first responder makes another input resign, its inputEnded sees this open HandOver
    // and does not hide, and inputBegan below sees it too and posts nothing. The HandOver closes
    // before the delegate hears did-begin.
    Keyboard::HandOver handOver;  // from the input editing before, if any
    if (!View::becomeFirstResponder()) return false;
    editing_ = true;
    setNeedsLayout();
    Keyboard::inputBegan(*this);
  }
  if (delegate) delegate->textFieldDidBeginEditing(*this);
  sendActionsForControlEvents(kControlEventEditingDidBegin);
  return true;
}

bool TextField::resignFirstResponder() {
  checkMainThread("TextField::resignFirstResponder");
  // A field that is not editing resigns as a plain view, without the delegate or Keyboard.
  if (!editing_) return View::resignFirstResponder();
  auto self = std::static_pointer_cast<TextField>(shared_from_this());
  auto delegate = delegate_.lock();
  if (delegate && !delegate->textFieldShouldEndEditing(*this)) return false;
  // The flag is cleared before the keyboard is told, so any layout or drawing in between sees the
  // field as no longer editing.
  editing_ = false;
  View::resignFirstResponder();
  setNeedsLayout();
  Keyboard::inputEnded(*this);
  if (delegate) delegate->textFieldDidEndEditing(*this);
  sendActionsForControlEvents(kControlEventEditingDidEnd);
  return true;
}

// range is in UTF-16 units for the delegate, and byteStart is the matching byte offset. Text from
// byteStart on is dropped and replacement appended, which matches the two end-only callers:
// inserting "c" into "ab" passes {2, 0} and 2, giving "abc".
bool TextField::replace(TextRange range, std::size_t byteStart, std::string replacement) {
  auto self = shared_from_this();
  if (auto delegate = delegate_.lock(); delegate && !delegate->shouldChangeCharactersInRange(*this, range, replacement)) {
    // A refused replacement is wiped as well.
    secureZero(replacement);
    return false;
  }
  std::string next;
  // Reserving the full size means appending never reallocates, which would free an unwiped copy of
  // the text.
  next.reserve(byteStart + replacement.size());
  next.append(text_, 0, byteStart).append(replacement);
  secureZero(replacement);
  replaceWiping(text_, std::move(next));
  sendActionsForControlEvents(kControlEventEditingChanged);
  NotificationCenter::defaultCenter().post(kTextFieldTextDidChangeNotification, this);
  return true;
}

bool TextField::insertText(std::string_view characters) {
  checkMainThread("TextField::insertText");
  if (!editing_ || characters.empty()) return false;
  return replace(TextRange{utf16Length(text_), 0}, text_.size(), toValidUtf8(characters));
}

bool TextField::deleteBackward() {
  checkMainThread("TextField::deleteBackward");
  if (!editing_ || text_.empty()) return false;
  const auto [bytes, units] = lastCharacter(text_);
  // For "aé" the last character is 2 bytes and 1 UTF-16 unit, so the range is {1, 1}, byteStart is
  // 1, and "a" is left.
  return replace(TextRange{utf16Length(text_) - units, units}, text_.size() - bytes, "");
}

bool TextField::pressReturn() {
  checkMainThread("TextField::pressReturn");
  // With returnNeedsText_ set, return does nothing on an empty field.
  if (!editing_ || (returnNeedsText_ && text_.empty())) return false;
  auto self = shared_from_this();
  // A delegate that refuses return still counts as handled: no actions are sent and editing
  // continues.
  if (auto delegate = delegate_.lock(); delegate && !delegate->textFieldShouldReturn(*this)) return true;
  // The keyboard goes away when someone listens for the end on exit.
  const bool exits = allControlEvents() & kControlEventEditingDidEndOnExit;
  sendActionsForControlEvents(kControlEventEditingDidEndOnExit);
  if (exits) resignFirstResponder();
  return true;
}

bool TextField::pressClearButton() {
  checkMainThread("TextField::pressClearButton");
  // Clearing needs text and a clear mode that shows in the current editing state.
  if (text_.empty() || !shows(clearMode_)) return false;
  auto self = shared_from_this();
  if (auto delegate = delegate_.lock(); delegate && !delegate->textFieldShouldClear(*this)) return false;
  replaceWiping(text_, {});
  sendActionsForControlEvents(kControlEventEditingChanged);
  NotificationCenter::defaultCenter().post(kTextFieldTextDidChangeNotification, this);
  return true;
}

void TextField::tap() {
  checkMainThread("TextField::tap");
  if (!isEnabled()) return;
  auto self = shared_from_this();
  sendActionsForControlEvents(kControlEventTouchDown);
  becomeFirstResponder();
  sendActionsForControlEvents(kControlEventTouchUpInside);
}

bool TextField::canPerformAction(EditAction action) const {
  switch (action) {
    case EditAction::Cut:
    // Secure text can be deleted but never cut or copied.
    case EditAction::Copy: return !text_.empty() && !secure_;
    case EditAction::Delete: return !text_.empty();
    case EditAction::Select:
    case EditAction::SelectAll: return !text_.empty();
    // Paste needs an editing field and text on the general pasteboard.
    case EditAction::Paste: return editing_ && Pasteboard::general()->string().has_value();
  }
  return false;
}

bool TextField::shows(TextFieldViewMode mode) const {
  switch (mode) {
    case TextFieldViewMode::Never: return false;
    case TextFieldViewMode::WhileEditing: return editing_;
    case TextFieldViewMode::UnlessEditing: return !editing_;
    case TextFieldViewMode::Always: return true;
  }
  return false;
}

bool TextField::clearButtonShown() const { return shows(clearMode_) && !text_.empty(); }

Rect TextField::leftViewRectForBounds(const Rect& b) const {
  const Size size = left_ ? left_->frame().size : Size{};
  return {b.minX(), b.minY() + (b.height() - size.height) / 2, size.width, size.height};
}

Rect TextField::rightViewRectForBounds(const Rect& b) const {
  const Size size = right_ ? right_->frame().size : Size{};
  return {b.maxX() - size.width, b.minY() + (b.height() - size.height) / 2, size.width, size.height};
}

Rect TextField::textRectForBounds(const Rect& b) const {
  double left = b.minX() + (border_ == TextBorderStyle::None ? 0 : kInset);
  double right = b.maxX() - (border_ == TextBorderStyle::None ? 0 : kInset);
  if (left_ && shows(leftMode_)) left = std::max(left, leftViewRectForBounds(b).maxX());
  if (right_ && shows(rightMode_)) right = std::min(right, rightViewRectForBounds(b).minX());
  // The clear button takes 19 points plus 4 of spacing: 280-point bounds with a border give a text
  // rect from 7 to 273, narrowed to 250, so 243 wide.
  if (clearButtonShown()) right -= kClearButtonSize + 4;
  const double lineHeight = font_.lineHeight();
  // Centred vertically, one point taller than a line.
  return {left, b.minY() + (b.height() - lineHeight) / 2, std::max(0.0, right - left), lineHeight + 1};
}

Rect TextField::caretRectForPosition(std::size_t position) const {
  const std::string shown = shownText();
  const Rect area = editing_ ? editingRectForBounds(bounds()) : textRectForBounds(bounds());
  const Rect caret = textCaretRect(shown, font_, 0, position);
  double x = area.minX() + caret.minX();
  if (alignment_ != TextAlignment::Left) {
    const double spare = std::max(0.0, area.width() - textSize(shown, font_).width);
    x += alignment_ == TextAlignment::Center ? spare / 2 : spare;
  }
  // The caret is 2 points wide and never placed past the right edge of the text area.
  return {std::min(x, area.maxX()), area.minY(), 2, caret.height()};
}

void TextField::layoutSubviews() {
  const Rect b = bounds();
  if (left_) {
    left_->setHidden(!shows(leftMode_));
    left_->setFrame(leftViewRectForBounds(b));
  }
  if (right_) {
    right_->setHidden(!shows(rightMode_));
    right_->setFrame(rightViewRectForBounds(b));
  }
}

std::string TextField::shownText() const {
  if (!secure_) return text_;
  std::string bullets;
  // One bullet per UTF-16 unit, so a character outside the Basic Multilingual Plane shows as two
  // bullets.
  for (std::size_t i = 0, n = utf16Length(text_); i < n; ++i) bullets += "\xe2\x80\xa2";  // •
  return bullets;
}

void TextField::draw(GraphicsContext& context, const Rect&) {
  const Rect b = bounds();
  switch (border_) {
    case TextBorderStyle::RoundedRect:
      context.beginPath();
      context.addRoundedRect(b.insetBy(0.5, 0.5), 5);
      context.setFillColor(Color::white());
      context.fillPath();
      context.beginPath();
      context.addRoundedRect(b.insetBy(0.5, 0.5), 5);
      context.setStrokeColor(Color::grey(0.8));
      context.setLineWidth(1);
      context.strokePath();
      break;
    case TextBorderStyle::Line:
    case TextBorderStyle::Bezel:
      context.setStrokeColor(Color::grey(border_ == TextBorderStyle::Line ? 0 : 0.55));
      context.setLineWidth(1);
      context.strokeRect(b.insetBy(0.5, 0.5));
      break;
    case TextBorderStyle::None:
      break;
  }
  const bool placeholder = text_.empty();
  // An empty field lays out its placeholder; otherwise the editing or resting rect is used,
  // depending on the editing state.
  const Rect textRect = placeholder ? placeholderRectForBounds(b) : editing_ ? editingRectForBounds(b) : textRectForBounds(b);
  if (clearButtonShown()) {
    // Repeats the clear-button sizing in textRectForBounds, measured from the bounds' width.
    double right = b.width() - (border_ == TextBorderStyle::None ? 0 : kInset);
    if (right_ && shows(rightMode_)) right = std::min(right, rightViewRectForBounds(b).minX());
    right -= kClearButtonSize + 4;
    const Rect circle{right + 2, b.midY() - kClearButtonSize / 2, kClearButtonSize, kClearButtonSize};
    context.setFillColor(Color::grey(0.75));
    context.fillEllipse(circle);
    context.setStrokeColor(Color::white());
    context.setLineWidth(1.5);
    context.beginPath();
    context.moveTo(Point{circle.minX() + 6, circle.minY() + 6});
    context.lineTo(Point{circle.maxX() - 6, circle.maxY() - 6});
    context.moveTo(Point{circle.maxX() - 6, circle.minY() + 6});
    context.lineTo(Point{circle.minX() + 6, circle.maxY() - 6});
    context.strokePath();
  }
  const double lineHeight = font_.lineHeight();
  context.setFillColor(placeholder ? Color::grey(0.7) : textColor_);
  const std::string shown = placeholder ? placeholder_ : shownText();
  context.drawText(shown, textRect, font_, alignment_,
                   editing_ && !placeholder ? LineBreakMode::TruncatingHead : LineBreakMode::TruncatingTail, 1);
  if (editing_) {
    // The caret after the text.
    const double width = std::min(textRect.width(), textSize(shown, font_).width);
    const double left = textRect.minX(), right = textRect.maxX();
    // Left alignment puts the caret one point after the text, right alignment one point inside the
    // right edge, and centre alignment halfway between the rect's left edge and the right end of
    // the text.
    const double x = alignment_ == TextAlignment::Left ? left + (placeholder ? 0 : width) + 1
                     : alignment_ == TextAlignment::Right ? right - 1
                                                          : left + (textRect.width() + (placeholder ? 0 : width)) / 2;
    context.setFillColor(tintColor());
    context.fillRect(Rect{x, textRect.minY(), 2, lineHeight});
  }
}

std::string TextField::printedText() const {
  std::string line = "field " + quotedForPrinting(shownText());
  // The placeholder is printed only while the field is empty.
  if (!placeholder_.empty() && text_.empty()) line += " placeholder " + quotedForPrinting(placeholder_);
  if (secure_) line += " (secure)";
  if (editing_) line += " (editing)";
  if (!isEnabled()) line += " (disabled)";
  return line;
}

}  // namespace platform
