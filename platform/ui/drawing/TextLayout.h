#pragma once
// Internal to platform/ui: text laid out with the private font set, for
// measurement (Font.cpp) and drawing (GraphicsContext.cpp). Every call takes
// the text engine's lock, so layouts may be made and drawn from any thread.
// The drawing call takes the drawing library's context as an opaque
// pointer, so that its headers stay out of this one.

#include <memory>
#include <string_view>

#include "platform/core/Geometry.h"
#include "platform/ui/drawing/Font.h"

struct _cairo;

namespace platform {

struct TextLayoutOptions {
  // Wrap or truncate within this width; 0: no limit (one line per paragraph).
  double width = 0;
  // Keep at most this many lines (0: all); 1 makes line breaks spaces.
  int maxLines = 0;
  // Keep only lines that fit this height (0: no limit).
  double maxHeight = 0;
  LineBreakMode lineBreakMode = LineBreakMode::WordWrap;
  TextAlignment alignment = TextAlignment::Left;
};

class TextLayout {
 public:
  TextLayout(std::string_view text, const Font& font, const TextLayoutOptions& options);
  ~TextLayout();
  TextLayout(const TextLayout&) = delete;
  TextLayout& operator=(const TextLayout&) = delete;

  // The logical size of the laid-out lines.
  Size size() const;
  int lineCount() const;
  // The caret before byte `index` of the laid-out text (an index beyond it
  // is its end), relative to the layout's top left: zero wide, a line high.
  Rect caretRect(std::size_t index) const;
  // Draws with the context's current source, the layout's top left at
  // `origin` (alignment works within the layout's width).
  void draw(_cairo* context, Point origin) const;

  // Metrics of a font, in points.
  static double ascent(const Font& font);
  static double descent(const Font& font);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
