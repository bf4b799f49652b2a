/*
 * Builds the views the pickers share and places the selection summary. Each add function creates a
 * view, styles it, adds it to the given parent and returns it for the caller to keep.
 * drawSelectionSummary sets the text, measures it with the label's own font and line break mode,
 * sizes the label to the text plus padding, pins it to the screen's right edge, and raises the
 * list's bottom inset so the last rows can scroll clear of it.
 */
#include "ui/pickers/PickerSupport.h"

#include <algorithm>

#include "data/files/Utils.h"
#include "platform/device/Localized.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/ScrollView.h"
#include "platform/ui/views/View.h"

namespace fv {

namespace {
// The box the text is measured within, and the extra width added to the label beyond its text.
constexpr double kSummaryMaxWidth = 600;
constexpr double kSummaryMaxHeight = 52;
constexpr double kSummaryPadding = 16;
}  // namespace

std::string selectionSummaryText(std::int64_t totalSize, int count) {
  // A negative total is clamped to 0 before formatting, e.g. -5 becomes 0 bytes.
  const auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(totalSize, 0));
  // The format key is chosen by the count; the format takes the size text first, then the count.
  return platform::localizedFormat(platform::countedKey("mvsnd_selected_files_info", count),
                                   Utils::getStringFileSize(bytes), count);
}

void drawSelectionSummary(platform::Label& label, const platform::View& screen, platform::ScrollView& list,
                          std::int64_t totalSize, int count) {
  label.setText(selectionSummaryText(totalSize, count));
  const platform::Size text = platform::textSize(label.text(), label.font(),
                                                 platform::Size{kSummaryMaxWidth, kSummaryMaxHeight},
                                                 label.lineBreakMode());
  platform::Rect frame = label.frame();
  // E.g. a 120-point text gives a 136-point label; on a 320-point screen its x is 184.
  const double width = text.width + kSummaryPadding;
  const platform::Rect listFrame = list.frame();
  double y = frame.minY();
  // A zero-height list leaves the label's y and the list's inset as they were.
  if (listFrame.height() > 0) {
    // E.g. a list at y 0 and 436 high with 15-point text puts the label at y 406.
    y = listFrame.minY() + listFrame.height() - 2 * text.height;
    platform::EdgeInsets inset = list.contentInset();
    // The inset is set only when it changes, so repeated redraws with the same font leave it
    // alone.
    if (inset.bottom != 2 * text.height) {
      inset.bottom = 2 * text.height;
      list.setContentInset(inset);
    }
  }
  label.setFrame(platform::Rect{screen.bounds().width() - width, y, width, text.height});
}

std::shared_ptr<platform::Label> addSelectionSummaryLabel(platform::View& screen, double listHeight) {
  // A full-width starting frame, 40 points above the list's bottom; drawSelectionSummary later
  // resizes and moves it.
  auto label = std::make_shared<platform::Label>(platform::Rect{0, listHeight - 40, screen.bounds().width(), 20});
  label->setFont(platform::Font::systemFont(platform::Font::smallSystemFontSize()));
  label->setTextAlignment(platform::TextAlignment::Center);
  label->setBackgroundColor(platform::Color::rgb(0, 0, 0, 0.6));
  label->setTextColor(platform::Color::white());
  // Flexible left and top margins keep it at the bottom right when the screen resizes.
  label->setAutoresizingMask(platform::kAutoresizingFlexibleLeftMargin | platform::kAutoresizingFlexibleTopMargin);
  screen.addSubview(label);
  return label;
}

std::shared_ptr<platform::Label> addEmptyListLabel(platform::View& screen, const char* textKey) {
  auto label = std::make_shared<platform::Label>(platform::Rect{20, 80, screen.bounds().width() - 40, 60});
  label->setAutoresizingMask(platform::kAutoresizingFlexibleWidth);
  label->setTextAlignment(platform::TextAlignment::Center);
  label->setNumberOfLines(0);
  label->setTextColor(platform::Color::grey(0.45));
  label->setText(platform::localized(textKey));
  // Stays hidden until the owner shows it.
  label->setHidden(true);
  screen.addSubview(label);
  return label;
}

std::shared_ptr<platform::ActivityIndicator> addCollectingIndicator(platform::View& screen, double listHeight) {
  auto indicator = std::make_shared<platform::ActivityIndicator>(platform::ActivityIndicatorStyle::Gray);
  indicator->setCenter(platform::Point{screen.bounds().width() / 2, listHeight / 2});
  indicator->setAutoresizingMask(platform::kAutoresizingFlexibleLeftMargin | platform::kAutoresizingFlexibleRightMargin |
                                 platform::kAutoresizingFlexibleTopMargin |
                                 platform::kAutoresizingFlexibleBottomMargin);
  indicator->setHidesWhenStopped(true);
  // Starts spinning at once; being hidden when stopped, it disappears as soon as its owner stops
  // it.
  indicator->startAnimating();
  screen.addSubview(indicator);
  return indicator;
}

std::shared_ptr<platform::Button> addBarButton(platform::View& bar, BarSide side, const char* titleKey) {
  const platform::Rect bounds = bar.bounds();
  // Leaves 10-point margins at each side and between the buttons: a 320-point bar gives 145-point
  // buttons at x 10 and x 165, each 5 points from the top and 10 shorter than the bar.
  const double half = (bounds.width() - 30) / 2;
  auto button = std::make_shared<platform::Button>(platform::ButtonType::System);
  if (side == BarSide::Left) {
    button->setFrame(platform::Rect{10, 5, half, bounds.height() - 10});
    button->setAutoresizingMask(platform::kAutoresizingFlexibleWidth);
  } else {
    button->setFrame(platform::Rect{20 + half, 5, half, bounds.height() - 10});
    button->setAutoresizingMask(platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleLeftMargin);
  }
  button->setTitle(platform::localized(titleKey));
  bar.addSubview(button);
  return button;
}

}  // namespace fv
