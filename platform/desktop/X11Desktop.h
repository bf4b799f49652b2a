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

// The display's time now, for a request the person made outside the
// window's own events (a click on a notification): a window presented with
// the time of its own last event is refused the focus once another window
// has taken it since. GDK_CURRENT_TIME on another display.
guint32 serverTime(GdkSurface* surface);

}  // namespace platform::x11
