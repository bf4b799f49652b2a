/*
 * Fills the three box makers of LaterScreens with lambdas. Each one builds its box and hands it
 * the calling screen as a weak delegate, so a box never keeps its screen alive. The makers differ
 * only in how the delegate and the options reach the box.
 */
#include "ui/boxes/BoxScreens.h"

#include "ui/frame/BaseController.h"
#include "ui/frame/LaterScreens.h"
#include "ui/boxes/ReceivedBoxViewController.h"
#include "ui/boxes/Sent2ServerBoxViewController.h"
#include "ui/boxes/SentImmediatelyViewController.h"

namespace fv {

void installBoxScreens(LaterScreens& later) {
  later.sent2ServerBox = [](const std::shared_ptr<BaseController>& screen) {
    auto box = std::make_shared<Sent2ServerBoxViewController>();
    // Converting the shared_ptr<BaseController> to this weak_ptr compiles only because
    // BaseController derives from the sent-to-server delegate interface.
    box->setDelegate(std::weak_ptr<Sent2ServerBoxViewControllerDelegate>(screen));
    return box;
  };
  later.receivedBox = [](const std::shared_ptr<BaseController>& screen, TransferMode type, bool transferring) {
    // This box gets its transfer mode, its transferring flag and its delegate all at once through
    // create, while the other two boxes take them through setters after make_shared.
    return ReceivedBoxViewController::create(type, transferring,
                                             std::weak_ptr<ReceivedBoxViewControllerDelegate>(screen));
  };
  later.sentImmediatelyBox = [](const std::shared_ptr<BaseController>& screen, bool isEnableSend) {
    auto box = std::make_shared<SentImmediatelyViewController>();
    box->setIsEnableSend(isEnableSend);
    box->setDelegate(std::weak_ptr<SentImmediatelyViewControllerDelegate>(screen));
    return box;
  };
}

}  // namespace fv
