// The document browser, opened from the content chooser's files row over
// the download directory: order, listing, ticks and totals, long-press
// alerts, editing, subdirectories, preview and Send.

#include "ui/pickers/AnyFileSelector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <thread>

#include "data/DataTestSupport.h"
#include "data/prefs/PrefManager.h"
#include "data/thumbnails/HistoryThumbnailManager.h"
#include "platform/device/Locale.h"
#include "platform/media/Image.h"
#include "platform/media/MediaFixtures.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/tables/TableViewCell.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/views/GestureRecognizer.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"
#include "testing/PumpUntil.h"
#include "transfer/TransferTestSupport.h"
#include "ui/UiTestSupport.h"
#include "ui/pickers/PickerScreens.h"
#include "ui/send/SendTo.h"
#include "ui/send/UploadFileSelector.h"

namespace fv {
namespace {

using platform::IndexPath;
namespace fs = std::filesystem;

class AnyFileSelectorTest : public ::testing::Test, public fvtest::PickerTestGround {
 protected:
  // Makes sure the download directory exists before any `file()` or `folder()` call;
  // `create_directories` leaves an existing directory alone.
  AnyFileSelectorTest() { fs::create_directories(downloads); }
  // Resetting the preferred languages to nullopt undoes `setPreferredLanguages` from the ordering
  // test, so later tests list under the default languages.
  ~AnyFileSelectorTest() override { platform::setPreferredLanguages(std::nullopt); }

  // A file of `size` bytes (directories made first).
  std::string file(const std::string& relative, std::size_t size = 10) {
    // Every path is relative to the download directory, so each test builds its tree inside the
    // root the browser lists.
    const fs::path path = fs::path(downloads) / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream writes `size` 'x' characters and closes at the end of the statement, so
    // the file is complete before any listing. The default of 10 bytes gives the 10-byte steps in
    // the totals asserted below.
    std::ofstream(path) << std::string(size, 'x');
    return path.string();
  }
  std::string folder(const std::string& relative) {
    const fs::path path = fs::path(downloads) / relative;
    fs::create_directories(path);
    return path.string();
  }

  // Launches, taps the chooser's files row and waits for the listing.
  std::shared_ptr<AnyFileSelector> openBrowser() {
    // Row 3 of section 0 is the chooser's files row. `openChooser()` either launches or goes back
    // to the chooser first.
    EXPECT_TRUE(fvtest::succeeded(driver->tapRow(*openChooser()->mainTableView(), IndexPath{0, 3})));
    // A top screen of any other type casts to null, so the test fails with a message instead of
    // crashing on the listing wait.
    auto browser = std::dynamic_pointer_cast<AnyFileSelector>(app->navigation->topViewController());
    if (!browser) {
      ADD_FAILURE() << "the files row opens no browser";
      return nullptr;
    }
    waitForListing(*browser);
    return browser;
  }
  void waitForListing(AnyFileSelector& browser) {
    // The listing is gathered off the main thread, and `aiCollecting` animates until it finishes.
    // Each turn settles the UI, then checks whether the spinner has stopped.
    EXPECT_TRUE(fvtest::pumpUntil([&] {
      driver->settle();
      return !browser.aiCollecting()->isAnimating();
    }));
  }
  // The names come in the browser's data order, which is the row order, so comparing vectors
  // checks both content and order.
  static std::vector<std::string> names(const AnyFileSelector& browser) {
    std::vector<std::string> list;
    for (const auto& info : browser.files()) list.push_back(info.name());
    return list;
  }
  static int rowOf(const AnyFileSelector& browser, const std::string& name) {
    const auto list = names(browser);
    // A name that is not listed yields the list's size, one past the last row, so `tapRow` on it
    // fails the ASSERT in `tick`.
    return static_cast<int>(std::find(list.begin(), list.end(), name) - list.begin());
  }
  void tick(AnyFileSelector& browser, const std::string& name) {
    // Tapping a row toggles its tick. `settle` lets the summary label and the bar buttons catch up
    // before the caller asserts.
    ASSERT_TRUE(fvtest::succeeded(driver->tapRow(*browser.mainTableView(), IndexPath{0, rowOf(browser, name)})));
    driver->settle();
  }
  void save(const std::string& name) {
    EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath(name).string())));
  }

  // This is read once per fixture from the preferences, and every file and folder the tests make
  // lies under it.
  const std::string downloads = PrefManager::getDownloadPath();
};

