/*
 * Carries the shared half of a key share: properties that any thread can use under one mutex, the
 * wait for the short link, the dispatch of a picked channel and the composer helpers the
 * subclasses call. startFromRect() starts a shortening when no short link is held. A pick arriving
 * through SelectActionOnNotify() either runs at once or is parked in action_ behind a HUD.
 * ShorUrlGeneratorOnNotify() or ShorUrlGeneratorOnEnd() then calls SelectActionOnNotify() again
 * with it. A deadline timer asks the shortener to give up after kShortLinkWaitSeconds, and
 * hideWaitingHud() stops that timer along with the HUD. The shortener, sheets and composers get
 * weak pointers from shared_from_this(), so the sharer must be owned by a shared_ptr.
 */
#include "ui/share/ShareKeyBase.h"

#include "analytics/StatusEvent.h"
#include "platform/core/Log.h"
#include "platform/core/Url.h"
#include "platform/device/Localized.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/handoff/SocialComposeViewController.h"
#include "platform/ui/navigation/ViewController.h"
#include "ui/CopyToClipboardUtils.h"
#include "ui/widgets/PGProgressHUD.h"

namespace fv {

// The empty weak delegate means nothing is told when the alert is closed.
void ShareKeyBase::showCannotSendAlert(const char* messageKey) {
  auto alert = std::make_shared<platform::AlertView>("", platform::localized(messageKey),
                                                     std::weak_ptr<platform::AlertViewDelegate>(),
                                                     platform::localized("btn_confirm"));
  alert->show();
}

// --- What is shared

std::shared_ptr<platform::ViewController> ShareKeyBase::parent() const {
  // Each getter and setter takes the lock for its one value only. parent_ is weak, so this returns
  // null once the screen is gone.
  std::lock_guard lock(mutex_);
  return parent_.lock();
}

void ShareKeyBase::setParent(const std::shared_ptr<platform::ViewController>& parent) {
  std::lock_guard lock(mutex_);
  parent_ = parent;
}

std::string ShareKeyBase::key() const {
  std::lock_guard lock(mutex_);
  return key_;
}

void ShareKeyBase::setKey(std::string key) {
  std::lock_guard lock(mutex_);
  key_ = std::move(key);
}

std::string ShareKeyBase::fullUrl() const {
  std::lock_guard lock(mutex_);
  return fullUrl_;
}

void ShareKeyBase::setFullUrl(std::string fullUrl) {
  std::lock_guard lock(mutex_);
  fullUrl_ = std::move(fullUrl);
}

OptionalText ShareKeyBase::shortUrl() const {
  std::lock_guard lock(mutex_);
  return shortUrl_;
}

void ShareKeyBase::setShortUrl(OptionalText shortUrl) {
  std::lock_guard lock(mutex_);
  shortUrl_ = std::move(shortUrl);
}

std::string ShareKeyBase::sharedUrl() const {
  std::lock_guard lock(mutex_);
  // Read under a single lock, so the short link cannot change between the check and the fallback
  // to the full link.
  return shortUrl_.value_or(fullUrl_);
}

std::int32_t ShareKeyBase::filesCount() const {
  std::lock_guard lock(mutex_);
  return filesCount_;
}

void ShareKeyBase::setFilesCount(std::int32_t filesCount) {
  std::lock_guard lock(mutex_);
  filesCount_ = filesCount;
}

std::uint64_t ShareKeyBase::fileSize() const {
  std::lock_guard lock(mutex_);
  return fileSize_;
}

void ShareKeyBase::setFileSize(std::uint64_t fileSize) {
  std::lock_guard lock(mutex_);
  fileSize_ = fileSize;
}

std::int64_t ShareKeyBase::expireTime() const {
  std::lock_guard lock(mutex_);
  return expireTime_;
}

void ShareKeyBase::setExpireTime(std::int64_t expireTime) {
  std::lock_guard lock(mutex_);
  expireTime_ = expireTime;
}

// --- The flow

void ShareKeyBase::startFromRect(const platform::Rect&) {
  platform::checkMainThread("ShareKeyBase::startFromRect");
  // A sharer that already holds a short link skips the shortening and leaves its pending pick as
  // it is.
  if (!shortUrl()) {
    // Resetting the pending pick keeps a pick from an earlier start from running when this start's
    // link arrives.
    action_ = ShareAction::Cancel;
    // A shortening already under way (a second tap) brings the link for
    // this start too: a second one would answer twice and run the pick twice.
    if (!isShortening()) {
      shortener_ = ShorUrlGenerator::create(std::weak_ptr<ShorUrlGeneratorDelegate>(shared_from_this()));
      shortener_->start(fullUrl());
      // An older deadline is invalidated before the new one replaces it, so only one timer can
      // make the shortener give up.
      if (shortLinkDeadline_) shortLinkDeadline_->invalidate();
      shortLinkDeadline_ = platform::RunLoop::main()->schedule(
          platform::Duration(kShortLinkWaitSeconds), platform::bindWeak(shared_from_this(), [](ShareKeyBase& self) {
            // Bound to this sharer through bindWeak. It only asks the shortener to give up and
            // runs no pick itself.
            if (self.shortener_) self.shortener_->giveUp();
          }));
    }
  }
  // Reported on every start, including those that already hold a short link.
  StatusEvent::sharedInstance().onClick(kClickSendLink);
}

void ShareKeyBase::SelectActionOnNotify(ShareAction action) {
  platform::checkMainThread("ShareKeyBase::SelectActionOnNotify");
  action_ = action;
  // While the link is still coming, a pick is only stored. Cancel shows nothing, and a later pick
  // replaces an earlier one without a second HUD. Without a parent view, no HUD appears but the
  // pick still waits.
  if (!shortUrl() && isShortening()) {
    if (action == ShareAction::Cancel || waitingHud_) return;
    if (auto shown = parent(); shown && shown->view())
      waitingHud_ = PGProgressHUD::showHUDAddedTo(*shown->view(), true);
    return;
  }
  // Also stops the deadline, so it cannot fire after the pick has run.
  hideWaitingHud();
  runAction(action);
}

void ShareKeyBase::hideWaitingHud() {
  if (shortLinkDeadline_) {
    shortLinkDeadline_->invalidate();
    shortLinkDeadline_.reset();
  }
  if (!waitingHud_) return;
  waitingHud_->setRemoveFromSuperViewOnHide(true);
  waitingHud_->hide(true);
  waitingHud_.reset();
}

void ShareKeyBase::ShorUrlGeneratorOnNotify(const OptionalText& url) {
  // A missing link is left to ShorUrlGeneratorOnEnd(), which runs the pick with the full link.
  if (!url) return;
  setShortUrl(url);
  // With shortUrl() now set, this re-entry takes the run path and hands the pending pick, Cancel
  // included, to runAction().
  SelectActionOnNotify(action_);
}

void ShareKeyBase::ShorUrlGeneratorOnEnd() {
  // ShorUrlGeneratorOnNotify() has already run the pick, and running it here would run it twice.
  if (shortUrl()) return;
  // Said once a run: every later share goes the same way.
  platform::logOnce("ShareKeyBase: no short link could be had; sharing the full link");
  // Reaches runAction() only if isShortening() is false by now. sharedUrl() then gives the full
  // link.
  SelectActionOnNotify(action_);
}

// The shortening itself keeps going, and when its answer comes it finds action_ at Cancel.
void ShareKeyBase::cancel() {
  platform::checkMainThread("ShareKeyBase::cancel");
  if (selectAction_) selectAction_->cancel();
  action_ = ShareAction::Cancel;
  hideWaitingHud();
}

// Each channel goes to its virtual EXE_ACTION_ hook, which the subclasses override.
void ShareKeyBase::runAction(ShareAction action) {
  switch (action) {
    case ShareAction::Email:
      EXE_ACTION_EMAIL();
      break;
    case ShareAction::TextMessage:
      EXE_ACTION_TEXT_MESSAGE();
      break;
    case ShareAction::FeedPost:
      EXE_ACTION_PLAZA_POST();
      break;
    case ShareAction::Tweet:
      EXE_ACTION_TWEET();
      break;
    case ShareAction::CopyToClipboard:
      EXE_ACTION_COPY_TO_CLIPBOARD();
      break;
    case ShareAction::Cancel:
      EXE_ACTION_CANCEL();
      break;
  }
}

void ShareKeyBase::EXE_ACTION_COPY_TO_CLIPBOARD() {
  // The timer holds the alert weakly and this sharer not at all: the
  // confirmation goes on time whether or not the sharer is still there,
  // and one the user already closed is left alone.
  std::weak_ptr<platform::AlertView> alert = CopyToClipboardUtils::copy(key());
  platform::RunLoop::main()->schedule(platform::Duration(kClipboardAlertSeconds), [alert] {
    if (auto shown = alert.lock()) dismissAlertDialog(*shown);
  });
}

void ShareKeyBase::dismissAlertDialog(platform::AlertView& alert) {
  // A confirmation the user already closed is left alone. Animation is off, so it goes at once.
  if (alert.isVisible()) alert.dismissWithClickedButtonIndex(0, false);
}

void ShareKeyBase::mailComposeControllerDidFinish(platform::MailComposeViewController&, platform::MailComposeResult,
                                                  const std::optional<platform::Error>&) {
  // The this-> is required: inside its own initializer, the local parent already hides the method.
  if (auto parent = this->parent()) parent->dismissViewController(true);
}

void ShareKeyBase::messageComposeViewControllerDidFinish(platform::MessageComposeViewController&,
                                                         platform::MessageComposeResult) {
  if (auto parent = this->parent()) parent->dismissViewController(true);
}

// --- For the subclasses

std::weak_ptr<SelectActionDelegate> ShareKeyBase::asSelectActionDelegate() {
  // shared_from_this() needs the sharer to be owned by a shared_ptr, which the subclasses'
  // create() provides.
  return std::weak_ptr<SelectActionDelegate>(shared_from_this());
}

void ShareKeyBase::showSelectAction(std::shared_ptr<SelectAction> sheet, const platform::Rect& rect) {
  // The earlier sheet is cancelled before it is dropped, so two sheets never show at once. Without
  // a parent view, the new sheet is kept but not shown.
  if (selectAction_) selectAction_->cancel();
  selectAction_ = std::move(sheet);
  auto parent = this->parent();
  if (!parent || !parent->view()) return;
  selectAction_->showFromRect(rect, *parent->view(), true);
}

void ShareKeyBase::presentMail(const std::string& subject, const std::string& body) {
  // The check comes before the parent lookup, so a device that cannot send mail says so even
  // without a parent.
  if (!platform::MailComposeViewController::canSendMail()) {
    showCannotSendAlert("altdlg_fail_open_email_sender_message");
    return;
  }
  auto parent = this->parent();
  if (!parent) return;
  auto mail = std::make_shared<platform::MailComposeViewController>();
  mail->setMailComposeDelegate(std::weak_ptr<platform::MailComposeViewControllerDelegate>(shared_from_this()));
  mail->setSubject(subject);
  mail->setMessageBody(body, false);
  parent->presentViewController(mail, true);
}

void ShareKeyBase::presentTextMessage(const std::string& body) {
  if (!platform::MessageComposeViewController::canSendText()) {
    showCannotSendAlert("altdlg_fail_open_sms_sender_message");
    return;
  }
  auto parent = this->parent();
  if (!parent) return;
  auto message = std::make_shared<platform::MessageComposeViewController>();
  message->setBody(body);
  message->setMessageComposeDelegate(
      std::weak_ptr<platform::MessageComposeViewControllerDelegate>(shared_from_this()));
  parent->presentViewController(message, true);
}

void ShareKeyBase::presentSocialSheet(const std::string& serviceType, const std::string& text) {
  auto parent = this->parent();
  auto sheet = platform::SocialComposeViewController::forServiceType(serviceType);
  // A service the platform does not offer yields no sheet, and then nothing is presented.
  if (!parent || !sheet) return;
  sheet->setInitialText(text);
  // A shared link that does not parse is left off, and the text still goes.
  if (auto url = platform::Url::parse(sharedUrl())) sheet->addUrl(*url);
  parent->presentViewController(sheet, true);
}

}  // namespace fv
