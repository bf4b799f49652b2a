// The album list and the two photo grids over a sandbox photo library
// (Camera Roll and albums of photos and videos), opened from the content
// chooser's photo and video rows.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "data/files/FileUtils.h"
#include "platform/device/Device.h"
#include "platform/media/Image.h"
#include "platform/media/MediaFixtures.h"
#include "platform/media/PhotoLibrary.h"
#include "platform/storage/FileManager.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/tables/CollectionView.h"
#include "platform/ui/tables/TableViewCell.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"
#include "testing/PumpUntil.h"
#include "ui/UiTestSupport.h"
#include "ui/pickers/PIKAssetCell.h"
#include "ui/pickers/PickerScreens.h"
#include "ui/pickers/VCAlbumSelector.h"
#include "ui/pickers/VCPhotoCell_ios6.h"
#include "ui/pickers/VCPhotoSelector.h"
#include "ui/pickers/VCPhotoSelector_ios6.h"
#include "ui/send/SendTo.h"
#include "ui/send/UploadFileSelector.h"

namespace fv {
namespace {

using platform::IndexPath;
namespace media = platform::media_fixtures;

// The destructor restores granted photo access and interface version 7.0, which some tests change.
class PhotoPickersTest : public ::testing::Test, public fvtest::PickerTestGround {
 protected:
  ~PhotoPickersTest() override {
    platform::PhotoLibrary::setAccessGranted(true);
    platform::Device::current().setInterfaceSystemVersion("7.0");
  }

  // A photo of exactly `bytes` bytes (a PNG padded after its end), dated
  // `date` seconds into the album's life.
  void photo(const std::string& album, const std::string& name, double date, std::size_t bytes = 0,
             platform::Rgba colour = media::kBlue) {
    // A 16×16 banded PNG, padded with zero bytes up to `bytes`, gives an exact file size such as
    // 1000 or 2500. With the default 0 or any smaller size, it stays unpadded.
    auto png = *platform::Image(media::bands(16, 16, {colour, media::kWhite})).pngData();
    if (bytes > png.size()) png.resize(bytes, 0);
    place(album, name, date, [&](const std::string& path) { media::writeFile(path, png); });
  }
  void video(const std::string& album, const std::string& name, double date) {
    place(album, name, date, [](const std::string& path) { media::writeVideo(path, {media::bands(16, 16, {media::kGreen})}); });
  }
  void place(const std::string& album, const std::string& name, double date,
             const std::function<void(const std::string&)>& write) {
    // Each album is a subdirectory of the sandbox library's directory.
    const std::string dir = library.directory() + "/" + album;
    std::filesystem::create_directories(dir);
    write(dir + "/" + name);
    // The modification date is a fixed base plus `date` seconds, and it orders the items within an
    // album. A failed ASSERT here ends only this helper, not the test.
    ASSERT_TRUE(platform::FileManager::setModificationDate(dir + "/" + name,
                                                           platform::Date::fromSeconds(1'600'000'000 + date)));
  }
  // Camera Roll: 2 photos and a video; Trips: 3 photos; Clips: a photo and
  // 2 videos.
  void standardLibrary() {
    // Photo counts: Camera Roll 2, Trips 3, Clips 1. Video counts: Camera Roll 1, Clips 2, Trips
    // 0.
    photo("Camera Roll", "IMG_0001.PNG", 1);
    video("Camera Roll", "IMG_0002.MP4", 2);
    photo("Camera Roll", "IMG_0003.PNG", 3);
    for (int i = 0; i < 3; ++i) photo("Trips", "trip" + std::to_string(i) + ".png", 10 + i, 0, media::kRed);
    video("Clips", "a.mp4", 20);
    photo("Clips", "b.png", 21);
    video("Clips", "c.mp4", 22);
  }

  // From the chooser (launching first, else going back to it).
  std::shared_ptr<VCAlbumSelector> openAlbums(int type) {
    // `type` is the chooser row: 0 opens the photo albums and 1 the video albums.
    EXPECT_TRUE(fvtest::succeeded(driver->tapRow(*openChooser()->mainTableView(), IndexPath{0, type})));
    driver->settle();
    return std::dynamic_pointer_cast<VCAlbumSelector>(app->navigation->topViewController());
  }
  template <class Grid>
  std::shared_ptr<Grid> openGrid(int type, int album) {
    auto albums = openAlbums(type);
    if (!albums) return nullptr;
    // `album` is a row of the album table, which lists albums by name.
    EXPECT_TRUE(fvtest::succeeded(driver->tapRow(*albums->tblAlbum(), IndexPath{0, album})));
    driver->settle();
    auto grid = std::dynamic_pointer_cast<Grid>(app->navigation->topViewController());
    if (grid) {
      // Each grid gathers its items behind the `aiCollecting` spinner, so the test waits until the
      // spinner stops.
      EXPECT_TRUE(fvtest::pumpUntil([&] {
        driver->settle();
        return !grid->aiCollecting()->isAnimating();
      }));
    }
    return grid;
  }
  static std::vector<std::string> rowTexts(platform::TableView& table) {
    std::vector<std::string> texts;
    for (int row = 0; row < table.numberOfRowsInSection(0); ++row) {
      auto cell = table.cellForRowAtIndexPath(IndexPath{0, row});
      // Rows without a cell are noted, not skipped, so the vector's length always equals the row
      // count.
      texts.push_back(cell ? cell->textLabel()->text() : "<off screen>");
    }
    return texts;
  }
  static std::vector<std::string> namesOf(const std::vector<std::shared_ptr<PIKAsset>>& tiles) {
    std::vector<std::string> names;
    for (const auto& tile : tiles) names.push_back(tile->asset().fileName());
    return names;
  }
  void save(const std::string& name) {
    EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath(name).string())));
  }

