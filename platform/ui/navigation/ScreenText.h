#pragma once
// The text form of what is on screen, as the driver prints it: one line per
// view that shows something (its printedText), the views inside it indented
// below, hidden and transparent views left out, and "screen <Name>" above
// the view of each screen. Main thread only.

#include <string>
#include <vector>

namespace platform {

class View;

// The lines of `view` and its visible subviews, indented by two spaces a
// level; nothing for a view that is not shown.
std::vector<std::string> printedLines(const View& view);

}  // namespace platform
