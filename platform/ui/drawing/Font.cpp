/*
 * Implements fonts and text measurement on top of TextLayout. A font carries a name, a size and
 * bold and italic flags; named lookup accepts only the names in a fixed table. The measuring
 * functions lay the text out and round sizes up to whole points, and constraint dimensions of zero
 * or less are passed to the layout as 0.
 */
#include "platform/ui/drawing/Font.h"

#include <cmath>

#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/ui/drawing/TextLayout.h"

namespace platform {

namespace {

// A table entry: the accepted name and the style it is drawn with.
struct NamedFace {
  const char* name;
  bool bold;
  bool italic;
};

// The platform's names that are drawn with Liberation Sans.
constexpr NamedFace kNamedFaces[] = {
    {"Helvetica", false, false},
    {"Helvetica-Bold", true, false},
    {"Helvetica-Oblique", false, true},
    {"Helvetica-BoldOblique", true, true},
    {"Helvetica-Light", false, false},
    {"HelveticaNeue", false, false},
    {"Helvetica Neue", false, false},
    {"HelveticaNeue-Bold", true, false},
    {"HelveticaNeue-Italic", false, true},
    {"HelveticaNeue-BoldItalic", true, true},
    {"HelveticaNeue-Medium", true, false},
    {"HelveticaNeue-Light", false, false},
    {"LiberationSans", false, false},
    {"Liberation Sans", false, false},
    {"LiberationSans-Bold", true, false},
};

}  // namespace

Font::Font(std::string name, double size, bool bold, bool italic)
    : name_(std::move(name)), size_(size), bold_(bold), italic_(italic) {}

Font Font::systemFont(double size) { return Font("Helvetica", size, false, false); }
Font Font::boldSystemFont(double size) { return Font("Helvetica-Bold", size, true, false); }
Font Font::italicSystemFont(double size) { return Font("Helvetica-Oblique", size, false, true); }

std::optional<Font> Font::named(std::string_view name, double size) {
  // Matching is exact and case-sensitive, and the font keeps the table's spelling of the name.
  for (const auto& face : kNamedFaces)
    if (name == face.name) return Font(face.name, size, face.bold, face.italic);
  return std::nullopt;
}

Font Font::withSize(double size) const { return Font(name_, size, bold_, italic_); }

double Font::ascender() const { return TextLayout::ascent(*this); }
// Negated, so a positive layout descent gives a negative descender.
double Font::descender() const { return -TextLayout::descent(*this); }
double Font::lineHeight() const { return TextLayout::ascent(*this) + TextLayout::descent(*this); }

std::string Font::description() const { return format("%@ %gpt", name_, size_); }

namespace {

// The 1e-6 slack keeps float noise from adding a point: 12.0000001 becomes 12, while 12.01 becomes
// 13.
Size wholePoints(Size s) { return {std::ceil(s.width - 1e-6), std::ceil(s.height - 1e-6)}; }

TextLayoutOptions constrained(Size constraint, LineBreakMode mode) {
  TextLayoutOptions options;
  options.width = constraint.width > 0 ? constraint.width : 0;
  options.maxHeight = constraint.height > 0 ? constraint.height : 0;
  options.lineBreakMode = mode;
  return options;
}

}  // namespace

Size textSize(std::string_view text, const Font& font) {
  // Empty text measures as zero size, not as one line's height.
  if (text.empty()) return {};
  TextLayoutOptions options;
  options.maxLines = 1;
  return wholePoints(TextLayout(text, font, options).size());
}

Size textSize(std::string_view text, const Font& font, Size constraint, LineBreakMode mode) {
  if (text.empty()) return {};
  const TextLayoutOptions options = constrained(constraint, mode);
  Size size = wholePoints(TextLayout(text, font, options).size());
  // Rounding up may pass the constraint, so the width is capped: 99.4 within a width of 99.5
  // rounds to 100 and is cut back to 99.5.
  if (options.width > 0) size.width = std::min(size.width, options.width);
  return size;
}

int textLineCount(std::string_view text, const Font& font, Size constraint, LineBreakMode mode) {
  // Empty text has no lines rather than one.
  if (text.empty()) return 0;
  return TextLayout(text, font, constrained(constraint, mode)).lineCount();
}

Rect textCaretRect(std::string_view text, const Font& font, double width, std::size_t position) {
  TextLayoutOptions options;
  options.width = width > 0 ? width : 0;
  // The position counts UTF-16 units, so it is mapped to a byte offset before the layout is asked
  // for the caret.
  const std::size_t byte = utf8OffsetOfUtf16(text, position);
  Rect caret = TextLayout(text, font, options).caretRect(byte);
  // A caret the layout gives no height takes the font's line height, so it is always visible.
  if (caret.height() <= 0) caret.size.height = font.lineHeight();
  return caret;
}

}  // namespace platform
