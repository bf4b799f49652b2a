#pragma once
// What only an X11 display has, kept apart because Xlib's macros (None,
// Status, Bool) clash with the rest of the code. Each does nothing, or
// answers false, on another display. Main thread only.

#include <gdk/gdk.h>

namespace platform::x11 {

// The part of `monitor` the desktop's panels leave to windows
// (_NET_WORKAREA); false when the display does not say.
bool workArea(GdkMonitor* monitor, GdkRectangle* area);

// Sets the class of the windows the display opens from now on (WM_CLASS),
// which a task bar matches with the desktop entry's StartupWMClass.
void setWindowClass(GdkDisplay* display, const char* windowClass);

}  // namespace platform::x11
