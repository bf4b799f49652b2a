/*
 * Implements GraphicsContext on a cairo ARGB32 image surface. Each drawing call builds a cairo
 * path or pattern and hands a drawing lambda to paint(), which either runs it directly or runs it
 * into a group that casts the shadow and is then painted with the current alpha. A stack of State
 * values (fill, stroke, alpha, shadow) runs alongside cairo's own save stack, so save/restore and
 * transparency layers push and pop both together, and restore never pops the last entry. surfaceOf
 * premultiplies straight RGBA bitmaps for cairo, and bitmap() reverses this. Text is laid out by
 * TextLayout and drawn in the fill colour.
 */
#include "platform/ui/drawing/GraphicsContext.h"

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <vector>

#include "platform/media/Image.h"
#include "platform/ui/drawing/TextLayout.h"

namespace platform {

namespace {

// A cairo image surface (premultiplied, native-endian ARGB) with the
// bitmap's pixels.
cairo_surface_t* surfaceOf(const Bitmap& bitmap) {
  // The format holds native-endian 32-bit words with alpha in the top byte, so each pixel is built
  // as a word. Rows are `stride` bytes apart, which may be more than width × 4.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, bitmap.width(), bitmap.height());
  // Cairo needs a flush before its pixels are written directly, and mark_dirty afterwards.
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < bitmap.height(); ++y) {
    const std::uint8_t* in = bitmap.row(y);
    auto* out = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < bitmap.width(); ++x, in += 4) {
      const std::uint32_t a = in[3];
      // The premultiply is rounded: for a = 128 and c = 255, (255·128 + 127) / 255 = 128.
      const auto premultiply = [a](std::uint32_t c) { return (c * a + 127) / 255; };
      out[x] = (a << 24) | (premultiply(in[0]) << 16) | (premultiply(in[1]) << 8) | premultiply(in[2]);
    }
  }
  cairo_surface_mark_dirty(surface);
  return surface;
}

void setSource(cairo_t* cr, const Color& color) {
  if (color.isPattern()) {
    const Image& image = *color.patternImage();
    // The pattern keeps its own reference to the surface, so the surface is released as soon as
    // the pattern exists.
    cairo_surface_t* surface = surfaceOf(image.uprightBitmap());
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(surface);
    cairo_surface_destroy(surface);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
    cairo_matrix_t matrix;
    // The pattern matrix maps user space to pattern space: at scale 2, a 40-pixel tile spans 20
    // points.
    cairo_matrix_init_scale(&matrix, image.scale(), image.scale());
    cairo_pattern_set_matrix(pattern, &matrix);
    cairo_set_source(cr, pattern);
    cairo_pattern_destroy(pattern);
    return;
  }
  cairo_set_source_rgba(cr, color.redComponent(), color.greenComponent(), color.blueComponent(), color.alpha());
}

// Adds the gradient's stops to `pattern` and returns that same pattern, so a caller can build and
// fill it in one expression.
cairo_pattern_t* addStops(cairo_pattern_t* pattern, const Gradient& gradient, unsigned extension) {
  // Stop locations outside 0...1 are clamped to the nearest end.
  for (const auto& [location, color] : gradient.stops)
    cairo_pattern_add_color_stop_rgba(pattern, std::clamp(location, 0.0, 1.0), color.redComponent(), color.greenComponent(),
                                      color.blueComponent(), color.alpha());
  // Cairo either pads both ends or neither; an end that must not be drawn
  // gets a transparent stop just past it.
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  if (!(extension & kGradientDrawsBeforeStart) && !gradient.stops.empty())
    cairo_pattern_add_color_stop_rgba(pattern, 0, 0, 0, 0, 0);
  if (!(extension & kGradientDrawsAfterEnd) && !gradient.stops.empty())
    cairo_pattern_add_color_stop_rgba(pattern, 1, 0, 0, 0, 0);
  return pattern;
}

