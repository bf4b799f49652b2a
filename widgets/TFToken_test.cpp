/*
 * Checks TFToken's sizing, defaults, change suppression, tint components and drawing. Expected
 * sizes come from the title, accessory and maximum width; chevronRoom and titledHeight derive them
 * from the token's own chevron width and default font, so no case hard-codes text metrics. Drawing
 * tests render a token into a 2x context, save a PNG sample and probe pixels in points.
 */
#include "widgets/TFToken.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "platform/media/Bitmap.h"
#include "platform/media/Image.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/drawing/GraphicsContext.h"

namespace fv {
namespace {

using platform::Font;
using platform::Rect;
using platform::Size;

// A disclosure chevron takes its width at 14 points plus 7 points of spacing: 9.5 + 7 = 16.5.
double chevronRoom() { return TFToken::chevronWidth(14) + 7; }

// One line of 14-point text: the height every titled token has.
double titledHeight() { return std::floor(platform::textSize("Ag", TFToken::defaultFont()).height + 8); }

// Each case moves the token to (5, 6) first, then sets accessory and maximum width, and checks
// that only the size changes.
TEST(TFTokenTest, SizesFollowTitleAccessoryAndMaximumWidth) {
  struct Case {
    const char* name;
    std::string title;
    TFTokenAccessoryType accessory;
    double maxWidth;
    std::function<void(Size)> check;
  } cases[] = {
      {"no title", "", TFTokenAccessoryType::None, 200,
       [](Size s) {
         // An empty title leaves a token 8 points tall and 14 wide.
         EXPECT_EQ(s.height, 8);
         EXPECT_EQ(s.width, 14);
       }},
      {"no title, chevron", "", TFTokenAccessoryType::DisclosureIndicator, 200,
       [](Size s) {
         EXPECT_EQ(s.height, 8);
         // floor(14 + 16.5) gives 30 points.
         EXPECT_EQ(s.width, std::floor(14 + chevronRoom()));
       }},
      {"one character", "i", TFTokenAccessoryType::None, 200,
       [](Size s) {
         EXPECT_EQ(s.height, titledHeight());
         // A single narrow character gets a width of the height minus 3, not its text width.
         EXPECT_EQ(s.width, s.height - 3);  // an "i" is narrower than that floor
       }},
      {"long title", std::string(80, 'w'), TFTokenAccessoryType::None, 200,
       [](Size s) {
         EXPECT_EQ(s.height, titledHeight());
         EXPECT_LE(s.width, 200);
         // Eighty "w"s need far more than 200 points, so the width ends at or just under the 200
         // maximum.
         EXPECT_GT(s.width, 180);
       }},
      {"long title, chevron", std::string(80, 'w'), TFTokenAccessoryType::DisclosureIndicator, 120,
       [](Size s) { EXPECT_LE(s.width, 120); }},
      // A field not yet laid out hands out a negative maximum width: the
      // title gets no room rather than unlimited room.
      {"no room", "Margaret", TFTokenAccessoryType::None, -30,
       [](Size s) { EXPECT_EQ(s.width, 14); }},
      {"no room, chevron", "Margaret", TFTokenAccessoryType::DisclosureIndicator, 0,
       [](Size s) { EXPECT_EQ(s.width, std::floor(14 + chevronRoom())); }},
  };
  // SCOPED_TRACE tags each failure with the case's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = TFToken::initWithTitle(c.title);
    token->setFrame(Rect{platform::Point{5, 6}, token->frame().size});
    token->setAccessoryType(c.accessory);
    token->setMaxWidth(c.maxWidth);
    EXPECT_EQ(token->frame().origin, (platform::Point{5, 6}));
    c.check(token->frame().size);
  }
}

TEST(TFTokenTest, TheChevronAddsItsWidthAndSevenPoints) {
  auto plain = TFToken::initWithTitle("Ann");
  auto withChevron = TFToken::initWithTitle("Ann");
  withChevron->setAccessoryType(TFTokenAccessoryType::DisclosureIndicator);
  // The width difference may miss 16.5 by up to a point, since token widths are floored.
  EXPECT_DOUBLE_EQ(TFToken::chevronWidth(14), 9.5);
  EXPECT_NEAR(withChevron->frame().width() - plain->frame().width(), chevronRoom(), 1);
}

TEST(TFTokenTest, DefaultsAndNilArguments) {
  auto token = TFToken::initWithTitle("Ann", platform::Value("ann@example.org"));
  EXPECT_EQ(token->font(), Font::systemFont(14));
  EXPECT_EQ(token->tintColor(), TFToken::blueTintColor());
  EXPECT_EQ(token->accessoryType(), TFTokenAccessoryType::None);
  EXPECT_EQ(token->maxWidth(), 200);
  EXPECT_TRUE(token->backgroundColor().isClear());

  // A nullopt title is ignored, while a nullopt font or tint resets it to the default, as the
  // checks below show.
  token->setTitle(std::nullopt);
  EXPECT_EQ(token->title(), "Ann");
  token->setFont(Font::systemFont(20));
  token->setFont(std::nullopt);
  EXPECT_EQ(token->font(), Font::systemFont(14));
  token->setTintColor(TFToken::redTintColor());
  token->setTintColor(std::nullopt);
  EXPECT_EQ(token->tintColor(), TFToken::blueTintColor());
  // description quotes both the title and the represented object.
  EXPECT_NE(token->description().find("title = \"Ann\"; representedObject = \"ann@example.org\""), std::string::npos)
      << token->description();
}

// displayRequests counts redraw requests; setting each property to the value it already has must
// request none.
TEST(TFTokenTest, EqualValuesNeitherResizeNorRedraw) {
  auto token = TFToken::initWithTitle("Ann");
  const auto redraws = [&] { return token->displayRequests(); };
  const int start = redraws();
  token->setTitle("Ann");
  token->setFont(Font::systemFont(14));
  token->setAccessoryType(TFTokenAccessoryType::None);
  token->setMaxWidth(200);
  token->setSelected(false);
  token->setHighlighted(false);
  EXPECT_EQ(redraws(), start);

  token->setSelected(true);
  EXPECT_EQ(redraws(), start + 1);
  token->setSelected(true);
  EXPECT_EQ(redraws(), start + 1);
  token->setTintColor(TFToken::greenTintColor());  // always redraws, never resizes
  EXPECT_EQ(redraws(), start + 2);
  const Size before = token->frame().size;
  token->setTitle("Annabel");
  // A longer title must widen the token.
  EXPECT_GT(token->frame().width(), before.width);
}

// A grey expands to equal red, green and blue with its own alpha; a pattern colour has no
// components, so tintComponents is empty.
TEST(TFTokenTest, TintComponentsOfGreyAndRgbButNotOfAPattern) {
  auto token = TFToken::initWithTitle("Ann");
  const auto expectComponents = [&](const platform::Color& tint, TFTintComponents expected) {
    token->setTintColor(tint);
    const auto read = token->tintComponents();
    ASSERT_TRUE(read);
    EXPECT_DOUBLE_EQ(read->red, expected.red);
    EXPECT_DOUBLE_EQ(read->green, expected.green);
    EXPECT_DOUBLE_EQ(read->blue, expected.blue);
    EXPECT_DOUBLE_EQ(read->alpha, expected.alpha);
  };
  expectComponents(platform::Color::grey(0.4, 0.5), {0.4, 0.4, 0.4, 0.5});
  expectComponents(TFToken::greenTintColor(), {0.333, 0.741, 0.235, 1});

  auto tile = platform::Bitmap::create(2, 2);
  ASSERT_TRUE(tile);
  token->setTintColor(platform::Color::pattern(std::make_shared<platform::Image>(*tile)));
  EXPECT_FALSE(token->tintComponents());
}

// --- Drawing

platform::Bitmap drawToken(TFToken& token, const std::string& sample) {
  // The context is at scale 2, so the bitmap is in pixels and every pixel probe below passes the
  // same scale.
  auto context = platform::GraphicsContext::create(token.bounds().size, 2);
  token.draw(*context, token.bounds());
  platform::Bitmap bitmap = context->bitmap();
  // The PNG is written only when encoding succeeds; the bitmap is returned either way.
  if (auto png = platform::Image(bitmap, 2).pngData()) {
    std::ofstream out(fvtest::uiSamplePath(sample), std::ios::binary);
    out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  }
  return bitmap;
}

int brightness(platform::Rgba c) { return c.r + c.g + c.b; }
// White ink means nearly opaque with every channel above 230.
bool isWhiteInk(platform::Rgba c) { return c.a > 200 && c.r > 230 && c.g > 230 && c.b > 230; }

TEST(TFTokenTest, DrawsADarkTitleOnALightBubbleAndAWhiteTitleWhenSelected) {
  auto token = TFToken::initWithTitle("Wendy Mills");
  token->setAccessoryType(TFTokenAccessoryType::DisclosureIndicator);
  const Rect bounds = token->bounds();
  // The title area starts at (9, 4) and stops short of the chevron and padding on the right, so
  // chevron pixels are not counted as title ink.
  const Rect titleArea{9, 4, bounds.width() - 14 - chevronRoom() - 4, bounds.height() - 10};

  const platform::Bitmap normal = drawToken(*token, "TFToken-normal.png");
  // More than 20 dark pixels inside the title area count as a drawn title.
  EXPECT_GT(fvtest::countPixels(normal, titleArea, 2, fvtest::isDark), 20);
  // Lighter at the top than at the bottom, left of the title.
  const auto top = fvtest::pixelAt(normal, platform::Point{5, 3}, 2);
  const auto bottom = fvtest::pixelAt(normal, platform::Point{5, bounds.height() - 5}, 2);
  EXPECT_GT(brightness(top), brightness(bottom));
  // Below the pill (its last two points) nothing is drawn.
  EXPECT_EQ(fvtest::pixelAt(normal, platform::Point{bounds.width() / 2, bounds.height() - 0.5}, 2).a, 0);

  // Once selected, the title must turn white, with no dark pixels left in its area.
  token->setSelected(true);
  const platform::Bitmap selected = drawToken(*token, "TFToken-selected.png");
  EXPECT_GT(fvtest::countPixels(selected, titleArea, 2, isWhiteInk), 20);
  EXPECT_EQ(fvtest::countPixels(selected, titleArea, 2, fvtest::isDark), 0);
  // Solid tint around the title.
  const auto fill = fvtest::pixelAt(selected, platform::Point{5, bounds.height() / 2}, 2);
  // Blue exceeding red by more than 40 shows the fill is the default blue tint.
  EXPECT_GT(fill.b, fill.r + 40);
}

}  // namespace
}  // namespace fv
