#pragma once
// KeyReceiveByLocalNotification handles one opened key offer (the local
// notification PushKeyReceive presented): it reads the offer's user info,
// asks the user whether to receive the files, and tells its delegate the key
// on "btn_receive" or nothing (no key) on "btn_ignore". One per opened
// notification.
//
// Easy to get wrong: whoever makes it keeps it until the delegate hears
// onComplete (the alert holds it weakly, as it holds every delegate); the
// receiver holds its own delegate weakly, so a delegate that went away
// hears nothing. The user info is read strictly: each of "akey", "afrom",
// "afilecount" and "afilesize" must be a text, or the offer is ignored.
//
// Threads: onReceive() from any thread; the alert is made and shown on the
// main thread on a later turn, and its answer comes there.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Mutex.h"
#include "platform/core/Value.h"
#include "platform/ui/alerts/AlertView.h"

namespace fv {

class KeyReceiveByLocalNotification;

class KeyReceiveByLocalNotificationDelegate {
 public:
  virtual ~KeyReceiveByLocalNotificationDelegate() = default;
  // The user answered: the key to receive, or none when ignored.
  virtual void KeyReceiveByLocalNotificationDelegateOnComplete(KeyReceiveByLocalNotification& receiver,
                                                               const std::optional<std::string>& key) = 0;
};

class KeyReceiveByLocalNotification : public platform::AlertViewDelegate,
                                      public std::enable_shared_from_this<KeyReceiveByLocalNotification> {
 public:
  // Usage-event click codes of the two answers.
  static constexpr std::int32_t kClickReceive = 26;
  static constexpr std::int32_t kClickIgnore = 25;
  // The buttons.
  static constexpr int kButtonIgnore = 0;
  static constexpr int kButtonReceive = 1;

  static std::shared_ptr<KeyReceiveByLocalNotification> create(
      std::weak_ptr<KeyReceiveByLocalNotificationDelegate> delegate) {
    auto receiver = std::make_shared<KeyReceiveByLocalNotification>();
    receiver->init(std::move(delegate));
    return receiver;
  }

  KeyReceiveByLocalNotification() = default;
  KeyReceiveByLocalNotification(const KeyReceiveByLocalNotification&) = delete;
  KeyReceiveByLocalNotification& operator=(const KeyReceiveByLocalNotification&) = delete;

  void init(std::weak_ptr<KeyReceiveByLocalNotificationDelegate> delegate);

  // Takes the offer in `userInfo` and asks on the main loop; false, and
  // nothing shown, when a member is missing or not a text. The receiver
  // must be owned by a shared_ptr.
  bool onReceive(const std::optional<platform::Dictionary>& userInfo);
  // The question: title the key, "btn_ignore" 0, "btn_receive" 1. Main
  // thread.
  void showReceiveFileAlertDlg();
  // Index 0 passes no key (click 25), any other the key (click 26). An
  // offer already answered hears no second answer.
  void clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) override;
  // The offer taken outside the question (the Receive of a desktop's
  // notification): the question goes, or never comes when still to be
  // shown, and the delegate hears the key as from "btn_receive" (click 26).
  // Main thread.
  void receiveWithoutAsking();
  // The question goes, or never comes, and nobody hears an answer (the
  // same key was taken by another offer). Main thread.
  void withdraw();

  std::shared_ptr<KeyReceiveByLocalNotificationDelegate> delegate() const EXCLUDES(mutex_);
  std::string mKey() const EXCLUDES(mutex_);
  void setMKey(std::string key) EXCLUDES(mutex_);
  std::string mFrom() const EXCLUDES(mutex_);
  void setMFrom(std::string from) EXCLUDES(mutex_);
  std::int32_t mFileCount() const EXCLUDES(mutex_);
  void setMFileCount(std::int32_t fileCount) EXCLUDES(mutex_);
  std::string mFileSize() const EXCLUDES(mutex_);
  void setMFileSize(std::string fileSize) EXCLUDES(mutex_);
  // The question, once shown. Main thread.
  std::shared_ptr<platform::AlertView> alert() const { return alert_; }

  // UTF-8 JSON text as a value (depth-limited); null when it is not JSON.
  static platform::Value jsonToDict(std::string_view text);

 private:
  mutable platform::Mutex mutex_;
  // Marks the offer answered; false when it was already.
  bool markAnswered() EXCLUDES(mutex_);
  void answer(bool receive);
  void takeQuestionAway();

  std::weak_ptr<KeyReceiveByLocalNotificationDelegate> delegate_ GUARDED_BY(mutex_);
  std::string key_ GUARDED_BY(mutex_);
  std::string from_ GUARDED_BY(mutex_);
  std::int32_t fileCount_ GUARDED_BY(mutex_) = 0;
  std::string fileSize_ GUARDED_BY(mutex_);
  // The offer taken has been answered (or withdrawn); a new one clears it.
  bool answered_ GUARDED_BY(mutex_) = false;
  // Main thread only.
  std::shared_ptr<platform::AlertView> alert_;
};

}  // namespace fv