TEST_F(AnyFileSelectorTest, DirectoriesComeFirstThenNamesInTheFirstLanguagesOrder) {
  folder("folder");
  for (const char* name : {"가나", "zeta", "Alpha", "9lives"}) file(name);
  // `languages` is the full preferred list set before the reload. `expected` is the whole row
  // order, with the one directory always first.
  struct Case {
    std::vector<std::string> languages;
    std::vector<std::string> expected;
  } cases[] = {
      {{"ko"}, {"folder", "가나", "Alpha", "zeta", "9lives"}},
      // Korean collation alone: Hangul before Latin, but digits first.
      {{"ko-KR", "ko"}, {"folder", "9lives", "가나", "Alpha", "zeta"}},
      {{"en"}, {"folder", "9lives", "Alpha", "zeta", "가나"}},
  };
  // The browser opens once, and each case reloads the same root under a new language list. The
  // order is decided when the listing is built, so the language must be set before
  // `loadDataWithRoot`.
  auto browser = openBrowser();
  ASSERT_TRUE(browser);
  for (const auto& c : cases) {
    platform::setPreferredLanguages(c.languages);
    browser->loadDataWithRoot(downloads, std::nullopt);
    waitForListing(*browser);
    // The first language is streamed into the failure message to tell the three cases apart.
    EXPECT_EQ(names(*browser), c.expected) << c.languages.front();
  }
}

TEST_F(AnyFileSelectorTest, TheInboxIsListedOnlyWhileItHoldsADocument) {
  folder("Inbox");
  auto browser = openBrowser();
  ASSERT_TRUE(browser);
  // An Inbox directory with nothing inside is not listed. With no other entry, the listing is
  // empty and the no-file label shows its message.
  EXPECT_EQ(names(*browser), std::vector<std::string>{});
  EXPECT_FALSE(browser->lblNoFile()->isHidden());
  EXPECT_EQ(browser->lblNoFile()->text(), strings.text("mvsnd_anyfile_selector_nodata_msg"));
  // At the download root, the section header is the receive box title rather than a directory
  // name.
  EXPECT_EQ(browser->titleForHeaderInSection(*browser->mainTableView(), 0), strings.text("recvbox_title"));

  file("Inbox/opened.pdf");
  // A dot file is listed too, after the Inbox, because directories come before files.
  file(".hidden");
  browser->loadDataWithRoot(downloads, std::nullopt);
  waitForListing(*browser);
  EXPECT_EQ(names(*browser), (std::vector<std::string>{"Inbox", ".hidden"}));
  EXPECT_TRUE(browser->lblNoFile()->isHidden());
}

TEST_F(AnyFileSelectorTest, AnUnreadableDirectoryListsNothing) {
  auto browser = openBrowser();
  ASSERT_TRUE(browser);
  // Listing a path that does not exist must end with an empty listing and the no-file label, and
  // the spinner must still stop, or `waitForListing` would time out.
  browser->loadDataWithRoot(downloads + "/missing", std::string("missing"));
  waitForListing(*browser);
  EXPECT_TRUE(browser->files().empty());
  EXPECT_FALSE(browser->lblNoFile()->isHidden());
}

