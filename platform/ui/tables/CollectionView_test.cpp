/*
 * Tests drive a photo-grid screen through UiDriver. PhotoGrid is the data source and delegate for
 * a 30-item, one-section grid with multiple selection, and it logs each select and deselect it
 * hears. PhotoCell shows a coloured swatch and a check mark while selected. The tests check the
 * flow-layout frames in portrait, landscape and a narrow view, selection by taps with refusal and
 * reuse, scrolling to the top from the status bar, and the refusal logged for an unregistered
 * identifier.
 */
#include "platform/ui/tables/CollectionView.h"

#include <gtest/gtest.h>

#include "platform/media/Image.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/drawing/GraphicsContext.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/Window.h"

namespace platform {
namespace {

using fvtest::succeeded;

// A tick in a blue circle, drawn over a chosen photo.
class CheckMark : public View {
 public:
  CheckMark() : View(Rect{0, 0, 24, 24}) {
    // Not opaque, so the photo shows outside the circle.
    setOpaque(false);
    setUserInteractionEnabled(false);
  }
  void draw(GraphicsContext& context, const Rect&) override {
    context.setFillColor(Color::white());
    context.fillEllipse(bounds());
    // The blue fill is inset 1.5 points, leaving a white ring around it.
    context.setFillColor(Color::rgb255(0, 122, 255));
    context.fillEllipse(bounds().insetBy(1.5, 1.5));
    context.setStrokeColor(Color::white());
    context.setLineWidth(2.5);
    context.beginPath();
    context.moveTo(Point{6, 12.5});
    context.lineTo(Point{10.5, 17});
    context.lineTo(Point{18, 8});
    context.strokePath();
  }
  std::string printedText() const override { return "check mark"; }
};

class PhotoCell : public CollectionViewCell {
 public:
  PhotoCell() {
    // The check mark starts hidden and shows only through setSelected.
    photo->setPrintedByOwner(true);
    contentView()->addSubview(photo);
    contentView()->addSubview(check);
    check->setHidden(true);
  }
  // Because of this override, the mark follows selection whether it comes from a tap, from
  // prepareForReuse or from updateVisibleCells on reuse.
  void setSelected(bool selected) override {
    CollectionViewCell::setSelected(selected);
    check->setHidden(!selected);
  }
  void layoutSubviews() override {
    CollectionViewCell::layoutSubviews();
    photo->setFrame(contentView()->bounds());
    // 27 is the mark's 24 points plus 3 points of margin from the bottom-right corner.
    check->setFrame(Rect{bounds().width() - 27, bounds().height() - 27, 24, 24});
  }
  std::shared_ptr<ImageView> photo = std::make_shared<ImageView>();
  std::shared_ptr<CheckMark> check = std::make_shared<CheckMark>();
};

std::shared_ptr<const Image> swatch(int index) {
  // 150 pixels at scale 2.0 give a 75-point image, the grid's item size.
  auto bitmap = *Bitmap::create(150, 150);
  // The modulus keeps the shade in 60..219, so the second channel stays in 91..170. The third
  // channel reaches 235 at the last index, 29.
  const std::uint8_t shade = static_cast<std::uint8_t>(60 + (index * 37) % 160);
  bitmap.fill(Rgba{shade, static_cast<std::uint8_t>(200 - shade / 2), static_cast<std::uint8_t>(90 + index * 5), 255});
  return std::make_shared<const Image>(bitmap, 2.0);
}

// A grid of photos in the way a photo picker shows them: four to a row,
// 75 points each with 4 between, ticks on the chosen ones, newest last.
class PhotoGrid : public ViewController, public CollectionViewDataSource, public CollectionViewDelegate {
 public:
  int count = 30;
  std::vector<std::string> log;
  std::shared_ptr<CollectionView> grid;

