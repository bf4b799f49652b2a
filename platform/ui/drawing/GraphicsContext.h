#pragma once
// GraphicsContext draws into a bitmap: paths (lines, curves, arcs,
// rectangles, ellipses), fill and stroke, clipping, linear and radial
// gradients, shadows, images and text. Coordinates are points with the
// origin at the top left and y growing downwards; the bitmap has `scale`
// pixels per point. Views draw through it, and the driver renders whole
// windows with it.
//
// Like the platform's drawing contexts it is a state machine: colours,
// line settings, transform, clip, alpha and shadow stay until changed, and
// save()/restore() bracket changes. Easy to get wrong: a path is consumed by
// fillPath(), strokePath() and clipToPath(); build it again to use it
// twice. One context belongs to one thread at a time.

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/Geometry.h"
#include "platform/media/Bitmap.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"

namespace platform {

class Image;

enum class LineCap { Butt, Round, Square };
enum class LineJoin { Miter, Round, Bevel };

// Colour stops of a gradient, locations from 0 to 1.
struct Gradient {
  std::vector<std::pair<double, Color>> stops;
};

// Whether a gradient is continued before its start and beyond its end.
enum GradientExtension : unsigned {
  kGradientDrawsBeforeStart = 1,
  kGradientDrawsAfterEnd = 2,
};

class GraphicsContext {
 public:
  // A context on a transparent bitmap of `size` points at `scale` pixels a
  // point (rounded up to whole pixels); nullopt when the size is empty or
  // beyond what a Bitmap may hold.
  static std::unique_ptr<GraphicsContext> create(Size size, double scale);
  ~GraphicsContext();
  GraphicsContext(const GraphicsContext&) = delete;
  GraphicsContext& operator=(const GraphicsContext&) = delete;

  Size size() const { return size_; }
  double scale() const { return scale_; }
  // A copy of what was drawn so far.
  Bitmap bitmap() const;

  // --- State
  void save();
  void restore();
  void translate(double dx, double dy);
  void scaleBy(double sx, double sy);
  // Radians, clockwise on screen.
  void rotate(double angle);
  void concat(const AffineTransform& transform);
  // Multiplies the opacity of everything drawn afterwards.
  void setAlpha(double alpha);
  void setFillColor(const Color& color);
  void setStrokeColor(const Color& color);
  void setLineWidth(double width);
  void setLineCap(LineCap cap);
  void setLineJoin(LineJoin join);
  // Dash lengths alternate on and off; empty for a solid line.
  void setLineDash(double phase, std::vector<double> lengths);
  // What is drawn afterwards casts a shadow `offset` away (in points, not
  // turned by the transform), blurred by `blur` points.
  void setShadow(Size offset, double blur, const Color& color);
  void clearShadow();

  // Draws everything until the matching end as one layer, then composites
  // it with the alpha in force (so overlapping parts do not show through
  // each other). Pairs with endTransparencyLayer; saves and restores state.
  void beginTransparencyLayer();
  void endTransparencyLayer();

  // --- Paths
  void beginPath();
  void moveTo(Point p);
  void lineTo(Point p);
  void curveTo(Point control1, Point control2, Point end);
  // Angles in radians from the positive x axis; `clockwise` as seen on
  // screen. Continues the path with a line to the arc's start.
  void addArc(Point center, double radius, double startAngle, double endAngle, bool clockwise);
  void addRect(const Rect& rect);
  void addEllipse(const Rect& rect);
  void addRoundedRect(const Rect& rect, double radius);
  void closePath();
  void fillPath();
  void strokePath();
  // The path becomes part of the clip.
  void clipToPath();

  // --- Shorthands
  void fillRect(const Rect& rect);
  void strokeRect(const Rect& rect);
  void fillEllipse(const Rect& rect);
  // Makes the rectangle transparent.
  void clearRect(const Rect& rect);
  void clipToRect(const Rect& rect);
  // The part of the context that drawing can still change, in user space.
  Rect clipBoundingBox() const;

  // --- Gradients, within the current clip.
  void drawLinearGradient(const Gradient& gradient, Point start, Point end, unsigned extension);
  void drawRadialGradient(const Gradient& gradient, Point startCenter, double startRadius, Point endCenter,
                          double endRadius, unsigned extension);

  // --- Images and text
  // The image, upright, scaled into the rectangle.
  void drawImage(const Image& image, const Rect& rect);
  // Text in the fill colour, laid out within the rectangle's width from its
  // top and clipped to it; answers the size the text took.
  Size drawText(std::string_view text, const Rect& rect, const Font& font, TextAlignment alignment = TextAlignment::Left,
                LineBreakMode mode = LineBreakMode::WordWrap, int numberOfLines = 0);
  // One line of text with its top left at `point`.
  Size drawText(std::string_view text, Point point, const Font& font);

 private:
  struct State;
  struct Impl;
  GraphicsContext(Size size, double scale, std::unique_ptr<Impl> impl);
  template <class Draw>
  void paint(Draw&& draw);

  Size size_;
  double scale_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
