#include "platform/ui/drawing/TextLayout.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <cmath>
#include <string>

#include "platform/core/Log.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"

namespace platform {

namespace {

// The font files the interface draws with, and nothing else from the
// machine: the same files on every machine give the same sizes.
constexpr const char* kFontFiles[] = {
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Italic.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSans-BoldItalic.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/nanum/NanumGothic.ttf",
    "/usr/share/fonts/truetype/nanum/NanumGothicBold.ttf",
};

// Characters Liberation Sans lacks come from DejaVu Sans (symbols), then
// Nanum Gothic (Korean), whatever the machine's own settings say.
constexpr const char* kFontConfiguration = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <match target="pattern">
    <edit name="family" mode="append_last">
      <string>DejaVu Sans</string>
      <string>NanumGothic</string>
    </edit>
  </match>
</fontconfig>
)";

constexpr const char* kFamily = "Liberation Sans";

// The one font map and context; Pango's objects are not thread-safe, so
// every use holds `mutex`.
struct TextEngine {
  Mutex mutex;
  PangoFontMap* fontMap GUARDED_BY(mutex) = nullptr;
  PangoContext* context GUARDED_BY(mutex) = nullptr;

  TextEngine() {
    FcConfig* config = FcConfigCreate();
    if (!FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(kFontConfiguration), FcTrue))
      log("Text: the font configuration was not accepted");
    int loaded = 0;
    for (const char* file : kFontFiles) {
      if (FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(file))) {
        ++loaded;
      } else {
        logf("Text: font file missing: %s", file);
      }
    }
    if (loaded == 0) log("Text: no font files; text will not show (install fonts-liberation2)");
    fontMap = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(fontMap), config);
    FcConfigDestroy(config);  // the font map holds its own reference
    context = pango_font_map_create_context(fontMap);
    pango_context_set_language(context, pango_language_from_string("en"));
    pango_context_set_round_glyph_positions(context, FALSE);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
    pango_cairo_context_set_resolution(context, 72);
  }

  static TextEngine& shared() {
    static TextEngine* engine = new TextEngine();  // lives as long as the process
    return *engine;
  }
};

PangoFontDescription* describe(const Font& font) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, kFamily);
  pango_font_description_set_weight(d, font.isBold() ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(d, font.isItalic() ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  const double size = std::isfinite(font.pointSize()) ? std::clamp(font.pointSize(), 0.5, 4096.0) : 12.0;
  pango_font_description_set_absolute_size(d, size * PANGO_SCALE);
  return d;
}

// What may be handed to the layout: valid UTF-8 without NUL, at most
// kMaxLaidOutTextBytes, line breaks as spaces when one line is wanted.
std::string layableText(std::string_view text, bool oneLine) {
  std::string out = toValidUtf8(utf8Prefix(text, kMaxLaidOutTextBytes));
  for (char& c : out) {
    if (c == '\0') c = ' ';
    if (oneLine && (c == '\n' || c == '\r')) c = ' ';
  }
  if (oneLine) {
    // U+2028 and U+2029 break lines too.
    out = replaceAll(replaceAll(out, "\xe2\x80\xa8", " "), "\xe2\x80\xa9", " ");
  }
  return out;
}

int pangoUnits(double points) {
  const double units = points * PANGO_SCALE;
  return units >= 1e9 ? 1'000'000'000 : static_cast<int>(std::lround(units));
}

double fromPango(int units) { return static_cast<double>(units) / PANGO_SCALE; }

}  // namespace

struct TextLayout::Impl {
  PangoLayout* layout = nullptr;
  // Set when one line is laid out unbounded within a given width: drawing
  // aligns it within that width itself.
  double alignWidth = 0;
  TextAlignment alignment = TextAlignment::Left;
};

