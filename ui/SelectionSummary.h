#pragma once
// The selection summary the pickers (document browser, photo grids) show
// above the bottom of their list: the ticked size as text and the number
// of ticked files, in a label that fits its text and sits against the
// right edge of the screen. Main thread only.

#include <cstdint>
#include <string>

namespace platform {
class Label;
class View;
}  // namespace platform

namespace fv {

// The summary's text: the localized format filled with the size text and
// then the count.
std::string selectionSummaryText(std::int64_t totalSize, int count);

// Sets the text and places the label: measured with its own font and line
// break mode within 600 x 52 points, 16 points wider than the text, against
// the right edge of `screen`; when `list` has a height, two label heights
// above the list's bottom (else its y stays).
void drawSelectionSummary(platform::Label& label, const platform::View& screen, const platform::View& list,
                          std::int64_t totalSize, int count);

}  // namespace fv