  // The sandbox library; test albums are directories under it.
  platform::PhotoLibrary library;
};

TEST_F(PhotoPickersTest, AVideoListCountsOnlyVideosAndShowsTheVideoIconForAnAlbumWithout) {
  standardLibrary();
  auto albums = openAlbums(1);
  ASSERT_TRUE(albums);
  EXPECT_EQ(albums->title(), strings.text("mvsnd_file_selector_title"));
  EXPECT_EQ(albums->btnCancel()->currentTitle(), strings.text("btn_cancel"));
  auto& table = *albums->tblAlbum();
  // Rows list albums by name with their video counts: Camera Roll 1, Clips 2, and Trips 0.
  EXPECT_EQ(rowTexts(table), (std::vector<std::string>{"Camera Roll (1)", "Clips (2)", "Trips (0)"}));
  EXPECT_EQ(albums->titleForHeaderInSection(table, 0), strings.text("mvsnd_album_selector_title"));
  EXPECT_EQ(table.rectForRowAtIndexPath(IndexPath{0, 0}).height(), VCAlbumSelector::kRowHeight);
  const auto videoIcon = FileUtils::getIconByPath("video.mp4");
  ASSERT_TRUE(videoIcon);
  const auto tripsIcon = table.cellForRowAtIndexPath(IndexPath{0, 2})->imageView()->image();
  ASSERT_TRUE(tripsIcon);
  // Trips has no videos, so its row shows the video file icon. The icon is matched by bitmap size.
  EXPECT_EQ(tripsIcon->bitmap().size(), videoIcon->bitmap().size());
  const auto clipsPoster = table.cellForRowAtIndexPath(IndexPath{0, 1})->imageView()->image();
  ASSERT_TRUE(clipsPoster) << "an album with videos shows its newest video's frame";
  // Clips shows its newest video's frame, c.mp4 in green. The pixel at 57,57 must be within 30 of
  // green.
  EXPECT_TRUE(media::near(clipsPoster->bitmap().pixel(57, 57), media::kGreen, 30));
  save("albums-videos.png");
}

TEST_F(PhotoPickersTest, APhotoListCountsOnlyPhotos) {
  standardLibrary();
  photo("Empty", "notes.txt", 1);  // not media: an album with nothing in it
  auto albums = openAlbums(0);
  ASSERT_TRUE(albums);
  EXPECT_EQ(rowTexts(*albums->tblAlbum()),
            (std::vector<std::string>{"Camera Roll (2)", "Clips (1)", "Empty (0)", "Trips (3)"}));
  const auto icon = albums->tblAlbum()->cellForRowAtIndexPath(IndexPath{0, 2})->imageView()->image();
  ASSERT_TRUE(icon);
  // The empty album in the photo list gets the image file icon.
  EXPECT_EQ(icon->bitmap().size(), FileUtils::getIconByPath("image.png")->bitmap().size());
  // The next screen's back button names the album list.
  ASSERT_TRUE(albums->navigationItem().backBarButtonItem());
  EXPECT_EQ(albums->navigationItem().backBarButtonItem()->title(), strings.text("mvsnd_album_selector_title"));
}

TEST_F(PhotoPickersTest, RefusedAccessShowsTheAlertAndLeaves) {
  standardLibrary();
  platform::PhotoLibrary::setAccessGranted(false);
  auto albums = openAlbums(0);
  ASSERT_TRUE(albums);
  auto alert = alertOnTop();
  ASSERT_TRUE(alert);
  // With access refused, the album list shows the access-denied alert and holds no groups.
  // Confirming returns to the chooser.
  EXPECT_EQ(alert->tag(), VCAlbumSelector::kAlertAccessDeniedTag);
  EXPECT_EQ(alert->message(), strings.text("altdlg_photo_library_access_deny"));
  EXPECT_TRUE(albums->assetGroups().empty());
  ASSERT_TRUE(fvtest::succeeded(driver->tap(strings.text("btn_confirm"))));
  driver->settle();
  EXPECT_EQ(app->navigation->topViewController(), chooser);
}

TEST_F(PhotoPickersTest, CancelLeavesTheAlbumListOnTheNextTurn) {
  standardLibrary();
  auto albums = openAlbums(0);
  ASSERT_TRUE(albums);
  // Cancel pops only on the next turn of the loop, so the album list stays on top until `settle`.
  albums->onPressedCancel();
  EXPECT_EQ(app->navigation->topViewController(), albums) << "not at once";
  driver->settle();
  EXPECT_EQ(app->navigation->topViewController(), chooser);
}

TEST_F(PhotoPickersTest, TheInterfaceVersionChoosesTheGrid) {
  standardLibrary();
  struct Case {
    const char* version;
    bool table;
  } cases[] = {{"5.1", true}, {"5.1.1", true}, {"6.0", false}, {"7.0", false}};
  for (const auto& c : cases) {
    platform::Device::current().setInterfaceSystemVersion(c.version);
    auto albums = openAlbums(0);
    ASSERT_TRUE(albums);
    // Row 2 of the photo albums is Trips. Each case goes back to the chooser and opens it again
    // under the new version.
    ASSERT_TRUE(fvtest::succeeded(driver->tapRow(*albums->tblAlbum(), IndexPath{0, 2})));
    driver->settle();
    auto top = app->navigation->topViewController();
    EXPECT_EQ(std::dynamic_pointer_cast<VCPhotoSelector>(top) != nullptr, c.table) << c.version;
    EXPECT_EQ(std::dynamic_pointer_cast<VCPhotoSelector_ios6>(top) != nullptr, !c.table) << c.version;
  }
}

TEST_F(PhotoPickersTest, TheTableGridFitsTilesToTheWidthInEitherOrientation) {
  for (int i = 0; i < 9; ++i) photo("Nine", "p" + std::to_string(i) + ".png", i);
  platform::Device::current().setInterfaceSystemVersion("5.1");
  auto grid = openGrid<VCPhotoSelector>(0, 1);
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->itemCountPerRow(), 4);
  EXPECT_EQ(grid->itemCellMargin(), 4);
  auto cell = std::dynamic_pointer_cast<PIKAssetCell>(grid->tblPhoto()->cellForRowAtIndexPath(IndexPath{0, 0}));
  ASSERT_TRUE(cell);
  ASSERT_EQ(cell->rowAssets().size(), 4u);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(cell->rowAssets()[static_cast<std::size_t>(i)]->frame(), (platform::Rect{4.0 + 79 * i, 4, 75, 75}));
  save("photo-table-grid.png");

