/*
 * Tests PIKAsset tiles against a photo library filled with four generated JPEGs, with an app
 * launched under the UI driver so that tiles can be drawn and their pixels sampled. The tests
 * cover when thumbnails are decoded and that they are kept, where the check mark sits and its
 * color, what the grid hears on each toggle, and the upright full-resolution image.
 */
#include "transfer/content/PIKAsset.h"

#include <gtest/gtest.h>

#include "platform/device/Bundle.h"
#include "platform/media/MediaFixtures.h"
#include "platform/storage/FileManager.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/drawing/GraphicsContext.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/views/ImageView.h"
#include "widgets/WidgetsTestSupport.h"

namespace fv {
namespace {

using namespace platform::media_fixtures;
using fvtest::succeeded;
using platform::FileManager;
using platform::PhotoLibrary;
using platform::Rect;

// Records each report as a (selected, size) pair in the order received.
class Grid : public PIKAssetParentView {
 public:
  std::vector<std::pair<bool, std::int64_t>> toggles;
  void toggleSelection(bool selected, std::int64_t size) override { toggles.emplace_back(selected, size); }
};

// A check mark badge in the tile's lower right corner, as the application's
// resource draws it.
void writeOverlay(const std::string& directory) {
  auto context = platform::GraphicsContext::create(platform::Size{75, 75}, 2);
  context->setFillColor(platform::Color::rgb255(0, 122, 255));
  context->setStrokeColor(platform::Color::white());
  context->setLineWidth(2);
  // The badge circle covers 47..71 with center 59. A point 52 points into a tile lies about 9.9
  // points from the center, inside the blue fill and away from the white tick.
  context->fillEllipse(Rect{47, 47, 24, 24});
  context->beginPath();
  context->addEllipse(Rect{47, 47, 24, 24});
  context->strokePath();
  context->beginPath();
  context->moveTo({53, 59});
  context->lineTo({57.5, 63.5});
  context->lineTo({65, 54});
  context->strokePath();
  auto png = platform::Image(context->bitmap(), 2).pngData();
  writeFile(directory + "/Overlay@2x.png", *png);
}

class PIKAssetTest : public MediaTest {
 protected:
  void SetUp() override {
    writeOverlay(dir_);
    // Points the main bundle at the test directory so the tile finds the overlay; TearDown clears
    // it again so other tests do not see it.
    platform::Bundle::main().setResourceDirectory(dir_);
    const std::pair<const char*, platform::Bytes> photos[] = {
        {"sideways.jpg", jpegWithExifOrientation(bands(80, 40, {kRed, kBlue}), 6)},
        {"green.jpg", jpegWithExifOrientation(bands(60, 60, {kGreen}), 1)},
        {"yellow.jpg", jpegWithExifOrientation(bands(60, 60, {kYellow}), 1)},
        {"spare.jpg", jpegWithExifOrientation(bands(60, 60, {kWhite}), 1)},
    };
    for (const auto& [name, bytes] : photos) {
      writeFile(path(name), bytes);
      // Each photo goes into the saved-photos album, and its asset is read back through the
      // returned URL.
      assets_.push_back(*library_.assetForUrl(*library_.writeImageToSavedPhotosAlbum(path(name))));
    }
    ASSERT_TRUE(driver_->launch(app_));
  }
  void TearDown() override { platform::Bundle::main().setResourceDirectory(""); }

  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  platform::ScopedClock useClock_{clock_};
  PhotoLibrary library_{box_.shared()};
  std::vector<platform::Asset> assets_;
  std::unique_ptr<platform::UiDriver> driver_ = std::make_unique<platform::UiDriver>();
  std::shared_ptr<fvtest::PlainApp> app_ = std::make_shared<fvtest::PlainApp>();
  std::shared_ptr<Grid> grid_ = std::make_shared<Grid>();
};

TEST_F(PIKAssetTest, TilesDecodeTheirThumbnailsWhenFirstDrawnAndKeepThem) {
  std::vector<std::shared_ptr<PIKAsset>> tiles;
  for (const auto& asset : assets_) {
    tiles.push_back(PIKAsset::initWithAsset(asset));
    tiles.back()->setParentView(grid_);
  }
  // The tile's own frame stays zero while its subviews fill the 75 square.
  EXPECT_EQ(tiles[0]->frame(), Rect{});
  EXPECT_EQ(tiles[0]->overlayView()->frame(), (Rect{0, 0, 75, 75}));
  // A row of three on screen; the fourth record is never shown.
  for (int i = 0; i < 3; ++i) {
    // Three tiles 79 points apart in x (4, 83, 162) at y 84; for example, i = 1 gives 4 + 79 = 83.
    tiles[i]->setFrame(Rect{4.0 + i * 79, 84, 75, 75});
    app_->screen->view()->addSubview(tiles[i]);
  }
  driver_->settle();
  // Settling has not drawn any tile yet, so none has decoded a thumbnail.
  for (const auto& tile : tiles) EXPECT_FALSE(tile->hasThumbnail());

  tiles[1]->toggleSelection();
  // Saving a PNG renders the screen, which draws the three shown tiles and decodes their
  // thumbnails. The fourth tile is never in the hierarchy.
  ASSERT_TRUE(succeeded(driver_->savePng(fvtest::uiSamplePath("pik-assets.png").string())));
  EXPECT_TRUE(tiles[0]->hasThumbnail());
  EXPECT_TRUE(tiles[2]->hasThumbnail());
  EXPECT_FALSE(tiles[3]->hasThumbnail());

  // Drawn again after the photo has gone: the thumbnail was kept.
  ASSERT_TRUE(FileManager::removeItem(library_.savedPhotosDirectory() + "/" + assets_[0].fileName()));
  auto bitmap = driver_->renderScreen();
  ASSERT_TRUE(bitmap);
  // Tile 0 spans x 4..79 and y 84..159. Point (41, 90) lies near its top, in the red band; (41,
  // 150) lies near its bottom, in the blue band.
  EXPECT_TRUE(near(fvtest::pixelAt(*bitmap, {41, 90}, 2), kRed, 40));  // upright: red on top
  EXPECT_TRUE(near(fvtest::pixelAt(*bitmap, {41, 150}, 2), kBlue, 40));
  // Inside tile 1 (x 83..158) but outside its badge, so the green photo shows through.
  EXPECT_TRUE(near(fvtest::pixelAt(*bitmap, {100, 100}, 2), kGreen, 40));
  // The selected tile's check mark.
  const auto badge = fvtest::pixelAt(*bitmap, {83 + 52, 84 + 52}, 2);
  EXPECT_TRUE(near(badge, platform::Rgba{0, 122, 255, 255}, 10));
  // The same offset in the unselected tile 2 shows the yellow photo, because its check mark is
  // hidden.
  EXPECT_TRUE(near(fvtest::pixelAt(*bitmap, {162 + 52, 84 + 52}, 2), kYellow, 40));
}

TEST_F(PIKAssetTest, TogglingTellsTheGridTheNewStateAndTheItemsSize) {
  auto tile = PIKAsset::initWithAsset(assets_[1]);
  tile->setParentView(grid_);
  EXPECT_FALSE(tile->isSelected());
  tile->toggleSelection();
  EXPECT_TRUE(tile->isSelected());
  EXPECT_FALSE(tile->overlayView()->isHidden());
  tile->toggleSelection();
  const auto size = static_cast<std::int64_t>(assets_[1].size());
  // Both toggles report the same size, first selected and then cleared.
  EXPECT_EQ(grid_->toggles, (std::vector<std::pair<bool, std::int64_t>>{{true, size}, {false, size}}));

  tile->setSelected(true);  // the grid's own change: nobody is told
  EXPECT_TRUE(tile->isSelected());
  EXPECT_EQ(grid_->toggles.size(), 2u);
  EXPECT_FALSE(tile->forceDisplayName());
  tile->setForceDisplayName("holiday.jpg");
  // The forced name replaces the file name in the printed text.
  EXPECT_EQ(tile->printedText(), "photo \"holiday.jpg\" [selected]");
}

TEST_F(PIKAssetTest, TheFullImageComesBackUprightAtScaleOne) {
  auto tile = PIKAsset::initWithAsset(assets_[0]);  // EXIF orientation 6
  auto image = tile->getUIImage();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->scale(), 1.0);
  // The sideways 80 by 40 photo reports its upright size.
  EXPECT_EQ(image->pixelSize(), (platform::PixelSize{40, 80}));
  const platform::Bitmap upright = image->uprightBitmap();
  // After uprighting, red is at the top and blue at the bottom.
  EXPECT_TRUE(near(upright.pixel(20, 10), kRed, 40));
  EXPECT_TRUE(near(upright.pixel(20, 70), kBlue, 40));

  writeVideo(path("clip.mp4"), {bands(64, 32, {kGreen})});
  auto video = library_.assetForUrl(*library_.writeVideoToSavedPhotosAlbum(path("clip.mp4")));
  // A video has no full-resolution image, so getUIImage returns none.
  EXPECT_FALSE(PIKAsset::initWithAsset(*video)->getUIImage());
}

}  // namespace
}  // namespace fv
