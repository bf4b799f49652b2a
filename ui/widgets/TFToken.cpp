/*
 * Draws a pill-shaped token control that shows a title and an optional disclosure chevron, all
 * coloured from one tint. Setters that change size call sizeToFit, which gets its size from
 * sizeThatFits, titleSize and accessoryWidth within maxWidth_. Changes to tint, selection or
 * highlight only trigger a redraw. draw paints an outer bubble, an inner bubble one device pixel
 * in, the chevron, and then the title. When selected or highlighted, the token uses solid or
 * stronger fills and white text.
 */
#include "ui/widgets/TFToken.h"

#include <cmath>
#include <numbers>

#include "platform/core/Format.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/drawing/GraphicsContext.h"
#include "platform/ui/views/Label.h"

namespace fv {

using platform::Color;
using platform::Font;
using platform::GraphicsContext;
using platform::Point;
using platform::Rect;
using platform::Size;

namespace {

// Room around the title: 7 points on each side.
constexpr double kTokenTitlePadding = 14;
// The chevron's inner corners are set back by this amount, which gives its arms their thickness.
constexpr double kChevronStroke = 2.5;

// The pill of a token `w` x `h`, inset by `e`: two half circles joined at
// the top and bottom; it fills the top h - 2 points.
void addBubblePath(GraphicsContext& context, double w, double h, double e) {
  // Example: h = 30 gives a radius of 14, arc centres at (14, 14) and (w - 14, 14), and a pill
  // spanning 0 to 28. `e` shrinks only the radius, so the inner pill shares the same centres.
  const double radius = h / 2 - 1;
  context.beginPath();
  context.addArc(Point{radius, radius}, radius - e, std::numbers::pi / 2, 3 * std::numbers::pi / 2, true);
  context.addArc(Point{w - radius, radius}, radius - e, 3 * std::numbers::pi / 2, std::numbers::pi / 2, true);
  context.closePath();
}

// A vertical gradient over the clip from the top to `h`.
void fillVertically(GraphicsContext& context, const platform::Gradient& gradient, double h) {
  // Callers set a clip first. Only the vertical extent is given here.
  context.drawLinearGradient(gradient, Point{0, 0}, Point{0, h}, 0);
}

}  // namespace

// Blue is the default tint and the fallback when setTintColor gets nullopt.
Color TFToken::blueTintColor() { return Color::rgb(0.216, 0.373, 0.965); }
Color TFToken::redTintColor() { return Color::rgb(1.0, 0.15, 0.15); }
Color TFToken::greenTintColor() { return Color::rgb(0.333, 0.741, 0.235); }

TFToken::TFToken(std::string title, platform::Value representedObject, const Font& font)
    : title_(std::move(title)), representedObject_(std::move(representedObject)), font_(font), tint_(blueTintColor()) {
  setBackgroundColor(Color::clear());
  setOpaque(false);
  // The token takes its fitting size as soon as it is constructed.
  sizeToFit();
}

std::shared_ptr<TFToken> TFToken::initWithTitle(std::string title) {
  // The represented object is left as a null Value.
  return initWithTitle(std::move(title), platform::Value());
}

std::shared_ptr<TFToken> TFToken::initWithTitle(std::string title, platform::Value representedObject) {
  return initWithTitle(std::move(title), std::move(representedObject), defaultFont());
}

std::shared_ptr<TFToken> TFToken::initWithTitle(std::string title, platform::Value representedObject,
                                                const Font& font) {
  platform::checkMainThread("TFToken::initWithTitle");
  return std::make_shared<TFToken>(std::move(title), std::move(representedObject), font);
}

void TFToken::setTitle(std::optional<std::string> title) {
  // A nullopt title is ignored, and an unchanged title does not refit the token.
  if (!title || *title == title_) return;
  title_ = std::move(*title);
  sizeToFit();
}

void TFToken::setFont(std::optional<Font> font) {
  // nullopt returns the token to defaultFont().
  const Font next = font ? *font : defaultFont();
  if (next == font_) return;
  font_ = next;
  sizeToFit();
}

void TFToken::setTintColor(std::optional<Color> color) {
  // The tint does not affect size, so only a redraw is needed.
  tint_ = color ? *color : blueTintColor();
  setNeedsDisplay();
}

void TFToken::setAccessoryType(TFTokenAccessoryType type) {
  if (type == accessory_) return;
  accessory_ = type;
  sizeToFit();
}

void TFToken::setMaxWidth(double width) {
  if (width == maxWidth_) return;
  maxWidth_ = width;
  sizeToFit();
}

void TFToken::setSelected(bool selected) {
  // Unchanged state returns early and skips the redraw.
  if (selected == isSelected()) return;
  Control::setSelected(selected);
  setNeedsDisplay();
}

void TFToken::setHighlighted(bool highlighted) {
  if (highlighted == isHighlighted()) return;
  Control::setHighlighted(highlighted);
  setNeedsDisplay();
}

std::optional<TFTintComponents> TFToken::tintComponents() const {
  // Colours here are grey or RGB unless they tile an image.
  if (tint_.isPattern()) return std::nullopt;
  return TFTintComponents{tint_.redComponent(), tint_.greenComponent(), tint_.blueComponent(), tint_.alpha()};
}

void TFToken::addChevronPath(GraphicsContext& context, Point tip, double size) {
  // Example with size 14 (half = 7), relative to the tip: (0, 0), (-7, -7), (-9.5, -4.5), (-5, 0),
  // (-9.5, 4.5), (-7, 7).
  const double half = size / 2;
  const double x = tip.x, y = tip.y;
  context.beginPath();
  context.moveTo(tip);
  context.lineTo(Point{x - half, y - half});
  context.lineTo(Point{x - half - kChevronStroke, y - half + kChevronStroke});
  context.lineTo(Point{x - 5, y});
  context.lineTo(Point{x - half - kChevronStroke, y + half - kChevronStroke});
  context.lineTo(Point{x - half, y + half});
  context.closePath();
}

double TFToken::accessoryWidth() const {
  // The extra 7 matches the tip's 7-point inset from the right edge in draw.
  return accessory_ == TFTokenAccessoryType::DisclosureIndicator ? chevronWidth(font_.pointSize()) + 7 : 0;
}

// Can go negative when maxWidth_ is small. titleSize then returns zero.
double TFToken::titleRoom() const { return maxWidth_ - kTokenTitlePadding - accessoryWidth(); }

Size TFToken::titleSize() const {
  const double room = titleRoom();
  // The text layout reads a width of zero as "no limit"; a token with no
  // room left shows no title rather than all of it.
  if (title_.empty() || room <= 0) return {};
  // One line: a height short of two keeps only the first, cut at its tail.
  return platform::textSize(title_, font_, Size{room, font_.lineHeight() * 1.5}, platform::LineBreakMode::TruncatingTail);
}

Size TFToken::sizeThatFits(Size) const {
  const Size text = titleSize();
  // Example: a 50 x 17 title with no accessory gives a height of floor(25) = 25 and a width of
  // floor(64) = 64. An empty title gives a height of 8 and a width of max(14, 5) = 14.
  const double height = text.height > 0 ? std::floor(text.height + 8) : 8;
  const double width = std::floor(accessoryWidth() + text.width + kTokenTitlePadding);
  return Size{std::max(width, height - 3), height};
}

void TFToken::sizeToFit() {
  // Redraws too, because the title or accessory may have changed without a change in size.
  View::sizeToFit();
  setNeedsDisplay();
}

void TFToken::draw(GraphicsContext& context, const Rect&) {
  const double w = bounds().width(), h = bounds().height();
  // A token with an empty area draws nothing.
  if (w <= 0 || h <= 0) return;
  const auto tint = tintComponents().value_or(TFTintComponents{1, 1, 1, 1});
  const double r = tint.red, g = tint.green, b = tint.blue, a = tint.alpha;
  const bool lit = isSelected() || isHighlighted();

  // Outer bubble.
  context.save();
  addBubblePath(context, w, h, 0);
  // When lit, the bubble is solid. Otherwise a gradient runs from 0.2 lighter at the top to the
  // tint at 0.8 alpha.
  if (lit) {
    context.setFillColor(Color::rgb(r, g, b, 1));
    context.fillPath();
  } else {
    context.clipToPath();
    fillVertically(context, {{{0.0, Color::rgb(r + 0.2, g + 0.2, b + 0.2, a)}, {0.95, Color::rgb(r, g, b, 0.8)}}}, h);
  }
  context.restore();

  // Inner bubble, one device pixel in.
  const double pixel = 1 / platform::Screen::main().scale();
  context.save();
  addBubblePath(context, w, h, pixel);
  // White goes under the translucent tint gradient, so the inner bubble does not show what lies
  // behind the token.
  context.setFillColor(Color::white());
  context.fillPath();
  // The same path is added again, this time to clip the gradient.
  addBubblePath(context, w, h, pixel);
  context.clipToPath();
  if (lit)
    fillVertically(context, {{{0.0, Color::rgb(r, g, b, 0.7)}, {0.9, Color::rgb(r, g, b, 1.0)}}}, h);
  else
    fillVertically(context, {{{0.0, Color::rgb(r, g, b, 0.15)}, {0.6, Color::rgb(r, g, b, 0.3)}}}, h);
  context.restore();

  // Accessory.
  if (accessory_ == TFTokenAccessoryType::DisclosureIndicator) {
    const double size = font_.pointSize();
    // The tip sits 7 points from the right edge and one point above the middle.
    const Point tip{w - 7, h / 2 - 1};
    context.save();
    if (lit) {
      addChevronPath(context, tip, size);
      context.setFillColor(Color::white());
      context.fillPath();
    } else {
      context.save();
      // A light shadow one point below gives the chevron a pressed-in look.
      context.setShadow(Size{0, 1}, 1, Color::grey(1, 0.6));
      addChevronPath(context, tip, size);
      context.setFillColor(Color::white());
      context.fillPath();
      context.restore();

      context.save();
      addChevronPath(context, tip, size);
      context.clipToPath();
      fillVertically(context, {{{0.0, Color::rgb(r, g, b, 0.7)}, {1.0, Color::rgb(r, g, b, 1.0)}}}, h);
      context.restore();

      // The dark outline is drawn half a point lower than the filled chevron.
      addChevronPath(context, Point{tip.x, h / 2 - 0.5}, size);
      context.setStrokeColor(Color::grey(0, 0.3));
      context.setLineWidth(1);
      context.strokePath();
    }
    context.restore();
  }

  // Title.
  const Size text = titleSize();
  if (text.height <= 0) return;
  // Example: h = 25 and a text height of 17 give m = 4, so the text area starts at y = 3 with a
  // height of 17.
  const double m = std::floor((h - text.height) / 2);
  const Rect area{7, m - 1, std::ceil(w - kTokenTitlePadding - accessoryWidth()), std::floor(h - 2 * m)};
  context.setFillColor(lit ? Color::white() : Color::black());
  // One line only, cut at its tail, in the room left of the accessory.
  context.drawText(title_, area, font_, platform::TextAlignment::Left, platform::LineBreakMode::TruncatingTail, 1);
}

std::string TFToken::printedText() const {
  // The title is quoted, with a marker for the chevron and for selection.
  std::string line = "token " + platform::quotedForPrinting(title_);
  if (accessory_ == TFTokenAccessoryType::DisclosureIndicator) line += " [>]";
  if (isSelected()) line += " (selected)";
  return line;
}

std::string TFToken::description() const {
  // A null represented object prints as "(null)".
  return platform::format("<TFToken %p; title = \"%@\"; representedObject = \"%@\">", static_cast<const void*>(this),
                          title_, representedObject_.isNull() ? std::string("(null)") : representedObject_.description());
}

}  // namespace fv
