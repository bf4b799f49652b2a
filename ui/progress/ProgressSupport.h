#pragma once
// What the progress and result screens share: the one button of their
// bottom bar, and how a result's file row shows whether it may be opened.
// Main thread only.

#include <memory>

namespace platform {
class Button;
class TableViewCell;
class View;
}  // namespace platform

namespace fv {

// Half the bar's width, centred and staying centred as the bar widens, with
// the text of `titleKey`; added to `bar`.
std::shared_ptr<platform::Button> addCentredBarButton(platform::View& bar, const char* titleKey);

// An openable row shows a disclosure mark, highlights when touched and
// takes taps; any other row does none of these.
void showOpenable(platform::TableViewCell& cell, bool openable);

}  // namespace fv