// Three box blurs of the alpha channel of an A8 surface approximate a
// gaussian of the given radius (in pixels).
void blurAlpha(cairo_surface_t* surface, int radius) {
  // With a radius below 1 the mask is left as it is.
  if (radius < 1) return;
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  // The mask is as large as the clip, often the whole screen, and its ink
  // a switch's knob or a card: the passes run over the ink's box grown by
  // how far three passes spread it, where a blur of the whole mask would
  // leave every other byte clear too.
  int left = width, right = -1, top = height, bottom = -1;
  // The bounds start inverted, so the first row that has ink sets them all; `right` stays -1 when
  // the whole mask is clear.
  for (int y = 0; y < height; ++y) {
    const unsigned char* row = data + static_cast<std::ptrdiff_t>(y) * stride;
    const unsigned char* first = std::find_if(row, row + width, [](unsigned char a) { return a != 0; });
    if (first == row + width) continue;
    // Searching backwards, stopping at `first`, yields one past the row's last non-zero byte,
    // hence the -1 below.
    const unsigned char* last = std::find_if(std::make_reverse_iterator(row + width), std::make_reverse_iterator(first),
                                             [](unsigned char a) { return a != 0; })
                                    .base();
    left = std::min(left, static_cast<int>(first - row));
    right = std::max(right, static_cast<int>(last - row) - 1);
    top = std::min(top, y);
    bottom = y;
  }
  if (right < 0) return;
  // Each pass spreads ink by `radius`, so three passes spread it by 3·radius. For radius 4 and ink
  // in columns 100 to 120, the box covers columns 88 to 132, clamped to the surface.
  const int reach = 3 * radius;
  const int x0 = std::max(0, left - reach);
  const int y0 = std::max(0, top - reach);
  const int boxWidth = std::min(width, right + 1 + reach) - x0;
  const int boxHeight = std::min(height, bottom + 1 + reach) - y0;
  unsigned char* box = data + static_cast<std::ptrdiff_t>(y0) * stride + x0;
  // One scratch line, sized for the longer of a row and a column, serves every pass.
  std::vector<unsigned char> line(static_cast<std::size_t>(std::max(boxWidth, boxHeight)));
  // A running-sum box filter over `count` samples that are `step` bytes apart. Results go to
  // `line` first, so the sum reads only the original samples; samples outside the box count as
  // zero.
  const auto pass = [&](int count, int step, unsigned char* start) {
    int sum = 0;
    const int window = 2 * radius + 1;
    // The first window covers -radius through radius around sample 0.
    for (int i = -radius; i <= radius; ++i) sum += i >= 0 && i < count ? start[i * step] : 0;
    for (int i = 0; i < count; ++i) {
      // The average truncates: with radius 1 and samples 0, 255, 0, the middle sample becomes 85.
      line[static_cast<std::size_t>(i)] = static_cast<unsigned char>(sum / window);
      const int out = i - radius;
      const int in = i + radius + 1;
      if (out >= 0) sum -= start[out * step];
      if (in < count) sum += start[in * step];
    }
    for (int i = 0; i < count; ++i) start[i * step] = line[static_cast<std::size_t>(i)];
  };
  // Rows first, then columns, make each round a two-dimensional box blur.
  for (int round = 0; round < 3; ++round) {
    for (int y = 0; y < boxHeight; ++y) pass(boxWidth, 1, box + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < boxWidth; ++x) pass(boxHeight, stride, box + x);
  }
  cairo_surface_mark_dirty(surface);
}

}  // namespace

// The drawing state that cairo does not hold. Line width, cap, join, dash, clip and transform live
// in cairo's own saved state.
struct GraphicsContext::State {
  Color fill = Color::black();
  Color stroke = Color::black();
  double alpha = 1;
  std::optional<std::pair<Size, double>> shadow;  // offset and blur
  Color shadowColor;
};

struct GraphicsContext::Impl {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  // Starts with one default state: black fill and stroke, opaque, no shadow.
  std::vector<State> states{State{}};
  // The number of begun layers not yet ended, so that an unmatched end is ignored.
  int openLayers = 0;

  // create() can return after making only the surface, so each pointer is freed only when it is
  // set.
  ~Impl() {
    if (cr) cairo_destroy(cr);
    if (surface) cairo_surface_destroy(surface);
  }
  State& state() { return states.back(); }
};

