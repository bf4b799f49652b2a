/*
 * Fills the three LaterScreens entries this module owns: showing and taking away the shared
 * OptionMenu, with the asking screen as both the sheet's parent and its delegate, and making the
 * key help page that matches the calling screen, its key set before it is handed back.
 */
#include "ui/menu/MenuScreens.h"

#include "ui/frame/BaseController.h"
#include "ui/frame/LaterScreens.h"
#include "ui/menu/KeyHelpViewController.h"
#include "ui/menu/OptionMenu.h"

namespace fv {

void installMenuScreens(LaterScreens& later) {
  // The same screen goes in twice, once as the view controller the menu keeps as its parent and
  // once as the delegate its rows report to; `true` asks for an animated showing.
  later.showOptionMenu = [](const std::shared_ptr<BaseController>& screen, const platform::BarButtonItem& button) {
    OptionMenu::sharedInstance()->showFromBarButtonItem(button, true, screen, screen);
  };
  later.dismissOptionMenu = [](bool animated) { OptionMenu::sharedInstance()->dismiss(animated); };
  // The subclass follows the caller (send screen, upload progress, upload result), and setKey runs
  // before the page is returned, so the page's first load already carries the key in its query.
  later.keyHelp = [](LaterScreens::KeyHelpFrom from, const std::string& key) -> LaterScreens::Screen {
    std::shared_ptr<KeyHelpViewController> help;
    switch (from) {
      case LaterScreens::KeyHelpFrom::SendScreen: help = std::make_shared<STKeyHelpViewController>(); break;
      case LaterScreens::KeyHelpFrom::UploadToServerProgress: help = std::make_shared<UTSPKeyHelpViewController>(); break;
      case LaterScreens::KeyHelpFrom::UploadToServerResult: help = std::make_shared<UTSRKeyHelpViewController>(); break;
    }
    help->setKey(key);
    return help;
  };
}

}  // namespace fv
