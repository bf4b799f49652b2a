/*
 * Each function opens its own connection to the display named by DISPLAY, makes one request and
 * closes it, so no X state is kept between calls.
 */
#include "app/window/CloseRequest.h"

#include <X11/Xlib.h>

namespace fvtest {

bool sendCloseRequest(const std::string& windowId) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  // The id is parsed as decimal; std::stoul throws when the string does not start with a number.
  event.xclient.window = static_cast<::Window>(std::stoul(windowId));
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  // XCloseDisplay flushes the queued XSendEvent, so the event is sent before the connection goes.
  XCloseDisplay(display);
  return true;
}

bool clipboardHasOwner() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const bool owned = XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False)) != None;
  XCloseDisplay(display);
  return owned;
}

}  // namespace fvtest
