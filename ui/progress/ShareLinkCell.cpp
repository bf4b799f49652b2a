/*
 * Sets up the share row once, in its constructor: the subtitle style under kIdentifier, the share
 * icon from the main bundle, the localized text, a disclosure arrow and taps turned on.
 */
#include "ui/progress/ShareLinkCell.h"

#include "platform/device/Bundle.h"
#include "platform/device/Localized.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"

namespace fv {

ShareLinkCell::ShareLinkCell() : platform::TableViewCell(platform::TableViewCellStyle::Subtitle, kIdentifier) {
  setAccessoryType(platform::TableViewCellAccessoryType::DisclosureIndicator);
  setUserInteractionEnabled(true);
  imageView()->setImage(platform::Bundle::main().imageNamed("ic_share.png"));
  textLabel()->setText(platform::localized("share_link"));
}

}  // namespace fv