std::unique_ptr<GraphicsContext> GraphicsContext::create(Size size, double scale) {
  // `!(x > 0)` rejects NaN as well as zero and negative values.
  if (!(scale > 0) || !std::isfinite(scale) || !(size.width > 0) || !(size.height > 0)) return nullptr;
  // Pixel sizes are rounded up: 10.3 points at scale 2 is 20.6, which becomes 21 pixels.
  const double w = std::ceil(size.width * scale);
  const double h = std::ceil(size.height * scale);
  // The size is checked as 64-bit integers before it is narrowed to int for cairo.
  if (!std::isfinite(w) || !std::isfinite(h) || !Bitmap::isAcceptableSize(static_cast<std::int64_t>(w),
                                                                          static_cast<std::int64_t>(h)))
    return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h));
  // On failure the Impl is dropped, and its destructor frees the error surface.
  if (cairo_surface_status(impl->surface) != CAIRO_STATUS_SUCCESS) return nullptr;
  impl->cr = cairo_create(impl->surface);
  // From here on, coordinates are points; cairo multiplies them by `scale`.
  cairo_scale(impl->cr, scale, scale);
  // One point, which is two pixels at scale 2.
  cairo_set_line_width(impl->cr, 1);
  return std::unique_ptr<GraphicsContext>(new GraphicsContext(size, scale, std::move(impl)));
}

GraphicsContext::GraphicsContext(Size size, double scale, std::unique_ptr<Impl> impl)
    : size_(size), scale_(scale), impl_(std::move(impl)) {}

GraphicsContext::~GraphicsContext() = default;

Bitmap GraphicsContext::bitmap() const {
  cairo_surface_flush(impl_->surface);
  const int width = cairo_image_surface_get_width(impl_->surface);
  const int height = cairo_image_surface_get_height(impl_->surface);
  const int stride = cairo_image_surface_get_stride(impl_->surface);
  const unsigned char* data = cairo_image_surface_get_data(impl_->surface);
  // Every pixel of `out` is written below.
  Bitmap out = *Bitmap::create(width, height);
  for (int y = 0; y < height; ++y) {
    const auto* in = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    std::uint8_t* row = out.row(y);
    for (int x = 0; x < width; ++x, row += 4) {
      const std::uint32_t p = in[x];
      const std::uint32_t a = p >> 24;
      // Un-premultiply with rounding, capped at 255; fully transparent pixels come out as zero.
      // For a = 128 and c = 128: (128·255 + 64) / 128 = 255.
      const auto straight = [a](std::uint32_t c) { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a); };
      row[0] = static_cast<std::uint8_t>(straight((p >> 16) & 0xff));
      row[1] = static_cast<std::uint8_t>(straight((p >> 8) & 0xff));
      row[2] = static_cast<std::uint8_t>(straight(p & 0xff));
      row[3] = static_cast<std::uint8_t>(a);
    }
  }
  return out;
}

// --- State

void GraphicsContext::save() {
  // The current state is copied onto the stack, so changes made after save are undone by the
  // matching restore.
  cairo_save(impl_->cr);
  impl_->states.push_back(impl_->state());
}

void GraphicsContext::restore() {
  // This keeps at least one state and never calls cairo_restore without a matching save.
  if (impl_->states.size() <= 1) return;  // unbalanced: nothing to restore
  impl_->states.pop_back();
  cairo_restore(impl_->cr);
}

void GraphicsContext::translate(double dx, double dy) { cairo_translate(impl_->cr, dx, dy); }
void GraphicsContext::scaleBy(double sx, double sy) {
  // A zero or non-finite factor would leave a singular matrix, so it is ignored.
  if (sx != 0 && sy != 0 && std::isfinite(sx) && std::isfinite(sy)) cairo_scale(impl_->cr, sx, sy);
}
void GraphicsContext::rotate(double angle) { cairo_rotate(impl_->cr, angle); }

void GraphicsContext::concat(const AffineTransform& t) {
  if (t.a * t.d - t.b * t.c == 0) return;  // a degenerate transform would break the context
  cairo_matrix_t m;
  cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.tx, t.ty);
  cairo_transform(impl_->cr, &m);
}

// Alpha is kept within 0...1; paint() relies on this range.
void GraphicsContext::setAlpha(double alpha) { impl_->state().alpha = std::clamp(alpha, 0.0, 1.0); }
void GraphicsContext::setFillColor(const Color& color) { impl_->state().fill = color; }
void GraphicsContext::setStrokeColor(const Color& color) { impl_->state().stroke = color; }
// A negative width is treated as 0.
void GraphicsContext::setLineWidth(double width) { cairo_set_line_width(impl_->cr, std::max(0.0, width)); }

