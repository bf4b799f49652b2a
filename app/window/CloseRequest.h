#pragma once
// What a window manager sends when a person clicks a window's close button
// (WM_DELETE_WINDOW), for tests on a display without a window manager, and
// what the display says of its clipboard. Kept apart because Xlib's macros
// clash with everything else.

#include <string>

namespace fvtest {

// False when the display cannot be opened.
bool sendCloseRequest(const std::string& windowId);

// Whether a program holds the display's clipboard (CLIPBOARD): someone has
// copied. False also when the display cannot be opened.
bool clipboardHasOwner();

}  // namespace fvtest
