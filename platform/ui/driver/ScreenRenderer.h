#pragma once
// Drawing what is on screen into a bitmap, as the device would show it:
// every shown window from the lowest level up, each view by its frame,
// transform, alpha, clipping, background and own drawing, the status bar
// between the screens and the alerts. PNG files are written through the
// media image encoder, atomically. Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Geometry.h"
#include "platform/core/Result.h"
#include "platform/media/Bitmap.h"

namespace platform {

class GraphicsContext;
class View;

// What the status band at the top of the screen shows. It keeps its height
// either way (the screens are laid out below it): a phone's signal, clock
// and battery, or, in a desktop's window, where the desktop shows those
// itself, only the network activity indicator.
enum class StatusBarStyle { Phone, Desktop };
void setStatusBarStyle(StatusBarStyle style);
StatusBarStyle statusBarStyle();

// Where a desktop keyboard has reached with Tab, drawn with a focus ring:
// a view, or a part of one (a bar's item, a table's row, a sheet's button),
// with what it is in words for the printed screen; none when the view has
// gone. Main thread only.
struct KeyboardFocus {
  std::weak_ptr<View> view;
  // In the view's bounds; the whole view when unset.
  std::optional<Rect> part;
  // What is ringed, for the printed screen; the view's own text when empty.
  std::string name;
};
void setKeyboardFocus(KeyboardFocus focus);
std::shared_ptr<View> keyboardFocusView();
// What the keyboard is on, in words ("bar item [Done]"); empty when
// nothing shown has it.
std::string keyboardFocusDescription();

// The whole screen at `scale` pixels a point, turned as the interface is;
// nullopt when no window is shown.
std::optional<Bitmap> renderScreen(double scale = 2.0);
// One view and what it holds, on a transparent bitmap of its bounds.
std::optional<Bitmap> renderView(View& view, double scale = 2.0);
// Draws a view tree into a context whose origin is the view's superview's.
void drawViewTree(GraphicsContext& context, View& view);
// Writes the bitmap as a PNG file (`scale` pixels a point), replacing
// `path` atomically.
Status writePng(const Bitmap& bitmap, double scale, const std::string& path);

}  // namespace platform
