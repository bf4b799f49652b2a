#pragma once
// The client's built-in images, one class each: image() makes a new image
// through PZImageResourceLoader under the class's resource name, so that an
// application's resource bundle can replace it. Sizes in pixels (the
// double-size form where there is one):
//   PZLoginViewButtonPressedPNG, PZLoginViewButtonPNG   46 x 46 (92 x 92)
//   PZProfilePictureViewBlankProfilePortraitPNG          200 x 240
//   PZProfilePictureViewBlankProfileSquarePNG            200 x 200
//   PZPlacePickerViewGenericPlacePNG                     50 x 50
//   PZFriendPickerViewDefaultPNG                         50 x 50
//   PZDialogClosePNG                                     29 x 29 (58 x 59)
// The login button's images are drawn to stretch with cap insets of 4
// (top, bottom, right) and 40 (left) points.

#include <memory>

namespace platform {
class Image;
}

namespace fv {

#define FV_PZ_BUILT_IN_IMAGE(Class, resourceName)                \
  class Class {                                                  \
   public:                                                       \
    Class() = delete;                                            \
    static constexpr const char* kResourceName = resourceName;   \
    static std::shared_ptr<const platform::Image> image();       \
  };

FV_PZ_BUILT_IN_IMAGE(PZLoginViewButtonPressedPNG, "PlazaSDKImages/PZLoginViewButtonPressed.png")
FV_PZ_BUILT_IN_IMAGE(PZLoginViewButtonPNG, "PlazaSDKImages/PZLoginViewButton.png")
FV_PZ_BUILT_IN_IMAGE(PZProfilePictureViewBlankProfilePortraitPNG,
                     "PlazaSDKImages/PZProfilePictureViewBlankProfilePortrait.png")
FV_PZ_BUILT_IN_IMAGE(PZProfilePictureViewBlankProfileSquarePNG,
                     "PlazaSDKImages/PZProfilePictureViewBlankProfileSquare.png")
FV_PZ_BUILT_IN_IMAGE(PZPlacePickerViewGenericPlacePNG, "PlazaSDKImages/PZPlacePickerViewGenericPlace.png")
FV_PZ_BUILT_IN_IMAGE(PZFriendPickerViewDefaultPNG, "PlazaSDKImages/PZFriendPickerViewDefault.png")
FV_PZ_BUILT_IN_IMAGE(PZDialogClosePNG, "PlazaSDKImages/PZDialogClose.png")

#undef FV_PZ_BUILT_IN_IMAGE

}  // namespace fv