TEST_F(AnyFileSelectorTest, TickingAFolderCountsItsFilesAndUntickingReturnsToZero) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) file(std::string("three/") + name);
  file("single.txt", 25);
  auto browser = openBrowser();
  ASSERT_TRUE(browser);
  // With nothing ticked, Send is disabled and Edit is enabled.
  EXPECT_FALSE(browser->btnSend()->isEnabled());
  EXPECT_TRUE(browser->btnEdit()->isEnabled());

  // Ticking the directory counts each file under it: three 10-byte files give 3 files and 30
  // bytes.
  tick(*browser, "three");
  EXPECT_EQ(browser->selectedAssetsCount(), 3);
  EXPECT_EQ(browser->selectedTotalSize(), 30);
  EXPECT_TRUE(browser->btnSend()->isEnabled());
  EXPECT_FALSE(browser->btnEdit()->isEnabled()) << "no editing while anything is ticked";
  // The tap by title fails because the Edit button is disabled while anything is ticked.
  EXPECT_FALSE(driver->tap("Edit").ok());
  // Row 0 is "three", since the directory sorts before "single.txt".
  EXPECT_EQ(browser->mainTableView()->cellForRowAtIndexPath(IndexPath{0, 0})->accessoryType(),
            platform::TableViewCellAccessoryType::Checkmark);
  EXPECT_EQ(browser->lblSelectedFilesInfo()->text(), "30 bytes selected (3 files)");

  // Adding the 25-byte file gives 4 files and 30 + 25 = 55 bytes. Unticking both entries brings
  // count and size back to exactly zero.
  tick(*browser, "single.txt");
  EXPECT_EQ(browser->selectedAssetsCount(), 4);
  EXPECT_EQ(browser->selectedTotalSize(), 55);
  tick(*browser, "three");
  tick(*browser, "single.txt");
  EXPECT_EQ(browser->selectedAssetsCount(), 0);
  EXPECT_EQ(browser->selectedTotalSize(), 0);
  EXPECT_FALSE(browser->btnSend()->isEnabled());
  EXPECT_EQ(browser->mainTableView()->cellForRowAtIndexPath(IndexPath{0, 0})->accessoryType(),
            platform::TableViewCellAccessoryType::None);
}

// The selection's summary lies over the list's bottom: scrolled to its end,
// the list shows its last row whole above it.
TEST_F(AnyFileSelectorTest, TheLastRowScrollsClearOfTheSelectionSummary) {
  // Thirty rows overflow the screen. The names f100 to f129 all have three digits, so name order
  // is also numeric order.
  for (int i = 0; i < 30; ++i) file("f" + std::to_string(100 + i) + ".txt");
  auto browser = openBrowser();
  ASSERT_TRUE(browser);
  // A tick makes the summary label appear; without it there is nothing to clear.
  tick(*browser, "f100.txt");
  auto& table = *browser->mainTableView();
  // A drag to a huge offset scrolls the table to its end.
  ASSERT_TRUE(table.dragTo(platform::Point{0, 1e6}));
  driver->settle();
  const int last = table.numberOfRowsInSection(0) - 1;
  // Converting to nullptr gives window coordinates, the same space as the summary's converted
  // bounds.
  const platform::Rect row = table.convertRectTo(table.rectForRowAtIndexPath(IndexPath{0, last}), nullptr);
  const auto& summary = *browser->lblSelectedFilesInfo();
  ASSERT_FALSE(summary.isHidden());
  // The half-point tolerance absorbs rounding in the layout.
  EXPECT_LE(row.maxY(), summary.convertRectTo(summary.bounds(), nullptr).minY() + 0.5)
      << "the summary covers the last row";
}

TEST_F(AnyFileSelectorTest, DeletingLeavesTheTotalsOfOtherEntriesAndNeverGoesBelowZero) {
  const std::string ticked = file("ticked.txt");
  const std::string other = file("other.txt");
  auto browser = openBrowser();
  ASSERT_TRUE(browser);
  tick(*browser, "ticked.txt");
  tick(*browser, "ticked.txt");
  // Tick, untick, tick must count the file once, not three times and not zero.
  tick(*browser, "ticked.txt");  // ticked again after an untick
  ASSERT_EQ(browser->selectedAssetsCount(), 1);

  // Editing needs nothing ticked, but the table's delete swipe works in
  // any mode.
  ASSERT_TRUE(fvtest::succeeded(driver->deleteRow(*browser->mainTableView(), IndexPath{0, rowOf(*browser, "other.txt")})));
  driver->settle();
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(names(*browser), std::vector<std::string>{"ticked.txt"});
  // Deleting an unticked entry leaves the ticked entry's count of 1 and size of 10 untouched.
  EXPECT_EQ(browser->selectedAssetsCount(), 1);
  EXPECT_EQ(browser->selectedTotalSize(), 10);

  // Deleting the ticked entry takes off its 1 file and 10 bytes, so the totals reach zero and stop
  // there. With nothing ticked, Edit is enabled again.
  ASSERT_TRUE(fvtest::succeeded(driver->deleteRow(*browser->mainTableView(), IndexPath{0, 0})));
  driver->settle();
  EXPECT_FALSE(fs::exists(ticked));
  EXPECT_TRUE(browser->files().empty());
  EXPECT_EQ(browser->selectedAssetsCount(), 0);
  EXPECT_EQ(browser->selectedTotalSize(), 0);
  EXPECT_FALSE(browser->btnSend()->isEnabled());
  EXPECT_TRUE(browser->btnEdit()->isEnabled());
}

