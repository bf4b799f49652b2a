#pragma once
// TextField is a one-line editable text: it becomes the first responder to
// edit (the keyboard shows), asks its delegate (held weakly) before it
// begins, changes, returns and ends, and sends the editing events. Text is
// typed at the end, one character at a time (the driver types), and ranges
// given to the delegate count UTF-16 units, as the platform's strings do.
// Secure entry shows and prints bullets, never the text. Left and right
// side views show by their modes. Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/controls/Control.h"
#include "platform/ui/controls/Keyboard.h"
#include "platform/ui/controls/TextInput.h"
#include "platform/ui/drawing/Font.h"

namespace platform {

class TextField;

// A range of a text in UTF-16 units.
struct TextRange {
  std::size_t location = 0;
  std::size_t length = 0;
  friend bool operator==(const TextRange&, const TextRange&) = default;
};

class TextFieldDelegate {
 public:
  virtual ~TextFieldDelegate() = default;
  virtual bool textFieldShouldBeginEditing(TextField&) { return true; }
  virtual void textFieldDidBeginEditing(TextField&) {}
  virtual bool textFieldShouldEndEditing(TextField&) { return true; }
  virtual void textFieldDidEndEditing(TextField&) {}
  virtual bool shouldChangeCharactersInRange(TextField&, TextRange, const std::string& /*replacement*/) { return true; }
  virtual bool textFieldShouldClear(TextField&) { return true; }
  virtual bool textFieldShouldReturn(TextField&) { return true; }
};

// The platform's numbers.
enum class TextBorderStyle { None = 0, Line = 1, Bezel = 2, RoundedRect = 3 };
enum class TextFieldViewMode { Never = 0, WhileEditing = 1, UnlessEditing = 2, Always = 3 };
enum class KeyboardType { Default = 0, ASCIICapable = 1, NumbersAndPunctuation = 2, URL = 3, NumberPad = 4,
                          PhonePad = 5, NamePhonePad = 6, EmailAddress = 7, DecimalPad = 8 };
// WebSearch and OtherWebSearch: two keys that start a search on the web.
enum class ReturnKeyType { Default = 0, Go = 1, WebSearch = 2, Join = 3, Next = 4, Route = 5, Search = 6, Send = 7,
                           OtherWebSearch = 8, Done = 9, EmergencyCall = 10 };
enum class TextAutocorrectionType { Default = 0, No = 1, Yes = 2 };
enum class TextAutocapitalizationType { None = 0, Words = 1, Sentences = 2, AllCharacters = 3 };

// The commands of the edit menu a text input may offer.
enum class EditAction { Cut, Copy, Paste, Select, SelectAll, Delete };

// Posted on the default notification center, the field as sender. The
// keyboard's notifications are in Keyboard.h.
inline constexpr const char* kTextFieldTextDidChangeNotification = "UITextFieldTextDidChangeNotification";

class TextField : public Control, public TextInput {
 public:
  explicit TextField(Rect frame = {});
  ~TextField() override;

