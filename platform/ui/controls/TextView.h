#pragma once
// TextView is a scrolling, multi-line text: it wraps its text within its
// width (less the text container's insets), its content height follows the
// text, and while editable it becomes the first responder on a tap (the
// keyboard comes up) and takes typing at the end, the return key making a
// new line. It asks its delegate (held weakly) before it begins, changes
// and ends, and tells it of each change. Text from outside is kept
// repaired (malformed bytes as U+FFFD). Main thread only.

#include <memory>
#include <string>

#include "platform/ui/controls/TextField.h"
#include "platform/ui/controls/TextInput.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/views/ScrollView.h"

namespace platform {

class TextView;

class TextViewDelegate : public ScrollViewDelegate {
 public:
  virtual bool textViewShouldBeginEditing(TextView&) { return true; }
  virtual void textViewDidBeginEditing(TextView&) {}
  virtual bool textViewShouldEndEditing(TextView&) { return true; }
  virtual void textViewDidEndEditing(TextView&) {}
  // `range` counts UTF-16 units.
  virtual bool shouldChangeTextInRange(TextView&, TextRange /*range*/, const std::string& /*replacement*/) { return true; }
  virtual void textViewDidChange(TextView&) {}
};

// Posted on the default notification center, the text view as sender.
inline constexpr const char* kTextViewTextDidChangeNotification = "UITextViewTextDidChangeNotification";

class TextView : public ScrollView, public TextInput {
 public:
  explicit TextView(Rect frame = {});

  const std::string& text() const { return text_; }
  void setText(std::string_view text);
  const Font& font() const { return font_; }
  void setFont(const Font& font);
  const Color& textColor() const { return textColor_; }
  void setTextColor(const Color& color) { textColor_ = color; }
  TextAlignment textAlignment() const { return alignment_; }
  void setTextAlignment(TextAlignment alignment) { alignment_ = alignment; }
  bool isEditable() const { return editable_; }
  // Turning editing off ends editing under way.
  void setEditable(bool editable);
  // Room between the bounds and the text: 8 points above and below.
  EdgeInsets textContainerInset() const { return containerInset_; }
  void setTextContainerInset(EdgeInsets inset);
  ReturnKeyType returnKeyType() const { return returnKey_; }
  void setReturnKeyType(ReturnKeyType type) { returnKey_ = type; }
  KeyboardType keyboardType() const { return keyboard_; }
  void setKeyboardType(KeyboardType type) { keyboard_ = type; }
  void setDelegate(std::weak_ptr<TextViewDelegate> delegate);
  bool isEditing() const override { return editing_; }

  // The size the text takes within `width`, insets included: what the
  // content size becomes.
  Size sizeThatFits(Size size) const override;

  bool canBecomeFirstResponder() const override { return editable_; }
  bool becomeFirstResponder() override;
  bool resignFirstResponder() override;
  Rect caretRectForPosition(std::size_t position) const override;

  // --- The driver's side (see TextInput); return types a line break.
  bool insertText(std::string_view characters) override;
  bool deleteBackward() override;
  bool pressReturn() override;
  // A tap: editing begins when the view is editable.
  void tap();

  void draw(GraphicsContext& context, const Rect& rect) override;
  std::string printedText() const override;

 protected:
  void boundsDidChange(Size oldSize) override;

 private:
  double wrapWidth() const;
  bool replace(TextRange range, std::size_t byteStart, std::string replacement);
  void updateContentSize();

  std::string text_;
  Font font_ = Font::systemFont(Font::systemFontSize() + 3);
  Color textColor_ = Color::black();
  TextAlignment alignment_ = TextAlignment::Left;
  bool editable_ = true;
  bool editing_ = false;
  EdgeInsets containerInset_{8, 0, 8, 0};
  ReturnKeyType returnKey_ = ReturnKeyType::Default;
  KeyboardType keyboard_ = KeyboardType::Default;
  std::weak_ptr<TextViewDelegate> delegate_;
};

}  // namespace platform
