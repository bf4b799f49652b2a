#pragma once
// Internal to platform/ui: where a popover's box goes beside what it points
// at, and how its box and arrow are drawn; shared by popover controllers and
// by action sheets, which show as popovers on a tablet.

#include "platform/core/Geometry.h"
#include "platform/ui/drawing/Color.h"

namespace platform {

class GraphicsContext;

// The sides an arrow may point to, combined as a mask; the platform's
// numbers. An arrow pointing up has the box below what it points at.
using PopoverArrowDirection = unsigned;
inline constexpr PopoverArrowDirection kPopoverArrowDirectionUp = 1;
inline constexpr PopoverArrowDirection kPopoverArrowDirectionDown = 2;
inline constexpr PopoverArrowDirection kPopoverArrowDirectionLeft = 4;
inline constexpr PopoverArrowDirection kPopoverArrowDirectionRight = 8;
inline constexpr PopoverArrowDirection kPopoverArrowDirectionAny = 15;
inline constexpr PopoverArrowDirection kPopoverArrowDirectionUnknown = ~0u;

// How far the box stays from what it points at (the arrow's length) and
// from the window's edges.
inline constexpr double kPopoverArrowLength = 12;
inline constexpr double kPopoverScreenMargin = 10;

struct PopoverPlacement {
  Rect box;                                              // in the window
  PopoverArrowDirection arrow = kPopoverArrowDirectionUp;  // one direction
  Point tip;                                             // where the arrow points
};

// A box of `size` (held to the room there is) beside `anchor`, trying the
// permitted directions up, down, left, right and taking the first with
// room, else the one with the most; below the status bar.
PopoverPlacement placePopover(Size size, const Rect& anchor, Size window, PopoverArrowDirection permitted);

// The box with rounded corners and its arrow, in `placement`'s coordinates
// moved by `offset` (the view's origin in the window, negated).
void drawPopoverFrame(GraphicsContext& context, const PopoverPlacement& placement, Point offset, const Color& fill);

}  // namespace platform
