/*
 * Copies the key to the general pasteboard, then shows an alert with a single confirm button whose
 * localized message has the key filled in for KEY; the alert has no delegate and is returned once
 * shown.
 */
#include "ui/CopyToClipboardUtils.h"

#include "platform/device/Localized.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/controls/Pasteboard.h"

namespace fv {

std::shared_ptr<platform::AlertView> CopyToClipboardUtils::copy(const std::string& key) {
  platform::Pasteboard::general()->setString(key);
  auto alert = std::make_shared<platform::AlertView>("", platform::localized("cbd_copy_message", {{"KEY", key}}),
                                                     std::weak_ptr<platform::AlertViewDelegate>(),
                                                     platform::localized("btn_confirm"));
  alert->show();
  return alert;
}

}  // namespace fv
