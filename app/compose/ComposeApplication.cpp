#include "app/compose/ComposeApplication.h"

#include <optional>

#include "analytics/LMAHitUtil.h"
#include "platform/ui/views/Screen.h"
#include "social/views/PZProfilePictureView.h"
#include "transfer/launch/MakeKeepAlive.h"
#include "transfer/sharing/PZSessionManager.h"
#include "ui/frame/LaterScreens.h"
#include "ui/account/PlazaSocialSession.h"
#include "ui/account/UserInfoViewController.h"
#include "ui/boxes/BoxScreens.h"
#include "ui/menu/MenuScreens.h"
#include "ui/pickers/PickerScreens.h"
#include "ui/receive/DownloadFileSelector.h"
#include "ui/send/SendTo.h"
#include "ui/settings/PrefViewController.h"

namespace fv {

namespace {

void installSocialSeams(SocialSeams& seams) {
  // The social client's profile-picture view, ready before any screen names it.
  seams.loadProfilePictureView = [] { PZProfilePictureView::loadClass(); };
  // The signed-in account refreshed at launch; the basic-info session closed at the end.
  seams.startKeepAlive = [] { MakeKeepAlive::start(); };
  seams.closeBasicInfoSession = [] { PZSessionManager::closeBasicInfoSession(); };
  // The social client's own session behind the application's, when an application id is configured.
  installPlazaSocialSession(seams);
}

// The screens the bases open through their seams.
void installScreens(LaterScreens& later) {
  installBoxScreens(later);
  // The send screen and the screens it leads to, the progress screen among
  // them, which the receive shows too.
  SendTo::install();
  installPickerScreens(later);
  DownloadFileSelector::install();
  installMenuScreens(later);
  installPrefScreens(later);
  installUserInfoScreen(later);
}

}  // namespace

void composeApplication() {
  // The usage reports name the size of the screen the application draws on.
  LMAHitUtil::mainScreenSizeProvider().set(
      [] { return std::optional<platform::Size>(platform::Screen::main().bounds().size); });
  installSocialSeams(SocialSeams::shared());
  installScreens(LaterScreens::shared());
}

}  // namespace fv