TEST_F(AnyFileSelectorTest, EditAndDoneSwapTheBarItemsAndLeavingEndsEditing) {
  file("a.txt");
  auto browser = openBrowser();
  ASSERT_TRUE(browser);
  // The right bar holds two items: More first, then Edit. Editing swaps only the last item.
  const auto& items = browser->navigationItem().rightBarButtonItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], browser->barButtonMore());
  EXPECT_EQ(items[1], browser->btnEdit());

  ASSERT_TRUE(fvtest::succeeded(driver->tap("Edit")));
  EXPECT_TRUE(browser->mainTableView()->isEditing());
  EXPECT_EQ(browser->navigationItem().rightBarButtonItems().back(), browser->btnDone());
  ASSERT_TRUE(fvtest::succeeded(driver->tap("Done")));
  EXPECT_FALSE(browser->mainTableView()->isEditing());
  EXPECT_EQ(browser->navigationItem().rightBarButtonItems().back(), browser->btnEdit());

  ASSERT_TRUE(fvtest::succeeded(driver->tap("Edit")));
  // Leaving through go_main while editing must end the table's editing mode as well as pop back to
  // the chooser.
  ASSERT_TRUE(fvtest::succeeded(driver->tap(strings.text("go_main"))));
  driver->settle();
  EXPECT_FALSE(browser->mainTableView()->isEditing());
  EXPECT_EQ(app->navigation->topViewController(), chooser);
}

TEST_F(AnyFileSelectorTest, ALongPressAsksAboutTheRowAndASecondOneWaitsForTheAnswer) {
  file("note.txt");
  folder("sub");
  auto browser = openBrowser();
  ASSERT_TRUE(browser);
  auto& table = *browser->mainTableView();

  // Row 1 is note.txt, because the "sub" directory sorts into row 0. A file's long press gets the
  // file alert, which carries the pressed row.
  ASSERT_TRUE(fvtest::succeeded(driver->longPressRow(table, IndexPath{0, 1})));
  auto alert = std::dynamic_pointer_cast<AFSAlertView>(driver->topPanel());
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->tag(), AnyFileSelector::kAlertSelectFileTag);
  EXPECT_EQ(alert->selectedIndex(), 1);
  EXPECT_EQ(alert->title(), strings.text("altdlg_selected_directory_file"));
  EXPECT_EQ(browser->longPressedIndexPath(), (IndexPath{0, 1}));
  // The alert's printed text goes to the test log.
  std::cout << alert->printedText() << "\n";

  // The table's recognizer fires again while the alert is up.
  browser->handleLongPress(
      *std::dynamic_pointer_cast<platform::LongPressGestureRecognizer>(table.gestureRecognizers().front()));
  EXPECT_EQ(fvtest::printedPanels().size(), 1u) << "a second long press does nothing";

  // btn_select ticks the pressed row and clears `longPressedIndexPath`, which frees the browser
  // for the next long press.
  ASSERT_TRUE(fvtest::succeeded(driver->tap(strings.text("btn_select"))));
  driver->settle();
  EXPECT_FALSE(browser->longPressedIndexPath());
  EXPECT_EQ(browser->selectedAssetsCount(), 1);

  // The directory row gets the directory alert with its own tag and title. Cancel clears the
  // pressed row and leaves the single tick as it was.
  ASSERT_TRUE(fvtest::succeeded(driver->longPressRow(table, IndexPath{0, 0})));
  alert = std::dynamic_pointer_cast<AFSAlertView>(driver->topPanel());
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->tag(), AnyFileSelector::kAlertSelectDirTag);
  EXPECT_EQ(alert->title(), strings.text("altdlg_selected_directory_title"));
  ASSERT_TRUE(fvtest::succeeded(driver->tap(strings.text("btn_cancel"))));
  driver->settle();
  EXPECT_FALSE(browser->longPressedIndexPath());
  EXPECT_EQ(browser->selectedAssetsCount(), 1);
}