void GraphicsContext::setLineCap(LineCap cap) {
  // Any cap other than Round or Square draws butt ends.
  cairo_set_line_cap(impl_->cr, cap == LineCap::Round    ? CAIRO_LINE_CAP_ROUND
                                : cap == LineCap::Square ? CAIRO_LINE_CAP_SQUARE
                                                         : CAIRO_LINE_CAP_BUTT);
}

void GraphicsContext::setLineJoin(LineJoin join) {
  cairo_set_line_join(impl_->cr, join == LineJoin::Round   ? CAIRO_LINE_JOIN_ROUND
                                 : join == LineJoin::Bevel ? CAIRO_LINE_JOIN_BEVEL
                                                           : CAIRO_LINE_JOIN_MITER);
}

void GraphicsContext::setLineDash(double phase, std::vector<double> lengths) {
  cairo_set_dash(impl_->cr, lengths.data(), static_cast<int>(lengths.size()), phase);
}

void GraphicsContext::setShadow(Size offset, double blur, const Color& color) {
  // The blur is kept non-negative. Because the shadow lives in the state, it is undone by restore.
  impl_->state().shadow = std::make_pair(offset, std::max(0.0, blur));
  impl_->state().shadowColor = color;
}

void GraphicsContext::clearShadow() { impl_->state().shadow.reset(); }

// Every drawing operation goes through here: directly when opaque and
// without shadow, else into a group that casts the shadow and is painted
// with the alpha.
template <class Draw>
void GraphicsContext::paint(Draw&& draw) {
  cairo_t* cr = impl_->cr;
  const State& state = impl_->state();
  // Opaque drawing without a shadow needs no group.
  if (state.alpha >= 1 && !state.shadow) {
    draw();
    return;
  }
  // Nothing is drawn; the current path is cleared, as a fill or stroke would have cleared it.
  if (state.alpha <= 0) {
    cairo_new_path(cr);
    return;
  }
  // The drawing lands on a transparent intermediate surface, so its alpha can serve as the shadow
  // mask and the whole can be painted with one alpha.
  cairo_push_group(cr);
  draw();
  cairo_pattern_t* group = cairo_pop_group(cr);
  // A clear shadow colour skips the mask work, and the group is painted alone.
  if (state.shadow && !state.shadowColor.isClear()) {
    const auto [offset, blur] = *state.shadow;
    // The shadow is cast in device space: offsets are not turned by the
    // transform. Its mask is the group's alpha, blurred.
    double x0, y0, x1, y1;
    cairo_matrix_t userToDevice;
    // The user matrix is read before it is reset, so the mask can repeat it.
    cairo_get_matrix(cr, &userToDevice);
    cairo_save(cr);
    cairo_identity_matrix(cr);
    // The clip extents, in device pixels, size the mask, so the group is rendered only where it
    // could be seen.
    cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
    // The pad leaves room for the blur past the clip: a blur of 3 points at scale 2 pads 12 pixels
    // on each side.
    const int pad = static_cast<int>(std::ceil(blur * scale_ * 2));
    const int width = static_cast<int>(std::ceil(x1 - x0)) + 2 * pad;
    const int height = static_cast<int>(std::ceil(y1 - y0)) + 2 * pad;
    if (width > 0 && height > 0) {
      cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, width, height);
      cairo_t* mc = cairo_create(mask);
      // The mask's origin is (x0 - pad, y0 - pad) in device space; the user transform is then
      // applied on top.
      cairo_translate(mc, pad - x0, pad - y0);
      cairo_transform(mc, &userToDevice);
      cairo_set_source(mc, group);
      cairo_paint(mc);
      cairo_destroy(mc);
      // The box radius is half the blur in pixels: a blur of 3 at scale 2 gives radius 3, and
      // three passes spread 9 pixels, inside the 12-pixel pad.
      blurAlpha(mask, static_cast<int>(std::lround(blur * scale_ / 2)));
      // The shadow's own alpha is multiplied by the context's alpha.
      setSource(cr, state.shadowColor.withAlpha(state.shadowColor.alpha() * state.alpha));
      // The mask goes back to its device origin, moved by the offset converted to pixels.
      cairo_mask_surface(cr, mask, x0 - pad + offset.width * scale_, y0 - pad + offset.height * scale_);
      cairo_surface_destroy(mask);
    }
    // This brings back the user matrix that was reset for the mask.
    cairo_restore(cr);
  }
  // The drawing itself goes over its shadow, with the context's alpha.
  cairo_set_source(cr, group);
  cairo_paint_with_alpha(cr, state.alpha);
  cairo_pattern_destroy(group);
}

