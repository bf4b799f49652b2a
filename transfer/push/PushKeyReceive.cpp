/*
 * Turns a pushed payload into a lookup and then an offer or an alert. onReceive checks the "akey"
 * text, opens any sealed link secret before looking anything up, notes a non-friend sender, and
 * hands the key to QueryKeyTaskManager with this object as its delegate. The answer is posted to
 * the main run loop, where showNotification or the wrong-key alert runs. fromStrangers_ and
 * linkSecrets_ are shared across threads under mutex_, each capped at kRememberedStrangers; alert_
 * is touched only on the main thread.
 */
#include "transfer/push/PushKeyReceive.h"

#include <algorithm>

#include "data/files/Utils.h"
#include "data/prefs/PrefDeviceKeys.h"
#include "platform/core/Format.h"
#include "platform/core/Json.h"
#include "platform/device/Localized.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"
#include "platform/ui/base/MainThread.h"

namespace fv {

// One instance per sandbox, created on first use by PerSandbox.
std::shared_ptr<PushKeyReceive> PushKeyReceive::sharedInstance() {
  static PerSandbox<PushKeyReceive> shared;
  return shared.instance();
}

void PushKeyReceive::onReceive(const platform::Dictionary& payload) {
  const OptionalText key = pushedKey(payload);
  // The seal is opened only when the key is usable, and one that fails to open returns before any
  // lookup or stranger note.
  if (const platform::Value* sealed = payload.find(PushKeyUserInfo::kSealed); key && sealed)
    if (!openSealed(*key, *sealed)) return;
  const platform::Value* isFriend = payload.find("afriend");
  // Only a boolean false marks a stranger; a missing flag, true, or the text "false" leave the
  // sender treated as a friend.
  if (key && isFriend && isFriend->isBool() && !isFriend->asBool()) {
    platform::MutexLock lock(mutex_);
    // Capped: the 65th stranger key pushes out the oldest one.
    if (fromStrangers_.size() >= kRememberedStrangers) fromStrangers_.pop_front();
    fromStrangers_.push_back(*key);
  }
  onReceiveKey(key);
}

bool PushKeyReceive::openSealed(const std::string& key, const platform::Value& sealed) {
  PushedKey push;
  push.key = key;
  // A seal that is not data leaves push.sealed at its default, so it is handed over to open like
  // any other seal.
  if (sealed.isData()) push.sealed = sealed.asData();
  auto secret = openPushedKey(push);
  if (!secret) {
    // Posted to the main loop because onReceive may run on any thread, and showAlert must run on
    // the main thread.
    platform::RunLoop::main()->post(
        platform::bindWeak(shared_from_this(), [](PushKeyReceive& receive) { receive.showUnopenedKeyAlertDlg(); }));
    return false;
  }
  keepLinkSecret(key, std::move(*secret));
  return true;
}

void PushKeyReceive::keepLinkSecret(const std::string& key, e2e::Secret secret) {
  platform::MutexLock lock(mutex_);
  // Any secret already kept for this key is dropped first, so a key holds at most one; the cap
  // then evicts the oldest.
  std::erase_if(linkSecrets_, [&](const auto& kept) { return kept.first == key; });
  if (linkSecrets_.size() >= kRememberedStrangers) linkSecrets_.pop_front();
  linkSecrets_.emplace_back(key, std::move(secret));
}

std::optional<e2e::Secret> PushKeyReceive::takeLinkSecret(const std::string& key) {
  platform::MutexLock lock(mutex_);
  auto found = std::find_if(linkSecrets_.begin(), linkSecrets_.end(),
                            [&](const auto& kept) { return kept.first == key; });
  if (found == linkSecrets_.end()) return std::nullopt;
  // The secret is moved out and its entry erased, so a second take for the same key finds nothing.
  std::optional<e2e::Secret> taken(std::move(found->second));
  linkSecrets_.erase(found);
  return taken;
}

bool PushKeyReceive::takeFromStranger(const std::string& key) {
  platform::MutexLock lock(mutex_);
  auto found = std::find(fromStrangers_.begin(), fromStrangers_.end(), key);
  if (found == fromStrangers_.end()) return false;
  // The mark is consumed, so a later offer of the same key reads as a friend's unless it is pushed
  // again unflagged.
  fromStrangers_.erase(found);
  return true;
}

void PushKeyReceive::onReceiveKey(const OptionalText& key) {
  // The manager is given a weak reference, so the answer reaches this object only while it still
  // exists.
  QueryKeyTaskManager::sharedInstance()->runWithKey(key, weak_from_this());
}

void PushKeyReceive::onReceiveKey(const std::string& key, e2e::Secret linkSecret) {
  keepLinkSecret(key, std::move(linkSecret));
  onReceiveKey(OptionalText(key));
}

void PushKeyReceive::queryKeyTaskManagerOnReceiveKeyInfo(const std::optional<SendKeyInfo>& keyInfo) {
  // Queued: not from inside the lookup's report.
  platform::RunLoop::main()->post(platform::bindWeak(shared_from_this(), [keyInfo](PushKeyReceive& receive) {
    // No key info means the server does not know the key, which shows the wrong-key alert.
    if (keyInfo)
      receive.showNotification(*keyInfo);
    else
      receive.showInvaildKeyAlertDlg();
  }));
}

void PushKeyReceive::showNotification(const SendKeyInfo& keyInfo) {
  platform::checkMainThread("PushKeyReceive::showNotification");
  PushKeyUserInfo userInfo = userInfoFor(keyInfo);
  // The name is the sender's own choice: one that is no friend is said to be none.
  if (takeFromStranger(userInfo.key))
    userInfo.from = platform::localizedFormat("push_from_1_not_a_friend", userInfo.from);
  // countedKey picks the plural form from fileNumber: 3 files of 5120 bytes from Ann read "Ann is
  // sending you 3 files (5.1 kB)."
  Utils::notifyLocalNotification(
      platform::localizedFormat(platform::countedKey("get_files_1_from_2_count_3_size", keyInfo.fileNumber()),
                                userInfo.from, keyInfo.fileNumber(),
                                userInfo.fileSize),
      userInfo.toDictionary(), platform::localized("btn_receive"));
}

void PushKeyReceive::showInvaildKeyAlertDlg() {
  platform::checkMainThread("PushKeyReceive::showInvaildKeyAlertDlg");
  showAlert("altdlg_wrong_key_by_main_message");
}

void PushKeyReceive::showUnopenedKeyAlertDlg() {
  platform::checkMainThread("PushKeyReceive::showUnopenedKeyAlertDlg");
  showAlert("pushed_key_does_not_open");
}

void PushKeyReceive::showAlert(const char* messageKey) {
  // The alert shown before stays up: the window holds it while it is shown.
  alert_ = std::make_shared<platform::AlertView>("", platform::localized(messageKey),
                                                 std::weak_ptr<platform::AlertViewDelegate>(),
                                                 platform::localized("btn_confirm"));
  alert_->show();
}

OptionalText PushKeyReceive::pushedKey(const platform::Dictionary& payload) {
  const platform::Value* key = payload.find(PushKeyUserInfo::kKey);
  // A key of 256 characters passes; one of 257 counts as no key.
  if (!key || !key->isString() || key->asString().empty() || key->asString().size() > kMaxKeyLength)
    return std::nullopt;
  return key->asString();
}

PushKeyUserInfo PushKeyReceive::userInfoFor(const SendKeyInfo& keyInfo) {
  PushKeyUserInfo userInfo;
  userInfo.key = keyInfo.key().value_or("");
  userInfo.from = keySenderText(keyInfo.profileName(), keyInfo.deviceName(), kUnknownSenderText);
  userInfo.fileCount = platform::format("%d", keyInfo.fileNumber());
  // A negative total from the server is no size.
  userInfo.fileSize = Utils::getStringFileSize(static_cast<std::uint64_t>(std::max<int64_t>(keyInfo.fileSize(), 0)));
  return userInfo;
}

platform::Value PushKeyReceive::jsonToDict(std::string_view text) {
  // Spelled out: value_or() on the optional trips a false uninitialised
  // warning in GCC 12 once this file shares a unity batch with others.
  if (auto decoded = platform::jsonDecode(text)) return *decoded;
  return platform::Value();
}

}  // namespace fv
