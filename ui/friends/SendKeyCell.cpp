/*
 * Builds the send-key row once in its constructor: subtitle style, reuse identifier kIdentifier,
 * the send icon, the localized "send_key" text and a disclosure arrow.
 */
#include "ui/friends/SendKeyCell.h"

#include "platform/device/Bundle.h"
#include "platform/device/Localized.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"

namespace fv {

SendKeyCell::SendKeyCell() : platform::TableViewCell(platform::TableViewCellStyle::Subtitle, kIdentifier) {
  setAccessoryType(platform::TableViewCellAccessoryType::DisclosureIndicator);
  setUserInteractionEnabled(true);
  imageView()->setImage(platform::Bundle::main().imageNamed("ic_send.png"));
  textLabel()->setText(platform::localized("send_key"));
}

}  // namespace fv
