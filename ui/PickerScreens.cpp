/*
 * Installs LaterScreens' anyFileSelector factory. Each call makes a new file browser, loads it at
 * the given root with no second argument, and returns it.
 */
#include "ui/PickerScreens.h"

#include "ui/AnyFileSelector.h"
#include "ui/LaterScreens.h"

namespace fv {

void installPickerScreens(LaterScreens& later) {
  later.anyFileSelector = [](const std::string& root) -> LaterScreens::Screen {
    auto browser = std::make_shared<AnyFileSelector>();
    browser->loadDataWithRoot(root, std::nullopt);
    return browser;
  };
}

}  // namespace fv
