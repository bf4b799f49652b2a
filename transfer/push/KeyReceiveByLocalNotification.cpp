/*
 * Holds one key offer taken from a notification's user info and asks the user, on the main thread,
 * whether to receive it. It passes the key, or nothing, to a delegate that it holds weakly.
 * onReceive copies the offer under the mutex, clears the answered flag and posts the question to
 * the main run loop. The alert's click, receiveWithoutAsking and withdraw all pass through
 * markAnswered, so only the first of them to arrive answers. The mutex guards the offer fields,
 * the delegate and the answered flag; alert_ is touched only on the main thread.
 */
#include "transfer/push/KeyReceiveByLocalNotification.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "analytics/StatusEvent.h"
#include "platform/core/Json.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "platform/device/Localized.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"
#include "platform/ui/base/MainThread.h"
#include "transfer/push/PushKeyReceive.h"
#include "transfer/push/PushKeyUserInfo.h"

namespace fv {

namespace {

// The number a decimal text stands for, clamped to 32 bits; 0 for any
// other text.
std::int32_t integerValue(const std::string& text) {
  // A number outside the 32-bit range is clamped rather than wrapped: "3000000000" gives
  // 2147483647, while "3" stays 3.
  const std::int64_t value = platform::parseInt64(text).value_or(0);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

void KeyReceiveByLocalNotification::init(std::weak_ptr<KeyReceiveByLocalNotificationDelegate> delegate) {
  platform::MutexLock lock(mutex_);
  delegate_ = std::move(delegate);
}

bool KeyReceiveByLocalNotification::onReceive(const std::optional<platform::Dictionary>& userInfo) {
  if (!userInfo) return false;
  auto offer = PushKeyUserInfo::fromDictionary(*userInfo);
  if (!offer) return false;
  {
    platform::MutexLock lock(mutex_);
    // The fields are replaced under one lock, so readers never see a mix of two offers. Clearing
    // answered_ lets a receiver that was reused for a new offer be answered again.
    key_ = std::move(offer->key);
    from_ = std::move(offer->from);
    fileCount_ = integerValue(offer->fileCount);
    fileSize_ = std::move(offer->fileSize);
    answered_ = false;
  }
  // The task is bound weakly, so it does nothing if the receiver is released before the main loop
  // runs it. shared_from_this needs the receiver to be owned by a shared_ptr already.
  platform::RunLoop::main()->post(platform::bindWeak(
      shared_from_this(), [](KeyReceiveByLocalNotification& receiver) { receiver.showReceiveFileAlertDlg(); }));
  return true;
}

void KeyReceiveByLocalNotification::showReceiveFileAlertDlg() {
  platform::checkMainThread("KeyReceiveByLocalNotification::showReceiveFileAlertDlg");
  {
    platform::MutexLock lock(mutex_);
    // An offer already answered by receiveWithoutAsking or withdraw before this task runs is never
    // shown. The lock is dropped here because the getters below lock the mutex themselves.
    if (answered_) return;
  }
  // The alert takes this receiver as its delegate only through weak_from_this. countedKey picks
  // the message by file count, and the message is then filled with the sender, count and size, for
  // example "Ann (Pad of Ann) is sending you 3 files (2.00 KB)…". "btn_ignore" is the cancel
  // button at index 0 and "btn_receive" is index 1.
  alert_ = std::make_shared<platform::AlertView>(
      mKey(),
      platform::localizedFormat(platform::countedKey("get_files_do_you_1_from_2_count_3_size", mFileCount()), mFrom(),
                                mFileCount(), mFileSize()),
      weak_from_this(), platform::localized("btn_ignore"),
      std::vector<std::string>{platform::localized("btn_receive")});
  alert_->show();
}

void KeyReceiveByLocalNotification::clickedButtonAtIndex(platform::AlertView&, int buttonIndex) {
  // A click that comes after the offer was answered elsewhere is dropped here. Any index other
  // than kButtonIgnore counts as receive.
  if (!markAnswered()) return;
  answer(buttonIndex != kButtonIgnore);
}

void KeyReceiveByLocalNotification::receiveWithoutAsking() {
  platform::checkMainThread("KeyReceiveByLocalNotification::receiveWithoutAsking");
  // The offer is marked before the dismissal. Any click that the dismissal reports back with
  // kButtonIgnore then finds the offer answered and cannot send a second, ignoring answer.
  if (!markAnswered()) return;
  takeQuestionAway();
  answer(true);
}

void KeyReceiveByLocalNotification::withdraw() {
  platform::checkMainThread("KeyReceiveByLocalNotification::withdraw");
  // Withdrawing tells nobody and records no click. If the offer was already answered, the alert is
  // left alone.
  if (markAnswered()) takeQuestionAway();
}

bool KeyReceiveByLocalNotification::markAnswered() {
  platform::MutexLock lock(mutex_);
  // Test-and-set under the lock: only the first caller after onReceive cleared the flag gets true.
  return !std::exchange(answered_, true);
}

void KeyReceiveByLocalNotification::takeQuestionAway() {
  // Only a visible alert is dismissed, with the ignore index and without animation. A question
  // still waiting to be shown is stopped instead by the answered_ check in
  // showReceiveFileAlertDlg.
  if (alert_ && alert_->isVisible()) alert_->dismissWithClickedButtonIndex(kButtonIgnore, false);
}

void KeyReceiveByLocalNotification::answer(bool receive) {
  // An ignored offer's link secret is wiped now, not left for a receive that never comes.
  if (!receive) (void)PushKeyReceive::sharedInstance()->takeLinkSecret(mKey());
  // The weak delegate is locked for the call, so a delegate that went away is skipped while the
  // usage click below is still recorded.
  if (auto listener = delegate())
    listener->KeyReceiveByLocalNotificationDelegateOnComplete(*this,
                                                              receive ? std::optional(mKey()) : std::nullopt);
  // Receive records click 26 and ignore records click 25. withdraw never reaches here, so it
  // records no click.
  StatusEvent::sharedInstance().onClick(receive ? kClickReceive : kClickIgnore);
}

std::shared_ptr<KeyReceiveByLocalNotificationDelegate> KeyReceiveByLocalNotification::delegate() const {
  platform::MutexLock lock(mutex_);
  return delegate_.lock();
}

std::string KeyReceiveByLocalNotification::mKey() const {
  // Each getter and setter takes the mutex and returns a copy, so the offer can be read from any
  // thread while the main thread answers.
  platform::MutexLock lock(mutex_);
  return key_;
}

void KeyReceiveByLocalNotification::setMKey(std::string key) {
  platform::MutexLock lock(mutex_);
  key_ = std::move(key);
}

std::string KeyReceiveByLocalNotification::mFrom() const {
  platform::MutexLock lock(mutex_);
  return from_;
}

void KeyReceiveByLocalNotification::setMFrom(std::string from) {
  platform::MutexLock lock(mutex_);
  from_ = std::move(from);
}

std::int32_t KeyReceiveByLocalNotification::mFileCount() const {
  platform::MutexLock lock(mutex_);
  return fileCount_;
}

void KeyReceiveByLocalNotification::setMFileCount(std::int32_t fileCount) {
  platform::MutexLock lock(mutex_);
  fileCount_ = fileCount;
}

std::string KeyReceiveByLocalNotification::mFileSize() const {
  platform::MutexLock lock(mutex_);
  return fileSize_;
}

void KeyReceiveByLocalNotification::setMFileSize(std::string fileSize) {
  platform::MutexLock lock(mutex_);
  fileSize_ = std::move(fileSize);
}

platform::Value KeyReceiveByLocalNotification::jsonToDict(std::string_view text) {
  // Not value_or(Value()): GCC 12 takes the temporary for uninitialised
  // once inlined into some unity batches.
  auto decoded = platform::jsonDecode(text);
  if (!decoded) return platform::Value();
  return std::move(*decoded);
}

}  // namespace fv
