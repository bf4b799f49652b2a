#pragma once
// What a window manager sends when a person clicks a window's close button
// (WM_DELETE_WINDOW), for tests on a display without a window manager.
// Kept apart because Xlib's macros clash with everything else.

#include <string>

namespace fvtest {

// False when the display cannot be opened.
bool sendCloseRequest(const std::string& windowId);

}  // namespace fvtest
