/*
 * Implements the multi-line text view. Every edit runs through replace, which asks the delegate,
 * rewrites the text from a byte offset, recomputes the content size from sizeThatFits, scrolls the
 * caret at the end into view, then tells the delegate and posts the change notification. Editing
 * begins and ends through the responder methods, which ask the delegate first and tell the
 * keyboard. Wrapping, measuring, caret placement and drawing all subtract the container's side
 * insets and a line padding on each side.
 */
#include "platform/ui/controls/TextView.h"

#include <cmath>

#include "platform/core/Strings.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/controls/Keyboard.h"
#include "platform/ui/drawing/GraphicsContext.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/Window.h"

namespace platform {

namespace {

// Room the text keeps from the container's left and right edges.
constexpr double kLinePadding = 5;

}  // namespace

TextView::TextView(Rect frame) : ScrollView(frame) {
  setBackgroundColor(Color::white());
  setShowsHorizontalScrollIndicator(false);
  updateContentSize();
}

void TextView::boundsDidChange(Size oldSize) {
  ScrollView::boundsDidChange(oldSize);
  // Only a width change rewraps the text; a change in height alone leaves the content size as it
  // was.
  if (bounds().width() != oldSize.width) updateContentSize();
}

void TextView::setText(std::string_view text) {
  checkMainThread("TextView::setText");
  // Text is stored as valid UTF-8, as insertText also repairs what it types.
  text_ = toValidUtf8(text);
  updateContentSize();
  setNeedsLayout();
}

void TextView::setFont(const Font& font) {
  font_ = font;
  updateContentSize();
}

void TextView::setEditable(bool editable) {
  editable_ = editable;
  if (!editable && editing_) resignFirstResponder();
}

void TextView::setTextContainerInset(EdgeInsets inset) {
  containerInset_ = inset;
  updateContentSize();
}

void TextView::setDelegate(std::weak_ptr<TextViewDelegate> delegate) {
  ScrollView::setDelegate(delegate);
  delegate_ = std::move(delegate);
}

double TextView::wrapWidth() const {
  // Example: width 320 with no side insets gives 320 - 0 - 0 - 10 = 310; the floor of 1 keeps the
  // layout width positive on a tiny view.
  return std::max(1.0, bounds().width() - containerInset_.left - containerInset_.right - 2 * kLinePadding);
}

Size TextView::sizeThatFits(Size size) const {
  // A zero or negative width asks for the view's own current width.
  const double width = size.width > 0 ? size.width : bounds().width();
  const double wrap = std::max(1.0, width - containerInset_.left - containerInset_.right - 2 * kLinePadding);
  // An empty text, or one that ends with a line break, still has a line to type on.
  std::string measured = text_.empty() || text_.back() == '\n' ? text_ + " " : text_;
  const Size text = textSize(measured, font_, Size{wrap, 0}, LineBreakMode::WordWrap);
  return {width, std::ceil(text.height + containerInset_.top + containerInset_.bottom)};
}

void TextView::updateContentSize() { setContentSize(Size{bounds().width(), sizeThatFits(Size{}).height}); }

bool TextView::becomeFirstResponder() {
  checkMainThread("TextView::becomeFirstResponder");
  if (editing_) return true;
  if (!editable_ || !window()) return false;
  // Keeps the view alive across the delegate and keyboard calls that follow.
  auto self = std::static_pointer_cast<TextView>(shared_from_this());
  auto delegate = delegate_.lock();
  if (delegate && !delegate->textViewShouldBeginEditing(*this)) return false;
  {
    Keyboard::HandOver handOver;
    // If the responder chain refuses, editing_ stays false and the delegate is not told anything
    // began.
    if (!View::becomeFirstResponder()) return false;
    editing_ = true;
    Keyboard::inputBegan(*this);
  }
  if (delegate) delegate->textViewDidBeginEditing(*this);
  return true;
}

bool TextView::resignFirstResponder() {
  checkMainThread("TextView::resignFirstResponder");
  // Not editing: resigning goes straight to View, with no delegate or keyboard calls.
  if (!editing_) return View::resignFirstResponder();
  auto self = std::static_pointer_cast<TextView>(shared_from_this());
  auto delegate = delegate_.lock();
  if (delegate && !delegate->textViewShouldEndEditing(*this)) return false;
  // editing_ is cleared before View resigns, so anything called during the resign already sees the
  // view as not editing.
  editing_ = false;
  View::resignFirstResponder();
  Keyboard::inputEnded(*this);
  if (delegate) delegate->textViewDidEndEditing(*this);
  return true;
}

Rect TextView::caretRectForPosition(std::size_t position) const {
  // The layout's caret is shifted by the left inset plus padding and by the top inset, and is
  // drawn 2 points wide.
  const Rect caret = textCaretRect(text_, font_, wrapWidth(), position);
  return {containerInset_.left + kLinePadding + caret.minX(), containerInset_.top + caret.minY(), 2, caret.height()};
}

bool TextView::replace(TextRange range, std::size_t byteStart, std::string replacement) {
  auto self = shared_from_this();
  auto delegate = delegate_.lock();
  if (delegate && !delegate->shouldChangeTextInRange(*this, range, replacement)) return false;
  // Edits only happen at the end: everything from byteStart on is replaced, so byteStart must be
  // the byte offset of range.location.
  text_ = text_.substr(0, byteStart) + replacement;
  updateContentSize();
  setNeedsLayout();
  // The caret stays in sight.
  scrollRectToVisible(caretRectForPosition(utf16Length(text_)), false);
  if (delegate) delegate->textViewDidChange(*this);
  NotificationCenter::defaultCenter().post(kTextViewTextDidChangeNotification, this);
  return true;
}

bool TextView::insertText(std::string_view characters) {
  checkMainThread("TextView::insertText");
  if (!editing_ || characters.empty()) return false;
  // Typing is an empty range at the end, in UTF-16 units: for text "ab" the range is {2, 0} and
  // byteStart is 2.
  return replace(TextRange{utf16Length(text_), 0}, text_.size(), toValidUtf8(characters));
}

bool TextView::deleteBackward() {
  checkMainThread("TextView::deleteBackward");
  if (!editing_ || text_.empty()) return false;
  // lastCharacter gives the final character's size in bytes and in UTF-16 units; a 4-byte, 2-unit
  // character ending a 6-unit text gives range {4, 2}.
  const auto [bytes, units] = lastCharacter(text_);
  return replace(TextRange{utf16Length(text_) - units, units}, text_.size() - bytes, "");
}

// Return always types a line break, and going through insertText lets the delegate refuse it like
// any other typing.
bool TextView::pressReturn() { return insertText("\n"); }

void TextView::tap() {
  if (editable_) becomeFirstResponder();
}

void TextView::draw(GraphicsContext& context, const Rect&) {
  const Rect b = bounds();
  const Rect area{containerInset_.left + kLinePadding, containerInset_.top, wrapWidth(),
                  std::max(b.maxY(), contentSize().height) - containerInset_.top};
  context.setFillColor(textColor_);
  context.drawText(text_, area, font_, alignment_, LineBreakMode::WordWrap);
  if (editing_) {
    context.setFillColor(tintColor());
    // While editing, the caret is filled at the end of the text in the tint colour.
    context.fillRect(caretRectForPosition(utf16Length(text_)));
  }
}

std::string TextView::printedText() const {
  std::string line = "text view " + quotedForPrinting(text_);
  if (editing_) line += " (editing)";
  if (!editable_) line += " (read-only)";
  return line;
}

}  // namespace platform
