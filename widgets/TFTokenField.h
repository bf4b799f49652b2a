#pragma once
// TFTokenField is a one-line text field that turns what the user types into
// tokens (TFToken): bubbles laid out in wrapping lines after a prompt
// ("To:"). A tokenizing character (by default ",") or Return turns the typed
// text into tokens; a backspace in an empty field selects the last token and
// a second one removes it; when editing ends the tokens collapse into one
// line of text (the titles joined by ", ", or "N recipients").
//
// The field never holds an empty string: its text is the zero-width space
// marker (kTFTokenFieldEmptyMarker) when nothing is typed, followed by what
// is typed, and the zero-width joiner (kTFTokenFieldSelectedMarker) while a
// token is selected. The field is its own text-field delegate (through
// TFTokenFieldInternalDelegate, which applies these rules) and forwards the
// standard text-field messages to its outer delegate.
//
// Easy to get wrong: make it with initWithFrame (it targets itself); set
// the outer delegate with setDelegate taking a TFTokenFieldDelegate, never
// TextField's, which would replace the internal one. The height follows the
// tokens: a change is announced by the FrameWillChange event inside its
// animation and FrameDidChange when the animation ends. Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Value.h"
#include "platform/ui/controls/TextField.h"
#include "widgets/TFToken.h"

namespace platform {
class GraphicsContext;
class ScrollView;
class TableView;
class TableViewCell;
struct IndexPath;
}  // namespace platform

namespace fv {

class TFTokenField;

// The field's own events, besides the standard editing events.
inline constexpr platform::ControlEvents kTFTokenFieldControlEventFrameWillChange = 1u << 24;
inline constexpr platform::ControlEvents kTFTokenFieldControlEventFrameDidChange = 1u << 25;

// U+200B: nothing typed. U+200D: a token is selected.
inline constexpr std::string_view kTFTokenFieldEmptyMarker = "\xe2\x80\x8b";
inline constexpr std::string_view kTFTokenFieldSelectedMarker = "\xe2\x80\x8d";

// `text` without surrounding white space, line ends and empty markers.
std::string trimmedOfTokenMarker(std::string_view text);

// Every message is optional. The answers in std::optional are "not
// answered" when nullopt: the field or its view then uses its own.
class TFTokenFieldDelegate : public platform::TextFieldDelegate {
 public:
  // False stops the adding or removal.
  virtual bool tokenFieldWillAddToken(TFTokenField&, TFToken&) { return true; }
  virtual void tokenFieldDidAddToken(TFTokenField&, TFToken&) {}
  virtual bool tokenFieldWillRemoveToken(TFTokenField&, TFToken&) { return true; }
  virtual void tokenFieldDidRemoveToken(TFTokenField&, TFToken&) {}
  // Each time the results table counts its rows.
  virtual void tokenFieldDidFinishSearch(TFTokenField&, const std::vector<platform::Value>& /*results*/) {}
  // The title of a token made from a search result.
  virtual std::optional<std::string> tokenFieldDisplayString(TFTokenField&, const platform::Value&) {
    return std::nullopt;
  }
  // The main and second lines of a search result.
  virtual std::optional<std::string> tokenFieldSearchResultString(TFTokenField&, const platform::Value&) {
    return std::nullopt;
  }
  virtual std::optional<std::string> tokenFieldSearchResultSubtitle(TFTokenField&, const platform::Value&) {
    return std::nullopt;
  }
  // A result row drawn by the delegate itself (null: not answered).
  virtual std::shared_ptr<platform::TableViewCell> tokenFieldResultsCell(TFTokenField&, platform::TableView&,
                                                                         const platform::Value&) {
    return nullptr;
  }
  virtual std::optional<double> tokenFieldResultsRowHeight(TFTokenField&, platform::TableView&,
                                                           const platform::IndexPath&) {
    return std::nullopt;
  }
};

// The field's text-field delegate: the typing rules, and the standard
// messages passed on to the outer delegate (yes where it does not answer).
class TFTokenFieldInternalDelegate : public platform::TextFieldDelegate {
 public:
  std::shared_ptr<TFTokenField> tokenField() const { return tokenField_.lock(); }
  void setTokenField(std::weak_ptr<TFTokenField> field) { tokenField_ = std::move(field); }
  std::shared_ptr<TFTokenFieldDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<TFTokenFieldDelegate> delegate) { delegate_ = std::move(delegate); }

  bool textFieldShouldBeginEditing(platform::TextField&) override;
  void textFieldDidBeginEditing(platform::TextField&) override;
  bool textFieldShouldEndEditing(platform::TextField&) override;
  void textFieldDidEndEditing(platform::TextField&) override;
  bool shouldChangeCharactersInRange(platform::TextField&, platform::TextRange range,
                                     const std::string& replacement) override;
  bool textFieldShouldReturn(platform::TextField&) override;
  bool textFieldShouldClear(platform::TextField&) override;

 private:
  std::weak_ptr<TFTokenField> tokenField_;
  std::weak_ptr<TFTokenFieldDelegate> delegate_;
};

