#pragma once
// ShareKeyBase passes a key on: the user taps a share button, the sharer
// fetches the short form of the key's link and shows a sheet of channels
// (e-mail, text message, post, tweet, clipboard); the picked channel's
// composer opens filled with the key, the short link, the number and size
// of the files and, for a key parked on the server, its expiry. The
// subclasses are the two kinds of key: ShareKeySend2Server (a key parked
// on the server) and ShareKeySend2Device (a key waiting for a receiver).
//
// A channel runs with the short link when one can be had: a pick made
// while the shortening runs waits for it and runs when it comes. When none
// can be had (the service is not configured, cannot be reached or answers
// an error), the pick runs with the key's full link instead, which works
// the same, only longer: a share never silently does nothing. One
// shortening runs at a time, and a sharer that holds a short link never
// asks for it again, so two quick taps on share open one composer; one
// without asks again at the next start.
//
// Easy to get wrong: the short link arrives while the shortener runs the
// main loop, possibly after the screen that owns the sharer has closed;
// everything that calls back here (shortener, sheet, composers) holds the
// sharer weakly, and a sharer that went away hears nothing. The clipboard's
// confirmation goes by a timer that does not involve the sharer at all. Make sharers with the subclasses' create(). The
// properties may be read and set from any thread; everything else is for
// the main thread (checked in debug builds).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Geometry.h"
#include "platform/core/Mutex.h"
#include "platform/core/OptionalText.h"
#include "platform/ui/handoff/MailComposeViewController.h"
#include "platform/ui/handoff/MessageComposeViewController.h"
#include "transfer/sharing/ShorUrlGenerator.h"
#include "ui/share/SelectAction.h"
#include "ui/share/ShareKeyMessage.h"

namespace platform {
class AlertView;
class Timer;
class ViewController;
}  // namespace platform