TextLayout::TextLayout(std::string_view text, const Font& font, const TextLayoutOptions& options)
    : impl_(std::make_unique<Impl>()) {
  const bool oneLine = options.maxLines == 1;
  const std::string content = layableText(text, oneLine);

  TextEngine& engine = TextEngine::shared();
  MutexLock lock(engine.mutex);
  PangoLayout* layout = pango_layout_new(engine.context);
  PangoFontDescription* description = describe(font);
  pango_layout_set_font_description(layout, description);
  pango_font_description_free(description);
  pango_layout_set_text(layout, content.data(), static_cast<int>(content.size()));
  pango_layout_set_alignment(layout, options.alignment == TextAlignment::Center  ? PANGO_ALIGN_CENTER
                                     : options.alignment == TextAlignment::Right ? PANGO_ALIGN_RIGHT
                                                                                 : PANGO_ALIGN_LEFT);
  if (options.width > 0) {
    pango_layout_set_width(layout, pangoUnits(options.width));
    pango_layout_set_wrap(layout, options.lineBreakMode == LineBreakMode::CharWrap ? PANGO_WRAP_CHAR
                                                                                   : PANGO_WRAP_WORD_CHAR);
    PangoEllipsizeMode ellipsize = PANGO_ELLIPSIZE_NONE;
    if (options.lineBreakMode == LineBreakMode::TruncatingHead) ellipsize = PANGO_ELLIPSIZE_START;
    if (options.lineBreakMode == LineBreakMode::TruncatingMiddle) ellipsize = PANGO_ELLIPSIZE_MIDDLE;
    if (options.lineBreakMode == LineBreakMode::TruncatingTail) ellipsize = PANGO_ELLIPSIZE_END;
    if (oneLine && ellipsize == PANGO_ELLIPSIZE_NONE) {
      // One line, wrapped or clipped: laid out unbounded; the caller clips.
      pango_layout_set_width(layout, -1);
      impl_->alignWidth = options.width;
      impl_->alignment = options.alignment;
    } else if (ellipsize != PANGO_ELLIPSIZE_NONE) {
      // The ellipsis goes on the last line that is kept.
      int height = 1'000'000'000;
      if (oneLine) height = -1;
      else if (options.maxLines > 1) height = -options.maxLines;
      else if (options.maxHeight > 0) height = pangoUnits(options.maxHeight);
      pango_layout_set_ellipsize(layout, ellipsize);
      pango_layout_set_height(layout, height);
    }
  }
  impl_->layout = layout;

  // Lines beyond the count or the height are dropped by cutting the text
  // after the last kept line (the ellipsized modes did it above).
  const int lines = pango_layout_get_line_count(layout);
  int keep = lines;
  if (options.maxLines > 0) keep = std::min(keep, options.maxLines);
  if (options.maxHeight > 0) {
    int fitting = 0;
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    do {
      PangoRectangle logical;
      pango_layout_iter_get_line_extents(iter, nullptr, &logical);
      if (fromPango(logical.y + logical.height) > options.maxHeight + 0.01) break;
      ++fitting;
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    keep = std::min(keep, std::max(fitting, 1));
  }
  if (keep < lines) {
    PangoLayoutLine* last = pango_layout_get_line_readonly(layout, keep - 1);
    const int end = last->start_index + last->length;
    pango_layout_set_text(layout, content.data(), end);
  }
}

TextLayout::~TextLayout() {
  TextEngine& engine = TextEngine::shared();
  MutexLock lock(engine.mutex);
  g_object_unref(impl_->layout);
}

Size TextLayout::size() const {
  TextEngine& engine = TextEngine::shared();
  MutexLock lock(engine.mutex);
  PangoRectangle logical;
  pango_layout_get_extents(impl_->layout, nullptr, &logical);
  return {fromPango(logical.width), fromPango(logical.height)};
}

int TextLayout::lineCount() const {
  TextEngine& engine = TextEngine::shared();
  MutexLock lock(engine.mutex);
  return pango_layout_get_line_count(impl_->layout);
}

Rect TextLayout::caretRect(std::size_t index) const {
  TextEngine& engine = TextEngine::shared();
  MutexLock lock(engine.mutex);
  const std::string_view text = pango_layout_get_text(impl_->layout);
  std::size_t at = std::min(index, text.size());
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  PangoRectangle strong;
  pango_layout_get_cursor_pos(impl_->layout, static_cast<int>(at), &strong, nullptr);
  return {fromPango(strong.x), fromPango(strong.y), 0, fromPango(strong.height)};
}

void TextLayout::draw(_cairo* cr, Point origin) const {
  TextEngine& engine = TextEngine::shared();
  MutexLock lock(engine.mutex);
  if (impl_->alignWidth > 0 && impl_->alignment != TextAlignment::Left) {
    PangoRectangle logical;
    pango_layout_get_extents(impl_->layout, nullptr, &logical);
    const double spare = impl_->alignWidth - fromPango(logical.width);
    if (spare > 0) origin.x += impl_->alignment == TextAlignment::Center ? spare / 2 : spare;
  }
  cairo_save(cr);
  cairo_move_to(cr, origin.x, origin.y);
  pango_cairo_show_layout(cr, impl_->layout);
  cairo_restore(cr);
}

namespace {

double metric(const Font& font, int (*read)(PangoFontMetrics*)) {
  TextEngine& engine = TextEngine::shared();
  MutexLock lock(engine.mutex);
  PangoFontDescription* description = describe(font);
  PangoFontMetrics* metrics = pango_context_get_metrics(engine.context, description, nullptr);
  pango_font_description_free(description);
  const double value = fromPango(read(metrics));
  pango_font_metrics_unref(metrics);
  return value;
}

}  // namespace

double TextLayout::ascent(const Font& font) { return metric(font, pango_font_metrics_get_ascent); }
double TextLayout::descent(const Font& font) { return metric(font, pango_font_metrics_get_descent); }

}  // namespace platform

#if defined(__SANITIZE_ADDRESS__)
// The font library keeps the blocks of its font caches through offsets
// rather than pointers, so the leak checker cannot see that they are still
// in use and reports them at exit. GIO (under the desktop window's file
// chooser) keeps its once-made lookups for the life of the process. The
// one list for the whole program lives here, with the drawing every
// program with screens links.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libgio-2.0.so\n"; }
#endif
