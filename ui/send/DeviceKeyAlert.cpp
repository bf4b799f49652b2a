/*
 * Shows one platform alert for a sealed push that did not go out, with text and buttons chosen by
 * the push's outcome, and answers it in clickedButtonAtIndex. Only the changed-key outcome keeps
 * the accept callback, so the other alerts have nothing to run.
 */
#include "ui/send/DeviceKeyAlert.h"

#include <utility>

#include "platform/device/Localized.h"
#include "platform/ui/base/MainThread.h"

namespace fv {

std::shared_ptr<DeviceKeyAlert> DeviceKeyAlert::show(const std::string& deviceLabel, const SealedPush& push,
                                                     std::function<void()> accept) {
  platform::checkMainThread("DeviceKeyAlert::show");
  auto shown = std::make_shared<DeviceKeyAlert>();
  // The shared pointer converts to a weak delegate pointer, so the alert never owns this object.
  std::weak_ptr<platform::AlertViewDelegate> delegate = shown;
  switch (push.outcome) {
    case SealedPush::Outcome::KeyChanged:
      shown->accept_ = std::move(accept);
      shown->alert_ = std::make_shared<platform::AlertView>(
          platform::localized("altdlg_device_key_changed_title"),
          platform::localizedFormat("altdlg_device_key_changed_1_device_2_had_3_has", deviceLabel,
                                    push.pinnedFingerprint, push.offeredFingerprint),
          delegate, platform::localized("btn_cancel"),
          std::vector<std::string>{platform::localized("btn_accept_new_key")});
      break;
    case SealedPush::Outcome::NoKey:
      shown->alert_ = std::make_shared<platform::AlertView>(
          "", platform::localizedFormat("altdlg_device_cannot_open_encrypted_key_1_device", deviceLabel), delegate,
          platform::localized("btn_confirm"));
      break;
    // Failed and any other outcome land here, quoting push.failure as the reason beside a single
    // confirm button.
    default:
      shown->alert_ = std::make_shared<platform::AlertView>(
          "", platform::localizedFormat("altdlg_device_key_not_checked_1_device_2_why", deviceLabel, push.failure),
          delegate, platform::localized("btn_confirm"));
      break;
  }
  shown->alert_->show();
  return shown;
}

void DeviceKeyAlert::clickedButtonAtIndex(platform::AlertView&, int buttonIndex) {
  // Any click clears the callback before it runs, so it runs at most once, and Cancel drops it for
  // good.
  auto accept = std::exchange(accept_, nullptr);
  if (buttonIndex == kButtonAccept && accept) accept();
}

}  // namespace fv