  ASSERT_TRUE(fvtest::succeeded(driver->rotate(platform::InterfaceOrientation::LandscapeLeft)));
  driver->settle();
  // In landscape, six tiles fit per row, so nine photos make 2 rows, of 6 and 3.
  EXPECT_EQ(grid->itemCountPerRow(), 6);
  EXPECT_EQ(grid->itemCellMargin(), 4);
  EXPECT_EQ(grid->tblPhoto()->numberOfRowsInSection(0), 2);
  save("photo-table-grid-landscape.png");
  ASSERT_TRUE(fvtest::succeeded(driver->rotate(platform::InterfaceOrientation::Portrait)));
}

TEST_F(PhotoPickersTest, TheTableGridCountsRowsFromTheAlbumWithAnEmptyLastRowWhenItIsWhole) {
  for (int i = 0; i < 8; ++i) photo("Eight", "p" + std::to_string(i) + ".png", i);
  for (int i = 0; i < 9; ++i) photo("Nine", "p" + std::to_string(i) + ".png", 10 + i);
  platform::Device::current().setInterfaceSystemVersion("5.1");
  struct Case {
    int album;
    std::vector<std::size_t> tilesPerRow;
  } cases[] = {{1, {4, 4, 0}}, {2, {4, 4, 1}}};
  for (const auto& c : cases) {
    auto grid = openGrid<VCPhotoSelector>(0, c.album);
    ASSERT_TRUE(grid);
    auto& table = *grid->tblPhoto();
    ASSERT_EQ(table.numberOfRowsInSection(0), static_cast<int>(c.tilesPerRow.size()));
    for (std::size_t row = 0; row < c.tilesPerRow.size(); ++row) {
      const IndexPath path{0, static_cast<int>(row)};
      EXPECT_EQ(grid->assetsForIndexPath(path).value_or(std::vector<std::shared_ptr<PIKAsset>>{}).size(),
                c.tilesPerRow[row]);
      EXPECT_EQ(table.rectForRowAtIndexPath(path).height(), VCPhotoSelector::kRowHeight);
      auto cell = std::dynamic_pointer_cast<PIKAssetCell>(table.cellForRowAtIndexPath(path));
      ASSERT_TRUE(cell);
      EXPECT_EQ(cell->rowAssets().size(), c.tilesPerRow[row]);
    }
    // A row past the end yields no tile list at all, not an empty one.
    EXPECT_FALSE(grid->assetsForIndexPath(IndexPath{0, 3}));
  }
}

TEST_F(PhotoPickersTest, AnEmptyAlbumShowsTheTypesMessageInsteadOfTiles) {
  standardLibrary();
  platform::Device::current().setInterfaceSystemVersion("5.1");
  auto grid = openGrid<VCPhotoSelector>(1, 2);  // Trips holds no videos
  ASSERT_TRUE(grid);
  // Trips has no videos: no tiles, the video no-data message, and Send disabled.
  EXPECT_TRUE(grid->elcAssets().empty());
  EXPECT_FALSE(grid->lblNoFile()->isHidden());
  EXPECT_EQ(grid->lblNoFile()->text(), strings.text("mvsnd_video_selector_nodata_msg"));
  EXPECT_FALSE(grid->btnSend()->isEnabled());
  // Send with nothing ticked goes back to the chooser instead of opening the send screen.
  grid->onPressedSend();  // nothing ticked: back to the chooser
  driver->settle();
  EXPECT_EQ(app->navigation->topViewController(), chooser);
}

TEST_F(PhotoPickersTest, TicksAddUpSizesAndUntickingAllDisablesSend) {
  // Exact sizes make the sum checkable: 1000 + 2500 = 3500 bytes, shown as "3.5 kB".
  photo("Sizes", "small.png", 1, 1000);
  photo("Sizes", "large.png", 2, 2500);
  for (const char* version : {"5.1", "7.0"}) {
    SCOPED_TRACE(version);
    platform::Device::current().setInterfaceSystemVersion(version);
    std::shared_ptr<PhotoSelectorBase> grid;
    std::function<void(int)> tap;
    // The table grid is tapped on the tile view itself, the collection grid on its item. Both
    // share `PhotoSelectorBase`'s totals.
    if (std::string(version) == "5.1") {
      auto table = openGrid<VCPhotoSelector>(0, 1);
      ASSERT_TRUE(table);
      grid = table;
      tap = [this, table](int index) {
        ASSERT_TRUE(fvtest::succeeded(driver->tap(*table->elcAssets()[static_cast<std::size_t>(index)])));
      };
    } else {
      auto collection = openGrid<VCPhotoSelector_ios6>(0, 1);
      ASSERT_TRUE(collection);
      grid = collection;
      tap = [this, collection](int index) {
        ASSERT_TRUE(fvtest::succeeded(driver->tapItem(*collection->tblPhoto(), IndexPath{0, index})));
      };
    }
    EXPECT_FALSE(grid->btnSend()->isEnabled());
    tap(0);
    tap(1);
    EXPECT_EQ(grid->selectedAssetsCount(), 2);
    EXPECT_EQ(grid->selectedTotalSize(), 3500);
    EXPECT_TRUE(grid->btnSend()->isEnabled());
    EXPECT_EQ(grid->lblSelectedFilesInfo()->text(), "3.5 kB selected (2 files)");
    // Unticking the 1000-byte photo leaves 1 photo and 2500 bytes, and unticking the other brings
    // the count back to zero.
    tap(0);
    EXPECT_EQ(grid->selectedAssetsCount(), 1);
    EXPECT_EQ(grid->selectedTotalSize(), 2500);
    tap(1);
    EXPECT_EQ(grid->selectedAssetsCount(), 0);
    EXPECT_EQ(grid->selectedTotalSize(), 0);
    EXPECT_FALSE(grid->btnSend()->isEnabled());
  }
}

TEST_F(PhotoPickersTest, SendHandsTheTickedItemsInAlbumOrderAndComingBackKeepsThem) {
  for (int i = 0; i < 5; ++i) photo("Five", "p" + std::to_string(i) + ".png", i);
  auto grid = openGrid<VCPhotoSelector_ios6>(0, 1);
  ASSERT_TRUE(grid);
  // Items are ticked in the order 3, 0, 4, yet they are sent in album order: p0, p3, p4.
  for (int index : {3, 0, 4})
    ASSERT_TRUE(fvtest::succeeded(driver->tapItem(*grid->tblPhoto(), IndexPath{0, index})));
  const int clicksBefore = fvtest::recordedClicks(PhotoSelectorBase::kClickSelectPhoto);
  ASSERT_TRUE(fvtest::succeeded(driver->tap(strings.text("btn_send"))));
  driver->settle();
  auto sendTo = std::dynamic_pointer_cast<SendTo>(app->navigation->topViewController());
  ASSERT_TRUE(sendTo);
  EXPECT_EQ(namesOf(sendTo->selectedImages()), (std::vector<std::string>{"p0.png", "p3.png", "p4.png"}));
  EXPECT_EQ(fvtest::recordedClicks(PhotoSelectorBase::kClickSelectPhoto), clicksBefore + 1);

  app->navigation->popViewController(false);
  driver->settle();
  ASSERT_EQ(app->navigation->topViewController(), grid);
  EXPECT_EQ(grid->selectedAssetsCount(), 3);
  // After the pop, item 3's cell still shows its tick.
  auto cell = std::dynamic_pointer_cast<VCPhotoCell_ios6>(grid->tblPhoto()->cellForItemAtIndexPath(IndexPath{0, 3}));
  ASSERT_TRUE(cell);
  EXPECT_TRUE(cell->showsSelected());
}

TEST_F(PhotoPickersTest, APhotoListThatEndsAfterTheGridLeftIsDropped) {
  for (int i = 0; i < 30; ++i) photo("Many", "p" + std::to_string(i) + ".png", i);
  const auto groups = library.groups();
  ASSERT_TRUE(groups);
  std::weak_ptr<VCPhotoSelector> gone;
  {
    // The grid is made outside the navigation. `view()` loads its views before `preparePhotos`
    // starts gathering the album, and the block's end then drops the grid.
    auto grid = std::make_shared<VCPhotoSelector>();
    grid->setAssetGroup(groups->back());
    grid->view();
    grid->preparePhotos();
    gone = grid;
  }
  // Its hand-over then finds no grid: nothing holds the grid but the test.
  EXPECT_TRUE(gone.expired()) << "the preparation holds the grid weakly";
}

TEST_F(PhotoPickersTest, TicksSurviveScrollingAndCellReuseInTheTableGrid) {
  // Forty photos, with zero-padded names so name order matches date order.
  for (int i = 0; i < 40; ++i) photo("Many", "p" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".png", i);
  platform::Device::current().setInterfaceSystemVersion("5.1");
  auto grid = openGrid<VCPhotoSelector>(0, 1);
  ASSERT_TRUE(grid);
  auto& table = *grid->tblPhoto();
  // The newest show first: the grid opens scrolled to its end.
  EXPECT_GT(table.contentOffset().y, 0);
  const auto visible = table.indexPathsForVisibleRows();
  ASSERT_FALSE(visible.empty());
  EXPECT_EQ(visible.back().row, 10);

  // Tile 37 is tapped while its row is shown; it sits in row 9, since 37 = 9 × 4 + 1.
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*grid->elcAssets()[37])));
  ASSERT_TRUE(fvtest::succeeded(driver->scrollTo(table, IndexPath{0, 0})));
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*grid->elcAssets()[1])));
  // Scrolling to row 9 and back makes the cells get reused for other rows, which is what the tick
  // must survive.
  ASSERT_TRUE(fvtest::succeeded(driver->scrollTo(table, IndexPath{0, 9})));
  ASSERT_TRUE(fvtest::succeeded(driver->scrollTo(table, IndexPath{0, 0})));
  auto first = std::dynamic_pointer_cast<PIKAssetCell>(table.cellForRowAtIndexPath(IndexPath{0, 0}));
  ASSERT_TRUE(first);
  EXPECT_EQ(namesOf(first->rowAssets()), (std::vector<std::string>{"p00.png", "p01.png", "p02.png", "p03.png"}));
  EXPECT_TRUE(first->rowAssets()[1]->isSelected());
  EXPECT_FALSE(first->rowAssets()[0]->isSelected());
  // Layout has moved the tile into the cell now showing its row.
  EXPECT_EQ(first->rowAssets()[1]->superview(), first->contentView()) << "the tile is in the cell that shows its row";
  ASSERT_TRUE(fvtest::succeeded(driver->scrollTo(table, IndexPath{0, 9})));
  auto ninth = std::dynamic_pointer_cast<PIKAssetCell>(table.cellForRowAtIndexPath(IndexPath{0, 9}));
  ASSERT_TRUE(ninth);
  // Tile 1 of row 9 is tile 37, still ticked after its cell was reused.
  EXPECT_TRUE(ninth->rowAssets()[1]->isSelected());
  EXPECT_EQ(grid->selectedAssetsCount(), 2);
  std::cout << driver->printScreen();

  // Back from the send screen the album is not read again: the same tiles,
  // ticks and totals.
  const auto tiles = grid->elcAssets();
  ASSERT_TRUE(fvtest::succeeded(driver->tap(strings.text("btn_send"))));
  driver->settle();
  ASSERT_TRUE(std::dynamic_pointer_cast<SendTo>(app->navigation->topViewController()));
  app->navigation->popViewController(false);
  driver->settle();
  ASSERT_EQ(app->navigation->topViewController(), grid);
  EXPECT_EQ(grid->elcAssets(), tiles);
  EXPECT_EQ(grid->selectedAssetsCount(), 2);
  EXPECT_TRUE(grid->elcAssets()[37]->isSelected());
}

