/*
 * Runs the device-key share. The sheet shows the key and its timeout, mail and text get texts
 * without an expiry, and the post channel drives a feed post on the social network. The post goes
 * session first, then the compose screen, then optional trips to the friend picker and back, then
 * one request per picked friend. Both screens are made once, kept in members, and presented by the
 * parent one at a time through swapAfterDismissal. Callbacks that can outlive the sharer hold it
 * weakly, so the object must live in the shared_ptr that create makes.
 */
#include "ui/share/ShareKeySend2Device.h"

#include "data/prefs/PrefManager.h"
#include "platform/core/Format.h"
#include "platform/device/Bundle.h"
#include "platform/device/Localized.h"
#include "platform/runtime/Dispatch.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/navigation/ViewController.h"
#include "social/graph/PZGraphObject.h"
#include "social/requests/PZRequest.h"
#include "social/requests/PZRequestConnection.h"
#include "social/session/PZSession.h"
#include "transfer/sharing/IntroduceApp.h"
#include "ui/frame/AppServices.h"
#include "ui/frame/LaterScreens.h"

namespace fv {

// The constructor is private, so each instance is owned by a shared_ptr, which self() and the weak
// captures below need.
std::shared_ptr<ShareKeySend2Device> ShareKeySend2Device::create() {
  return std::shared_ptr<ShareKeySend2Device>(new ShareKeySend2Device());
}

std::shared_ptr<ShareKeySend2Device> ShareKeySend2Device::self() {
  return std::static_pointer_cast<ShareKeySend2Device>(shared_from_this());
}

void ShareKeySend2Device::startFromRect(const platform::Rect& rect) {
  ShareKeyBase::startFromRect(rect);
  showSelectAction(SelectActionSend2Device::create(key(), PrefManager::getTimeoutString(), asSelectActionDelegate()),
                   rect);
}

// The share tests show sharedUrl() giving the short link once it has been fetched, and the full
// link otherwise.
void ShareKeySend2Device::EXE_ACTION_EMAIL() {
  presentMail(shareKeyMessage().getSubjectWithKey(key()),
              shareKeyMessage().getBodyWithUrl(sharedUrl(), fileSize(), filesCount()));
}

void ShareKeySend2Device::EXE_ACTION_TEXT_MESSAGE() {
  presentTextMessage(
      shareKeyMessage().getSubjectBodyWithKey(key(), sharedUrl(), fileSize(), filesCount()));
}

void ShareKeySend2Device::EXE_ACTION_PLAZA_POST() {
  shareActionPublishPlaza(
      shareKeyMessage().getSubjectBodyWithKey(key(), sharedUrl(), fileSize(), filesCount()), {});
}

// --- The feed post

std::shared_ptr<PZSession> ShareKeySend2Device::session() const {
  // A session given through setSession wins. Otherwise the application's social session is used,
  // or null when there is no application or it has none.
  if (session_) return session_;
  auto app = AppServices::current();
  return app && app->pzSession() ? app->pzSession()->plazaSession() : nullptr;
}

void ShareKeySend2Device::shareActionPublishPlaza(const std::string& text, const PZFriendList& selected) {
  auto session = this->session();
  if (!session) {
    // No social session was made (the deployment names no application id):
    // say so rather than leave the channel's pick without an answer.
    showCannotSendAlert("user_info_plaza_login_unavailable");
    return;
  }
  PZSession::setActiveSession(session);
  if (session->isOpen()) {
    shareActionPublishPlazaExe(text, selected);
    return;
  }
  // The handler hears every later state change of the session too (a token
  // extended, a close): the compose screen comes up for the first open only.
  auto shown = std::make_shared<bool>(false);
  std::weak_ptr<ShareKeySend2Device> weak = self();
  session->openWithCompletionHandler(
      [weak, text, selected, shown](const std::shared_ptr<PZSession>& opened, PZSessionState,
                                    const std::optional<platform::Error>&) {
        auto sharer = weak.lock();
        // Nothing happens when the sharer is gone, when the compose screen has already come up, or
        // when the change is not to an open session.
        if (!sharer || *shown || !opened || !opened->isOpen()) return;
        *shown = true;
        sharer->shareActionPublishPlazaExe(text, selected);
      });
}

std::shared_ptr<PZOneFriendPickerViewController> ShareKeySend2Device::friendPickerController() {
  if (!friendPickerController_) {
    friendPickerController_ = PZFriendPickerViewController::create<PZOneFriendPickerViewController>();
    friendPickerController_->setTitle("Pick Friends");
    // The delegate is held weakly, so the picker the sharer keeps does not keep the sharer in
    // turn.
    friendPickerController_->setDelegate(std::weak_ptr<PZFriendPickerDelegate>(self()));
    friendPickerController_->setModalTransitionStyle(platform::ModalTransitionStyle::CoverVertical);
    friendPickerController_->setModalPresentationStyle(platform::ModalPresentationStyle::FormSheet);
  }
  return friendPickerController_;
}

std::shared_ptr<PZPublishToFriendFeedController> ShareKeySend2Device::pzPublishToFriendFeedController() {
  if (!pzPublishToFriendFeedController_) {
    pzPublishToFriendFeedController_ =
        PZPublishToFriendFeedController::create(std::weak_ptr<PZPublishToFriendFeedDelegate>(self()));
  }
  return pzPublishToFriendFeedController_;
}

void ShareKeySend2Device::shareActionPublishPlazaExe(const std::string& text, const PZFriendList& selected) {
  auto picker = friendPickerController();
  picker->loadData();
  // Each picker visit starts empty. The selection callback this sets off is ignored, because the
  // picker is not on screen at that moment.
  picker->clearSelection();
  auto feed = pzPublishToFriendFeedController();
  feed->setInitialText(text, selected);
  if (auto parent = this->parent()) parent->presentViewController(feed, true);
}

void ShareKeySend2Device::swapAfterDismissal(std::function<void(ShareKeySend2Device&)> next) {
  auto parent = this->parent();
  if (!parent) return;
  std::weak_ptr<ShareKeySend2Device> weak = self();
  // The hop to the main queue runs `next` only after the dismissal's completion has returned. The
  // weak pointer drops the swap if the sharer went away meanwhile.
  parent->dismissViewController(true, [weak, next = std::move(next)] {
    platform::DispatchQueue::main()->async([weak, next] {
      if (auto sharer = weak.lock()) next(*sharer);
    });
  });
}

void ShareKeySend2Device::PZPublishToFriendFeedRequestPickFriend() {
  swapAfterDismissal([](ShareKeySend2Device& sharer) {
    if (auto parent = sharer.parent()) parent->presentViewController(sharer.friendPickerController(), true);
  });
}

// Done and Cancel both lead here: the picker goes and the kept compose controller comes back, with
// no new selection.
void ShareKeySend2Device::plazaViewControllerDoneWasPressed(PZViewController&) {
  swapAfterDismissal([](ShareKeySend2Device& sharer) {
    if (auto parent = sharer.parent()) parent->presentViewController(sharer.pzPublishToFriendFeedController(), true);
  });
}

void ShareKeySend2Device::plazaViewControllerCancelWasPressed(PZViewController& sender) {
  plazaViewControllerDoneWasPressed(sender);
}

void ShareKeySend2Device::friendPickerViewControllerSelectionDidChange(PZFriendPickerViewController&) {
  // Only a pick on the picker on screen counts: the selection also changes
  // when it is cleared for the next visit or its table lets go of a row,
  // and a swap for those would bring the compose screen back without the
  // friend.
  auto parent = this->parent();
  if (!parent || !friendPickerController_ || parent->presentedViewController() != friendPickerController_) return;
  swapAfterDismissal([](ShareKeySend2Device& sharer) {
    // The selection must be copied before shareActionPublishPlaza runs, because its Exe step
    // clears the picker. The compose text is read back so that what was typed survives the round
    // trip.
    const PZFriendList selection = sharer.friendPickerController()->selection();
    const std::string message = sharer.pzPublishToFriendFeedController()->getMessage();
    // Going through shareActionPublishPlaza again checks the session once more, then refills the
    // compose screen with the text and the picked selection.
    sharer.shareActionPublishPlaza(message, selection);
  });
}

platform::Dictionary ShareKeySend2Device::feedPostParameters(const std::string& message) {
  platform::Dictionary parameters{
      {"message", message},
      {"name", platform::localized("app_name")},
      {"caption", platform::localized("app_caption")},
      {"description", platform::localized("app_description")},
  };
  // Link and picture are added only when found. The picture entry must be a string in the
  // information dictionary; any other value is left out.
  if (auto home = IntroduceApp::homePageUrl()) parameters.set("link", home->absoluteString());
  const platform::Value picture = platform::Bundle::main().objectForInfoDictionaryKey(kFeedPictureUrlInfoKey);
  if (picture.isString()) parameters.set("picture", picture.asString().str());
  return parameters;
}

void ShareKeySend2Device::PZPublishToFriendFeedRequestFeed(const std::string& message,
                                                           const PZFriendList& selectedContacts) {
  const platform::Dictionary parameters = feedPostParameters(message);
  for (const auto& person : selectedContacts) {
    if (!person) continue;
    const platform::Value id = person->objectForKey("id");
    // The id comes from the network: escaped, it names one path segment and
    // cannot point the post elsewhere.
    const auto segment = id.isString() ? PZRequest::graphPathSegment(id.asString()) : std::nullopt;
    // Friends without a string id, or whose id graphPathSegment refuses, are skipped without a
    // message.
    if (!segment) continue;
    PZRequestConnection::startWithGraphPath(
        platform::format("%@/feed", *segment), parameters, std::string("POST"),
        [](const std::shared_ptr<PZRequestConnection>&, const platform::Value&,
           const std::optional<platform::Error>& error) {
          // Success shows nothing. The alert has no delegate, so its button only closes it.
          if (!error) return;
          auto alert = std::make_shared<platform::AlertView>(
              "Result", platform::format("error: domain = %@, code = %d", error->domain(), error->code()),
              std::weak_ptr<platform::AlertViewDelegate>(), std::string("OK!"));
          alert->show();
        });
  }
}

}  // namespace fv
