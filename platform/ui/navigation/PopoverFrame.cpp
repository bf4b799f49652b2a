/*
 * Places a popover's box and arrow tip beside an anchor rectangle inside a window, and draws the
 * two with a shadow. placePopover gives a PopoverPlacement in window coordinates, and
 * drawPopoverFrame takes it together with an offset into a view's coordinates. Placement goes
 * through the sides in a fixed order, up, down, left, right, takes the first permitted one with
 * full room, or else the permitted one with the most area. It then shrinks the box to that room
 * and centres it on the anchor within the margins.
 */
#include "platform/ui/navigation/PopoverFrame.h"

#include <algorithm>
#include <array>

#include "platform/ui/views/Application.h"
#include "platform/ui/drawing/GraphicsContext.h"

namespace platform {

namespace {

// Together with kArrowHalfWidth this keeps the arrow off the rounded corners: the tip stays at
// least 20 points from either end of its side.
constexpr double kCornerRadius = 8;
constexpr double kArrowHalfWidth = 12;

}  // namespace

PopoverPlacement placePopover(Size size, const Rect& anchor, Size window, PopoverArrowDirection permitted) {
  // A mask with none of the four bits, 0 for instance, counts as any, so the loops below always
  // choose a side.
  if ((permitted & kPopoverArrowDirectionAny) == 0) permitted = kPopoverArrowDirectionAny;
  const double top = kStatusBarHeight + kPopoverScreenMargin / 2;
  const double left = kPopoverScreenMargin, right = window.width - kPopoverScreenMargin;
  const double bottom = window.height - kPopoverScreenMargin;
  // The room on each side of the anchor, in the order they are tried.
  struct Side {
    PopoverArrowDirection arrow;
    Size room;
  };
  // A room is negative when the anchor reaches past that side's margin. Example in a 768 x 1024
  // window: an anchor ending at y 544 leaves Up 748 wide and 1014 - 544 - 12 = 458 high.
  const std::array<Side, 4> sides{{
      {kPopoverArrowDirectionUp, {right - left, bottom - anchor.maxY() - kPopoverArrowLength}},
      {kPopoverArrowDirectionDown, {right - left, anchor.minY() - kPopoverArrowLength - top}},
      {kPopoverArrowDirectionLeft, {right - anchor.maxX() - kPopoverArrowLength, bottom - top}},
      {kPopoverArrowDirectionRight, {anchor.minX() - kPopoverArrowLength - left, bottom - top}},
  }};
  const Side* chosen = nullptr;
  for (const auto& side : sides)
    if ((permitted & side.arrow) && side.room.width >= size.width && side.room.height >= size.height) {
      chosen = &side;
      break;
    }
  // The fallback treats negative rooms as empty, and its strict comparison keeps the earlier side
  // in the order when areas tie.
  if (!chosen)
    for (const auto& side : sides)
      if ((permitted & side.arrow) &&
          (!chosen || std::max(0.0, side.room.width) * std::max(0.0, side.room.height) >
                          std::max(0.0, chosen->room.width) * std::max(0.0, chosen->room.height)))
        chosen = &side;
  PopoverPlacement placed;
  placed.arrow = chosen->arrow;
  // The box never gets bigger than the room, and gets zero where the room is negative.
  const Size fitted{std::clamp(size.width, 0.0, std::max(0.0, chosen->room.width)),
                    std::clamp(size.height, 0.0, std::max(0.0, chosen->room.height))};
  // When the box is wider than the space, hi falls below lo and the box sticks to lo, the left or
  // top margin; std::clamp itself must not be given hi below lo.
  const auto clampTo = [](double value, double lo, double hi) { return hi < lo ? lo : std::clamp(value, lo, hi); };
  switch (chosen->arrow) {
    case kPopoverArrowDirectionUp:
    case kPopoverArrowDirectionDown: {
      // Example: anchor midX 60 and width 300 give 60 - 150 = -90, held to the left margin 10; the
      // tip is held to [30, 290] and stays at 60.
      const double x = clampTo(anchor.midX() - fitted.width / 2, left, right - fitted.width);
      const double y = chosen->arrow == kPopoverArrowDirectionUp ? anchor.maxY() + kPopoverArrowLength
                                                                 : anchor.minY() - kPopoverArrowLength - fitted.height;
      placed.box = Rect{x, y, fitted.width, fitted.height};
      placed.tip = Point{clampTo(anchor.midX(), x + kCornerRadius + kArrowHalfWidth,
                                 x + fitted.width - kCornerRadius - kArrowHalfWidth),
                         chosen->arrow == kPopoverArrowDirectionUp ? anchor.maxY() : anchor.minY()};
      break;
    }
    default: {
      const double y = clampTo(anchor.midY() - fitted.height / 2, top, bottom - fitted.height);
      const double x = chosen->arrow == kPopoverArrowDirectionLeft ? anchor.maxX() + kPopoverArrowLength
                                                                   : anchor.minX() - kPopoverArrowLength - fitted.width;
      placed.box = Rect{x, y, fitted.width, fitted.height};
      placed.tip = Point{chosen->arrow == kPopoverArrowDirectionLeft ? anchor.maxX() : anchor.minX(),
                         clampTo(anchor.midY(), y + kCornerRadius + kArrowHalfWidth,
                                 y + fitted.height - kCornerRadius - kArrowHalfWidth)};
      break;
    }
  }
  return placed;
}

void drawPopoverFrame(GraphicsContext& context, const PopoverPlacement& placed, Point offset, const Color& fill) {
  // Shifts window coordinates into the view's, since the offset is the view's origin negated.
  const Rect box = placed.box.offsetBy(offset.x, offset.y);
  const Point tip{placed.tip.x + offset.x, placed.tip.y + offset.y};
  context.save();
  context.setShadow(Size{0, 3}, 10, Color::black().withAlpha(0.35));
  context.setFillColor(fill);
  // Box and arrow are filled inside one transparency layer so they cast a single shadow, as one
  // shape.
  context.beginTransparencyLayer();
  context.beginPath();
  context.addRoundedRect(box, kCornerRadius);
  context.fillPath();
  // The arrow: a triangle from the box's edge to the tip.
  context.beginPath();
  switch (placed.arrow) {
    case kPopoverArrowDirectionUp:
      // The arrow's base starts 1 point inside the box, so the two fills overlap and no seam shows
      // between them.
      context.moveTo(Point{tip.x - kArrowHalfWidth, box.minY() + 1});
      context.lineTo(tip);
      context.lineTo(Point{tip.x + kArrowHalfWidth, box.minY() + 1});
      break;
    case kPopoverArrowDirectionDown:
      context.moveTo(Point{tip.x - kArrowHalfWidth, box.maxY() - 1});
      context.lineTo(tip);
      context.lineTo(Point{tip.x + kArrowHalfWidth, box.maxY() - 1});
      break;
    case kPopoverArrowDirectionLeft:
      context.moveTo(Point{box.minX() + 1, tip.y - kArrowHalfWidth});
      context.lineTo(tip);
      context.lineTo(Point{box.minX() + 1, tip.y + kArrowHalfWidth});
      break;
    // Right, and any value that is not one of the other three.
    default:
      context.moveTo(Point{box.maxX() - 1, tip.y - kArrowHalfWidth});
      context.lineTo(tip);
      context.lineTo(Point{box.maxX() - 1, tip.y + kArrowHalfWidth});
      break;
  }
  context.closePath();
  context.fillPath();
  context.endTransparencyLayer();
  context.restore();
}

}  // namespace platform