namespace fv {

class PGProgressHUD;

class ShareKeyBase : public SelectActionDelegate,
                     public ShorUrlGeneratorDelegate,
                     public platform::MailComposeViewControllerDelegate,
                     public platform::MessageComposeViewControllerDelegate,
                     public std::enable_shared_from_this<ShareKeyBase> {
 public:
  // The usage click of every share start (SEND_LINK).
  static constexpr std::int32_t kClickSendLink = 19;
  // How long the clipboard's confirmation stays up.
  static constexpr double kClipboardAlertSeconds = 2.0;
  // How long a share waits for the short link, from the tap on share: a
  // service that is slow or silent costs no more, and the pick then runs
  // with the full link. A pick that waits shows the HUD meanwhile.
  static constexpr double kShortLinkWaitSeconds = 3.0;

  ~ShareKeyBase() override = default;
  ShareKeyBase(const ShareKeyBase&) = delete;
  ShareKeyBase& operator=(const ShareKeyBase&) = delete;

  // --- What is shared; any thread.
  // The screen that shows the sheet and presents the composers (not owned).
  std::shared_ptr<platform::ViewController> parent() const EXCLUDES(mutex_);
  void setParent(const std::shared_ptr<platform::ViewController>& parent) EXCLUDES(mutex_);
  std::string key() const EXCLUDES(mutex_);
  void setKey(std::string key) EXCLUDES(mutex_);
  // The key's full link, which is shortened.
  std::string fullUrl() const EXCLUDES(mutex_);
  void setFullUrl(std::string fullUrl) EXCLUDES(mutex_);
  // None until the short link has come.
  OptionalText shortUrl() const EXCLUDES(mutex_);
  void setShortUrl(OptionalText shortUrl) EXCLUDES(mutex_);
  // What the channels pass on: the short link, or the full one without it.
  std::string sharedUrl() const EXCLUDES(mutex_);
  std::int32_t filesCount() const EXCLUDES(mutex_);
  void setFilesCount(std::int32_t filesCount) EXCLUDES(mutex_);
  // Bytes in all.
  std::uint64_t fileSize() const EXCLUDES(mutex_);
  void setFileSize(std::uint64_t fileSize) EXCLUDES(mutex_);
  // Seconds since 1970 (keys parked on the server).
  std::int64_t expireTime() const EXCLUDES(mutex_);
  void setExpireTime(std::int64_t expireTime) EXCLUDES(mutex_);

  // --- Main thread.
  // Starts a share from `rect` (in the parent's view): fetches the short
  // link when none is held and none is being fetched, and reports the
  // share. The subclasses then show their sheet.
  virtual void startFromRect(const platform::Rect& rect);
  // The user's pick: kept as the pending action, run at once unless a
  // shortening is under way.
  void SelectActionOnNotify(ShareAction action) override;
  // The short link: kept, and the pending action runs. None does nothing
  // here: the end of the shortening runs it with the full link.
  void ShorUrlGeneratorOnNotify(const OptionalText& url) override;
  // A shortening that ended without a short link runs the pending action.
  void ShorUrlGeneratorOnEnd() override;
  // Takes the sheet away and drops a pick still waiting for the link.
  void cancel();

  // The channels. E-mail, text message, post, tweet and cancel do nothing
  // here; the subclasses fill in theirs.
  virtual void EXE_ACTION_EMAIL() {}
  virtual void EXE_ACTION_TEXT_MESSAGE() {}
  virtual void EXE_ACTION_PLAZA_POST() {}
  virtual void EXE_ACTION_TWEET() {}
  // The key on the pasteboard; its confirmation goes after
  // kClipboardAlertSeconds, also when this sharer is gone by then.
  virtual void EXE_ACTION_COPY_TO_CLIPBOARD();
  virtual void EXE_ACTION_CANCEL() {}

  // Whatever the result, the parent dismisses the composer.
  void mailComposeControllerDidFinish(platform::MailComposeViewController& controller,
                                      platform::MailComposeResult result,
                                      const std::optional<platform::Error>& error) override;
  void messageComposeViewControllerDidFinish(platform::MessageComposeViewController& controller,
                                             platform::MessageComposeResult result) override;

  // Takes an alert away as if its first button had been tapped.
  static void dismissAlertDialog(platform::AlertView& alert);

  // The sheet of the last start, while kept.
  std::shared_ptr<SelectAction> selectAction() const { return selectAction_; }
  const ShareKeyMessage& shareKeyMessage() const { return shareKeyMessage_; }
  // The pick waiting for the short link (Cancel when none).
  ShareAction action() const { return action_; }
  // Whether the short link is being fetched.
  bool isShortening() const { return shortener_ && shortener_->isRunning(); }
  // The HUD of a pick waiting for the short link, while it is up.
  std::shared_ptr<PGProgressHUD> waitingHud() const { return waitingHud_; }

 protected:
  // An untitled alert with the strings table's text for `messageKey` and OK:
  // how a channel that cannot send here says so.
  static void showCannotSendAlert(const char* messageKey);
  ShareKeyBase() = default;

  // Shows `sheet` from `rect` in the parent's view, animated, in place of
  // the sheet of an earlier start.
  void showSelectAction(std::shared_ptr<SelectAction> sheet, const platform::Rect& rect);
  // The composers, presented by the parent, this sharer their delegate;
  // when the device cannot send, the alert that says so instead.
  void presentMail(const std::string& subject, const std::string& body);
  void presentTextMessage(const std::string& body);
  // The platform's sheet for `serviceType` with `text` and the shared link
  // attached; no availability check (the sheet has its own).
  void presentSocialSheet(const std::string& serviceType, const std::string& text);
  std::weak_ptr<SelectActionDelegate> asSelectActionDelegate();

 private:
  void runAction(ShareAction action);
  void hideWaitingHud();

  mutable platform::Mutex mutex_;  // guards the shared values below
  std::weak_ptr<platform::ViewController> parent_ GUARDED_BY(mutex_);
  std::string key_ GUARDED_BY(mutex_);
  std::string fullUrl_ GUARDED_BY(mutex_);
  OptionalText shortUrl_ GUARDED_BY(mutex_);
  std::int32_t filesCount_ GUARDED_BY(mutex_) = 0;
  std::uint64_t fileSize_ GUARDED_BY(mutex_) = 0;
  std::int64_t expireTime_ GUARDED_BY(mutex_) = 0;

  // Main thread.
  std::shared_ptr<SelectAction> selectAction_;
  ShareKeyMessage shareKeyMessage_;
  std::shared_ptr<ShorUrlGenerator> shortener_;
  std::shared_ptr<platform::Timer> shortLinkDeadline_;
  std::shared_ptr<PGProgressHUD> waitingHud_;
  ShareAction action_ = ShareAction::Cancel;
};

}  // namespace fv
