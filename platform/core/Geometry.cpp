/*
 * Implements the rectangle and affine-transform operations. Most rectangle operations standardize
 * both operands first, so a rectangle with a negative width or height behaves like the same area
 * with a positive size. Transforms map x' = a x + c y + tx, and concat applies this transform
 * first, then its argument.
 */
#include "platform/core/Geometry.h"

#include <algorithm>

namespace platform {

Rect Rect::standardized() const {
  Rect r = *this;
  if (r.size.width < 0) {
    // For example, x 10 with width -4 becomes x 6 with width 4.
    r.origin.x += r.size.width;
    r.size.width = -r.size.width;
  }
  if (r.size.height < 0) {
    r.origin.y += r.size.height;
    r.size.height = -r.size.height;
  }
  return r;
}

bool Rect::contains(Point p) const {
  const Rect r = standardized();
  // Half-open: the left and top edges are inside, the right and bottom edges outside, and an empty
  // rectangle contains no point.
  return !r.isEmpty() && p.x >= r.origin.x && p.x < r.origin.x + r.size.width && p.y >= r.origin.y &&
         p.y < r.origin.y + r.size.height;
}

bool Rect::contains(const Rect& other) const {
  const Rect r = standardized();
  const Rect o = other.standardized();
  // Shared edges count as inside; an empty container holds nothing, but an empty rectangle within
  // the bounds is held.
  return !r.isEmpty() && o.origin.x >= r.origin.x && o.origin.y >= r.origin.y &&
         o.origin.x + o.size.width <= r.origin.x + r.size.width &&
         o.origin.y + o.size.height <= r.origin.y + r.size.height;
}

bool Rect::intersects(const Rect& other) const { return !intersection(other).isEmpty(); }

Rect Rect::intersection(const Rect& other) const {
  const Rect r = standardized();
  const Rect o = other.standardized();
  const double x0 = std::max(r.origin.x, o.origin.x);
  const double y0 = std::max(r.origin.y, o.origin.y);
  const double x1 = std::min(r.origin.x + r.size.width, o.origin.x + o.size.width);
  const double y1 = std::min(r.origin.y + r.size.height, o.origin.y + o.size.height);
  // Edges that only touch (x1 == x0) do not overlap; the result is then zero-size at this
  // rectangle's standardized origin.
  if (x1 <= x0 || y1 <= y0) return Rect(r.origin, Size{});
  return {x0, y0, x1 - x0, y1 - y0};
}

Rect Rect::unionWith(const Rect& other) const {
  // Empty operands are ignored, so a zero-size rectangle far away does not stretch the union.
  if (isEmpty()) return other.standardized();
  if (other.isEmpty()) return standardized();
  const double x0 = std::min(minX(), other.minX());
  const double y0 = std::min(minY(), other.minY());
  return {x0, y0, std::max(maxX(), other.maxX()) - x0, std::max(maxY(), other.maxY()) - y0};
}

// Size signs are kept as they are; no standardization is done here.
Rect Rect::offsetBy(double dx, double dy) const { return {origin.x + dx, origin.y + dy, size.width, size.height}; }

Rect Rect::insetBy(double dx, double dy) const {
  const Rect r = standardized();
  // A positive inset shrinks each side by its amount, and a large one can make the size negative:
  // width 10 inset by 6 gives -2.
  return {r.origin.x + dx, r.origin.y + dy, r.size.width - 2 * dx, r.size.height - 2 * dy};
}

Rect Rect::integral() const {
  const Rect r = standardized();
  const double x0 = std::floor(r.origin.x);
  const double y0 = std::floor(r.origin.y);
  // For example, x 0.5 with width 1 spans 0.5 to 1.5, which becomes x 0 with width 2.
  return {x0, y0, std::ceil(r.origin.x + r.size.width) - x0, std::ceil(r.origin.y + r.size.height) - y0};
}

AffineTransform AffineTransform::rotation(double angle) {
  const double cs = std::cos(angle);
  const double sn = std::sin(angle);
  return {cs, sn, -sn, cs, 0, 0};
}

AffineTransform AffineTransform::concat(const AffineTransform& t) const {
  // Matrix product with this transform on the left, so a point goes through this transform and
  // then through t; translated, scaled and rotated put the new step first by concatenating onto
  // *this.
  return {a * t.a + b * t.c,        a * t.b + b * t.d,        c * t.a + d * t.c,
          c * t.b + d * t.d,        tx * t.a + ty * t.c + t.tx, tx * t.b + ty * t.d + t.ty};
}

AffineTransform AffineTransform::inverted() const {
  const double det = a * d - b * c;
  // A zero or non-finite determinant cannot be inverted, so the identity is returned.
  if (det == 0 || !std::isfinite(det)) return identity();
  return {d / det, -b / det, -c / det, a / det, (c * ty - d * tx) / det, (b * tx - a * ty) / det};
}

Rect AffineTransform::apply(const Rect& r) const {
  const Rect s = r.standardized();
  // All four corners are mapped, because a rotation or skew can move any one of them to an extreme
  // of the bounding box.
  const Point corners[] = {apply(s.origin), apply(Point{s.origin.x + s.size.width, s.origin.y}),
                           apply(Point{s.origin.x, s.origin.y + s.size.height}),
                           apply(Point{s.origin.x + s.size.width, s.origin.y + s.size.height})};
  double x0 = corners[0].x, x1 = corners[0].x, y0 = corners[0].y, y1 = corners[0].y;
  for (const Point& p : corners) {
    x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace platform
