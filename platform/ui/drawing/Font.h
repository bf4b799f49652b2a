#pragma once
// Font is a typeface at a size, as labels, buttons and drawing take it, and
// text measurement in a font: the size of one line, or of text wrapped
// within a width. Every face is drawn with the fonts that ship with the
// platform (Liberation Sans, with DejaVu Sans and Nanum Gothic for
// characters it lacks) through a private font configuration, so sizes are
// the same on every machine: the system font and the "Helvetica" family
// (plain, bold, oblique, and the "Neue" forms) all map to Liberation Sans,
// which has the same widths.
//
// Easy to get wrong: text from outside may be malformed or huge; it is
// measured and drawn repaired (malformed bytes as U+FFFD), literally (no
// markup), and only up to kMaxLaidOutTextBytes. Sizes are in points. A
// plain value; measurement is safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Geometry.h"

namespace platform {

// The platform's numbers.
enum class LineBreakMode {
  WordWrap = 0,
  CharWrap = 1,
  Clip = 2,
  TruncatingHead = 3,
  TruncatingTail = 4,
  TruncatingMiddle = 5,
};

enum class TextAlignment { Left = 0, Center = 1, Right = 2 };

// Text beyond this many bytes is neither measured nor drawn: no view could
// show it.
inline constexpr std::size_t kMaxLaidOutTextBytes = 64 * 1024;

class Font {
 public:
  static Font systemFont(double size);
  static Font boldSystemFont(double size);
  static Font italicSystemFont(double size);
  // The sizes of the platform's standard texts.
  static double labelFontSize() { return 17; }
  static double buttonFontSize() { return 18; }
  static double smallSystemFontSize() { return 12; }
  static double systemFontSize() { return 14; }
  // A font by the platform's name ("Helvetica", "Helvetica-Bold",
  // "HelveticaNeue-Bold", ...); nullopt for a name not known here.
  static std::optional<Font> named(std::string_view name, double size);

  const std::string& fontName() const { return name_; }
  double pointSize() const { return size_; }
  bool isBold() const { return bold_; }
  bool isItalic() const { return italic_; }
  Font withSize(double size) const;

  // Distance from one baseline to the next; the part above and below the
  // baseline (descender is negative).
  double lineHeight() const;
  double ascender() const;
  double descender() const;

  // "Helvetica-Bold 14pt".
  std::string description() const;
  friend bool operator==(const Font&, const Font&) = default;

 private:
  Font(std::string name, double size, bool bold, bool italic);
  std::string name_;
  double size_ = 0;
  bool bold_ = false;
  bool italic_ = false;
};

// The size of `text` on one line (line breaks count as spaces).
Size textSize(std::string_view text, const Font& font);
// The size of `text` laid out within `constraint.width` (unbounded when 0)
// as `mode` wraps or truncates it, and cut to whole lines that fit
// `constraint.height` (unbounded when 0). Truncating modes end the last
// line kept with an ellipsis.
Size textSize(std::string_view text, const Font& font, Size constraint, LineBreakMode mode);
// How many lines `text` takes laid out as above (0 for no text).
int textLineCount(std::string_view text, const Font& font, Size constraint, LineBreakMode mode);
// The caret before the character `position` UTF-16 units into `text`
// wrapped within `width` (unbounded when 0), relative to the text's top
// left; a position beyond the end is the end of the text.
Rect textCaretRect(std::string_view text, const Font& font, double width, std::size_t position);

}  // namespace platform
