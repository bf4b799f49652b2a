/*
 * Draws a label's text through two steps: fittedFont shrinks a one-line font to fit the width, and
 * drawText centres a box of the measured height and applies highlight, disabled and shadow styling
 * inside a clip to the rect. sizeThatFits measures with the unshrunk font.
 */
#include "platform/ui/views/Label.h"

#include <cmath>

#include "platform/core/Strings.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/drawing/GraphicsContext.h"

namespace platform {

Label::Label(Rect frame) : View(frame) {
  setOpaque(false);
  setUserInteractionEnabled(false);
}

void Label::setText(std::string_view text) {
  checkMainThread("Label::setText");
  text_ = toValidUtf8(text);
}

Font Label::fittedFont() const {
  // Only a one-line label that adjusts its size and has text is shrunk.
  if (!adjustsSize_ || lines_ != 1 || text_.empty()) return font_;
  const double width = textSize(text_, font_).width;
  const double available = bounds().size.width;
  if (width <= available || width <= 0) return font_;
  // The scale is the share of the width that is available, floored at the minimum scale factor, or
  // at 0.1 when none is set. E.g. 200 points of 17-point text in 100 points gives 0.5, and
  // floor(17 × 0.5 × 2) / 2 = 8.5, rounded down to a half point.
  const double factor = std::max(minimumScale_ > 0 ? minimumScale_ : 0.1, available / width);
  return font_.withSize(std::floor(font_.pointSize() * factor * 2) / 2);
}

Size Label::sizeThatFits(Size size) const {
  if (text_.empty()) return {};
  if (lines_ == 1) return textSize(text_, font_);
  const double lineHeight = font_.lineHeight();
  // A line count fixes the height at whole points; with 0 the caller's height is the limit, and a
  // width of 0 or less is passed as 0.
  const double height = lines_ > 0 ? std::ceil(lines_ * lineHeight) : size.height;
  return textSize(text_, font_, Size{size.width > 0 ? size.width : 0, height}, LineBreakMode::WordWrap);
}

void Label::drawText(GraphicsContext& context, const Rect& rect) {
  const Font font = fittedFont();
  // One line needs a single line height of the fitted font. More lines are measured at that font,
  // char-wrapped only when that mode is set and word-wrapped otherwise, within the line count's
  // height or the rect's.
  const Size needed = lines_ == 1 ? Size{rect.size.width, font.lineHeight()}
                                  : textSize(text_, font, Size{rect.size.width, lines_ > 0 ? lines_ * font.lineHeight() : rect.size.height},
                                             lineBreak_ == LineBreakMode::CharWrap ? LineBreakMode::CharWrap
                                                                                   : LineBreakMode::WordWrap);
  // Centred vertically, as the platform's labels are; never past the bounds.
  const double height = std::min(rect.size.height, std::ceil(needed.height) + 1);
  const Rect box{rect.origin.x, rect.origin.y + std::max(0.0, (rect.size.height - height) / 2), rect.size.width, height};
  Color color = textColor_;
  if (highlighted_ && highlightedTextColor_) color = *highlightedTextColor_;
  // Disabled text keeps its hue at 45% of its alpha.
  if (!enabled_) color = color.withAlpha(color.alpha() * 0.45);
  context.save();
  context.clipToRect(rect);
  if (shadowColor_) context.setShadow(shadowOffset_, 0, *shadowColor_);
  context.setFillColor(color);
  context.drawText(text_, box, font, alignment_, lineBreak_, lines_);
  context.restore();
}

void Label::draw(GraphicsContext& context, const Rect&) {
  if (!text_.empty()) drawText(context, bounds());
}

std::string quotedForPrinting(std::string_view text) {
  constexpr std::size_t kLimit = 200;
  const std::string_view shown = utf8Prefix(text, kLimit);
  std::string out = "\"";
  out.append(replaceAll(replaceAll(shown, "\r", ""), "\n", "\\n"));
  // An ellipsis marks text cut at the 200-byte limit; carriage returns are dropped before newlines
  // are escaped.
  if (shown.size() < text.size()) out += "...";
  return out + "\"";
}

std::string Label::printedText() const {
  if (text_.empty()) return {};
  return "label " + quotedForPrinting(text_) + (enabled_ ? "" : " (disabled)");
}

}  // namespace platform