// A layer pushes the cairo state, the State stack and a group together, and endTransparencyLayer
// pops all three.
void GraphicsContext::beginTransparencyLayer() {
  cairo_save(impl_->cr);
  impl_->states.push_back(impl_->state());
  cairo_push_group(impl_->cr);
  // Inside the layer drawing is plain; alpha and shadow apply when it ends.
  impl_->state().alpha = 1;
  impl_->state().shadow.reset();
  ++impl_->openLayers;
}

void GraphicsContext::endTransparencyLayer() {
  if (impl_->openLayers == 0) return;
  --impl_->openLayers;
  // The group and the layer's state are popped before paint(), so paint sees the alpha and shadow
  // that were in force when the layer began.
  cairo_pattern_t* layer = cairo_pop_group(impl_->cr);
  impl_->states.pop_back();
  paint([&] {
    cairo_set_source(impl_->cr, layer);
    cairo_paint(impl_->cr);
  });
  cairo_pattern_destroy(layer);
  // This matches the cairo_save made in beginTransparencyLayer.
  cairo_restore(impl_->cr);
}

// --- Paths

void GraphicsContext::beginPath() { cairo_new_path(impl_->cr); }
void GraphicsContext::moveTo(Point p) { cairo_move_to(impl_->cr, p.x, p.y); }

// A line with no starting point starts the path at `p` instead.
void GraphicsContext::lineTo(Point p) {
  if (cairo_has_current_point(impl_->cr)) {
    cairo_line_to(impl_->cr, p.x, p.y);
  } else {
    cairo_move_to(impl_->cr, p.x, p.y);
  }
}

void GraphicsContext::curveTo(Point c1, Point c2, Point end) {
  // A curve with no starting point begins at its first control point.
  if (!cairo_has_current_point(impl_->cr)) cairo_move_to(impl_->cr, c1.x, c1.y);
  cairo_curve_to(impl_->cr, c1.x, c1.y, c2.x, c2.y, end.x, end.y);
}

void GraphicsContext::addArc(Point center, double radius, double startAngle, double endAngle, bool clockwise) {
  // A negative or NaN radius adds nothing.
  if (!(radius >= 0)) return;
  // With y growing downwards, growing angles turn clockwise on screen.
  if (clockwise) {
    cairo_arc(impl_->cr, center.x, center.y, radius, startAngle, endAngle);
  } else {
    cairo_arc_negative(impl_->cr, center.x, center.y, radius, startAngle, endAngle);
  }
}

void GraphicsContext::addRect(const Rect& r) {
  // Standardizing turns negative sizes into positive ones, so cairo gets the same rectangle either
  // way.
  const Rect s = r.standardized();
  cairo_rectangle(impl_->cr, s.origin.x, s.origin.y, s.size.width, s.size.height);
}

void GraphicsContext::addEllipse(const Rect& r) {
  const Rect s = r.standardized();
  // An empty rectangle adds nothing, since scaling by zero would leave a singular matrix.
  if (s.isEmpty()) return;
  cairo_t* cr = impl_->cr;
  // The scale applies only while the path is built; after restore a stroke keeps its ordinary line
  // width.
  cairo_save(cr);
  cairo_translate(cr, s.midX(), s.midY());
  cairo_scale(cr, s.size.width / 2, s.size.height / 2);
  cairo_new_sub_path(cr);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  cairo_close_path(cr);
  cairo_restore(cr);
}