TEST_F(AnyFileSelectorTest, OpeningAFolderPushesABrowserWithTicksOfItsOwn) {
  file("photos/inner.txt", 7);
  file("top.txt");
  auto browser = openBrowser();
  ASSERT_TRUE(browser);
  tick(*browser, "top.txt");

  // Row 0 is the "photos" directory. Its alert's btn_open pushes a second browser instead of
  // ticking.
  ASSERT_TRUE(fvtest::succeeded(driver->longPressRow(*browser->mainTableView(), IndexPath{0, 0})));
  ASSERT_TRUE(fvtest::succeeded(driver->tap(strings.text("btn_open"))));
  driver->settle();
  auto inner = std::dynamic_pointer_cast<AnyFileSelector>(app->navigation->topViewController());
  ASSERT_TRUE(inner);
  ASSERT_NE(inner, browser);
  waitForListing(*inner);
  // The inner browser is rooted at the subdirectory, and its header names the directory.
  EXPECT_EQ(inner->rootPath(), downloads + "/photos");
  EXPECT_EQ(inner->titleForHeaderInSection(*inner->mainTableView(), 0), "photos");
  EXPECT_EQ(names(*inner), std::vector<std::string>{"inner.txt"});
  // The inner browser starts with no ticks, even though the outer one has one.
  EXPECT_EQ(inner->selectedAssetsCount(), 0);
  EXPECT_FALSE(inner->btnSend()->isEnabled());
  tick(*inner, "inner.txt");
  // Ticking the 7-byte inner file totals 7 bytes, inside the inner browser only.
  EXPECT_EQ(inner->selectedTotalSize(), 7);

  ASSERT_TRUE(fvtest::succeeded(driver->tapBack()));
  driver->settle();
  EXPECT_EQ(app->navigation->topViewController(), browser);
  // Back on the outer browser, its totals are still one 10-byte file; the inner tick did not leak
  // out.
  EXPECT_EQ(browser->selectedAssetsCount(), 1);
  EXPECT_EQ(browser->selectedTotalSize(), 10);
}

TEST_F(AnyFileSelectorTest, PreviewShowsAnImageAndRefusesAnUnknownTypeAndOpenInWithoutTakers) {
  // A real 40×30 PNG is written so that the preview has an image it can open.
  platform::media_fixtures::writeFile(
      downloads + "/picture.png",
      *platform::Image(platform::media_fixtures::bands(40, 30, {platform::media_fixtures::kBlue})).pngData());
  file("data.qqq");
  auto browser = openBrowser();
  ASSERT_TRUE(browser);
  // "data.qqq" sorts before "picture.png", so row 0 has the unknown type and row 1 the image.
  ASSERT_EQ(names(*browser), (std::vector<std::string>{"data.qqq", "picture.png"}));

  // Previewing a file of an unknown type is refused with the no-support alert, which the test
  // dismisses before going on.
  ASSERT_TRUE(fvtest::succeeded(driver->longPressRow(*browser->mainTableView(), IndexPath{0, 0})));
  ASSERT_TRUE(fvtest::succeeded(driver->tap(strings.text("btn_preview"))));
  driver->settle();
  auto refusal = std::dynamic_pointer_cast<platform::AlertView>(driver->topPanel());
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->message(), strings.text("altdlg_no_support_message"));
  ASSERT_TRUE(fvtest::succeeded(driver->tap(strings.text("btn_confirm"))));
  driver->settle();

  // No application here takes files, so "open in" is refused the same way.
  ASSERT_TRUE(fvtest::succeeded(driver->longPressRow(*browser->mainTableView(), IndexPath{0, 1})));
  ASSERT_TRUE(fvtest::succeeded(driver->tap(strings.text("btn_openin"))));
  driver->settle();
  refusal = std::dynamic_pointer_cast<platform::AlertView>(driver->topPanel());
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->message(), strings.text("altdlg_no_support_message"));
  ASSERT_TRUE(fvtest::succeeded(driver->tap(strings.text("btn_confirm"))));
  driver->settle();

  // Previewing the PNG pushes the document preview and clears the long-pressed row.
  ASSERT_TRUE(fvtest::succeeded(driver->longPressRow(*browser->mainTableView(), IndexPath{0, 1})));
  ASSERT_TRUE(fvtest::succeeded(driver->tap(strings.text("btn_preview"))));
  driver->settle();
  EXPECT_EQ(driver->topScreen()->screenName(), "DocumentPreview");
  EXPECT_FALSE(browser->longPressedIndexPath());
}

