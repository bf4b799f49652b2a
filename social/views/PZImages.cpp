/*
 * Defines image() for each built-in image class. Each one wraps the build's byte array for its
 * image, and for its double-size form where there is one, as byte views. It passes them, with the
 * class's resource name, to PZImageResourceLoader::imageNamed. The macros only stamp out these
 * identical bodies, and no image is kept between calls.
 */
#include "social/views/PZImages.h"

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/media/Image.h"
#include "social/views/PZImageResourceLoader.h"

// The PNG bytes, made into arrays by the build from the files in images/.
namespace fv::pzimages {
// Declares one image's extern array and its length. The names here must match the ones the build
// defines, or linking fails.
#define FV_PZ_IMAGE_BYTES(name)                \
  extern const std::uint8_t k##name##Bytes[];  \
  extern const std::size_t k##name##Length;
FV_PZ_IMAGE_BYTES(LoginViewButton)
FV_PZ_IMAGE_BYTES(LoginViewButtonRetina)
FV_PZ_IMAGE_BYTES(LoginViewButtonPressed)
FV_PZ_IMAGE_BYTES(LoginViewButtonPressedRetina)
FV_PZ_IMAGE_BYTES(ProfilePictureViewBlankProfilePortrait)
FV_PZ_IMAGE_BYTES(ProfilePictureViewBlankProfileSquare)
FV_PZ_IMAGE_BYTES(PlacePickerViewGenericPlace)
FV_PZ_IMAGE_BYTES(FriendPickerViewDefault)
FV_PZ_IMAGE_BYTES(DialogClose)
FV_PZ_IMAGE_BYTES(DialogCloseRetina)
#undef FV_PZ_IMAGE_BYTES
}  // namespace fv::pzimages

namespace fv {

namespace {

// Pairs the pointer with its separately declared length, since the size of an extern array of
// unknown bound is not visible here.
platform::ByteView embeddedPng(const std::uint8_t* bytes, std::size_t length) {
  return platform::ByteView(std::span<const std::uint8_t>(bytes, length));
}

}  // namespace

#define FV_PZ_PNG(name) embeddedPng(pzimages::k##name##Bytes, pzimages::k##name##Length)
#define FV_PZ_IMAGE_FROM(Class, normal, retina)                       \
  std::shared_ptr<const platform::Image> Class::image() {             \
    return PZImageResourceLoader::imageNamed(kResourceName, normal, retina); \
  }

// Images without a double-size form pass an empty ByteView as the retina bytes. imageFromBytes
// reads that as using the normal bytes at scale 1 on every screen.
FV_PZ_IMAGE_FROM(PZLoginViewButtonPressedPNG, FV_PZ_PNG(LoginViewButtonPressed), FV_PZ_PNG(LoginViewButtonPressedRetina))
FV_PZ_IMAGE_FROM(PZLoginViewButtonPNG, FV_PZ_PNG(LoginViewButton), FV_PZ_PNG(LoginViewButtonRetina))
FV_PZ_IMAGE_FROM(PZProfilePictureViewBlankProfilePortraitPNG, FV_PZ_PNG(ProfilePictureViewBlankProfilePortrait),
                 platform::ByteView())
FV_PZ_IMAGE_FROM(PZProfilePictureViewBlankProfileSquarePNG, FV_PZ_PNG(ProfilePictureViewBlankProfileSquare),
                 platform::ByteView())
FV_PZ_IMAGE_FROM(PZPlacePickerViewGenericPlacePNG, FV_PZ_PNG(PlacePickerViewGenericPlace), platform::ByteView())
FV_PZ_IMAGE_FROM(PZFriendPickerViewDefaultPNG, FV_PZ_PNG(FriendPickerViewDefault), platform::ByteView())
FV_PZ_IMAGE_FROM(PZDialogClosePNG, FV_PZ_PNG(DialogClose), FV_PZ_PNG(DialogCloseRetina))

#undef FV_PZ_PNG
#undef FV_PZ_IMAGE_FROM

}  // namespace fv
