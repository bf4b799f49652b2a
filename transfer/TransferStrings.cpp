/*
 * Supplies the English texts for the transfer keys: an OK button, a failed key send message, and
 * the title and message of the update-required alert.
 */
#include "transfer/TransferStrings.h"

namespace fv {

platform::Dictionary transferEnglishStrings() {
  return {
      {"btn_confirm", "OK"},
      {"failed_send_key_to", "The key could not be sent to the device."},
      {"altdlg_version_update_title", "Update required"},
      {"altdlg_version_update_message",
       "This version of the app can no longer be used. Please install the latest version from the store."},
  };
}

}  // namespace fv