TEST_F(AnyFileSelectorTest, SendHandsTheTickedEntriesInListOrderAndComingBackDisablesSend) {
  // The files are made out of name order to show that the listing sorts them: dir first, then a, b
  // and c.
  file("b.txt");
  file("a.txt");
  file("c.txt");
  file("dir/x.txt");
  auto browser = openBrowser();
  ASSERT_TRUE(browser);
  ASSERT_EQ(names(*browser), (std::vector<std::string>{"dir", "a.txt", "b.txt", "c.txt"}));
  // The entries are ticked out of list order. The directory's one file, plus a.txt and c.txt,
  // makes 3 files and 30 bytes.
  tick(*browser, "c.txt");
  tick(*browser, "dir");
  tick(*browser, "a.txt");
  ASSERT_EQ(browser->selectedAssetsCount(), 3);
  save("browser-ticked.png");
  const std::string printed = driver->printScreen();
  std::cout << printed;
  EXPECT_NE(printed.find("30 bytes selected (3 files)"), std::string::npos);

  // The summary sits against the right edge, above the table's bottom, as
  // wide as its text and 16 points more.
  const auto& label = *browser->lblSelectedFilesInfo();
  // The label's text is measured in a 600×52 box with the label's own font and line breaking, as
  // the layout is expected to size it.
  const platform::Size text = platform::textSize(label.text(), label.font(), platform::Size{600, 52},
                                                 label.lineBreakMode());
  const platform::Rect table = browser->mainTableView()->frame();
  // The label is its text's width plus 16, its right edge meets the view's right edge, and its top
  // sits two text heights above the table's bottom.
  EXPECT_DOUBLE_EQ(label.frame().width(), text.width + 16);
  EXPECT_DOUBLE_EQ(label.frame().maxX(), browser->view()->bounds().width());
  EXPECT_DOUBLE_EQ(label.frame().minY(), table.maxY() - 2 * text.height);

  // The select-file click counter must go up by exactly one per Send.
  const int clicksBefore = fvtest::recordedClicks(AnyFileSelector::kClickSelectFile);
  ASSERT_TRUE(fvtest::succeeded(driver->tap(strings.text("btn_send"))));
  driver->settle();
  auto sendTo = std::dynamic_pointer_cast<SendTo>(app->navigation->topViewController());
  ASSERT_TRUE(sendTo);
  std::vector<std::string> handed;
  for (const auto& info : sendTo->selectedAnyFiles()) handed.push_back(info.name());
  // The ticked entries are handed over in list order, not tick order, and the directory goes as
  // one entry rather than its files.
  EXPECT_EQ(handed, (std::vector<std::string>{"dir", "a.txt", "c.txt"})) << "a directory goes as one entry";
  EXPECT_EQ(fvtest::recordedClicks(AnyFileSelector::kClickSelectFile), clicksBefore + 1);

  // The send screen is popped without animation, so a single settle brings the browser back on
  // top.
  app->navigation->popViewController(false);
  driver->settle();
  EXPECT_EQ(app->navigation->topViewController(), browser);
  EXPECT_EQ(browser->selectedAssetsCount(), 3) << "the ticks stay";
  // The ticks and count stay after coming back, while Send stays disabled until the next tick.
  EXPECT_FALSE(browser->btnSend()->isEnabled()) << "until the next tick redraws the summary";
  EXPECT_TRUE(browser->btnEdit()->isEnabled());
}

