/*
 * Wraps three X11-only GDK calls so the rest of the code needs no Xlib headers. Each checks at run
 * time that its monitor, display or surface really belongs to X11, and otherwise falls back to
 * false, no effect or GDK_CURRENT_TIME. Builds without X11 support compile to those fallbacks
 * only.
 */
#include "platform/desktop/X11Desktop.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

namespace platform::x11 {

bool workArea([[maybe_unused]] GdkMonitor* monitor, [[maybe_unused]] GdkRectangle* area) {
#ifdef GDK_WINDOWING_X11
  if (!GDK_IS_X11_MONITOR(monitor)) return false;
  gdk_x11_monitor_get_workarea(monitor, area);
  // A work area reported with zero width or height is treated like one that is not reported at
  // all.
  return area->width > 0 && area->height > 0;
#else
  return false;
#endif
}

void setWindowClass([[maybe_unused]] GdkDisplay* display, [[maybe_unused]] const char* windowClass) {
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_program_class(display, windowClass);
#endif
}

guint32 serverTime([[maybe_unused]] GdkSurface* surface) {
#ifdef GDK_WINDOWING_X11
  if (surface && GDK_IS_X11_SURFACE(surface)) return gdk_x11_get_server_time(surface);
#endif
  return GDK_CURRENT_TIME;
}

}  // namespace platform::x11
