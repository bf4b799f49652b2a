#pragma once
// ShareKeySend2Device shares a key that waits for a receiver: its sheet
// names the key's timeout, and the texts carry no expiry. E-mail and text
// message open the platform's composers (or say that the device cannot
// send). It offers no tweet (channel 3 does nothing). Its post goes to
// friends' feeds on the social network: the session opens when needed, the
// compose screen comes up with the share text, the friend picker swaps in
// for it to pick one friend per visit, and Share posts one feed entry per
// picked friend. See ShareKeyBase for the flow. Main thread only.
//
// Easy to get wrong: the compose screen and the picker are both presented
// by the parent, so a swap must wait for the dismissal of the one before
// it presents the other; and the session's open handler also runs at later
// state changes, which must not bring the compose screen back.

#include <memory>
#include <string>

#include "platform/core/Value.h"
#include "ui/share/PZOneFriendPickerViewController.h"
#include "ui/share/PZPublishToFeedViewController.h"
#include "ui/share/ShareKeyBase.h"

namespace fv {

class PZSession;

class ShareKeySend2Device : public ShareKeyBase,
                            public PZPublishToFriendFeedDelegate,
                            public PZFriendPickerDelegate {
 public:
  // The information dictionary's address of the application's icon, 124
  // pixels wide, shown with a feed post. The post's link is the product's
  // home page (IntroduceApp::kHomePageUrlInfoKey).
  static constexpr const char* kFeedPictureUrlInfoKey = "FVFeedPictureURL";

  static std::shared_ptr<ShareKeySend2Device> create();

  // The share starts, then the device sheet shows from `rect` with the
  // key timeout of the preferences.
  void startFromRect(const platform::Rect& rect) override;

  void EXE_ACTION_EMAIL() override;
  void EXE_ACTION_TEXT_MESSAGE() override;
  // The subject-and-body text to friends' feeds, no friend picked yet.
  void EXE_ACTION_PLAZA_POST() override;

  // --- The feed post.
  // Makes the session active and opens it when needed; the compose screen
  // comes up once it is open (nothing when it does not open).
  void shareActionPublishPlaza(const std::string& text, const PZFriendList& selected);
  // The compose screen with `text` and `selected`, presented by the parent.
  void shareActionPublishPlazaExe(const std::string& text, const PZFriendList& selected);

  void PZPublishToFriendFeedRequestPickFriend() override;
  // One post to "<id>/feed" per friend, all started at once; each failure
  // shows an alert.
  void PZPublishToFriendFeedRequestFeed(const std::string& message, const PZFriendList& selectedContacts) override;
  void plazaViewControllerDoneWasPressed(PZViewController& sender) override;
  void plazaViewControllerCancelWasPressed(PZViewController& sender) override;
  void friendPickerViewControllerSelectionDidChange(PZFriendPickerViewController& picker) override;

  // The parameters of a feed post of `message`.
  static platform::Dictionary feedPostParameters(const std::string& message);

  // The session of the feed post; by default the application delegate's.
  std::shared_ptr<PZSession> session() const;
  void setSession(std::shared_ptr<PZSession> session) { session_ = std::move(session); }

  // Made on first use, then kept.
  std::shared_ptr<PZOneFriendPickerViewController> friendPickerController();
  std::shared_ptr<PZPublishToFriendFeedController> pzPublishToFriendFeedController();

 private:
  ShareKeySend2Device() = default;

  // Dismisses what the parent shows, then runs `next` on the next turn of
  // the main loop.
  void swapAfterDismissal(std::function<void(ShareKeySend2Device&)> next);
  std::shared_ptr<ShareKeySend2Device> self();

  std::shared_ptr<PZSession> session_;
  std::shared_ptr<PZOneFriendPickerViewController> friendPickerController_;
  std::shared_ptr<PZPublishToFriendFeedController> pzPublishToFriendFeedController_;
};

}  // namespace fv
