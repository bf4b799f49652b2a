/*
 * Installs two LaterScreens makers: one builds a document browser loaded from the root passed in,
 * the other an album list set to the given type (0 photos, other values videos).
 */
#include "ui/pickers/PickerScreens.h"

#include "ui/frame/LaterScreens.h"
#include "ui/pickers/AnyFileSelector.h"
#include "ui/pickers/VCAlbumSelector.h"

namespace fv {

void installPickerScreens(LaterScreens& later) {
  later.anyFileSelector = [](const std::string& root) -> LaterScreens::Screen {
    auto browser = std::make_shared<AnyFileSelector>();
    browser->loadDataWithRoot(root, std::nullopt);
    return browser;
  };
  later.albumSelector = [](int type) -> LaterScreens::Screen {
    auto albums = std::make_shared<VCAlbumSelector>();
    albums->setType(type);
    return albums;
  };
}

}  // namespace fv