void GraphicsContext::addRoundedRect(const Rect& r, double radius) {
  const Rect s = r.standardized();
  // The radius is capped at half the shorter side: a 40 × 20 rectangle with radius 15 gets 10.
  const double rad = std::clamp(radius, 0.0, std::min(s.size.width, s.size.height) / 2);
  cairo_t* cr = impl_->cr;
  cairo_new_sub_path(cr);
  // The corners go clockwise from the top right, and cairo joins each arc to the last with a
  // straight edge.
  cairo_arc(cr, s.maxX() - rad, s.minY() + rad, rad, -M_PI / 2, 0);
  cairo_arc(cr, s.maxX() - rad, s.maxY() - rad, rad, 0, M_PI / 2);
  cairo_arc(cr, s.minX() + rad, s.maxY() - rad, rad, M_PI / 2, M_PI);
  cairo_arc(cr, s.minX() + rad, s.minY() + rad, rad, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void GraphicsContext::closePath() {
  if (cairo_has_current_point(impl_->cr)) cairo_close_path(impl_->cr);
}

void GraphicsContext::fillPath() {
  cairo_t* cr = impl_->cr;
  // The path is copied and then cleared, so paint can replay it inside a group; filling always
  // consumes the path.
  cairo_path_t* path = cairo_copy_path(cr);
  cairo_new_path(cr);
  paint([&] {
    cairo_append_path(cr, path);
    setSource(cr, impl_->state().fill);
    cairo_fill(cr);
  });
  cairo_path_destroy(path);
}

void GraphicsContext::strokePath() {
  cairo_t* cr = impl_->cr;
  cairo_path_t* path = cairo_copy_path(cr);
  cairo_new_path(cr);
  paint([&] {
    cairo_append_path(cr, path);
    setSource(cr, impl_->state().stroke);
    cairo_stroke(cr);
  });
  cairo_path_destroy(path);
}

// The clip is intersected with the current one, and the path is consumed.
void GraphicsContext::clipToPath() { cairo_clip(impl_->cr); }

void GraphicsContext::fillRect(const Rect& rect) {
  beginPath();
  addRect(rect);
  fillPath();
}

void GraphicsContext::strokeRect(const Rect& rect) {
  beginPath();
  addRect(rect);
  strokePath();
}

void GraphicsContext::fillEllipse(const Rect& rect) {
  beginPath();
  addEllipse(rect);
  fillPath();
}

// Erases to transparent without going through paint, so neither alpha nor shadow applies; restore
// brings back the normal operator.
void GraphicsContext::clearRect(const Rect& rect) {
  cairo_t* cr = impl_->cr;
  cairo_save(cr);
  cairo_new_path(cr);
  addRect(rect);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_fill(cr);
  cairo_restore(cr);
}

void GraphicsContext::clipToRect(const Rect& rect) {
  cairo_new_path(impl_->cr);
  addRect(rect);
  cairo_clip(impl_->cr);
}

// The extents are in user space, so they follow the current transform.
Rect GraphicsContext::clipBoundingBox() const {
  double x0, y0, x1, y1;
  cairo_clip_extents(impl_->cr, &x0, &y0, &x1, &y1);
  return {x0, y0, x1 - x0, y1 - y0};
}

// --- Gradients

void GraphicsContext::drawLinearGradient(const Gradient& gradient, Point start, Point end, unsigned extension) {
  cairo_t* cr = impl_->cr;
  // addStops returns the pattern it was given, so it is destroyed below.
  cairo_pattern_t* pattern = addStops(cairo_pattern_create_linear(start.x, start.y, end.x, end.y), gradient, extension);
  paint([&] {
    cairo_set_source(cr, pattern);
    cairo_paint(cr);
  });
  cairo_pattern_destroy(pattern);
}

void GraphicsContext::drawRadialGradient(const Gradient& gradient, Point startCenter, double startRadius,
                                         Point endCenter, double endRadius, unsigned extension) {
  cairo_t* cr = impl_->cr;
  cairo_pattern_t* pattern =
      addStops(cairo_pattern_create_radial(startCenter.x, startCenter.y, std::max(0.0, startRadius), endCenter.x,
                                           endCenter.y, std::max(0.0, endRadius)),
               gradient, extension);
  paint([&] {
    cairo_set_source(cr, pattern);
    cairo_paint(cr);
  });
  cairo_pattern_destroy(pattern);
}

// --- Images and text

void GraphicsContext::drawImage(const Image& image, const Rect& rect) {
  const Rect r = rect.standardized();
  const Bitmap upright = image.uprightBitmap();
  if (r.isEmpty() || upright.width() == 0 || upright.height() == 0) return;
  cairo_t* cr = impl_->cr;
  // One surface serves all nine pieces and is freed after painting.
  cairo_surface_t* surface = surfaceOf(upright);
  // One piece of the image (pixels) into one piece of the rectangle (points).
  const auto drawPiece = [&](const Rect& from, const Rect& to) {
    if (from.isEmpty() || to.isEmpty()) return;
    cairo_save(cr);
    cairo_rectangle(cr, to.origin.x, to.origin.y, to.size.width, to.size.height);
    cairo_clip(cr);
    cairo_translate(cr, to.origin.x, to.origin.y);
    // This scales pixels of the piece to points of the target rectangle.
    cairo_scale(cr, to.size.width / from.size.width, to.size.height / from.size.height);
    // The piece alone, so that its edges are not blended with its neighbours'.
    cairo_surface_t* piece =
        cairo_surface_create_for_rectangle(surface, from.origin.x, from.origin.y, from.size.width, from.size.height);
    cairo_set_source_surface(cr, piece, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);  // no fading at the edges
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(piece);
  };
  paint([&] {
    // An image that does not stretch maps its whole bitmap onto the rectangle.
    if (!image.isStretchable()) {
      drawPiece(Rect{0, 0, double(upright.width()), double(upright.height())}, r);
      return;
    }
    // Nine parts: caps keep their size (shrunk alike when the rectangle is
    // smaller than both caps together), the rest stretches.
    const EdgeInsets caps = image.capInsets();
    const double scale = image.scale();
    // Returns the boundaries of the three spans along one axis. Caps of 10 and 10 in 15 points
    // shrink by 0.75 to 7.5 each, leaving an empty middle that drawPiece skips.
    const auto split = [](double first, double last, double available) {
      const double shrink = first + last > available ? available / (first + last) : 1.0;
      return std::array<double, 4>{0, first * shrink, available - last * shrink, available};
    };
    const auto dx = split(caps.left, caps.right, r.width());
    const auto dy = split(caps.top, caps.bottom, r.height());
    // Caps are in points, so they are multiplied by the image scale to find pixel boundaries.
    const std::array<double, 4> sx{0, caps.left * scale, upright.width() - caps.right * scale, double(upright.width())};
    const std::array<double, 4> sy{0, caps.top * scale, upright.height() - caps.bottom * scale, double(upright.height())};
    for (int row = 0; row < 3; ++row)
      for (int col = 0; col < 3; ++col)
        drawPiece(Rect{sx[col], sy[row], sx[col + 1] - sx[col], sy[row + 1] - sy[row]},
                  Rect{r.minX() + dx[col], r.minY() + dy[row], dx[col + 1] - dx[col], dy[row + 1] - dy[row]});
  });
  cairo_surface_destroy(surface);
}

Size GraphicsContext::drawText(std::string_view text, const Rect& rect, const Font& font, TextAlignment alignment,
                               LineBreakMode mode, int numberOfLines) {
  const Rect r = rect.standardized();
  // Empty text or an empty rectangle draws nothing and measures zero.
  if (text.empty() || r.isEmpty()) return {};
  TextLayoutOptions options;
  options.width = r.size.width;
  options.maxHeight = r.size.height;
  options.maxLines = numberOfLines;
  options.lineBreakMode = mode;
  options.alignment = alignment;
  // The layout is limited to the rectangle's width and height and to `numberOfLines`.
  const TextLayout layout(text, font, options);
  cairo_t* cr = impl_->cr;
  paint([&] {
    cairo_save(cr);
    cairo_rectangle(cr, r.origin.x, r.origin.y, r.size.width, r.size.height);
    // Nothing is drawn outside the rectangle.
    cairo_clip(cr);
    setSource(cr, impl_->state().fill);
    layout.draw(cr, r.origin);
    cairo_restore(cr);
  });
  const Size used = layout.size();
  // The reported size never exceeds the rectangle.
  return {std::min(used.width, r.size.width), std::min(used.height, r.size.height)};
}

Size GraphicsContext::drawText(std::string_view text, Point point, const Font& font) {
  if (text.empty()) return {};
  TextLayoutOptions options;
  // Only the line count is set; every other option stays at TextLayoutOptions' defaults.
  options.maxLines = 1;
  const TextLayout layout(text, font, options);
  cairo_t* cr = impl_->cr;
  paint([&] {
    setSource(cr, impl_->state().fill);
    layout.draw(cr, point);
  });
  // Unlike the rectangle form, the full laid-out size is returned.
  return layout.size();
}

}  // namespace platform
