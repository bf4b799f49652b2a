/*
 * Fills and places the selection summary label. The text is a localized format filled with a size
 * string and a count, and placement measures that text with the label's own font before moving the
 * label.
 */
#include "ui/SelectionSummary.h"

#include <algorithm>

#include "data/Utils.h"
#include "platform/device/Localized.h"
#include "platform/ui/Font.h"
#include "platform/ui/Label.h"
#include "platform/ui/View.h"

namespace fv {

namespace {
constexpr double kSummaryMaxWidth = 600;
constexpr double kSummaryMaxHeight = 52;
constexpr double kSummaryPadding = 16;
}  // namespace

std::string selectionSummaryText(std::int64_t totalSize, int count) {
  // A negative total is clamped to 0 before the unsigned cast, so -5 shows as zero bytes.
  const auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(totalSize, 0));
  return platform::localizedFormat("mvsnd_selected_files_info", Utils::getStringFileSize(bytes), count);
}

void drawSelectionSummary(platform::Label& label, const platform::View& screen, const platform::View& list,
                          std::int64_t totalSize, int count) {
  label.setText(selectionSummaryText(totalSize, count));
  const platform::Size text = platform::textSize(label.text(), label.font(),
                                                 platform::Size{kSummaryMaxWidth, kSummaryMaxHeight},
                                                 label.lineBreakMode());
  platform::Rect frame = label.frame();
  const double width = text.width + kSummaryPadding;
  const platform::Rect listFrame = list.frame();
  double y = frame.minY();
  // Two text heights above the list's bottom. For a list at y 100, height 400, with text height
  // 20, y = 460. With a zero-height list, y stays where it was.
  if (listFrame.height() > 0) y = listFrame.minY() + listFrame.height() - 2 * text.height;
  // Flush right: on a 320-point screen with 100-point text, the width is 116 and x is 204.
  label.setFrame(platform::Rect{screen.bounds().width() - width, y, width, text.height});
}

}  // namespace fv