class TFTokenField : public platform::TextField {
 public:
  static std::shared_ptr<TFTokenField> initWithFrame(platform::Rect frame);
  // Use initWithFrame; public for std::make_shared.
  explicit TFTokenField(platform::Rect frame);

  std::shared_ptr<TFTokenFieldDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<TFTokenFieldDelegate> delegate);

  // --- Tokens
  // Null for an empty title or when the delegate refuses.
  std::shared_ptr<TFToken> addTokenWithTitle(const std::string& title);
  std::shared_ptr<TFToken> addTokenWithTitle(const std::string& title, platform::Value representedObject);
  void addToken(const std::shared_ptr<TFToken>& token);
  void removeToken(const std::shared_ptr<TFToken>& token);
  void removeAllTokens();
  // Turns the typed text into tokens, one per piece between tokenizing
  // characters.
  void tokenizeText();
  void selectToken(const std::shared_ptr<TFToken>& token);
  void deselectSelectedToken();
  std::vector<std::shared_ptr<TFToken>> tokens() const { return tokens_; }
  std::vector<std::string> tokenTitles() const;
  // Each token's represented object, or its title when it has none.
  std::vector<platform::Value> tokenObjects() const;
  std::shared_ptr<TFToken> selectedToken() const { return selected_.lock(); }

  // --- Settings
  bool isEditable() const { return editable_; }
  void setEditable(bool editable) { editable_ = editable; }
  bool resultsModeEnabled() const { return resultsMode_; }
  bool removesTokensOnEndEditing() const { return removesTokensOnEndEditing_; }
  void setRemovesTokensOnEndEditing(bool on) { removesTokensOnEndEditing_ = on; }
  // The characters (UTF-8, each one code point) that end a token.
  const std::vector<std::string>& tokenizingCharacters() const { return tokenizing_; }
  void setTokenizingCharacters(std::string_view characters);
  int numberOfLines() const { return lines_; }
  // Where the next token or the typing position goes.
  platform::Point tokenCaret() const { return caret_; }

  // --- Layout
  void layoutTokensAnimated(bool animated);
  void setResultsModeEnabled(bool enabled, bool animated = true);
  // nullopt removes the prompt.
  void setPromptText(std::optional<std::string> text);
  std::optional<std::string> promptText() const;
  double leftViewWidth() const;
  double rightViewWidth() const;
  // The enclosing scroll view (the superview when it is one), else null.
  std::shared_ptr<platform::ScrollView> scrollView() const;
  // The rectangle of the shadow under the field: its bounds, renewed on
  // every frame change (black, opacity kShadowOpacity, radius kShadowRadius).
  platform::Rect shadowPath() const { return shadowPath_; }
  static constexpr double kShadowOpacity = 0.6;
  static constexpr double kShadowRadius = 12;

  // --- Overrides of the text field
  void setText(std::string_view text) override;
  void setFont(const platform::Font& font) override;
  bool becomeFirstResponder() override;
  bool canPerformAction(platform::EditAction action) const override;
  platform::Rect textRectForBounds(const platform::Rect& bounds) const override;
  platform::Rect editingRectForBounds(const platform::Rect& bounds) const override;
  platform::Rect placeholderRectForBounds(const platform::Rect& bounds) const override;
  platform::Rect leftViewRectForBounds(const platform::Rect& bounds) const override;
  platform::Rect rightViewRectForBounds(const platform::Rect& bounds) const override;
  // A touch on the field itself deselects the selected token first.
  void tap() override;
  void draw(platform::GraphicsContext& context, const platform::Rect& rect) override;
  std::string printedText() const override;
  // "<TFTokenField 0x...; prompt = "To:">".
  std::string description() const;

  // --- Event handlers (the field is the target of its own events and of
  // its tokens' touches).
  void didBeginEditing();
  void didEndEditing();
  void didChangeText();
  void tokenTouchDown(TFToken& token);
  void tokenTouchUpInside(TFToken& token);

 protected:
  void boundsDidChange(platform::Size oldSize) override;

 private:
  friend class TFTokenFieldInternalDelegate;
  void setup();
  // Places the tokens and answers the height the field needs.
  double layoutTokensInternal();
  // Adds a token for each piece of `text` between tokenizing characters.
  void tokenize(std::string_view text);
  bool containsTokenizingCharacter(std::string_view text) const;
  double lineHeight() const { return font().lineHeight(); }
  double topMargin() const;
  bool sideViewShown(const std::shared_ptr<platform::View>& view, platform::TextFieldViewMode mode) const;

  std::weak_ptr<TFTokenFieldDelegate> delegate_;
  std::shared_ptr<TFTokenFieldInternalDelegate> internalDelegate_;
  std::vector<std::shared_ptr<TFToken>> tokens_;
  std::weak_ptr<TFToken> selected_;
  bool editable_ = true;
  bool resultsMode_ = false;
  bool removesTokensOnEndEditing_ = true;
  std::vector<std::string> tokenizing_{","};
  int lines_ = 1;
  platform::Point caret_;
  platform::Rect shadowPath_;
  bool layingOut_ = false;
  bool endingEditing_ = false;
};

// Sample person names for trying out the field.
struct Names {
  static std::vector<std::string> listOfNames();
};

}  // namespace fv