TEST_F(PhotoPickersTest, TheCollectionGridPrintsAndRendersWithItsSummary) {
  standardLibrary();
  auto grid = openGrid<VCPhotoSelector_ios6>(0, 0);
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->title(), strings.text("mvsnd_file_selector_title"));
  EXPECT_TRUE(grid->lblNoFile()->isHidden());
  // Camera Roll holds 2 photos, so there are 2 items, and item 1 is IMG_0003.PNG.
  EXPECT_EQ(grid->tblPhoto()->numberOfItemsInSection(0), 2);
  ASSERT_TRUE(fvtest::succeeded(driver->tapItem(*grid->tblPhoto(), IndexPath{0, 1})));
  std::cout << driver->printScreen();
  auto cell = grid->tblPhoto()->cellForItemAtIndexPath(IndexPath{0, 1});
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->printedText(), "photo \"IMG_0003.PNG\" [selected]");
  save("photo-collection-grid.png");

  const auto& label = *grid->lblSelectedFilesInfo();
  const platform::Size text = platform::textSize(label.text(), label.font(), platform::Size{600, 52},
                                                 label.lineBreakMode());
  const platform::Rect collection = grid->tblPhoto()->frame();
  // The summary has the same geometry as in the file browser: text width plus 16, against the
  // right edge, two text heights above the collection's bottom.
  EXPECT_DOUBLE_EQ(label.frame().width(), text.width + 16);
  EXPECT_DOUBLE_EQ(label.frame().maxX(), grid->view()->bounds().width());
  EXPECT_DOUBLE_EQ(label.frame().minY(), collection.maxY() - 2 * text.height);
}

}  // namespace
}  // namespace fv
