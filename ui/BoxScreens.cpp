/*
 * Fills three LaterScreens entries, one per history box; each builds its box, makes the presenting
 * screen the box's delegate and presents it in navigation. The delegate is a weak pointer made
 * from the screen's shared_from_this, so the box does not keep the screen alive, and the screen
 * must already be owned by a shared_ptr when an entry runs.
 */
#include "ui/BoxScreens.h"

#include "ui/BaseController.h"
#include "ui/LaterScreens.h"
#include "ui/ReceivedBoxViewController.h"
#include "ui/Sent2ServerBoxViewController.h"
#include "ui/SentImmediatelyViewController.h"

namespace fv {

void installBoxScreens(LaterScreens& later) {
  later.showSent2ServerBox = [](BaseController& screen) {
    auto box = std::make_shared<Sent2ServerBoxViewController>();
    box->setDelegate(std::weak_ptr<Sent2ServerBoxViewControllerDelegate>(
        std::static_pointer_cast<BaseController>(screen.shared_from_this())));
    screen.presentInNavigation(box);
  };
  later.showReceivedBox = [](BaseController& screen) {
    const auto session = screen.transferManager();
    // The received box gets the session's mode, or None when there is no session, and the negation
    // of isEnableReceiveContent as its second argument.
    screen.presentInNavigation(ReceivedBoxViewController::create(
        session ? session->type() : TransferMode::None, !screen.isEnableReceiveContent(),
        std::weak_ptr<ReceivedBoxViewControllerDelegate>(
            std::static_pointer_cast<BaseController>(screen.shared_from_this()))));
  };
  later.showSentImmediatelyBox = [](BaseController& screen) {
    auto box = std::make_shared<SentImmediatelyViewController>();
    box->setIsEnableSend(screen.isEnableReceiveContent());
    box->setDelegate(std::weak_ptr<SentImmediatelyViewControllerDelegate>(
        std::static_pointer_cast<BaseController>(screen.shared_from_this())));
    screen.presentInNavigation(box);
  };
}

}  // namespace fv