TEST_F(AnyFileSelectorTest, ThumbnailsArriveForVisibleRowsWhileTheLoaderAsksFromItsThread) {
  // Twenty-four 24×24 PNGs are written as img00 to img23. The zero padding keeps name order equal
  // to numeric order, so row 23 is the last row.
  for (int i = 0; i < 24; ++i)
    platform::media_fixtures::writeFile(
        downloads + "/img" + (i < 10 ? "0" : "") + std::to_string(i) + ".png",
        *platform::Image(platform::media_fixtures::bands(24, 24, {platform::media_fixtures::kRed,
                                                                  platform::media_fixtures::kGreen}))
             .pngData());
  auto browser = openBrowser();
  ASSERT_TRUE(browser);
  auto& table = *browser->mainTableView();
  const auto visible = table.indexPathsForVisibleRows();
  ASSERT_FALSE(visible.empty());
  // Fewer visible rows than files means some thumbnails are needed only after scrolling.
  ASSERT_LT(visible.size(), 24u);

  // Asked from another thread, as the loader does, while the main thread
  // reloads and scrolls.
  std::atomic<bool> asking = true;
  std::atomic<int> answers = 0;
  std::thread asker([&] {
    while (asking) {
      browser->isVisibleRow(IndexPath{0, 0});
      ++answers;
    }
  });
  // The asker is under way before the main thread reloads and scrolls.
  EXPECT_TRUE(fvtest::waitForBackground([&] { return answers > 0; })) << "the asking thread never asked";
  EXPECT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    for (const auto& path : table.indexPathsForVisibleRows()) {
      auto cell = table.cellForRowAtIndexPath(path);
      // A visible row without a cell or without an image keeps the wait going.
      if (!cell || !cell->imageView()->image()) return false;
    }
    return true;
  })) << "every visible row shows its thumbnail";
  EXPECT_TRUE(browser->isVisibleRow(visible.front()));
  // Row 23 is off screen until the scroll, after which `isVisibleRow` reports it.
  EXPECT_FALSE(browser->isVisibleRow(IndexPath{0, 23}));
  ASSERT_TRUE(fvtest::succeeded(driver->scrollTo(table, IndexPath{0, 23})));
  EXPECT_TRUE(browser->isVisibleRow(IndexPath{0, 23}));
  // The thread must stop and be joined before `browser` and `answers`, which the lambda captures
  // by reference, go out of scope.
  asking = false;
  asker.join();
  EXPECT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    // After the scroll, row 23's thumbnail must arrive too.
    auto cell = table.cellForRowAtIndexPath(IndexPath{0, 23});
    return cell && cell->imageView()->image();
  }));
}

TEST_F(AnyFileSelectorTest, AListingThatEndsAfterTheScreenLeftIsDropped) {
  // Fifty entries make the listing take long enough to outlast the screen.
  for (int i = 0; i < 50; ++i) file("f" + std::to_string(i));
  std::weak_ptr<AnyFileSelector> gone;
  std::shared_ptr<HistoryThumbnailManager> loader;
  {
    // The browser is made directly, not pushed, so the block's end drops the only strong reference
    // while the listing may still be running.
    auto browser = std::make_shared<AnyFileSelector>();
    browser->loadDataWithRoot(downloads, std::nullopt);
    // Keeping the thumbnail manager lets the test watch the listing thread's hold on it.
    loader = browser->historyThumbnailManager();
    gone = browser;
  }
  // The screen expires right at the block's end, before the listing finishes.
  EXPECT_TRUE(gone.expired()) << "the listing holds the screen weakly";
  // The listing's thread lets go of the loader when it is done; what it
  // posted then finds no screen.
  // (Waited for here, not on the loop: the thread lets go after its post
  // may already have woken the loop.)
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (loader.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(loader.use_count(), 1);
  // Running the posted work delivers the listing's result, which must find the screen gone and do
  // nothing.
  fvtest::runDueWork();
}

}  // namespace
}  // namespace fv
