/*
 * Builds the English texts for the keys that the transfer code shows, as one dictionary from key
 * to text. Most entries are plain texts. The file-offer and key texts are printf-style formats
 * with %@ for text arguments and %d for a count. The completion notifications instead carry named
 * $$…$$ fields, which are replaced by name rather than by position.
 */
#include "transfer/base/TransferStrings.h"

namespace fv {

// Each call builds and returns a new table. Keys ending in _one hold the singular wording of the
// same offer, with the same placeholders in the same order (sender, count, size), so one set of
// arguments fits either form. btn_confirm and btn_ok both map to "OK".
platform::Dictionary transferEnglishStrings() {
  // The send texts use $$SENT_CNT$$ and the receive texts use $$RECEIVED_CNT$$, each beside
  // $$TOTAL_CNT$$, so whoever fills them in must use the field name that matches the direction.
  return {
      {"btn_confirm", "OK"},
      {"btn_ok", "OK"},
      {"btn_cancel", "Cancel"},
      {"btn_on", "On"},
      {"btn_off", "Off"},
      {"btn_ignore", "Ignore"},
      {"btn_receive", "Receive"},
      {"failed_send_key_to", "The key could not be sent to the device."},
      {"altdlg_version_update_title", "Update required"},
      {"altdlg_version_update_message",
       "This version of the app can no longer be used. Please install the latest version from the store."},
      // Formats: the sender, the number of files, the total size.
      {"get_files_1_from_2_count_3_size", "%@ is sending you %d files (%@)."},
      {"get_files_do_you_1_from_2_count_3_size", "%@ is sending you %d files (%@). Do you want to receive them?"},
      {"get_files_1_from_2_count_3_size_one", "%@ is sending you %d file (%@)."},
      {"get_files_do_you_1_from_2_count_3_size_one", "%@ is sending you %d file (%@). Do you want to receive it?"},
      // Format: the name a device that pushed a key gave itself.
      {"push_from_1_not_a_friend", "%@, a nearby device that is not a friend"},
      // Format: the device the key goes to.
      {"do_you_send_key_to_1_from", "Send the key to %@?"},
      {"altdlg_wrong_key_by_main_message", "The key is wrong or no longer valid."},
      {"pushed_key_does_not_open",
       "A key was pushed to this device, but its secret does not open with this device's key (it was changed on "
       "the way, or sealed to another device). Nothing was received: ask the sender for the key's link."},
      {"friend_register_device_automatically_title", "Add friends automatically"},
      {"friend_register_device_automatically_message",
       "Register the devices of the people in your contacts as friends? Their phone numbers are sent to the "
       "server to find them."},
      {"menu_introduce_ferrovane", "Tell a friend about Ferrovane"},
      {"share_email", "Email"},
      {"share_text_message", "Text Message"},
      {"share_plaza_post", "Post to Plaza"},
      {"share_tweet", "Tweet"},
      {"announce_ferrovane",
       "I use Ferrovane to move photos, videos and files between my devices with a short key. Give it a try!"},
      {"altdlg_fail_open_email_sender_message", "Mail cannot be sent from this device. Please set up a mail account."},
      {"altdlg_fail_open_sms_sender_message", "Text messages cannot be sent from this device."},
      {"like_ferrovane", "Like Ferrovane?"},
      {"leave_rating", "Would you take a moment to rate it? Thanks for your support!"},
      {"no_thanks", "No, Thanks"},
      {"write_a_review", "Rate Ferrovane"},
      {"remind_me_later", "Remind Me Later"},
      // The transfer session's completion notifications; the counts are
      // filled in by name.
      {"ntf_send_completed_success", "Sent $$SENT_CNT$$ of $$TOTAL_CNT$$ files."},
      {"ntf_send_completed_cancel", "Sending stopped: $$SENT_CNT$$ of $$TOTAL_CNT$$ files sent."},
      {"ntf_send_completed_error", "Sending failed: $$SENT_CNT$$ of $$TOTAL_CNT$$ files sent."},
      {"ntf_recv_completed_success", "Received $$RECEIVED_CNT$$ of $$TOTAL_CNT$$ files."},
      {"ntf_recv_completed_cancel", "Receiving stopped: $$RECEIVED_CNT$$ of $$TOTAL_CNT$$ files received."},
      {"ntf_recv_completed_error", "Receiving failed: $$RECEIVED_CNT$$ of $$TOTAL_CNT$$ files received."},
  };
}

}  // namespace fv
