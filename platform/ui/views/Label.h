#pragma once
// Label shows text: one line by default (truncated at the tail), or
// wrapped over a number of lines (0: as many as fit), centred vertically
// in its bounds. Text from outside is shown as it is: malformed bytes as
// U+FFFD, markup as plain characters, and never beyond the label's edges.
// Main thread only.

#include <optional>
#include <string>

#include "platform/ui/drawing/Font.h"
#include "platform/ui/views/View.h"

namespace platform {

class Label : public View {
 public:
  explicit Label(Rect frame = {});

  // The text as it will be shown (repaired when malformed).
  const std::string& text() const { return text_; }
  void setText(std::string_view text);
  const Font& font() const { return font_; }
  void setFont(const Font& font) { font_ = font; }
  const Color& textColor() const { return textColor_; }
  void setTextColor(const Color& color) { textColor_ = color; }
  const std::optional<Color>& highlightedTextColor() const { return highlightedTextColor_; }
  void setHighlightedTextColor(std::optional<Color> color) { highlightedTextColor_ = std::move(color); }
  bool isHighlighted() const { return highlighted_; }
  void setHighlighted(bool highlighted) { highlighted_ = highlighted; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  TextAlignment textAlignment() const { return alignment_; }
  void setTextAlignment(TextAlignment alignment) { alignment_ = alignment; }
  LineBreakMode lineBreakMode() const { return lineBreak_; }
  void setLineBreakMode(LineBreakMode mode) { lineBreak_ = mode; }
  // 0: as many lines as fit.
  int numberOfLines() const { return lines_; }
  void setNumberOfLines(int lines) { lines_ = lines < 0 ? 0 : lines; }
  bool adjustsFontSizeToFitWidth() const { return adjustsSize_; }
  void setAdjustsFontSizeToFitWidth(bool on) { adjustsSize_ = on; }
  double minimumScaleFactor() const { return minimumScale_; }
  void setMinimumScaleFactor(double factor) { minimumScale_ = factor; }
  const std::optional<Color>& shadowColor() const { return shadowColor_; }
  void setShadowColor(std::optional<Color> color) { shadowColor_ = std::move(color); }
  Size shadowOffset() const { return shadowOffset_; }
  void setShadowOffset(Size offset) { shadowOffset_ = offset; }

  // The font the text is drawn in: smaller when it must fit the width.
  Font fittedFont() const;
  Size sizeThatFits(Size size) const override;
  void draw(GraphicsContext& context, const Rect& rect) override;
  std::string printedText() const override;

 protected:
  // Draws the text in the label's colours into `rect` (for subclasses that
  // add to the drawing, such as a shadow of their own).
  void drawText(GraphicsContext& context, const Rect& rect);

 private:
  std::string text_;
  Font font_ = Font::systemFont(Font::labelFontSize());
  Color textColor_ = Color::black();
  std::optional<Color> highlightedTextColor_;
  bool highlighted_ = false;
  bool enabled_ = true;
  TextAlignment alignment_ = TextAlignment::Left;
  LineBreakMode lineBreak_ = LineBreakMode::TruncatingTail;
  int lines_ = 1;
  bool adjustsSize_ = false;
  double minimumScale_ = 0;
  std::optional<Color> shadowColor_;
  Size shadowOffset_{0, -1};
};

// Quotes text for printouts: at most 200 bytes of it, line breaks as "\n".
std::string quotedForPrinting(std::string_view text);

}  // namespace platform
