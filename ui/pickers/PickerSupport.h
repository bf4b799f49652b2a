#pragma once
// What the pickers (the document browser, the photo grids) share: the
// selection summary above the bottom of their list (the ticked size as
// text and the number of ticked files, in a label that fits its text and
// sits against the right edge of the screen), the empty-list label, the
// spinner shown while the list is read and the two buttons of the bottom
// bar. Main thread only.

#include <cstdint>
#include <memory>
#include <string>


namespace platform {
class ActivityIndicator;
class Button;
class Label;
class ScrollView;
class View;
}  // namespace platform

namespace fv {

// The summary's text: the localized format filled with the size text and
// then the count.
std::string selectionSummaryText(std::int64_t totalSize, int count);

// Sets the text and places the label: measured with its own font and line
// break mode within 600 x 52 points, 16 points wider than the text, against
// the right edge of `screen`; when `list` has a height, two label heights
// above the list's bottom (else its y stays). The list then scrolls its
// last row above the label, which would otherwise cover its text.
void drawSelectionSummary(platform::Label& label, const platform::View& screen, platform::ScrollView& list,
                          std::int64_t totalSize, int count);

// The views, each added to `screen` (the label and spinner) or `bar` (the
// buttons); `listHeight` is the height the list leaves above the bar.
std::shared_ptr<platform::Label> addSelectionSummaryLabel(platform::View& screen, double listHeight);
// Hidden, with the text of `textKey`.
std::shared_ptr<platform::Label> addEmptyListLabel(platform::View& screen, const char* textKey);
// Spinning, hidden when stopped, in the middle of the list.
std::shared_ptr<platform::ActivityIndicator> addCollectingIndicator(platform::View& screen, double listHeight);
// The bottom bar's left (cancel) and right (send) halves.
enum class BarSide { Left, Right };
std::shared_ptr<platform::Button> addBarButton(platform::View& bar, BarSide side, const char* titleKey);

}  // namespace fv
