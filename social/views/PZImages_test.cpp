/*
 * Tests the built-in images through their image() functions. It checks their pixel sizes and
 * scales on screens of scale 1 and 2, that each call yields a new image, and that undecodable
 * bytes give null. A fixture writes a 10 x 12 red PNG into a temporary Custom.bundle. Against it
 * the tests check that a named resource bundle replaces a built-in image only for the images it
 * holds, and only when the settings name it.
 */
#include "social/views/PZImages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/device/Bundle.h"
#include "platform/media/Bitmap.h"
#include "platform/media/Image.h"
#include "platform/storage/FileManager.h"
#include "social/base/PZSettings.h"
#include "social/SocialTestSupport.h"
#include "social/views/PZImageResourceLoader.h"
#include "social/views/ViewsTestSupport.h"
#include "testing/TemporaryDirectory.h"

namespace {

using ImageFunction = std::function<std::shared_ptr<const platform::Image>()>;

// One row per built-in image: the image() function under test and the size and scale it must have
// on each kind of screen.
struct BuiltInImageCase {
  const char* name;
  ImageFunction image;
  platform::PixelSize normal;
  platform::PixelSize retina;  // the normal size again when there is no double-size form
  // The value is 2 where retina bytes exist, and 1 where the normal bytes serve the
  // double-resolution screen too.
  double retinaScale;
};

const BuiltInImageCase kBuiltInImageCases[] = {
    {"LoginViewButtonPressed", fv::PZLoginViewButtonPressedPNG::image, {46, 46}, {92, 92}, 2},
    {"LoginViewButton", fv::PZLoginViewButtonPNG::image, {46, 46}, {92, 92}, 2},
    {"BlankPortrait", fv::PZProfilePictureViewBlankProfilePortraitPNG::image, {200, 240}, {200, 240}, 1},
    {"BlankSquare", fv::PZProfilePictureViewBlankProfileSquarePNG::image, {200, 200}, {200, 200}, 1},
    {"GenericPlace", fv::PZPlacePickerViewGenericPlacePNG::image, {50, 50}, {50, 50}, 1},
    {"FriendDefault", fv::PZFriendPickerViewDefaultPNG::image, {50, 50}, {50, 50}, 1},
    {"DialogClose", fv::PZDialogClosePNG::image, {29, 29}, {58, 59}, 2},
};

TEST(PZImagesTest, EachImageHasItsPixelSizeAndScaleOnBothKindsOfScreen) {
  fvtest::ScopedFreshSocialClient fresh;
  for (const auto& c : kBuiltInImageCases) {
    SCOPED_TRACE(c.name);
    {
      // Each scope sets the screen scale only for its own block, so the same image() is checked
      // once per kind of screen.
      fvtest::ScopedScreenScale screen(1.0);
      auto image = c.image();
      ASSERT_TRUE(image);
      EXPECT_EQ(image->pixelSize(), c.normal);
      EXPECT_EQ(image->scale(), 1.0);
    }
    {
      fvtest::ScopedScreenScale screen(2.0);
      auto image = c.image();
      ASSERT_TRUE(image);
      EXPECT_EQ(image->pixelSize(), c.retina);
      EXPECT_EQ(image->scale(), c.retinaScale);
    }
  }
}

TEST(PZImagesTest, EachCallDecodesANewImage) {
  fvtest::ScopedFreshSocialClient fresh;
  // Two calls must give two distinct pointers, which holds because the loader decodes anew on each
  // call.
  EXPECT_NE(fv::PZDialogClosePNG::image(), fv::PZDialogClosePNG::image());
}

TEST(PZImagesTest, BytesThatDoNotDecodeGiveNoImage) {
  // Plain text does not decode as an image, so loadImageFromBytes returns null.
  EXPECT_EQ(fv::PZImageResourceLoader::loadImageFromBytes(platform::ByteView(std::string_view("not a png")), 1.0),
            nullptr);
}

// An application whose main bundle holds the resource bundle "Custom.bundle"
// with one replacement image.
class PZImagesBundleTest : public ::testing::Test {
 protected:
  fvtest::ScopedFreshSocialClient fresh;
  fvtest::TemporaryDirectory resources{"pz-images"};

  // The file lies at Custom.bundle/PlazaSDKImages/PZLoginViewButton.png, the login button's
  // resource name under the bundle folder. Its 10 x 12 size differs from every built-in size, so a
  // test can tell which source won.
  void SetUp() override {
    const auto folder = resources.path() / "Custom.bundle" / "PlazaSDKImages";
    std::filesystem::create_directories(folder);
    auto bitmap = platform::Bitmap::create(10, 12);
    bitmap->fill({255, 0, 0, 255});
    auto png = platform::Image(*bitmap).pngData();
    ASSERT_TRUE(png);
    ASSERT_TRUE(platform::FileManager::writeAtomically((folder / "PZLoginViewButton.png").string(), *png, 0644,
                                                       platform::ModeFromUmask::Apply));
    // Points the main bundle's resources at the temporary folder for this test; TearDown resets
    // them with an empty path.
    platform::Bundle::main().setResourceDirectory(resources.path().string());
  }
  void TearDown() override { platform::Bundle::main().setResourceDirectory({}); }
};

TEST_F(PZImagesBundleTest, TheResourceBundlesImageWins) {
  fv::PZSettings::setResourceBundleName("Custom");
  auto image = fv::PZLoginViewButtonPNG::image();
  ASSERT_TRUE(image);
  // Both a 10 x 12 size and a red first pixel can come only from the written file.
  EXPECT_EQ(image->pixelSize(), (platform::PixelSize{10, 12}));
  EXPECT_EQ(image->bitmap().pixel(0, 0), (platform::Rgba{255, 0, 0, 255}));
}

TEST_F(PZImagesBundleTest, AnImageTheBundleLacksComesFromTheBuiltInBytes) {
  // The bundle lacks the pressed image, so on a scale-2 screen the built-in 92 x 92 retina bytes
  // must be used.
  fvtest::ScopedScreenScale screen(2.0);
  fv::PZSettings::setResourceBundleName("Custom");
  auto image = fv::PZLoginViewButtonPressedPNG::image();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixelSize(), (platform::PixelSize{92, 92}));
}

// No bundle name is set, so the loader skips the bundle and a built-in size comes back, not the
// file's 10 x 12.
TEST_F(PZImagesBundleTest, WithoutABundleNameTheBundleIsNotConsulted) {
  auto image = fv::PZLoginViewButtonPNG::image();
  ASSERT_TRUE(image);
  EXPECT_NE(image->pixelSize(), (platform::PixelSize{10, 12}));
}

}  // namespace
