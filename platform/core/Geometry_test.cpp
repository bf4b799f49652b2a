/*
 * Tests the geometry types: Rect containment, intersection, union and insets on standardized
 * rectangles, then AffineTransform composition, rotation of points and boxes, and inversion.
 */
#include "platform/core/Geometry.h"

#include <gtest/gtest.h>

#include <numbers>

namespace platform {
namespace {

TEST(GeometryTest, RectanglesWorkOnTheirStandardizedForm) {
  // Negative width and height flip the origin: this standardizes to (0, -10) with size 10x20, so
  // maxY is -10 + 20 = 10.
  const Rect flipped{10, 10, -10, -20};
  EXPECT_EQ(flipped.standardized(), (Rect{0, -10, 10, 20}));
  EXPECT_EQ(flipped.minX(), 0);
  EXPECT_EQ(flipped.maxY(), 10);
  EXPECT_TRUE(flipped.contains(Point{5, 0}));

  const Rect r{0, 0, 100, 50};
  EXPECT_TRUE(r.contains(Point{0, 0}));
  EXPECT_FALSE(r.contains(Point{100, 10}));  // the right edge is outside
  // A zero-width rectangle contains nothing, not even its own origin.
  EXPECT_FALSE(Rect(0, 0, 0, 10).contains(Point{0, 0}));
  EXPECT_EQ(r.intersection(Rect{50, 25, 100, 100}), (Rect{50, 25, 50, 25}));
  EXPECT_TRUE(r.intersection(Rect{100, 0, 10, 10}).isEmpty());
  EXPECT_FALSE(r.intersects(Rect{100, 0, 10, 10}));
  EXPECT_EQ(r.unionWith(Rect{-10, 10, 5, 5}), (Rect{-10, 0, 110, 50}));
  EXPECT_EQ(r.unionWith(Rect{}), r);
  EXPECT_EQ(r.insetBy(10, 5), (Rect{10, 5, 80, 40}));
  // Origin rounds down and far edges up: maxX 10.5 becomes 11, giving width 11.
  EXPECT_EQ((Rect{0.5, 0.25, 10, 10}).integral(), (Rect{0, 0, 11, 11}));
  // Insets taken as top 1, left 2, bottom 3, right 4: width 100 - 2 - 4 = 94, height 50 - 1 - 3 =
  // 46.
  EXPECT_EQ((EdgeInsets{1, 2, 3, 4}).inset(r), (Rect{2, 1, 94, 46}));
}

TEST(GeometryTest, TransformsComposeInTheOrderGiven) {
  const auto moveThenDouble = AffineTransform::translation(10, 0).concat(AffineTransform::scale(2, 2));
  // The translation runs first: (1,1) becomes (11,1), then doubling gives (22,2).
  EXPECT_EQ(moveThenDouble.apply(Point{1, 1}), (Point{22, 2}));
  // translated() puts the translation before the transform, as drawing does.
  EXPECT_EQ(AffineTransform::scale(2, 2).translated(10, 0).apply(Point{1, 1}), (Point{22, 2}));

  const auto quarter = AffineTransform::rotation(std::numbers::pi / 2);  // clockwise on screen
  const Point turned = quarter.apply(Point{1, 0});
  EXPECT_NEAR(turned.x, 0, 1e-12);
  EXPECT_NEAR(turned.y, 1, 1e-12);
  const Rect box = quarter.apply(Rect{0, 0, 20, 10});
  EXPECT_NEAR(box.minX(), -10, 1e-12);
  EXPECT_NEAR(box.width(), 10, 1e-12);
  EXPECT_NEAR(box.height(), 20, 1e-12);

  const auto back = moveThenDouble.inverted().apply(Point{22, 2});
  EXPECT_NEAR(back.x, 1, 1e-12);
  EXPECT_NEAR(back.y, 1, 1e-12);
  // A transform with no inverse inverts to the identity.
  EXPECT_TRUE(AffineTransform::scale(0, 1).inverted().isIdentity());
}

}  // namespace
}  // namespace platform
