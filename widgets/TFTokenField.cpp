/*
 * Implements a token-entry text field whose typed text is always prefixed by an invisible marker,
 * or replaced by a second marker while a token is selected. The internal delegate intercepts each
 * edit: it selects or removes tokens on backspace, and it splits text into tokens when a
 * tokenizing character arrives. Tokens are created through addToken. Each added token becomes a
 * subview and a touch target, and resets the text to the empty marker. layoutTokensInternal places
 * the token views in wrapping lines and records caret_, which the text rectangles read.
 * layoutTokensAnimated then resizes the field and announces the height change. When editing ends,
 * the token views leave the view tree and a one-line summary replaces them; when editing begins,
 * re-adding every token restores them.
 */
#include "widgets/TFTokenField.h"

#include <algorithm>
#include <cmath>

#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/controls/TextInput.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/ScrollView.h"

namespace fv {

using platform::Font;
using platform::Point;
using platform::Rect;
using platform::Size;
using platform::TextFieldViewMode;

namespace {

// Length of the height animation when layoutTokensAnimated is asked to animate.
constexpr platform::Duration kTokenFieldAnimation = platform::Duration(0.3);
// Later lines start this far in; the typing position wants at least
// kTokenFieldMinimumRoom points beside the last token.
constexpr double kTokenFieldLineIndent = 8;
constexpr double kTokenFieldMinimumRoom = 50;

}  // namespace

std::string trimmedOfTokenMarker(std::string_view text) {
  std::string_view rest = text;
  for (;;) {
    const std::string_view before = rest;
    // Trimming can expose a marker and stripping markers can expose white space, so passes repeat.
    // Every step only shrinks the view, which makes an unchanged size mean a pass changed nothing.
    rest = platform::trimView(rest);
    while (rest.starts_with(kTFTokenFieldEmptyMarker)) rest.remove_prefix(kTFTokenFieldEmptyMarker.size());
    while (rest.ends_with(kTFTokenFieldEmptyMarker)) rest.remove_suffix(kTFTokenFieldEmptyMarker.size());
    if (rest.size() == before.size()) return std::string(rest);
  }
}

// --- The internal delegate

bool TFTokenFieldInternalDelegate::textFieldShouldBeginEditing(platform::TextField& field) {
  auto outer = delegate();
  // With no outer delegate the answer is yes; otherwise the outer delegate decides.
  return !outer || outer->textFieldShouldBeginEditing(field);
}

void TFTokenFieldInternalDelegate::textFieldDidBeginEditing(platform::TextField& field) {
  if (auto outer = delegate()) outer->textFieldDidBeginEditing(field);
}

bool TFTokenFieldInternalDelegate::textFieldShouldEndEditing(platform::TextField& field) {
  auto outer = delegate();
  return !outer || outer->textFieldShouldEndEditing(field);
}

void TFTokenFieldInternalDelegate::textFieldDidEndEditing(platform::TextField& field) {
  if (auto outer = delegate()) outer->textFieldDidEndEditing(field);
}

bool TFTokenFieldInternalDelegate::shouldChangeCharactersInRange(platform::TextField& textField,
                                                                 platform::TextRange range,
                                                                 const std::string& replacement) {
  // The field is held weakly; once it is gone the edit goes through untouched.
  auto field = tokenField();
  if (!field) return true;
  const std::string text = field->text();
  // A backspace in the empty field selects the last token.
  if (!field->tokens_.empty() && replacement.empty() && text == kTFTokenFieldEmptyMarker) {
    field->selectToken(field->tokens_.back());
    return false;
  }
  // With a token selected, a backspace removes it and a character replaces it.
  if (text == kTFTokenFieldSelectedMarker) {
    // removeToken deselects first, which resets the text to the empty marker. A backspace answers
    // false so nothing more is deleted; a typed character answers true so the text field inserts
    // it.
    field->removeToken(field->selectedToken());
    return !replacement.empty();
  }
  if (field->containsTokenizingCharacter(replacement)) {
    // Tokenize the text as the change would leave it, so that a pasted
    // "ann, bob" becomes two tokens instead of being dropped. The
    // tokenizing characters themselves never show.
    const std::size_t start = platform::utf8OffsetOfUtf16(text, range.location);
    const std::size_t end = platform::utf8OffsetOfUtf16(text, range.location + range.length);
    field->tokenize(text.substr(0, start) + replacement + text.substr(end));
    return false;
  }
  // Only plain edits without tokenizing characters reach the outer delegate.
  if (auto outer = delegate()) return outer->shouldChangeCharactersInRange(textField, range, replacement);
  return true;
}

bool TFTokenFieldInternalDelegate::textFieldShouldReturn(platform::TextField& textField) {
  // Pending text becomes tokens before the outer delegate is asked about Return.
  if (auto field = tokenField()) field->tokenizeText();
  auto outer = delegate();
  return !outer || outer->textFieldShouldReturn(textField);
}

bool TFTokenFieldInternalDelegate::textFieldShouldClear(platform::TextField& field) {
  auto outer = delegate();
  return !outer || outer->textFieldShouldClear(field);
}

// --- The field

std::shared_ptr<TFTokenField> TFTokenField::initWithFrame(Rect frame) {
  // The field is made through make_shared and set up in a second step, because setup needs
  // shared_from_this, which a constructor cannot use.
  platform::checkMainThread("TFTokenField::initWithFrame");
  auto field = std::make_shared<TFTokenField>(frame);
  field->setup();
  return field;
}

TFTokenField::TFTokenField(Rect frame) : TextField(frame) {}

void TFTokenField::setup() {
  // The field is the target of its own editing events and, through the internal delegate, the
  // handler of its own edits.
  auto self = std::static_pointer_cast<TFTokenField>(shared_from_this());
  setBorderStyle(platform::TextBorderStyle::None);
  // The base setter is used so that no token layout runs before the internal delegate and the
  // prompt exist. setPromptText below does the first layout.
  TextField::setFont(Font::systemFont(14));
  setBackgroundColor(platform::Color::white());
  setOpaque(true);
  setAutocorrectionType(platform::TextAutocorrectionType::No);
  setAutocapitalizationType(platform::TextAutocapitalizationType::None);

  addTarget(self, &TFTokenField::didBeginEditing, platform::kControlEventEditingDidBegin);
  addTarget(self, &TFTokenField::didEndEditing, platform::kControlEventEditingDidEnd);
  addTarget(self, &TFTokenField::didChangeText, platform::kControlEventEditingChanged);

  shadowPath_ = bounds();
  internalDelegate_ = std::make_shared<TFTokenFieldInternalDelegate>();
  internalDelegate_->setTokenField(self);
  // The base setDelegate is called directly; the field's own setDelegate only passes the outer
  // delegate to this internal one.
  TextField::setDelegate(internalDelegate_);
  setPromptText("To:");
  // Setting the empty marker here establishes the rule that the text is never an empty string.
  setText(kTFTokenFieldEmptyMarker);
}

void TFTokenField::setDelegate(std::weak_ptr<TFTokenFieldDelegate> delegate) {
  delegate_ = delegate;
  // Both copies are weak; the internal delegate reads its own copy when forwarding standard
  // messages.
  internalDelegate_->setDelegate(std::move(delegate));
}

// --- Tokens

std::shared_ptr<TFToken> TFTokenField::addTokenWithTitle(const std::string& title) {
  return addTokenWithTitle(title, platform::Value());
}

std::shared_ptr<TFToken> TFTokenField::addTokenWithTitle(const std::string& title, platform::Value representedObject) {
  // An empty title makes no token, so the empty pieces that tokenize produces for ",," or a
  // trailing comma are dropped.
  if (title.empty()) return nullptr;
  // A new token takes the field's current font; layout sets it again on every pass.
  auto token = TFToken::initWithTitle(title, std::move(representedObject), font());
  addToken(token);
  return token;
}

void TFTokenField::addToken(const std::shared_ptr<TFToken>& token) {
  platform::checkMainThread("TFTokenField::addToken");
  if (!token) return;
  auto self = std::static_pointer_cast<TFTokenField>(shared_from_this());
  // A refusal leaves the field untouched: no token view, no layout and no reset of the typed text.
  if (auto outer = delegate(); outer && !outer->tokenFieldWillAddToken(*this, *token)) return;
  // Text left over when editing ends becomes tokens without starting to
  // edit again (which would bring the keyboard straight back).
  if (!endingEditing_) becomeFirstResponder();
  // The old touch targets are cleared first, because didBeginEditing re-adds tokens that are
  // already targets and would otherwise get each handler twice.
  token->removeTarget(this, platform::kControlEventTouchDown | platform::kControlEventTouchUpInside);
  token->addTarget(self, &TFTokenField::tokenTouchDown, platform::kControlEventTouchDown);
  token->addTarget(self, &TFTokenField::tokenTouchUpInside, platform::kControlEventTouchUpInside);
  addSubview(token);
  // A token already in the list is not appended again; re-adding only restores its view.
  if (std::find(tokens_.begin(), tokens_.end(), token) == tokens_.end()) tokens_.push_back(token);
  if (auto outer = delegate()) outer->tokenFieldDidAddToken(*this, *token);
  // Results mode off also re-lays out the tokens, including the new one.
  setResultsModeEnabled(false);
  // This also resets the text to the empty marker, clearing the text the token came from.
  deselectSelectedToken();
}

void TFTokenField::removeToken(const std::shared_ptr<TFToken>& token) {
  platform::checkMainThread("TFTokenField::removeToken");
  if (!token) return;
  // Holds the field alive while delegate callbacks run, in case they drop the last other
  // reference.
  auto self = shared_from_this();
  // Deselection happens before the delegate is asked, so a refused removal still leaves the token
  // deselected.
  if (selectedToken() == token) deselectSelectedToken();
  if (auto outer = delegate(); outer && !outer->tokenFieldWillRemoveToken(*this, *token)) return;
  token->removeFromSuperview();
  tokens_.erase(std::remove(tokens_.begin(), tokens_.end(), token), tokens_.end());
  if (auto outer = delegate()) outer->tokenFieldDidRemoveToken(*this, *token);
  setResultsModeEnabled(false);
}

void TFTokenField::removeAllTokens() {
  // A copy, because removeToken erases from tokens_ while this loop walks it. The last token is
  // removed first.
  const auto all = tokens_;
  for (auto it = all.rbegin(); it != all.rend(); ++it) removeToken(*it);
  // The setText override turns "" into the empty marker.
  setText("");
}

void TFTokenField::setTokenizingCharacters(std::string_view characters) {
  tokenizing_.clear();
  const std::string valid = platform::toValidUtf8(characters);
  std::string_view rest = valid;
  while (!rest.empty()) {
    // Each entry is one UTF-8 sequence. The minimum of 1 guarantees progress on an unrecognised
    // byte, and the min below keeps a sequence length that runs past the end from overrunning.
    const std::size_t length = std::max<std::size_t>(1, platform::utf8SequenceLength(rest));
    tokenizing_.emplace_back(rest.substr(0, length));
    rest.remove_prefix(std::min(length, rest.size()));
  }
}

bool TFTokenField::containsTokenizingCharacter(std::string_view text) const {
  return std::any_of(tokenizing_.begin(), tokenizing_.end(),
                     [&](const std::string& c) { return text.find(c) != std::string_view::npos; });
}

void TFTokenField::tokenizeText() { tokenize(text()); }

void TFTokenField::tokenize(std::string_view text) {
  // A text that is only a marker holds nothing to tokenize.
  if (text == kTFTokenFieldEmptyMarker || text == kTFTokenFieldSelectedMarker) return;
  auto self = shared_from_this();
  std::vector<std::string> pieces;
  std::string piece;
  std::string_view rest = text;
  while (!rest.empty()) {
    // The first matching tokenizing character wins and is dropped from the pieces. "a,,b" gives
    // "a", "" and "b".
    const auto separator = std::find_if(tokenizing_.begin(), tokenizing_.end(),
                                        [&](const std::string& c) { return rest.starts_with(c); });
    if (separator != tokenizing_.end()) {
      pieces.push_back(std::move(piece));
      piece.clear();
      rest.remove_prefix(separator->size());
      continue;
    }
    const std::size_t length = std::max<std::size_t>(1, platform::utf8SequenceLength(rest));
    piece.append(rest.substr(0, std::min(length, rest.size())));
    rest.remove_prefix(std::min(length, rest.size()));
  }
  pieces.push_back(std::move(piece));
  // Markers and surrounding white space are trimmed from each piece, so " bob" yields "bob" and a
  // lone marker yields no token.
  for (const auto& p : pieces) addTokenWithTitle(trimmedOfTokenMarker(p));
  // So that a results list follows the new text.
  sendActionsForControlEvents(platform::kControlEventEditingChanged);
}

std::vector<std::string> TFTokenField::tokenTitles() const {
  std::vector<std::string> titles;
  for (const auto& token : tokens_) titles.push_back(token->title());
  return titles;
}

std::vector<platform::Value> TFTokenField::tokenObjects() const {
  std::vector<platform::Value> objects;
  for (const auto& token : tokens_)
    objects.push_back(token->representedObject().isNull() ? platform::Value(token->title())
                                                          : token->representedObject());
  return objects;
}

// --- Selecting

void TFTokenField::selectToken(const std::shared_ptr<TFToken>& token) {
  platform::checkMainThread("TFTokenField::selectToken");
  if (!token) return;
  auto self = shared_from_this();
  // Only one token is selected at a time; the previous token's look is cleared first.
  if (auto previous = selectedToken()) previous->setSelected(false);
  selected_ = token;
  token->setSelected(true);
  becomeFirstResponder();
  // The selected marker hides the caret (textRectForBounds) and the text (draw), and makes the
  // next edit act on the token.
  setText(kTFTokenFieldSelectedMarker);
}

void TFTokenField::deselectSelectedToken() {
  if (auto previous = selectedToken()) previous->setSelected(false);
  selected_.reset();
  setText(kTFTokenFieldEmptyMarker);
}

void TFTokenField::tokenTouchDown(TFToken& token) {
  auto selected = selectedToken();
  // The previous selection loses its look on touch-down, but selected_ only changes on touch-up
  // inside.
  if (selected && selected.get() != &token) selected->setSelected(false);
}

void TFTokenField::tokenTouchUpInside(TFToken& token) {
  if (!editable_) return;
  // Touch handlers receive a reference; shared_from_this recovers the owning pointer selectToken
  // needs.
  selectToken(std::static_pointer_cast<TFToken>(token.shared_from_this()));
}

void TFTokenField::tap() {
  if (selectedToken()) deselectSelectedToken();
  TextField::tap();
}

bool TFTokenField::becomeFirstResponder() {
  // A field that is not editable never takes focus, so addToken and selectToken also leave focus
  // alone.
  if (!editable_) return false;
  return TextField::becomeFirstResponder();
}

// --- The marker text

void TFTokenField::setText(std::string_view text) {
  TextField::setText(text.empty() ? kTFTokenFieldEmptyMarker : text);
}

void TFTokenField::didChangeText() {
  // If an edit removes the marker itself, it is put back so the empty text still reads as the
  // marker.
  if (text().empty()) setText(kTFTokenFieldEmptyMarker);
}

bool TFTokenField::canPerformAction(platform::EditAction action) const {
  switch (action) {
    case platform::EditAction::Cut:
    case platform::EditAction::Copy:
    case platform::EditAction::Select:
    case platform::EditAction::SelectAll:
      // A field holding only the marker has nothing to cut, copy or select.
      if (text() == kTFTokenFieldEmptyMarker) return false;
      break;
    default:
      break;
  }
  return TextField::canPerformAction(action);
}

Rect TFTokenField::textRectForBounds(const Rect& bounds) const {
  // Out of sight while a token is selected, which hides the caret.
  if (text() == kTFTokenFieldSelectedMarker) return Rect{0, -20, 0, 0};
  Rect r = bounds;
  // The text starts just after the last token. With caret_ (146, 8) it begins at x 148, y 11
  // within the bounds.
  r.origin.x += caret_.x + 2;
  r.origin.y += caret_.y + 3;
  // The right-hand 10 points and the right view are kept clear of the text.
  r.size.width -= caret_.x + rightViewWidth() + 10;
  return r;
}

Rect TFTokenField::editingRectForBounds(const Rect& bounds) const { return textRectForBounds(bounds); }

Rect TFTokenField::placeholderRectForBounds(const Rect& bounds) const { return textRectForBounds(bounds); }

// --- Prompt and side views

void TFTokenField::setPromptText(std::optional<std::string> text) {
  if (text) {
    // An existing label is reused. A different kind of left view is replaced by a new label.
    auto label = std::dynamic_pointer_cast<platform::Label>(leftView());
    if (!label) {
      label = std::make_shared<platform::Label>();
      setLeftView(label);
    }
    label->setText(*text);
    label->setTextColor(platform::Color::grey(0.5));
    // The prompt is one point larger than the field font; setFont keeps this when the font
    // changes.
    label->setFont(Font::systemFont(font().pointSize() + 1));
    label->sizeToFit();
    setLeftViewMode(TextFieldViewMode::Always);
  } else {
    setLeftView(nullptr);
  }
  // The prompt's width moves the first line's tokens, so layout follows.
  layoutTokensAnimated(true);
}

std::optional<std::string> TFTokenField::promptText() const {
  if (auto label = std::dynamic_pointer_cast<platform::Label>(leftView())) return label->text();
  return std::nullopt;
}

void TFTokenField::setFont(const Font& font) {
  TextField::setFont(font);
  if (auto label = std::dynamic_pointer_cast<platform::Label>(leftView())) {
    label->setFont(Font::systemFont(font.pointSize() + 1));
    label->sizeToFit();
  }
  layoutTokensAnimated(false);
}

bool TFTokenField::sideViewShown(const std::shared_ptr<platform::View>& view, TextFieldViewMode mode) const {
  if (!view) return false;
  switch (mode) {
    case TextFieldViewMode::Never: return false;
    // This mirrors the text field's view modes so that widths used in layout match what is shown.
    case TextFieldViewMode::WhileEditing: return isEditing();
    case TextFieldViewMode::UnlessEditing: return !isEditing();
    case TextFieldViewMode::Always: return true;
  }
  return false;
}

double TFTokenField::leftViewWidth() const {
  return sideViewShown(leftView(), leftViewMode()) ? leftView()->frame().width() : 0;
}

double TFTokenField::rightViewWidth() const {
  return sideViewShown(rightView(), rightViewMode()) ? rightView()->frame().width() : 0;
}

Rect TFTokenField::leftViewRectForBounds(const Rect&) const {
  const Size size = leftView() ? leftView()->frame().size : Size{};
  // With a line height of 17, y is ceil(9.71) = 10, one point below the floor used by topMargin.
  return Rect{8, std::ceil(lineHeight() * 4 / 7), size.width, size.height};
}

Rect TFTokenField::rightViewRectForBounds(const Rect& bounds) const {
  const Size size = rightView() ? rightView()->frame().size : Size{};
  // The right view sits 6 points in from the bottom-right corner, so it stays at the bottom as the
  // field grows.
  return Rect{bounds.width() - size.width - 6, bounds.height() - size.height - 6, size.width, size.height};
}

std::shared_ptr<platform::ScrollView> TFTokenField::scrollView() const {
  return std::dynamic_pointer_cast<platform::ScrollView>(superview());
}

// --- Layout

double TFTokenField::topMargin() const { return std::floor(lineHeight() * 4 / 7); }

double TFTokenField::layoutTokensInternal() {
  const double width = bounds().width();
  const double top = topMargin();
  // Worked example: width 320, a 30-point prompt and line height 17 give leftMargin 42,
  // rightMargin 8, top 9 and advance 31.
  const double leftMargin = leftViewWidth() + 12;
  const double rightMargin = rightViewWidth() + 8;
  const double advance = top + lineHeight() + 5;

  lines_ = 1;
  caret_ = Point{leftMargin, top - 1};
  const auto newLine = [&] {
    ++lines_;
    // Lines after the first ignore the prompt and start 8 points in.
    caret_ = Point{kTokenFieldLineIndent, caret_.y + advance};
  };
  for (const auto& token : tokens_) {
    // The font and maximum width are set before the width is read, because either can resize the
    // token.
    token->setFont(font());
    // The limit is the room on the current line: 320 - 8 - 42 = 270 on the first line of the
    // example, 304 on later lines.
    token->setMaxWidth(width - rightMargin - (lines_ == 1 ? leftMargin : kTokenFieldLineIndent));
    // Tokens taken out of the view tree when editing ended keep their font and limit but take no
    // place.
    if (!token->superview()) continue;  // hidden while editing has ended
    const double tokenWidth = token->frame().width();
    // In the example a 100-point token fits (42 + 100 + 8 ≤ 320) and leaves caret_.x at 146. A
    // 180-point token then wraps to (8, 39).
    if (caret_.x + tokenWidth + rightMargin > width) newLine();
    token->setFrame(Rect{caret_, token->frame().size});
    caret_.x += tokenWidth + 4;
    // Less than 50 points left after a token moves the typing position to a new line.
    if (width - caret_.x - rightMargin < kTokenFieldMinimumRoom) newLine();
  }
  // The height after the last line: caret_.y 39 + 31 = 70 for the two lines of the example.
  return caret_.y + advance;
}

void TFTokenField::layoutTokensAnimated(bool animated) {
  // Re-entry guard, because placing and resizing tokens can lead back here.
  if (layingOut_) return;
  layingOut_ = true;
  const double height = layoutTokensInternal();
  layingOut_ = false;
  // An unchanged height sends neither frame event.
  if (height == bounds().height()) return;
  std::weak_ptr<TFTokenField> weak = std::static_pointer_cast<TFTokenField>(shared_from_this());
  // The height changes inside the animation; the completion holds the field weakly so a pending
  // animation does not keep it alive.
  View::animate(
      animated ? kTokenFieldAnimation : platform::Duration(0),
      [&] {
        Rect f = frame();
        f.size.height = height;
        setFrame(f);
        sendActionsForControlEvents(kTFTokenFieldControlEventFrameWillChange);
      },
      [weak](bool) {
        if (auto field = weak.lock()) field->sendActionsForControlEvents(kTFTokenFieldControlEventFrameDidChange);
      });
}

void TFTokenField::boundsDidChange(Size oldSize) {
  TextField::boundsDidChange(oldSize);
  shadowPath_ = Rect{Point{}, bounds().size};
  // The shadow rectangle is refreshed on every bounds change. Relayout waits until setup has made
  // the internal delegate.
  if (!layingOut_ && internalDelegate_) layoutTokensAnimated(false);
}

void TFTokenField::setResultsModeEnabled(bool enabled, bool animated) {
  // Layout runs even when the mode is unchanged, which addToken and removeToken rely on.
  layoutTokensAnimated(animated);
  if (enabled == resultsMode_) return;
  resultsMode_ = enabled;
  setClipsToBounds(!enabled);
  if (auto scroll = scrollView()) {
    scroll->setScrollsToTop(!enabled);
    scroll->setScrollEnabled(!enabled);
    // Scroll the line being typed to the top while results show.
    const double d = enabled && lines_ > 1 ? caret_.y - topMargin() + 1 : 0;
    scroll->setContentOffset(Point{0, frame().minY() + d}, animated);
  }
}

// --- Editing

void TFTokenField::didEndEditing() {
  auto self = shared_from_this();
  if (auto selected = selectedToken()) selected->setSelected(false);
  selected_.reset();
  // Set around tokenizing so addToken skips becomeFirstResponder and does not restart editing.
  endingEditing_ = true;
  tokenizeText();
  endingEditing_ = false;
  if (removesTokensOnEndEditing_) {
    // Only the views leave; tokens_ keeps every token for didBeginEditing to restore.
    for (const auto& token : tokens_) token->removeFromSuperview();
    if (tokens_.empty()) {
      setText(kTFTokenFieldEmptyMarker);
    } else {
      std::string summary = platform::join(tokenTitles(), ", ");
      const double room = bounds().width() - leftViewWidth() - rightViewWidth();
      // The summary is measured with the 14-point system font whatever the field's font is. A
      // single token's title is always shown in full.
      if (tokens_.size() > 1 && platform::textSize(summary, Font::systemFont(14)).width > room)
        summary = platform::format("%d recipients", tokens_.size());
      setText(summary);
    }
  }
  // Layout now skips the detached tokens, so the caret returns to the start of the first line.
  setResultsModeEnabled(false);
}

void TFTokenField::didBeginEditing() {
  auto self = shared_from_this();
  // Re-adding each token puts its view back and resets the text to the empty marker, replacing the
  // summary. The outer delegate's will-add and did-add messages arrive again for each token.
  for (const auto& token : tokens()) addToken(token);
}

void TFTokenField::draw(platform::GraphicsContext& context, const Rect& rect) {
  // While a token is selected there is no text and no caret to show.
  if (text() == kTFTokenFieldSelectedMarker) return;
  TextField::draw(context, rect);
}

std::string TFTokenField::printedText() const {
  std::string line = "token field";
  if (auto prompt = promptText()) line.append(" ").append(platform::quotedForPrinting(*prompt));
  for (const auto& token : tokens_) {
    // Tokens out of the view tree are left out. The selected token is marked with "*".
    if (!token->superview()) continue;
    line += " [" + token->title() + (token->isSelected() ? "*" : "") + "]";
  }
  // The selected marker prints as an empty text, and the empty marker is trimmed away.
  line += " text " + platform::quotedForPrinting(trimmedOfTokenMarker(text() == kTFTokenFieldSelectedMarker ? "" : text()));
  if (isEditing()) line += " (editing)";
  return line;
}

std::string TFTokenField::description() const {
  // A field without a prompt prints "(null)".
  return platform::format("<TFTokenField %p; prompt = \"%@\">", static_cast<const void*>(this),
                          promptText().value_or("(null)"));
}

// --- Sample names

std::vector<std::string> Names::listOfNames() {
  // A fixed list of sixteen names, in alphabetical order by first name.
  return {"Ann Baker",    "Bob Carter",  "Chloe Dunn",  "Daniel Evans", "Emma Fischer", "Felix Grant",
          "Grace Hill",   "Henry Irwin", "Isla Jensen", "Jack Keller",  "Lena Moreau",  "Noah Olsen",
          "Olivia Price", "Paul Quinn",  "Rosa Santos", "Sam Turner"};
}

}  // namespace fv