  void loadView() override {
    CollectionViewFlowLayout layout;
    layout.itemSize = Size{75, 75};
    layout.minimumInteritemSpacing = 4;
    layout.minimumLineSpacing = 4;
    layout.sectionInset = EdgeInsets{4, 4, 4, 4};
    // Items 75 wide with 4 points of spacing and inset give the four-column portrait grid.
    grid = std::make_shared<CollectionView>(Screen::main().bounds(), layout);
    grid->setBackgroundColor(Color::white());
    grid->registerClass<PhotoCell>("PhotoCell");
    // Multiple selection makes a tap on a selected item deselect it.
    grid->setAllowsMultipleSelection(true);
    auto self = std::static_pointer_cast<PhotoGrid>(shared_from_this());
    // The grid holds both roles weakly, so there is no ownership loop with the controller that
    // owns the view.
    grid->setDataSource(self);
    grid->setDelegate(self);
    setView(grid);
  }
  void viewWillAppear(bool) override {
    setTitle("Camera Roll");
    grid->reloadData();
    // The reload also clears any selection each time the screen appears.
    grid->scrollToItemAtIndexPath(IndexPath::forItem(count - 1, 0), CollectionViewScrollPosition::Bottom, false);
  }
  int numberOfItemsInSection(CollectionView&, int) override { return count; }
  std::shared_ptr<CollectionViewCell> cellForItemAtIndexPath(CollectionView& view, const IndexPath& path) override {
    // The cast relies on everything under "PhotoCell" coming from the registered PhotoCell
    // factory.
    auto cell = std::static_pointer_cast<PhotoCell>(view.dequeueReusableCell("PhotoCell", path));
    cell->photo->setImage(swatch(path.item()));
    return cell;
  }
  // Item 7 is refused, to test a delegate refusal.
  bool shouldSelectItemAtIndexPath(CollectionView&, const IndexPath& path) override { return path.item() != 7; }
  void didSelectItemAtIndexPath(CollectionView&, const IndexPath& path) override {
    log.push_back("select " + path.description());
  }
  void didDeselectItemAtIndexPath(CollectionView&, const IndexPath& path) override {
    log.push_back("deselect " + path.description());
  }
};

using GridApp = fvtest::SingleScreenApp<PhotoGrid>;

class CollectionViewTest : public ::testing::Test {
 protected:
  void launch() { ASSERT_TRUE(driver->launch(app)); }
  CollectionView& grid() { return *app->screen->grid; }

