#pragma once
// Plane geometry in points, as screens, images and drawing use it: points,
// sizes, rectangles, edge insets and affine transforms. The y axis points
// down (the origin is a screen's or view's top left corner), so a positive
// rotation turns clockwise on screen.
//
// Easy to get wrong: a rectangle with a negative width or height is not
// empty; standardized() turns it the right way round, and every query
// (minX, contains, intersection, ...) works on the standardized form. Plain
// values, safe anywhere.

#include <cmath>

namespace platform {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Width and height in points.
struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  Point origin;
  Size size;

  constexpr Rect() = default;
  constexpr Rect(Point o, Size s) : origin(o), size(s) {}
  constexpr Rect(double x, double y, double width, double height) : origin{x, y}, size{width, height} {}

  // Width and height made non-negative, the origin moved to match.
  Rect standardized() const;
  double minX() const { return standardized().origin.x; }
  double minY() const { return standardized().origin.y; }
  double maxX() const { return standardized().origin.x + std::abs(size.width); }
  double maxY() const { return standardized().origin.y + std::abs(size.height); }
  double midX() const { return origin.x + size.width / 2; }
  double midY() const { return origin.y + size.height / 2; }
  double width() const { return std::abs(size.width); }
  double height() const { return std::abs(size.height); }
  Point center() const { return {midX(), midY()}; }

  // No area (a zero width or height).
  bool isEmpty() const { return size.width == 0 || size.height == 0; }
  // Points on the left and top edges are inside, on the right and bottom
  // edges outside.
  bool contains(Point p) const;
  bool contains(const Rect& other) const;
  bool intersects(const Rect& other) const;
  // Empty (at the origin of `*this`) when they do not overlap.
  Rect intersection(const Rect& other) const;
  Rect unionWith(const Rect& other) const;
  // Moved by dx, dy; inset (a negative inset grows the rectangle).
  Rect offsetBy(double dx, double dy) const;
  Rect insetBy(double dx, double dy) const;
  // The smallest rectangle on whole points that holds this one.
  Rect integral() const;

  friend bool operator==(const Rect&, const Rect&) = default;
};

struct EdgeInsets {
  double top = 0;
  double left = 0;
  double bottom = 0;
  double right = 0;

  Rect inset(const Rect& r) const {
    return {r.origin.x + left, r.origin.y + top, r.size.width - left - right, r.size.height - top - bottom};
  }
  friend bool operator==(const EdgeInsets&, const EdgeInsets&) = default;
};

// x' = a x + c y + tx, y' = b x + d y + ty.
struct AffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

  static AffineTransform identity() { return {}; }
  static AffineTransform translation(double tx, double ty) { return {1, 0, 0, 1, tx, ty}; }
  static AffineTransform scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
  // Radians; positive turns clockwise on screen (the y axis points down).
  static AffineTransform rotation(double angle);

  bool isIdentity() const { return *this == AffineTransform{}; }
  // This transform first, then `then`.
  AffineTransform concat(const AffineTransform& then) const;
  AffineTransform translated(double x, double y) const { return translation(x, y).concat(*this); }
  AffineTransform scaled(double sx, double sy) const { return scale(sx, sy).concat(*this); }
  AffineTransform rotated(double angle) const { return rotation(angle).concat(*this); }
  // The identity when this transform cannot be inverted.
  AffineTransform inverted() const;

  Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
  Size apply(Size s) const { return {a * s.width + c * s.height, b * s.width + d * s.height}; }
  // The bounding box of the transformed rectangle.
  Rect apply(const Rect& r) const;

  friend bool operator==(const AffineTransform&, const AffineTransform&) = default;
};

}  // namespace platform
