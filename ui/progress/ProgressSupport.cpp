/*
 * Builds the one centred button of a bottom bar and sets how a result row looks and answers taps
 * depending on whether its file can be opened; both work only on the views passed in.
 */
#include "ui/progress/ProgressSupport.h"

#include "platform/device/Localized.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/tables/TableViewCell.h"
#include "platform/ui/views/View.h"

namespace fv {

std::shared_ptr<platform::Button> addCentredBarButton(platform::View& bar, const char* titleKey) {
  const platform::Rect bounds = bar.bounds();
  auto button = std::make_shared<platform::Button>(platform::ButtonType::System);
  // For a 320 by 44 bar the button sits at x 80, y 5, and is 160 wide and 34 high, leaving a
  // quarter of the width on each side and 5 points above and below.
  button->setFrame(platform::Rect{bounds.width() / 4, 5, bounds.width() / 2, bounds.height() - 10});
  button->setAutoresizingMask(platform::kAutoresizingFlexibleLeftMargin | platform::kAutoresizingFlexibleRightMargin);
  button->setTitle(platform::localized(titleKey));
  bar.addSubview(button);
  return button;
}

void showOpenable(platform::TableViewCell& cell, bool openable) {
  cell.setAccessoryType(openable ? platform::TableViewCellAccessoryType::DisclosureIndicator
                                 : platform::TableViewCellAccessoryType::None);
  cell.setSelectionStyle(openable ? platform::TableViewCellSelectionStyle::Blue
                                  : platform::TableViewCellSelectionStyle::None);
  cell.setUserInteractionEnabled(openable);
}

}  // namespace fv