  const std::string& text() const { return text_; }
  virtual void setText(std::string_view text);
  const std::string& placeholder() const { return placeholder_; }
  void setPlaceholder(std::string_view placeholder);
  const Font& font() const { return font_; }
  virtual void setFont(const Font& font) { font_ = font; }
  const Color& textColor() const { return textColor_; }
  void setTextColor(const Color& color) { textColor_ = color; }
  TextAlignment textAlignment() const { return alignment_; }
  void setTextAlignment(TextAlignment a) { alignment_ = a; }
  TextBorderStyle borderStyle() const { return border_; }
  void setBorderStyle(TextBorderStyle style) { border_ = style; }
  TextFieldViewMode clearButtonMode() const { return clearMode_; }
  void setClearButtonMode(TextFieldViewMode mode) { clearMode_ = mode; }
  const std::shared_ptr<View>& leftView() const { return left_; }
  void setLeftView(std::shared_ptr<View> view);
  TextFieldViewMode leftViewMode() const { return leftMode_; }
  void setLeftViewMode(TextFieldViewMode mode) { leftMode_ = mode; setNeedsLayout(); }
  const std::shared_ptr<View>& rightView() const { return right_; }
  void setRightView(std::shared_ptr<View> view);
  TextFieldViewMode rightViewMode() const { return rightMode_; }
  void setRightViewMode(TextFieldViewMode mode) { rightMode_ = mode; setNeedsLayout(); }
  bool isSecureTextEntry() const { return secure_; }
  void setSecureTextEntry(bool secure) { secure_ = secure; }
  KeyboardType keyboardType() const { return keyboard_; }
  void setKeyboardType(KeyboardType type) { keyboard_ = type; }
  ReturnKeyType returnKeyType() const { return returnKey_; }
  void setReturnKeyType(ReturnKeyType type) { returnKey_ = type; }
  bool enablesReturnKeyAutomatically() const { return returnNeedsText_; }
  void setEnablesReturnKeyAutomatically(bool on) { returnNeedsText_ = on; }
  TextAutocorrectionType autocorrectionType() const { return autocorrection_; }
  void setAutocorrectionType(TextAutocorrectionType type) { autocorrection_ = type; }
  TextAutocapitalizationType autocapitalizationType() const { return autocapitalization_; }
  void setAutocapitalizationType(TextAutocapitalizationType type) { autocapitalization_ = type; }
  void setDelegate(std::weak_ptr<TextFieldDelegate> delegate) { delegate_ = std::move(delegate); }
  bool isEditing() const override { return editing_; }

  bool canBecomeFirstResponder() const override { return isEnabled(); }
  // Whether the edit menu offers `action` now: cut, copy and delete need
  // text (no copying out of secure entry), select and select-all text,
  // paste an editing field and text on the general pasteboard.
  virtual bool canPerformAction(EditAction action) const;
  bool becomeFirstResponder() override;
  bool resignFirstResponder() override;

  // --- Geometry, in the field's bounds; subclasses that place their text
  // or side views themselves override these.
  virtual Rect textRectForBounds(const Rect& bounds) const;
  virtual Rect editingRectForBounds(const Rect& bounds) const { return textRectForBounds(bounds); }
  virtual Rect placeholderRectForBounds(const Rect& bounds) const { return textRectForBounds(bounds); }
  // Where the side views go: centred vertically at the edges, at their size.
  virtual Rect leftViewRectForBounds(const Rect& bounds) const;
  virtual Rect rightViewRectForBounds(const Rect& bounds) const;
  Rect caretRectForPosition(std::size_t position) const override;

  // --- The driver's side: keys pressed while the field is editing (see
  // TextInput), and the clear button.
  bool insertText(std::string_view characters) override;
  bool deleteBackward() override;
  bool pressReturn() override;
  bool pressClearButton();

  // A tap: the field starts editing.
  void tap() override;
  void layoutSubviews() override;
  void draw(GraphicsContext& context, const Rect& rect) override;
  std::string printedText() const override;
  bool printsSubviews() const override { return false; }

 private:
  bool shows(TextFieldViewMode mode) const;
  bool clearButtonShown() const;
  bool replace(TextRange range, std::size_t byteStart, std::string replacement);
  std::string shownText() const;

  std::string text_;
  std::string placeholder_;
  Font font_ = Font::systemFont(Font::labelFontSize());
  Color textColor_ = Color::black();
  TextAlignment alignment_ = TextAlignment::Left;
  TextBorderStyle border_ = TextBorderStyle::None;
  TextFieldViewMode clearMode_ = TextFieldViewMode::Never;
  std::shared_ptr<View> left_;
  std::shared_ptr<View> right_;
  TextFieldViewMode leftMode_ = TextFieldViewMode::Never;
  TextFieldViewMode rightMode_ = TextFieldViewMode::Never;
  bool secure_ = false;
  KeyboardType keyboard_ = KeyboardType::Default;
  ReturnKeyType returnKey_ = ReturnKeyType::Default;
  bool returnNeedsText_ = false;
  TextAutocorrectionType autocorrection_ = TextAutocorrectionType::Default;
  TextAutocapitalizationType autocapitalization_ = TextAutocapitalizationType::Sentences;
  std::weak_ptr<TextFieldDelegate> delegate_;
  bool editing_ = false;
};

}  // namespace platform
