/*
 * Turns share-sheet buttons into share channels. build() gives the sheet a two-line title naming
 * the key and its time, then buttons for email, text message, optionally feed post and tweet, copy
 * and cancel. Each subclass maps button positions back to ShareAction values. A tap stores the
 * channel and passes it to the delegate if that still lives. A subclass's create() makes the sheet
 * shared before init, since init makes the sheet its own delegate through shared_from_this.
 */
#include "ui/share/SelectAction.h"

#include <iterator>
#include <ostream>

#include "data/files/Utils.h"
#include "platform/device/Device.h"
#include "platform/device/Localized.h"

namespace fv {

using platform::localized;
using platform::localizedFormat;

const char* shareActionName(ShareAction action) {
  // Indexed by the enum's number, so the order must match ShareAction's values.
  static constexpr const char* kNames[] = {"Email", "TextMessage", "FeedPost", "Tweet", "CopyToClipboard", "Cancel"};
  const auto number = static_cast<std::int32_t>(action);
  // Example: ShareAction 4 gives "CopyToClipboard", while 7 or -1 give null.
  return number >= 0 && number < static_cast<std::int32_t>(std::size(kNames)) ? kNames[number] : nullptr;
}

std::ostream& operator<<(std::ostream& os, ShareAction action) {
  if (const char* name = shareActionName(action)) return os << name;
  // A number that is no channel prints as, for example, ShareAction(7).
  return os << "ShareAction(" << static_cast<std::int32_t>(action) << ")";
}

// --- SelectAction

SelectAction::SelectAction() : ActionSheet("") {}

void SelectAction::initWithKey(std::string key, std::weak_ptr<SelectActionDelegate> delegate) {
  selectActionDelegate_ = std::move(delegate);
  key_ = std::move(key);
  action_ = ShareAction::Cancel;
  // The sheet must already be owned by a shared_ptr, since this uses shared_from_this.
  setDelegate(std::dynamic_pointer_cast<SelectAction>(shared_from_this()));
}

// The base versions drop the time and set no title or buttons; only the subclass overrides build
// the sheet.
void SelectAction::initWithKeyWithExpireTime(std::string key, std::int64_t,
                                             std::weak_ptr<SelectActionDelegate> delegate) {
  initWithKey(std::move(key), std::move(delegate));
}

void SelectAction::initWithKeyWithLimitTime(std::string key, std::string,
                                            std::weak_ptr<SelectActionDelegate> delegate) {
  initWithKey(std::move(key), std::move(delegate));
}

ShareAction SelectAction::getActionFromButtonIndex(int buttonIndex) const {
  // Right only where button positions match the enum's numbers, as in a sheet that offers every
  // channel.
  return static_cast<ShareAction>(buttonIndex);
}

void SelectAction::clickedButtonAtIndex(platform::ActionSheet&, int buttonIndex) {
  action_ = getActionFromButtonIndex(buttonIndex);
  // action_ is set even with no live delegate, so action() still reports the last tap.
  if (auto delegate = selectActionDelegate()) delegate->SelectActionOnNotify(action_);
}

void SelectAction::cancel() {
  // Cleared before dismissing, so a click that the dismissal reports finds no delegate.
  selectActionDelegate_.reset();
  if (isVisible()) dismissWithClickedButtonIndex(0, true);
}

bool SelectAction::beforeSix() { return platform::Device::current().isInterfaceSystemVersionBefore("6.0"); }

void SelectAction::build(const std::string& secondLine, bool offersTweet) {
  setTitle(platform::format("%@\n%@", localizedFormat("share_link_1_key", key()), secondLine));
  addButtonWithTitle(localized("share_email"));
  addButtonWithTitle(localized("share_text_message"));
  // Before 6.0 only email, text message and copy come before cancel.
  if (!beforeSix()) {
    addButtonWithTitle(localized("share_plaza_post"));
    if (offersTweet) addButtonWithTitle(localized("share_tweet"));
  }
  addButtonWithTitle(localized("share_copy_to_clipboard"));
  // Cancel comes last and its index comes from addButtonWithTitle, so it follows however many
  // buttons came before.
  setCancelButtonIndex(addButtonWithTitle(localized("btn_cancel")));
}

// --- On the server

std::shared_ptr<SelectActionSend2Server> SelectActionSend2Server::create(std::string key, std::int64_t expireTime,
                                                                         std::weak_ptr<SelectActionDelegate> delegate) {
  auto sheet = std::make_shared<SelectActionSend2Server>();
  sheet->initWithKeyWithExpireTime(std::move(key), expireTime, std::move(delegate));
  return sheet;
}

void SelectActionSend2Server::initWithKeyWithExpireTime(std::string key, std::int64_t expireTime,
                                                        std::weak_ptr<SelectActionDelegate> delegate) {
  initWithKey(std::move(key), std::move(delegate));
  build(localizedFormat("share_link_on_server_message_1_expiration_time", Utils::getLocalFormatTimeString(expireTime)),
        true);
}

ShareAction SelectActionSend2Server::getActionFromButtonIndex(int buttonIndex) const {
  // From 6.0 this sheet has every channel in enum order, 0 Email through 5 Cancel, so the index is
  // the channel. Before 6.0 the buttons are email, text message, copy and cancel.
  if (!beforeSix()) return static_cast<ShareAction>(buttonIndex);
  switch (buttonIndex) {
    case 0:
      return ShareAction::Email;
    case 1:
      return ShareAction::TextMessage;
    case 2:
      return ShareAction::CopyToClipboard;
    default:
      return ShareAction::Cancel;
  }
}

// --- Waiting for a device

std::shared_ptr<SelectActionSend2Device> SelectActionSend2Device::create(std::string key, std::string limitTime,
                                                                         std::weak_ptr<SelectActionDelegate> delegate) {
  auto sheet = std::make_shared<SelectActionSend2Device>();
  sheet->initWithKeyWithLimitTime(std::move(key), std::move(limitTime), std::move(delegate));
  return sheet;
}

void SelectActionSend2Device::initWithKeyWithLimitTime(std::string key, std::string limitTime,
                                                       std::weak_ptr<SelectActionDelegate> delegate) {
  initWithKey(std::move(key), std::move(delegate));
  // This sheet has no tweet button, so from 6.0 the buttons are email, text message, feed post,
  // copy and cancel.
  build(localizedFormat("share_link_waiting_message_1_expiration_time", limitTime), false);
}

ShareAction SelectActionSend2Device::getActionFromButtonIndex(int buttonIndex) const {
  switch (buttonIndex) {
    case 0:
      return ShareAction::Email;
    case 1:
      return ShareAction::TextMessage;
    case 2:
      // Position 2 is copy before 6.0 and feed post after. Position 3 is cancel before 6.0 and
      // copy after. Position 4, cancel from 6.0, falls to the default.
      return beforeSix() ? ShareAction::CopyToClipboard : ShareAction::FeedPost;
    case 3:
      return beforeSix() ? ShareAction::Cancel : ShareAction::CopyToClipboard;
    default:
      return ShareAction::Cancel;
  }
}

}  // namespace fv