  // A fixed clock makes the run repeatable.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date::fromSeconds(1'400'000'000));
  ScopedClock useClock{clock};
  ScopedTemporarySandbox sandbox;
  std::unique_ptr<UiDriver> driver = std::make_unique<UiDriver>();
  std::shared_ptr<GridApp> app = std::make_shared<GridApp>(fvtest::ScreenWrapping::InNavigation);
};

TEST_F(CollectionViewTest, TheFlowLayoutFillsRowsWithinTheInsets) {
  launch();
  // 320 points: four 75-point items a row, 4 points apart and from the edges.
  EXPECT_EQ(grid().frameForItem(IndexPath::forItem(0, 0)), (Rect{4, 4, 75, 75}));
  // 4 + 3 * 79, the fourth column.
  EXPECT_EQ(grid().frameForItem(IndexPath::forItem(3, 0)), (Rect{241, 4, 75, 75}));
  EXPECT_EQ(grid().frameForItem(IndexPath::forItem(5, 0)), (Rect{83, 83, 75, 75}));
  // 636 points in all.
  EXPECT_EQ(grid().contentSize().height, 4 + 8 * 75 + 7 * 4 + 4);  // 30 items: 8 rows
  // Index 30 is past the last item, so the frame is empty.
  EXPECT_EQ(grid().frameForItem(IndexPath::forItem(30, 0)), Rect{});
  EXPECT_EQ(grid().indexPathForItemAtPoint(Point{90, 90}), IndexPath::forItem(5, 0));
  EXPECT_EQ(grid().indexPathForItemAtPoint(Point{81, 90}), std::nullopt);  // between two
  // Turned, six fit, spread over 480 points; a lone item in a row is centred.
  ASSERT_TRUE(succeeded(driver->rotate(InterfaceOrientation::LandscapeLeft)));
  // In landscape there are six columns, so item 6 starts the second row at y = 4 + 79.
  EXPECT_EQ(grid().frameForItem(IndexPath::forItem(6, 0)).minY(), 83);
  // 4 + 5 * 79.4 + 75.
  EXPECT_EQ(grid().frameForItem(IndexPath::forItem(5, 0)).maxX(), 476);
  CollectionView narrow(Rect{0, 0, 100, 100}, CollectionViewFlowLayout{Size{75, 75}, 4, 4, EdgeInsets{4, 4, 4, 4}});
  struct One : CollectionViewDataSource {
    int numberOfItemsInSection(CollectionView&, int) override { return 2; }
    std::shared_ptr<CollectionViewCell> cellForItemAtIndexPath(CollectionView&, const IndexPath&) override {
      return std::make_shared<CollectionViewCell>();
    }
  };
  auto one = std::make_shared<One>();
  narrow.setDataSource(one);
  narrow.reloadData();
  // One column in 92 usable points is centred at 12.5, and item 1 falls to the second row at y =
  // 83.
  EXPECT_EQ(narrow.frameForItem(IndexPath::forItem(1, 0)), (Rect{12.5, 83, 75, 75}));
}

TEST_F(CollectionViewTest, ItemsAreSelectedAndDeselectedByTapsAndTheLastOneShowsAtTheBottom) {
  launch();
  // Scrolled on appearing so that the newest item sits at the bottom.
  const auto visible = grid().indexPathsForVisibleItems();
  ASSERT_FALSE(visible.empty());
  // visible_ is a map, so the last path is the highest.
  EXPECT_EQ(visible.back(), IndexPath::forItem(29, 0));
  EXPECT_EQ(grid().frameForItem(IndexPath::forItem(29, 0)).maxY() - grid().contentOffset().y, 480);
  EXPECT_LT(visible.size(), 30u);  // only the items on screen have cells

  ASSERT_TRUE(succeeded(driver->tapItem(grid(), IndexPath::forItem(27, 0))));
  ASSERT_TRUE(succeeded(driver->tapItem(grid(), IndexPath::forItem(29, 0))));
  ASSERT_TRUE(succeeded(driver->tapItem(grid(), IndexPath::forItem(20, 0))));
  // The second tap toggles item 29 off, because multiple selection is on.
  ASSERT_TRUE(succeeded(driver->tapItem(grid(), IndexPath::forItem(29, 0))));  // again: off
  ASSERT_TRUE(succeeded(driver->tapItem(grid(), IndexPath::forItem(29, 0))));  // and on
  EXPECT_EQ(app->screen->log, (std::vector<std::string>{"select 0.27", "select 0.29", "select 0.20", "deselect 0.29",
                                                      "select 0.29"}));
  // The paths come out sorted from the selection set, not in tap order.
  EXPECT_EQ(grid().indexPathsForSelectedItems(),
            (std::vector<IndexPath>{IndexPath::forItem(20, 0), IndexPath::forItem(27, 0), IndexPath::forItem(29, 0)}));
  // Item 0 has no cell after the scroll to the bottom, so the tap is not accepted.
  EXPECT_FALSE(driver->tapItem(grid(), IndexPath::forItem(0, 0)).ok());  // scrolled away
  const std::string text = driver->printScreen();
  EXPECT_NE(text.find("collection (30 items in 1 section, 3 selected)"), std::string::npos);
  EXPECT_NE(text.find("  item 0.27 (selected)\n    check mark\n"), std::string::npos);
  // The unselected item 28 lists no child lines, while the selected 29 shows its check mark.
  EXPECT_NE(text.find("  item 0.28\n  item 0.29 (selected)\n    check mark\n"), std::string::npos);
  EXPECT_TRUE(succeeded(driver->savePng(fvtest::uiSamplePath("collection-grid.png").string())));

  // The delegate refuses item 7; selection survives scrolling and cell reuse.
  ASSERT_TRUE(succeeded(driver->scrollTo(grid(), IndexPath::forItem(7, 0))));
  // The refused tap still succeeds, but the log stays at five entries.
  ASSERT_TRUE(succeeded(driver->tapItem(grid(), IndexPath::forItem(7, 0))));
  EXPECT_EQ(app->screen->log.size(), 5u);
  ASSERT_TRUE(succeeded(driver->scrollTo(grid(), IndexPath::forItem(29, 0))));
  // Cells for 28 and 29 are made or reused again after the scrolls, so their state comes from the
  // selection set.
  EXPECT_TRUE(grid().cellForItemAtIndexPath(IndexPath::forItem(29, 0))->isSelected());
  EXPECT_FALSE(grid().cellForItemAtIndexPath(IndexPath::forItem(28, 0))->isSelected());

  // Single selection: a tap moves it.
  grid().setAllowsMultipleSelection(false);
  app->screen->log.clear();
  // Items 20, 27 and 29 are each deselected and logged, then 28 is selected.
  ASSERT_TRUE(succeeded(driver->tapItem(grid(), IndexPath::forItem(28, 0))));
  EXPECT_EQ(grid().indexPathsForSelectedItems(), (std::vector<IndexPath>{IndexPath::forItem(28, 0)}));
  EXPECT_EQ(app->screen->log.back(), "select 0.28");
  EXPECT_EQ(app->screen->log.size(), 4u);  // three deselected first
  // Every dequeue used the registered identifier and the source always gave a cell, so nothing was
  // refused.
  EXPECT_TRUE(driver->refusals().empty());
}

TEST_F(CollectionViewTest, TheStatusBarScrollsToTheTopAndMissingClassesAreRefused) {
  launch();
  ASSERT_GT(grid().contentOffset().y, 0);
  ASSERT_TRUE(succeeded(driver->tapStatusBar()));
  // The top is the negative of the top inset, so the first row sits just below the bar.
  EXPECT_EQ(grid().contentOffset().y, -grid().contentInset().top);
  grid().setScrollsToTop(false);
  // With scrolls-to-top off, the status-bar tap is not accepted.
  EXPECT_FALSE(driver->tapStatusBar().ok());

  auto cell = grid().dequeueReusableCell("NoSuchCell", IndexPath::forItem(0, 0));
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->reuseIdentifier(), "NoSuchCell");
  ASSERT_EQ(driver->refusals().size(), 1u);
  EXPECT_NE(driver->refusals()[0].find("\"NoSuchCell\", which has no registered class"), std::string::npos);
}

}  // namespace
}  // namespace platform
