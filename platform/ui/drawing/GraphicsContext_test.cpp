#include "platform/ui/drawing/GraphicsContext.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/media/Image.h"
#include "platform/ui/UiTestSupport.h"

namespace platform {
namespace {

using fvtest::countPixels;
using fvtest::near;

constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kBlue{0, 0, 255, 255};
constexpr Rgba kGreen{0, 255, 0, 255};
constexpr Rgba kClear{0, 0, 0, 0};

class GraphicsContextTest : public ::testing::Test {
 protected:
  std::unique_ptr<GraphicsContext> ctx = GraphicsContext::create(Size{100, 100}, 2);
  Rgba at(double x, double y) const { return fvtest::pixelAt(ctx->bitmap(), Point{x, y}, 2); }
};

TEST_F(GraphicsContextTest, FillsLandOnPixelsAtTheScale) {
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->bitmap().size(), (PixelSize{200, 200}));
  ctx->setFillColor(Color::red());
  ctx->fillRect(Rect{10, 10, 20, 20});
  EXPECT_EQ(at(10, 10), kRed);
  EXPECT_EQ(at(29.6, 29.6), kRed);
  EXPECT_EQ(at(30, 30), kClear);
  EXPECT_EQ(at(9.6, 20), kClear);
  EXPECT_FALSE(GraphicsContext::create(Size{0, 10}, 2));
  EXPECT_FALSE(GraphicsContext::create(Size{100000, 100000}, 2));
}

TEST_F(GraphicsContextTest, TransformsClipsAndAlphaApplyUntilRestored) {
  ctx->save();
  ctx->translate(50, 0);
  ctx->clipToRect(Rect{0, 0, 10, 10});
  ctx->setAlpha(0.5);
  ctx->setFillColor(Color::blue());
  ctx->fillRect(Rect{0, 0, 40, 40});
  ctx->restore();
  EXPECT_TRUE(near(at(55, 5), Rgba{0, 0, 255, 128}, 2));
  EXPECT_EQ(at(65, 5), kClear);  // clipped
  EXPECT_EQ(at(5, 5), kClear);   // translated away

  ctx->setFillColor(Color::red());
  ctx->fillRect(Rect{0, 50, 10, 10});  // state restored: opaque, no clip
  EXPECT_EQ(at(5, 55), kRed);
  ctx->clearRect(Rect{0, 50, 5, 10});
  EXPECT_EQ(at(2, 55), kClear);
}

TEST_F(GraphicsContextTest, ArcsTurnClockwiseOnScreen) {
  // A quarter pie from the top (-pi/2) clockwise: the upper right quadrant.
  ctx->setFillColor(Color::black());
  ctx->beginPath();
  ctx->moveTo(Point{50, 50});
  ctx->addArc(Point{50, 50}, 40, -M_PI / 2, 0, true);
  ctx->closePath();
  ctx->fillPath();
  EXPECT_EQ(at(70, 30).a, 255);
  EXPECT_EQ(at(30, 30).a, 0);
  EXPECT_EQ(at(70, 70).a, 0);

  ctx->setStrokeColor(Color::red());
  ctx->setLineWidth(4);
  ctx->strokeRect(Rect{10, 80, 80, 10});
  EXPECT_EQ(at(10, 85), kRed);
  EXPECT_EQ(at(50, 85), kClear);
}

TEST_F(GraphicsContextTest, GradientsRunBetweenTheirStopsAndExtendOnlyWhereAsked) {
  const Gradient blackToWhite{{{0, Color::black()}, {1, Color::white()}}};
  ctx->drawLinearGradient(blackToWhite, Point{0, 0}, Point{100, 0}, 0);
  EXPECT_NEAR(at(50, 10).r, 128, 4);
  EXPECT_LT(at(1, 10).r, 8);

  auto radial = GraphicsContext::create(Size{100, 100}, 1);
  const Gradient dimming{{{0, Color::black().withAlpha(0)}, {1, Color::black().withAlpha(0.75)}}};
  radial->drawRadialGradient(dimming, Point{50, 50}, 0, Point{50, 50}, 30, kGradientDrawsAfterEnd);
  const Bitmap b = radial->bitmap();
  EXPECT_LT(b.pixel(50, 50).a, 8);
  EXPECT_NEAR(b.pixel(2, 2).a, 191, 2);  // beyond the end, continued
  auto unextended = GraphicsContext::create(Size{100, 100}, 1);
  unextended->drawRadialGradient(dimming, Point{50, 50}, 0, Point{50, 50}, 30, 0);
  EXPECT_EQ(unextended->bitmap().pixel(2, 2).a, 0);
}

TEST_F(GraphicsContextTest, ShadowsFallOffsetAndBlurred) {
  ctx->setShadow(Size{0, 6}, 2, Color::black().withAlpha(0.5));
  ctx->setFillColor(Color::white());
  ctx->fillRect(Rect{20, 20, 40, 20});
  ctx->clearShadow();
  EXPECT_EQ(at(40, 30), (Rgba{255, 255, 255, 255}));
  const Rgba below = at(40, 44);
  EXPECT_GT(below.a, 60);
  EXPECT_LT(below.r, 10);
  EXPECT_EQ(at(40, 10).a, 0);  // nothing above
}

// A shadow is blurred only around its ink: the same shape's shadow must come
// out alike whether the ink is that shape alone or also something far off,
// which makes the blur run over the whole picture, at every blur tried.
TEST_F(GraphicsContextTest, AShadowIsTheSameWhereverElseTheLayerHasInk) {
  for (const double blur : {1.0, 2.0, 4.0, 7.5}) {
    SCOPED_TRACE(blur);
    auto draw = [blur](bool farInk) {
      auto context = GraphicsContext::create(Size{200, 200}, 2);
      context->setShadow(Size{0, 0}, blur, Color::black());
      context->beginTransparencyLayer();
      context->setFillColor(Color::black());
      context->fillRect(Rect{60, 60, 10, 30});
      if (farInk) context->fillRect(Rect{195, 195, 5, 5});
      context->endTransparencyLayer();
      return context->bitmap();
    };
    const Bitmap alone = draw(false);
    const Bitmap withFarInk = draw(true);
    // Around the shape, well past where its shadow fades out.
    int differing = 0;
    int shaded = 0;
    for (int y = 0; y < 250; ++y) {
      for (int x = 0; x < 250; ++x) {
        differing += alone.pixel(x, y).a != withFarInk.pixel(x, y).a;
        shaded += alone.pixel(x, y).a != 0;
      }
    }
    EXPECT_EQ(differing, 0);
    EXPECT_GT(shaded, 10 * 30 * 4);  // more than the shape itself
  }
}

TEST_F(GraphicsContextTest, ImagesAreScaledIntoTheirRectangle) {
  auto bitmap = *Bitmap::create(2, 1);
  bitmap.setPixel(0, 0, kRed);
  bitmap.setPixel(1, 0, kBlue);
  ctx->drawImage(Image(bitmap), Rect{0, 0, 100, 50});
  EXPECT_TRUE(near(at(10, 25), kRed, 8));
  EXPECT_TRUE(near(at(90, 25), kBlue, 8));
  EXPECT_EQ(at(50, 75), kClear);
}

TEST_F(GraphicsContextTest, StretchableImagesKeepTheirCapsAndStretchTheMiddle) {
  // A 7 x 7 picture: a red ring 3 pixels wide around one green pixel.
  auto bitmap = *Bitmap::create(7, 7);
  bitmap.fill(kRed);
  bitmap.setPixel(3, 3, kGreen);
  const Image plain(bitmap);
  const Image stretchable = plain.resizableImage(EdgeInsets{3, 3, 3, 3});
  EXPECT_TRUE(stretchable.isStretchable());
  EXPECT_FALSE(plain.isStretchable());
  EXPECT_EQ(plain.stretchableImage(3, 3).capInsets(), (EdgeInsets{3, 3, 3, 3}));
  EXPECT_EQ(plain.stretchableImage(3, 0).capInsets(), (EdgeInsets{0, 3, 0, 3}));
  EXPECT_EQ(plain.resizableImage(EdgeInsets{0, 5, 0, 5}).capInsets(), (EdgeInsets{0, 5, 0, 2}));  // held to the size

  ctx->drawImage(stretchable, Rect{0, 0, 40, 20});
  EXPECT_TRUE(near(at(1, 1), kRed, 8));     // a corner as it is
  EXPECT_TRUE(near(at(20, 1), kRed, 8));    // the top edge, stretched
  EXPECT_TRUE(near(at(5, 10), kGreen, 8));  // the middle starts 3 points in
  EXPECT_TRUE(near(at(34, 16), kGreen, 8));
  EXPECT_TRUE(near(at(38.5, 18.5), kRed, 8));
  ctx->drawImage(plain, Rect{0, 30, 40, 20});
  EXPECT_TRUE(near(at(5, 40), kRed, 8));  // scaled whole, the ring is wide
  // Smaller than both caps: they shrink alike and nothing is drawn outside.
  ctx->drawImage(stretchable, Rect{60, 0, 4, 4});
  EXPECT_TRUE(near(at(60.5, 0.5), kRed, 8));
  EXPECT_EQ(at(65, 2), kClear);
}

TEST_F(GraphicsContextTest, PatternColoursTileTheirImage) {
  auto tile = *Bitmap::create(2, 1);
  tile.setPixel(0, 0, kRed);
  tile.setPixel(1, 0, kBlue);
  // At scale 1 a pattern pixel is a point: columns alternate red and blue.
  ctx->setFillColor(Color::pattern(std::make_shared<const Image>(tile)));
  ctx->fillRect(Rect{0, 0, 10, 10});
  // (Pixels between the two are blended: compare which colour leads.)
  const auto reddish = [](Rgba c) { return c.r > 150 && c.b < 100; };
  const auto bluish = [](Rgba c) { return c.b > 150 && c.r < 100; };
  EXPECT_TRUE(reddish(at(4.2, 3)));
  EXPECT_TRUE(bluish(at(5.2, 3)));
  EXPECT_TRUE(reddish(at(8.2, 9)));
  EXPECT_EQ(Color::rgb255(197, 18, 54).description(), "#C51236");
  EXPECT_EQ(Color::grey(1, 0.5).description(), "#FFFFFF80");
}

TEST_F(GraphicsContextTest, TextInksOnlyInsideItsRectangle) {
  ctx->setFillColor(Color::black());
  const Rect box{10, 10, 60, 20};
  const Size used = ctx->drawText("A long line of text that cannot fit", box, Font::systemFont(14),
                                  TextAlignment::Left, LineBreakMode::Clip, 1);
  EXPECT_LE(used.width, 60);
  const Bitmap b = ctx->bitmap();
  EXPECT_GT(countPixels(b, box, 2, fvtest::isDark), 50);
  EXPECT_EQ(countPixels(b, Rect{70, 0, 30, 100}, 2, [](Rgba c) { return c.a > 0; }), 0);
  EXPECT_EQ(countPixels(b, Rect{0, 30, 100, 70}, 2, [](Rgba c) { return c.a > 0; }), 0);

  // Centred text leaves equal margins.
  auto centred = GraphicsContext::create(Size{200, 30}, 1);
  centred->setFillColor(Color::black());
  centred->drawText("Mid", Rect{0, 0, 200, 30}, Font::systemFont(20), TextAlignment::Center, LineBreakMode::Clip, 1);
  const Bitmap c = centred->bitmap();
  int left = 200, right = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 200; ++x)
      if (c.pixel(x, y).a > 100) left = std::min(left, x), right = std::max(right, x);
  EXPECT_NEAR(left, 199 - right, 3);
}

}  // namespace
}  // namespace platform
