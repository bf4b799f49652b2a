#pragma once
// PushKeyReceive turns a key pushed to this device into an offer the user
// can open: the remote notification's payload names the key ("akey") and
// says whether its sender is a friend ("afriend": false when the server
// says it is a nearby device that is not one; the offer then says so), the
// key is looked up with the key server (QueryKeyTaskManager), and its
// record becomes a local notification saying who sends how many files of
// what size, with a "btn_receive" action button, with a PushKeyUserInfo that KeyReceiveByLocalNotification reads
// back when the notification is opened. A key the server does not know
// shows the wrong-key alert; a lookup that fails on the network shows
// nothing.
//
// Easy to get wrong: the payload is outside input. Only a non-empty text of
// at most kMaxKeyLength bytes under "akey" is looked up; anything else counts
// as no key, and no key sends nothing and shows nothing. The sender's names
// come from the server and go into the texts only as arguments.
//
// Threads: onReceive() and onReceiveKey() from any thread; the lookup's
// answers come on the main thread, and the notification and the alert are
// made there on a later turn. Every wrong key shows a new alert; the one
// before stays on screen until dismissed.
//
// An encrypted key comes with its link secret sealed to this device
// ("asealed"): it is opened on arrival with the home's key pair, its digits
// held to the key pushed, and kept here (never in the notification, which
// is not ours to keep) until the receive that follows takes it, or the
// offer is ignored (KeyReceiveByLocalNotification wipes it then). One that
// does not open is looked up not at all: an alert says so, and nothing is
// received.
//
// One shared instance per sandbox (PerSandbox.h).

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "data/base/PerSandbox.h"
#include "e2e/Secret.h"
#include "platform/core/Mutex.h"
#include "platform/core/OptionalText.h"
#include "platform/core/Value.h"
#include "platform/ui/alerts/AlertView.h"
#include "transfer/push/PushKeyUserInfo.h"
#include "transfer/tasks/QueryKeyTaskManager.h"

namespace fv {

class PushKeyReceive : public QueryKeyTaskManagerDelegate, public std::enable_shared_from_this<PushKeyReceive> {
 public:
  // Longer texts under "akey" are no key.
  static constexpr std::size_t kMaxKeyLength = 256;

  static std::shared_ptr<PushKeyReceive> sharedInstance();

  PushKeyReceive(const PushKeyReceive&) = delete;
  PushKeyReceive& operator=(const PushKeyReceive&) = delete;

  // A remote notification's payload: looks up its "akey", remembering
  // whether it came from a friend ("afriend").
  void onReceive(const platform::Dictionary& payload);
  // Looks `key` up, this object hearing the answer; no key: nothing.
  void onReceiveKey(const OptionalText& key);
  // A key handed in with its link secret (a link's fragment): the secret is
  // kept as a pushed key's opened one is, until the receive that follows
  // takes it (or the offer is ignored), and the key alone is looked up.
  void onReceiveKey(const std::string& key, e2e::Secret linkSecret) EXCLUDES(mutex_);

  void queryKeyTaskManagerOnReceiveKeyInfo(const std::optional<SendKeyInfo>& keyInfo) override;
  // A lookup that failed on the network or the server shows nothing.
  void queryKeyTaskManagerOnError() override {}

  // Presents the offer of `keyInfo` now. Main thread.
  void showNotification(const SendKeyInfo& keyInfo);
  // Shows a new wrong-key alert, leaving the last one as it is. Main thread.
  void showInvaildKeyAlertDlg();
  // Shows that a pushed key's sealed secret did not open. Main thread.
  void showUnopenedKeyAlertDlg();
  // The link secret opened for the pushed `key`, taken once; none for a
  // key pushed without one (or taken already). Any thread.
  std::optional<e2e::Secret> takeLinkSecret(const std::string& key) EXCLUDES(mutex_);
  // The last wrong-key alert shown; null before the first. Main thread.
  std::shared_ptr<platform::AlertView> alert() const { return alert_; }

  // The key of a payload: its "akey" when that is a text of 1 to
  // kMaxKeyLength bytes.
  static OptionalText pushedKey(const platform::Dictionary& payload);
  // The user info of the notification that offers `keyInfo`.
  static PushKeyUserInfo userInfoFor(const SendKeyInfo& keyInfo);
  // UTF-8 JSON text as a value (depth-limited); null when it is not JSON.
  static platform::Value jsonToDict(std::string_view text);

 private:
  friend class PerSandbox<PushKeyReceive>;
  PushKeyReceive() = default;

  // Opens the sealed secret of the pushed `key` and keeps it; false, and
  // the alert on a later turn, when it does not open.
  bool openSealed(const std::string& key, const platform::Value& sealed) EXCLUDES(mutex_);
  // Keeps `secret` for `key`, in place of one kept before.
  void keepLinkSecret(const std::string& key, e2e::Secret secret) EXCLUDES(mutex_);
  // A new alert with the text of `messageKey` and OK. Main thread.
  void showAlert(const char* messageKey);
  // Whether `key` was pushed by a device that is not a friend; forgets it.
  bool takeFromStranger(const std::string& key) EXCLUDES(mutex_);

  // Main thread only.
  std::shared_ptr<platform::AlertView> alert_;
  // Keys pushed by devices that are not friends, whose offers are not shown
  // yet: the latest kRememberedStrangers (a lookup that failed leaves its
  // key behind).
  static constexpr std::size_t kRememberedStrangers = 64;
  platform::Mutex mutex_;
  std::deque<std::string> fromStrangers_ GUARDED_BY(mutex_);
  // The secrets opened and not yet taken: the latest kRememberedStrangers.
  std::deque<std::pair<std::string, e2e::Secret>> linkSecrets_ GUARDED_BY(mutex_);
};

}  // namespace fv
