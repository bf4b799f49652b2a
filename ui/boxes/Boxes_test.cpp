// The history boxes, presented from a screen on the main stack as the
// option menu opens them: what each lists, how it groups and purges, and
// what its rows and headers do. The key server is the local one, on the
// manual clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "analytics/LMA.h"
#include "data/db/HistoryDBUtils.h"
#include "data/DataTestSupport.h"
#include "platform/device/Device.h"
#include "platform/media/Image.h"
#include "platform/ui/controls/Pasteboard.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/views/Window.h"
#include "transfer/tasks/DeleteKeyTaskManager.h"
#include "transfer/TransferTestSupport.h"
#include "ui/frame/BaseController.h"
#include "ui/boxes/BoxScreens.h"
#include "data/prefs/PrefManager.h"
#include "ui/boxes/ReceivedBoxViewController.h"
#include "ui/send/SendTo.h"
#include "ui/boxes/Sent2ServerBoxViewController.h"
#include "ui/boxes/SentImmediatelyViewController.h"
#include "ui/share/ShareKeySend2Server.h"
#include "widgets/PGProgressHUD.h"
#include "ui/UiTestSupport.h"

namespace fv {
namespace {

using platform::IndexPath;

// An application whose main stack holds one plain screen.
using BoxesApp = fvtest::SessionStackApp<BaseController>;

// Each test gets the three box makers installed, the two send makers replaced by recorders,
// English strings, a usage record, a UI driver and a fresh app whose root screen opens the boxes.
// The destructor then checks that no string key went untranslated and that the driver refused
// nothing.
class BoxesTest : public fvtest::DeviceTest {
 protected:
  BoxesTest() {
    // The box makers are installed here for every test, and for the subclasses, before any box is
    // opened.
    installBoxScreens(fv::LaterScreens::shared());
    // Records each send screen a box asks for, under a made text the tests compare. The text is
    // "send", then each file's name from names (or its path when it has no name), then the asset
    // and contact counts, as in "send a.txt (0 assets, 0 contacts)".
    fv::LaterScreens::shared().sendToWithItems = [this](const std::vector<std::string>& files,
                                                        const std::vector<platform::Asset>& assets,
                                                        const std::vector<platform::Person>& contacts,
                                                        const std::map<std::string, std::string>& names) {
      std::string made = "send";
      for (const auto& file : files) {
        const auto name = names.find(file);
        made += " " + (name == names.end() ? file : name->second);
      }
      made += " (" + std::to_string(assets.size()) + " assets, " + std::to_string(contacts.size()) + " contacts)";
      auto screen = std::make_shared<fvtest::StandInScreen>(made);
      // Kept in later.screens, so a test can take the last screen made and check that it became
      // the top screen.
      later.screens.push_back(screen);
      return std::shared_ptr<platform::ViewController>(screen);
    };
    fv::LaterScreens::shared().sendKey = [this](const std::string& key) {
      // Key sends are recorded the same way, with the made text "send key " followed by the key.
      auto screen = std::make_shared<fvtest::StandInScreen>("send key " + key);
      later.screens.push_back(screen);
      return std::shared_ptr<platform::ViewController>(screen);
    };
  }
  ~BoxesTest() override {
    EXPECT_EQ(platform::Bundle::main().missingLocalizedKeys(), std::vector<std::string>{});
    EXPECT_EQ(driver->refusals(), std::vector<std::string>{});
    // The driver and the session go before the analytics reset, so nothing they still hold reports
    // into a fresh LMA.
    driver.reset();
    app->session.reset();
    LMA::sharedInstance().reset();
    // The device is shared, so a test that launched as a tablet would otherwise leave the next
    // test on a tablet.
    platform::Device::current().setUserInterfaceIdiom(platform::InterfaceIdiom::Phone);
  }

  void launch(platform::InterfaceIdiom idiom = platform::InterfaceIdiom::Phone) {
    // The idiom is set before launch, so the app starts up as that kind of device.
    platform::Device::current().setUserInterfaceIdiom(idiom);
    ASSERT_TRUE(driver->launch(app));
    driver->settle();
  }

  // The box the root presents now, of type T.
  template <class T>
  std::shared_ptr<T> shownBox() const {
    // A box is presented inside a navigation controller of its own, so the box is that
    // controller's top screen. The result is nullptr when nothing, or some other kind of screen,
    // is presented.
    auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(app->root->presentedViewController());
    return navigation ? std::dynamic_pointer_cast<T>(navigation->topViewController()) : nullptr;
  }

  // Waits until the box has read the history (at once on a phone, through
  // a background queue on a tablet).
  template <class T>
  std::shared_ptr<T> openBox(void (BaseController::*show)()) {
    ((*app->root).*show)();
    driver->settle();
    auto box = shownBox<T>();
    // EXPECT rather than ASSERT, because gtest's ASSERT can only return from a function returning
    // void. Callers assert on the box returned.
    EXPECT_TRUE(box);
    return box;
  }

  // A finished upload row: key, file, when it was parked and until when.
  static void parked(const std::string& key, const std::string& path, std::int64_t at, std::int64_t until,
                     const std::string& length = "10") {
    // A finished record of the upload type. Its times are seconds kept as strings, its length
    // defaults to 10, and its link is the one the share test reads back.
    HistoryRecord r = fvtest::finishedHistoryRecord(key, "UPLOAD_TO_SERVER", path);
    r.transferredDatetime = std::to_string(at);
    r.expiresTime = std::to_string(until);
    r.length = length;
    r.link = "https://keys.example/" + key;
    // An ASSERT in a void helper ends only this helper when it fails. The test carries on unless
    // the caller checks.
    ASSERT_TRUE(HistoryDBUtils::insertWithKey(r));
  }

  // A finished send to devices: key, file, when.
  static void sent(const std::string& key, const std::string& path, std::int64_t at) {
    HistoryRecord r = fvtest::finishedHistoryRecord(key, "SEND_TO_DEVICES", path);
    r.transferredDatetime = std::to_string(at);
    ASSERT_TRUE(HistoryDBUtils::insertWithKey(r));
  }

  // A finished receive: key, file, when.
  static void received(const std::string& key, const std::string& path, std::int64_t at) {
    HistoryRecord r = fvtest::finishedHistoryRecord(key, "RECEIVE", path);
    r.transferredDatetime = std::to_string(at);
    ASSERT_TRUE(HistoryDBUtils::insertWithKey(r));
  }

  // A received file in the download directory.
  std::string download(const std::string& name) {
    const std::string path = PrefManager::getDownloadPath() + "/" + name;
    // Five bytes, "hello", which the preview test then looks for on screen.
    fvtest::writeFileCreatingDirectory(path, platform::ByteView(reinterpret_cast<const std::uint8_t*>("hello"), 5));
    return path;
  }

  // Each received group as "name name ...".
  static std::vector<std::string> filesOf(const BoxGroups& groups) {
    std::vector<std::string> out;
    for (const auto& group : groups) {
      std::string line;
      // Names every row of each group, the first row included, with nothing before the names.
      for (const auto& row : group) line += (line.empty() ? "" : " ") + boxRowText(row, "FILE_NAME");
      out.push_back(line);
    }
    return out;
  }

  // A file in the documents directory.
  std::string document(const std::string& name) {
    // Same five-byte file, but under the sandbox's documents directory, for the sent-items tests.
    const std::string path = sandbox.sandbox().documentsDirectory() + "/" + name;
    fvtest::writeFileCreatingDirectory(path, platform::ByteView(reinterpret_cast<const std::uint8_t*>("hello"), 5));
    return path;
  }

  // Each group as "KEY: name name ..." (the header's key, then the files).
  static std::vector<std::string> groupsOf(const BoxGroups& groups) {
    std::vector<std::string> out;
    for (const auto& group : groups) {
      // Relies on every group being non-empty. front() is the header and supplies the key, and the
      // items start at index 1.
      std::string line = boxRowText(group.front(), "KEY") + ":";
      for (std::size_t i = 1; i < group.size(); ++i) line += " " + boxRowText(group[i], "FILE_NAME");
      out.push_back(line);
    }
    return out;
  }

  static std::int64_t now() {
    // Whole seconds from the current clock, so rows made from it are judged against the same time
    // the boxes read.
    return static_cast<std::int64_t>(platform::Clock::current()->now().secondsSince1970);
  }

  void save(const std::string& name) {
    // Saves a PNG of the screen under the sample path, so the layout can be looked at.
    EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath(name).string())));
  }

  // Send on the received box's first row, confirmed.
  void sendFirstReceivedRow(ReceivedBoxViewController& box) {
    // In the received box, row {0,0} is a file row (an item cell) with the Send button.
    auto cell = std::dynamic_pointer_cast<ReceivedBoxItemCell>(box.mainTableView()->cellForRowAtIndexPath(IndexPath{0, 0}));
    ASSERT_TRUE(cell);
    ASSERT_TRUE(fvtest::succeeded(driver->tap(*cell->btnUpload())));
    // Sending asks for confirmation in a panel, and the test confirms it.
    ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton(strings.text("btn_confirm"))));
  }

  fvtest::ScopedUsageRecord usageRecord;
  fvtest::ScopedEnglishStrings strings;
  fvtest::ScopedStandInScreens later;
  std::unique_ptr<platform::UiDriver> driver = std::make_unique<platform::UiDriver>();
  std::shared_ptr<BoxesApp> app = std::make_shared<BoxesApp>();
};

// --- The box of keys on the server

TEST_F(BoxesTest, ServerBoxLeavesOutAndPurgesExactlyTheExpiredUploadsAndGroupsRunsOfOneKey) {
  // Every time is relative to one reading of now, so the expiry cases sit exactly where the box
  // draws its line.
  const std::int64_t t = now();
  // Oldest first; the box lists newest first.
  parked("1111", "/docs/a.jpg", t - 500, t);            // expires this very second
  parked("2222", "/docs/b.jpg", t - 400, t + 600);
  parked("1111", "/docs/a.jpg", t - 300, t + 900);      // a later upload of the same key and file
  parked("1111", "/docs/c.jpg", t - 300, t + 900);
  parked("2222", "/docs/d.jpg", t - 200, t + 600);
  parked("3333", "/docs/e.jpg", t - 100, t + 1);
  launch();
  auto box = openBox<Sent2ServerBoxViewController>(&BaseController::showSent2ServerBox);
  ASSERT_TRUE(box);

  // Newest first: e (3333) comes first, then d (2222), then a and c of 1111 (both at t-300), then
  // b (2222). The t-500 row expired at t and is gone. 2222 shows up twice because 1111 lies
  // between its rows.
  EXPECT_EQ(groupsOf(box->historys()),
            (std::vector<std::string>{"3333: e.jpg", "2222: d.jpg", "1111: a.jpg c.jpg", "2222: b.jpg"}))
      << "a run of one key is one group; a key split by another forms two";
  EXPECT_EQ(boxRowText(box->historys()[2][0], "FILE_NAME"), "a.jpg") << "the header is the run's newest row";
  EXPECT_EQ(boxRowText(box->historys()[2][0], "MODE"), "HEADER");
  // Both remaining 1111 rows expire at t+900, so the purge removed the expired row alone and not
  // every row of that key and file.
  EXPECT_EQ(HistoryDBUtils::query({"EXPIRES_TIME"}, "1111"),
            (std::vector<std::vector<std::string>>{{std::to_string(t + 900)}, {std::to_string(t + 900)}}))
      << "only the expired row went; the later upload of the same file kept its row";
  EXPECT_TRUE(box->lblNoData()->isHidden());

  const std::string text = driver->printScreen();
  for (const char* shown : {"Files on the server", "key \"3333\"", "button \"Share\""})
    EXPECT_NE(text.find(shown), std::string::npos) << shown << " in\n" << text;
  // Each group's key is read once, in its first row; the band above it
  // only parts the groups.
  for (const char* key : {"3333", "2222", "1111"}) {
    // No section title carries a key. Each key is read from the header row of its group.
    EXPECT_EQ(text.find("section \"" + std::string(key) + "\""), std::string::npos) << key << " in\n" << text;
  }
  // A title of one space gives each section a header band with no text in it.
  EXPECT_EQ(box->titleForHeaderInSection(*box->mainTableView(), 0), std::optional<std::string>(" "));
  save("server-box.png");
}

// A box that writes down which rows the table asked for.
class ListeningServerBox : public Sent2ServerBoxViewController {
 public:
  // Records each path before building the cell the usual way, so a test can see which rows the
  // table asked for.
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView& table,
                                                                 const IndexPath& path) override {
    asked.push_back(path);
    return Sent2ServerBoxViewController::cellForRowAtIndexPath(table, path);
  }
  std::vector<IndexPath> asked;
};

TEST_F(BoxesTest, AReadyThumbnailReloadsOnlyItsOwnVisibleRow) {
  const std::string photo = sandbox.sandbox().documentsDirectory() + "/photo.png";
  // A real 40 by 30 PNG, so the thumbnail manager has an image to make.
  fvtest::writeFileCreatingDirectory(photo, *platform::Image(*platform::Bitmap::create(40, 30)).pngData());
  const std::int64_t t = now();
  // Eight older keys, each a group of its own. With the photo newest, they fill sections 1 to 8,
  // and the last of them is off screen, as the test checks.
  for (int i = 0; i < 8; ++i) parked(std::to_string(9000 + i), "/docs/gone" + std::to_string(i) + ".txt", t - 100 + i, t + 600);
  parked("1234", photo, t, t + 600);  // newest: the first group, on screen
  launch();
  auto box = std::make_shared<ListeningServerBox>();
  app->root->presentInNavigation(box);
  driver->settle();
  // Section 0, row 1: row 0 is the header and row 1 is the photo's file row.
  const IndexPath photoRow{0, 1};
  auto photoCell = [&] {
    return std::dynamic_pointer_cast<HistoryItemCell>(box->mainTableView()->cellForRowAtIndexPath(photoRow));
  };
  ASSERT_TRUE(photoCell());
  // The file row of the last, oldest group.
  const IndexPath offScreen{8, 1};
  EXPECT_FALSE(box->isVisibleRow(offScreen));
  // Cleared once the box is up, so only the cells asked for while thumbnails arrive are checked.
  box->asked.clear();
  // Settles on each pass, because a ready thumbnail reaches the table only through a post to the
  // main run loop.
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    return photoCell()->imageView()->image() && box->historyThumbnailManager()->getImage(photo);
  }));
  for (const auto& path : box->asked) {
    // Each ready thumbnail redraws its own file row, and only while visible.
    EXPECT_TRUE(box->isVisibleRow(path)) << path.description();
    EXPECT_GE(path.row, 1) << "no header is drawn again";
  }

  box->asked.clear();
  // An off-screen row first, then a visible one. Only the visible row should lead the table to ask
  // for a cell.
  box->tableViewReload(offScreen);
  box->tableViewReload(photoRow);
  EXPECT_EQ(box->asked, std::vector<IndexPath>{photoRow}) << "a row off screen is not reloaded";
}

TEST_F(BoxesTest, AnEmptyServerBoxSaysSo) {
  // The only row expires at now, so the box purges it and has nothing left to list.
  parked("1111", "/docs/a.jpg", now() - 10, now());
  launch();
  auto box = openBox<Sent2ServerBoxViewController>(&BaseController::showSent2ServerBox);
  ASSERT_TRUE(box);
  EXPECT_TRUE(box->historys().empty());
  EXPECT_FALSE(box->lblNoData()->isHidden());
  EXPECT_EQ(box->lblNoData()->text(), strings.text("sent2server_box_nodata"));
  EXPECT_TRUE(HistoryDBUtils::query({"KEY"}, "1111").empty());
}

TEST_F(BoxesTest, AReusedHeaderShowsOnlyItsNewKey) {
  // One header cell is given keys of eight letters, then three letters, then no key, as a reused
  // cell would be.
  auto cell = std::make_shared<Sent2ServerBoxHeaderCell>();
  cell->setKey("12345678");
  cell->setKey("987");
  cell->setKey(std::nullopt);
  std::string letters;
  // Counts only the letter labels that are still subviews of viewKey, so letters left over from
  // the longer key would show up here.
  for (const auto& view : cell->viewKey()->subviews())
    for (const auto& label : cell->keyLabels())
      if (view == label) letters += label->text();
  EXPECT_EQ(letters, "987");
  EXPECT_EQ(cell->key(), "987");
  ASSERT_EQ(cell->keyLabels().size(), 3u);
  // Letters start at (8, 9), and each one begins where the one before it ends.
  EXPECT_EQ(cell->keyLabels()[0]->frame().minX(), 8);
  EXPECT_EQ(cell->keyLabels()[0]->frame().minY(), 9);
  EXPECT_EQ(cell->keyLabels()[1]->frame().minX(), cell->keyLabels()[0]->frame().maxX());
}

TEST_F(BoxesTest, CopyPutsTheKeyOnTheClipboardAndItsConfirmationGoesAfterTwoSeconds) {
  parked("4444", "/docs/a.jpg", now() - 10, now() + 600);
  launch();
  auto box = openBox<Sent2ServerBoxViewController>(&BaseController::showSent2ServerBox);
  ASSERT_TRUE(box);
  ASSERT_TRUE(fvtest::succeeded(driver->tap("Copy")));
  EXPECT_EQ(platform::Pasteboard::general()->string(), "4444");
  ASSERT_TRUE(driver->topPanel());
  // Advancing 1.9 s and then 0.2 s more brackets the two seconds the confirmation stays up.
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(1.9))));
  EXPECT_TRUE(driver->topPanel()) << "still up before 2 s";
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.2))));
  EXPECT_FALSE(driver->topPanel());
}

TEST_F(BoxesTest, ShareUsesOneSharerWithTheSizeOfTheKeysSucceededFiles) {
  // Key 4444 has lengths 1000 and 234, which add up to the 1234 the sharer reports. Key 5555's
  // 99999 must not be counted.
  parked("4444", "/docs/a.jpg", now() - 20, now() + 600, "1000");
  parked("4444", "/docs/b.jpg", now() - 10, now() + 600, "234");
  parked("5555", "/docs/c.jpg", now() - 30, now() + 600, "99999");
  launch();
  auto box = openBox<Sent2ServerBoxViewController>(&BaseController::showSent2ServerBox);
  ASSERT_TRUE(box);
  auto header = std::dynamic_pointer_cast<Sent2ServerBoxHeaderCell>(
      box->mainTableView()->cellForRowAtIndexPath(IndexPath{0, 0}));
  ASSERT_TRUE(header);
  ASSERT_EQ(header->key(), "4444");
  // Pressed directly, twice. The second press has to hand back the sharer made by the first.
  header->btnSharePressed(*header->btnShare());
  auto sharer = header->shareKeySend2Server();
  ASSERT_TRUE(sharer);
  EXPECT_EQ(sharer->fileSize(), 1234u);
  EXPECT_EQ(sharer->key(), "4444");
  EXPECT_EQ(sharer->fullUrl(), "https://keys.example/4444");
  header->btnSharePressed(*header->btnShare());
  EXPECT_EQ(header->shareKeySend2Server(), sharer) << "made once, kept";
}

TEST_F(BoxesTest, SendKeyClosesTheBoxAndOpensTheSendKeyScreen) {
  parked("4444", "/docs/a.jpg", now() - 10, now() + 600);
  launch();
  ASSERT_TRUE(openBox<Sent2ServerBoxViewController>(&BaseController::showSent2ServerBox));
  ASSERT_TRUE(fvtest::succeeded(driver->tap("Send")));
  driver->settle();
  ASSERT_FALSE(later.screens.empty());
  EXPECT_EQ(later.screens.back()->made, "send key 4444");
  auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(app->root->presentedViewController());
  ASSERT_TRUE(navigation);
  // The send-key screen ends on top of the navigation controller the root presents.
  EXPECT_EQ(navigation->topViewController(), later.screens.back());
}

// Deletes `key` from the box through its header, confirming, and waits for
// the outcome's alert.
class ServerBoxDeletionTest : public BoxesTest {
 protected:
  // Taps Delete and checks the confirmation title, then confirms. While the server holds the
  // request, it checks the state shown mid-way, then runs the deletion to its end.
  void deleteThroughHeader(Sent2ServerBoxViewController& box, const std::string& key) {
    ASSERT_TRUE(fvtest::succeeded(driver->tap("Delete")));
    auto alert = std::dynamic_pointer_cast<platform::AlertView>(driver->topPanel());
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "Delete the key " + key + "?");
    // The server holds the deletion until the test has seen it under way.
    server.delayNext("key/delete/", platform::Duration(1));
    ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton(strings.text("btn_confirm"))));
    // The deleter reports deleting right after the confirmation, before any answer has come.
    EXPECT_TRUE(box.sent2ServerBoxDeleteKey()->isDeleting());
    // Every header is checked. Only the deleted key's header swaps its Delete button for a running
    // spinner.
    for (int section = 0; section < static_cast<int>(box.historys().size()); ++section) {
      auto header = std::dynamic_pointer_cast<Sent2ServerBoxHeaderCell>(
          box.mainTableView()->cellForRowAtIndexPath(IndexPath{section, 0}));
      ASSERT_TRUE(header);
      const bool deleting = header->key() == key;
      EXPECT_EQ(header->btnDelete()->isHidden(), deleting) << "only the deleted key's header shows only its spinner";
      EXPECT_EQ(header->activityIndicator()->isAnimating(), deleting);
    }
    // The clock moves on only once the server holds the deletion: moved
    // before the request arrives, it would leave the request to the
    // client's 10 s timeout and the retries.
    ASSERT_TRUE(server.waitForDelayed(1, std::chrono::seconds(10))) << "the server never held the deletion";
    // One second, the length of the hold the server was told to keep.
    time.advance(1);
    // Runs the delete task on the test clock until the deleter stops deleting. The task is the
    // first running container's, or none once that list is empty.
    fvtest::runTasksUntil(
        time, [&] { return !box.sent2ServerBoxDeleteKey()->isDeleting(); },
        fvtest::ManagedTask{[]() -> std::shared_ptr<BaseTask> {
          auto running = DeleteKeyTaskManager::sharedInstance()->deleteKeyTaskContainerList();
          return running.empty() ? nullptr : running.front()->deleteKeyTask();
        }});
    driver->settle();
  }
};

TEST_F(ServerBoxDeletionTest, ASuccessReopensTheBoxOnAPhone) {
  // Signing in and making a key on the local server gives a key whose deletion the server can
  // carry out.
  signIn();
  const std::string key = createKey();
  parked(key, "/docs/a.jpg", now() - 10, now() + 600);
  launch();
  auto box = openBox<Sent2ServerBoxViewController>(&BaseController::showSent2ServerBox);
  ASSERT_TRUE(box);
  deleteThroughHeader(*box, key);
  ASSERT_TRUE(box->sent2ServerBoxDeleteKey()->alertSuccess());
  EXPECT_EQ(box->sent2ServerBoxDeleteKey()->alertSuccess()->message(), "The key " + key + " is deleted.");
  // Confirming the success alert closes the box, and on a phone another box opens in its place.
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton(strings.text("btn_confirm"))));
  driver->settle();
  auto reopened = shownBox<Sent2ServerBoxViewController>();
  ASSERT_TRUE(reopened);
  // A different box object, and an empty one, since the key's only row has left the history.
  EXPECT_NE(reopened, box) << "closed and opened again";
  EXPECT_TRUE(reopened->historys().empty());
  EXPECT_TRUE(HistoryDBUtils::query({"KEY"}, key).empty());
}

TEST_F(ServerBoxDeletionTest, ASuccessRereadsTheSameBoxOnATablet) {
  signIn();
  const std::string key = createKey();
  parked(key, "/docs/a.jpg", now() - 10, now() + 600);
  parked("5555", "/docs/b.jpg", now() - 20, now() + 600);
  // On a tablet the history is read on a background queue, so the test pumps until both groups
  // have arrived.
  launch(platform::InterfaceIdiom::Pad);
  auto box = openBox<Sent2ServerBoxViewController>(&BaseController::showSent2ServerBox);
  ASSERT_TRUE(box);
  ASSERT_TRUE(fvtest::pumpUntil([&] { return box->historys().size() == 2; }));
  deleteThroughHeader(*box, key);
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton(strings.text("btn_confirm"))));
  ASSERT_TRUE(fvtest::pumpUntil([&] { return box->historys().size() == 1; }));
  // The same box is still shown, read again, and now holds only the other key's group.
  EXPECT_EQ(shownBox<Sent2ServerBoxViewController>(), box);
  EXPECT_EQ(groupsOf(box->historys()), std::vector<std::string>{"5555: b.jpg"});
}

TEST_F(ServerBoxDeletionTest, AFailureKeepsTheRowsAndClosesTheBox) {
  signIn();
  const std::string key = createKey();
  parked(key, "/docs/a.jpg", now() - 10, now() + 600);
  // The next three delete requests answer with status 500, so the deletion ends in failure.
  server.failNext("key/delete/", 3, 500);
  launch();
  auto box = openBox<Sent2ServerBoxViewController>(&BaseController::showSent2ServerBox);
  ASSERT_TRUE(box);
  deleteThroughHeader(*box, key);
  ASSERT_TRUE(box->sent2ServerBoxDeleteKey()->alertFailed());
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton(strings.text("btn_confirm"))));
  driver->settle();
  // After the failure alert, the box is closed and the key's row is still in the history.
  EXPECT_FALSE(app->root->presentedViewController());
  EXPECT_EQ(HistoryDBUtils::query({"KEY"}, key).size(), 1u);
}

TEST_F(BoxesTest, AnAnswerForAnotherKeyChangesNothing) {
  // A deleter on its own, asked to delete 1111 and then told of answers for 2222.
  auto deleter = Sent2ServerBoxDeleteKey::create();
  deleter->runWithKey("1111");
  deleter->deleteKeyTaskManagerOnSuccess("2222");
  deleter->deleteKeyTaskManagerOnFail("2222");
  // Answers for another key leave the deleter deleting, with no alert of either kind.
  EXPECT_TRUE(deleter->isDeleting());
  EXPECT_FALSE(deleter->alertSuccess());
  EXPECT_FALSE(deleter->alertFailed());
  EXPECT_FALSE(driver->topPanel());
}

// --- The received box

TEST_F(BoxesTest, ReceivesGroupByKeyAndTimeAndRowsOfGoneFilesLeaveTheHistory) {
  const std::int64_t t = now();
  const std::string a = download("a.txt"), b = download("b.txt"), c = download("c.txt");
  received("1111", a, t - 300);
  received("1111", b, t - 100);
  received("1111", c, t - 100);                          // the same receive as b
  received("1111", "/docs/gone.txt", t - 100);           // its file has gone
  received("2222", "assets-library://asset/IMG_9.JPG?id=9&ext=JPG", t - 50);  // an album item, even if gone
  launch();
  auto box = openBox<ReceivedBoxViewController>(&BaseController::showReceivedBox);
  ASSERT_TRUE(box);
  // Newest first: the album item (t-50) stands alone, then b and c, which share t-100, form one
  // group, then a at t-300. Rows split by time as well as by key, and the gone file is left out.
  EXPECT_EQ(filesOf(box->historys()), (std::vector<std::string>{"IMG_9.JPG?id=9&ext=JPG", "b.txt c.txt", "a.txt"}));
  // Three of the four 1111 rows remain. Only the row whose file is missing was deleted.
  EXPECT_TRUE(HistoryDBUtils::query({"KEY"}, "1111").size() == 3u) << "the gone file's row left the history";
  const std::string text = driver->printScreen();
  for (const char* shown : {"Received files", "label \"Photo album\"", "button \"Send\"", "button \"Delete\""})
    EXPECT_NE(text.find(shown), std::string::npos) << shown << " in\n" << text;
  save("received-box.png");
}

TEST_F(BoxesTest, AReceivedRowGivesTheNameTheWholeLineCutInItsMiddleAndShowsTheSizeWhole) {
  const std::int64_t t = now();
  // Names of different lengths and scripts. The two short "pushed" names must fit whole, and the
  // long ones are cut in their middle.
  const std::vector<std::string> names = {
      "pushed push-device-list.txt",
      "pushed push-send-key.txt",
      "A rather long name for the summer holiday photographs of 2014.jpg",
      "Φωτογραφίες από τις διακοπές στη Νάξο το καλοκαίρι.jpg",
      "夏休みの写真とビデオのまとめ、家族と友だちに送るもの.txt",
      "صور العطلة الصيفية على شاطئ البحر مع العائلة.png",
  };
  for (std::size_t i = 0; i < names.size(); ++i)
    received(std::to_string(1000 + i), download(names[i]), t - static_cast<std::int64_t>(i));
  launch();
  auto box = openBox<ReceivedBoxViewController>(&BaseController::showReceivedBox);
  ASSERT_TRUE(box);
  save("received-box-names.png");
  auto& table = *box->mainTableView();
  for (int section = 0; section < table.numberOfSections(); ++section) {
    // Each section is scrolled to first, so that its first cell exists.
    ASSERT_TRUE(fvtest::succeeded(driver->scrollTo(table, IndexPath{section, 0})));
    auto cell = std::dynamic_pointer_cast<ReceivedBoxItemCell>(table.cellForRowAtIndexPath(IndexPath{section, 0}));
    ASSERT_TRUE(cell);
    const auto& name = *cell->lblFileName();
    SCOPED_TRACE(name.text());
    EXPECT_EQ(name.lineBreakMode(), platform::LineBreakMode::TruncatingMiddle) << "the extension stays";
    // The name gets at least 60% of the table's width.
    EXPECT_GE(name.frame().width(), 0.6 * table.frame().width()) << "the name has the line";
    if (name.text().starts_with("pushed")) {
      EXPECT_LE(platform::textSize(name.text(), name.font()).width, name.frame().width()) << "shown whole";
    }
    const auto& size = *cell->lblFileLength();
    EXPECT_FALSE(size.text().empty());
    EXPECT_LE(platform::textSize(size.text(), size.font()).width, size.frame().width()) << "the size whole";
    // Neither button may overlap the name or the size, and each button's title must fit inside it.
    for (const auto& button : {cell->btnUpload(), cell->btnDelete()}) {
      EXPECT_FALSE(button->frame().intersects(name.frame()));
      EXPECT_FALSE(button->frame().intersects(size.frame()));
      EXPECT_LE(platform::textSize(button->currentTitle(), button->titleLabel()->font()).width,
                button->frame().width());
    }
  }
}

TEST_F(BoxesTest, APreviewOfANameOverAHundredAndTwentyCharactersIsTitledWithTheWholeNameAndCanBeLeft) {
  std::string greek;
  for (int i = 0; i < 11; ++i) greek += "Καλοκαίρι ";  // 110 characters, 2 bytes each but the spaces
  const std::vector<std::string> names = {
      "The whole set of photographs and notes from the summer holiday on Naxos, with the ferry times and the hotel bills, 2014.txt",
      greek + "Νάξος 2014.txt",
  };
  const auto characters = [](const std::string& text) {
    // Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. The
    // Greek name is therefore counted in characters, not in its larger number of bytes.
    return std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  };
  launch();
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // Checked first, so each case really is past 120 characters.
    ASSERT_GT(characters(name), 120);
    const std::string path = download(name);
    // Each pass adds one row and deletes it at the end, so this is the box's only row, at {0,0}.
    received("3000", path, now());
    auto box = openBox<ReceivedBoxViewController>(&BaseController::showReceivedBox);
    ASSERT_TRUE(box);
    ASSERT_TRUE(fvtest::succeeded(driver->tapRow(*box->mainTableView(), IndexPath{0, 0})));
    ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton(strings.text("btn_preview"))));
    // Allows up to 5 s for the preview screen to appear.
    ASSERT_TRUE(fvtest::succeeded(driver->runUntil(
        [&] { return driver->topScreen() && driver->topScreen()->screenName() == "DocumentPreview"; },
        platform::Duration(5))));
    EXPECT_EQ(driver->topScreen()->title(), name) << "the whole name is the title";
    const std::string text = driver->printScreen();
    EXPECT_NE(text.find("[Done]"), std::string::npos) << text;
    EXPECT_NE(text.find("hello"), std::string::npos) << "the file is shown: " << text;
    // The bar cuts the long title as it draws it; Done still takes the tap.
    ASSERT_TRUE(fvtest::succeeded(driver->tap("Done")));
    ASSERT_TRUE(fvtest::succeeded(driver->runUntil([&] { return shownBox<ReceivedBoxViewController>() != nullptr; },
                                                   platform::Duration(5))))
        << "the received box opens again after the preview";
    // The box is closed without animation and the row deleted, so the next name starts from an
    // empty history.
    app->root->dismissViewController(false);
    driver->settle();
    HistoryDBUtils::deleteWithKey("3000", path);
  }
}

TEST_F(BoxesTest, AnAlbumItemWhoseAssetIsGoneGivesTheNotFoundAlert) {
  // An assets-library path to an asset that does not exist.
  received("2222", "assets-library://asset/IMG_9.JPG?id=9&ext=JPG", now());
  launch();
  auto box = openBox<ReceivedBoxViewController>(&BaseController::showReceivedBox);
  ASSERT_TRUE(box);
  ASSERT_TRUE(fvtest::succeeded(driver->tapRow(*box->mainTableView(), IndexPath{0, 0})));
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    auto alert = std::dynamic_pointer_cast<platform::AlertView>(driver->topPanel());
    return alert && alert->title() == strings.text("not_exist");
  }));
  // One second more, for the HUD to fade out after the alert.
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(1))));
  EXPECT_EQ(box->hudProgress()->alpha(), 0) << "the HUD went with the answer";
}

TEST_F(BoxesTest, DeletingRemovesOnlyFilesInsideTheDownloadDirectory) {
  const std::int64_t t = now();
  const std::string inside = download("inside.txt");
  // Outside, though the row's path starts in the download directory.
  const std::string outsideFile = sandbox.sandbox().temporaryDirectory() + "/outside.txt";
  fvtest::writeFileCreatingDirectory(outsideFile, platform::ByteView(reinterpret_cast<const std::uint8_t*>("x"), 1));
  // Built as the download path followed by a relative path that climbs out through "..". It begins
  // with the download directory but leads outside it.
  const std::string outside =
      PrefManager::getDownloadPath() + "/" +
      std::filesystem::relative(outsideFile, PrefManager::getDownloadPath()).string();
  // Makes sure the path really does step out through a /../ part.
  ASSERT_NE(outside.find("/../"), std::string::npos);
  const std::string album = "assets-library://asset/IMG_9.JPG?id=9&ext=JPG";
  received("1111", inside, t - 30);
  received("2222", outside, t - 20);
  received("3333", album, t - 10);
  struct Case {
    std::string key;
    std::string path;
    bool fileStays;
  } cases[] = {{"3333", album, true}, {"2222", outside, true}, {"1111", inside, false}};
  launch(platform::InterfaceIdiom::Pad);  // the box stays and reads itself again
  auto box = openBox<ReceivedBoxViewController>(&BaseController::showReceivedBox);
  ASSERT_TRUE(box);
  ASSERT_TRUE(fvtest::pumpUntil([&] { return box->historys().size() == 3; }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto cell = std::dynamic_pointer_cast<ReceivedBoxItemCell>(box->mainTableView()->cellForRowAtIndexPath(IndexPath{0, 0}));
    ASSERT_TRUE(cell);
    ASSERT_EQ(cell->filePath(), c.path);
    // Each deletion should leave one group fewer.
    const std::size_t left = box->historys().size() - 1;
    ASSERT_TRUE(fvtest::succeeded(driver->tap(*cell->btnDelete())));
    ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton(strings.text("btn_confirm"))));
    ASSERT_TRUE(fvtest::pumpUntil([&] { return box->historys().size() == left; }));
    EXPECT_TRUE(HistoryDBUtils::query({"KEY"}, c.key).empty());
    // An album path is not a file on disk, so only the other two cases check for the file.
    if (!platform::startsWith(c.path, "assets-library://")) {
      EXPECT_EQ(platform::FileManager::fileExists(c.path), c.fileStays);
    }
  }
}

TEST_F(BoxesTest, AReceivedFileThatCannotBeRemovedKeepsItsRow) {
  const std::string file = download("stuck.txt");
  received("1111", file, now());
  launch(platform::InterfaceIdiom::Pad);  // the box would read itself again after a deletion
  auto box = openBox<ReceivedBoxViewController>(&BaseController::showReceivedBox);
  ASSERT_TRUE(box);
  ASSERT_TRUE(fvtest::pumpUntil([&] { return box->historys().size() == 1; }));
  const auto confirmDelete = [&] {
    auto cell = std::dynamic_pointer_cast<ReceivedBoxItemCell>(box->mainTableView()->cellForRowAtIndexPath(IndexPath{0, 0}));
    ASSERT_TRUE(cell);
    ASSERT_TRUE(fvtest::succeeded(driver->tap(*cell->btnDelete())));
    ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton(strings.text("btn_confirm"))));
    driver->settle();
  };
  {
    // Makes removal of this path fail while it is in scope and lifts that on scope exit, even when
    // an assertion inside confirmDelete returns early.
    struct StuckFile {
      explicit StuckFile(const std::string& path) { platform::FileManager::failRemovalForTesting(path); }
      ~StuckFile() { platform::FileManager::failRemovalForTesting({}); }
    } stuck(file);
    confirmDelete();
  }
  // The file stayed, so its row stayed, and the same box still lists its one group.
  EXPECT_TRUE(platform::FileManager::fileExists(file));
  EXPECT_EQ(HistoryDBUtils::query({"KEY"}, "1111").size(), 1u) << "the row still leads to the file";
  EXPECT_EQ(box->historys().size(), 1u);
  EXPECT_EQ(shownBox<ReceivedBoxViewController>(), box);

  // With removal working again, the same deletion takes both the file and the row.
  confirmDelete();
  ASSERT_TRUE(fvtest::pumpUntil([&] { return box->historys().empty(); }));
  EXPECT_FALSE(platform::FileManager::fileExists(file));
  EXPECT_TRUE(HistoryDBUtils::query({"KEY"}, "1111").empty());
}

TEST_F(BoxesTest, WhileATransferRunsNoRowShowsItsButtons) {
  received("1111", download("a.txt"), now());
  launch();
  // Created directly, with transferring set and no delegate, instead of through the root's maker.
  auto box = ReceivedBoxViewController::create(TransferMode::None, true, {});
  app->root->presentInNavigation(box);
  driver->settle();
  auto cell = std::dynamic_pointer_cast<ReceivedBoxItemCell>(box->mainTableView()->cellForRowAtIndexPath(IndexPath{0, 0}));
  ASSERT_TRUE(cell);
  EXPECT_TRUE(cell->btnUpload()->isHidden());
  EXPECT_TRUE(cell->btnDelete()->isHidden());
}

TEST_F(BoxesTest, SendAgainClosesTheReceivedBoxAndOpensTheSendScreenWithThatItem) {
  const std::string a = download("a.txt");
  received("1111", a, now());
  launch();
  auto box = openBox<ReceivedBoxViewController>(&BaseController::showReceivedBox);
  ASSERT_TRUE(box);
  sendFirstReceivedRow(*box);
  driver->settle();
  ASSERT_FALSE(later.screens.empty());
  EXPECT_EQ(later.screens.back()->made, "send a.txt (0 assets, 0 contacts)");
  // The send screen ends on the main stack, and the box is no longer presented.
  EXPECT_EQ(app->navigation->topViewController(), later.screens.back());
  EXPECT_FALSE(app->root->presentedViewController());
}

TEST_F(BoxesTest, OpenInWithoutATakerSaysItIsNotSupported) {
  received("1111", download("a.bin"), now());
  launch();
  auto box = openBox<ReceivedBoxViewController>(&BaseController::showReceivedBox);
  ASSERT_TRUE(box);
  ASSERT_TRUE(fvtest::succeeded(driver->tapRow(*box->mainTableView(), IndexPath{0, 0})));
  // With no app to take the file, Open In answers with the not-supported message.
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton(strings.text("btn_openin"))));
  auto alert = std::dynamic_pointer_cast<platform::AlertView>(driver->topPanel());
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->message(), strings.text("altdlg_no_support_message"));
}

// --- The sent-items box

TEST_F(BoxesTest, SentItemsGroupRunsOfOneKeyAndResendOpensTheSendScreenWithWhatIsLeft) {
  const std::int64_t t = now();
  const std::string kept = document("kept.txt");
  sent("1111", "/docs/gone.txt", t - 300);
  sent("2222", "/docs/b.txt", t - 200);
  sent("1111", kept, t - 100);
  launch();
  auto box = openBox<SentImmediatelyViewController>(&BaseController::showSentImmediatelyBox);
  ASSERT_TRUE(box);
  EXPECT_TRUE(box->isEnableSend()) << "the root takes new content";
  // Newest first: kept (1111, t-100), then b (2222), then gone (1111, t-300). The two 1111 rows
  // are split by 2222, and the sent box still lists the gone file's row.
  EXPECT_EQ(groupsOf(box->historys()), (std::vector<std::string>{"1111: kept.txt", "2222: b.txt", "1111: gone.txt"}));
  const std::string text = driver->printScreen();
  for (const char* shown : {"Sent files", "button \"Send again\"", "\"kept.txt\" \"10 bytes\""})
    EXPECT_NE(text.find(shown), std::string::npos) << shown << " in\n" << text;
  save("sent-items.png");

  auto header = std::dynamic_pointer_cast<HeaderCell>(box->mainTableView()->cellForRowAtIndexPath(IndexPath{0, 0}));
  ASSERT_TRUE(header);
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*header->btnSend())));
  // Right after the tap, either the HUD is up or the list of files to resend is still being built.
  EXPECT_TRUE(box->hudProgress()->isVisibleOnScreen() || box->genSendFileList());
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    return !later.screens.empty() && app->navigation->topViewController() == later.screens.back();
  }));
  // Only the file that still exists is handed to the send screen.
  EXPECT_EQ(later.screens.back()->made, "send kept.txt (0 assets, 0 contacts)");
  EXPECT_FALSE(app->root->presentedViewController()) << "the box closed";
}

TEST_F(BoxesTest, ClosingTheSentItemsBoxCancelsTheResendAndHidesTheHUD) {
  sent("1111", document("kept.txt"), now());
  launch();
  auto box = openBox<SentImmediatelyViewController>(&BaseController::showSentImmediatelyBox);
  ASSERT_TRUE(box);
  // Starts a resend of key 1111 directly, then closes the box while it is still running.
  box->headerCellOnSend("1111");
  auto resend = box->genSendFileList();
  ASSERT_TRUE(resend);
  box->onPressedDone();
  // Closing cancels the resend and drops it, and within a second the HUD has faded out.
  EXPECT_TRUE(resend->isCanceled());
  EXPECT_FALSE(box->genSendFileList());
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(1))));
  EXPECT_EQ(box->hudProgress()->alpha(), 0);
  EXPECT_FALSE(app->root->presentedViewController());
}

TEST_F(BoxesTest, AThumbnailMovesTheReceivedRowsLabelsBesideItOverAFifthOfASecond) {
  launch();
  // A cell on its own, 320 by 60, laid out once before any thumbnail arrives.
  auto cell = std::make_shared<ReceivedBoxItemCell>();
  cell->setFrame(platform::Rect{0, 0, 320, 60});
  cell->layoutIfNeeded();
  const double before = cell->lblFileName()->frame().minX();
  cell->setIconImage(std::make_shared<platform::Image>(*platform::Bitmap::create(40, 40)));
  // A quarter of a second covers the fifth of a second the labels take to move.
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.25))));
  const double after = cell->lblFileName()->frame().minX();
  EXPECT_GT(after, before);
  // Name and size keep one left edge, which lies beyond the thumbnail's width.
  EXPECT_EQ(after, cell->lblFileLength()->frame().minX());
  EXPECT_GE(after, cell->imgvThumbnail()->frame().width());
}

// An album row's "Photo album" is shown whole, beside the size and clear
// of the buttons, before and after its thumbnail comes.
TEST_F(BoxesTest, AnAlbumRowShowsPhotoAlbumWholeAndClearOfTheButtons) {
  launch();
  auto cell = std::make_shared<ReceivedBoxItemCell>();
  cell->setFrame(platform::Rect{0, 0, 320, 60});
  cell->setFilePath("assets-library://asset/IMG_9.JPG?id=9&ext=JPG");
  cell->setFileName("IMG_9.JPG");
  // A size of nine digits, so the size label is at its widest beside the album label.
  cell->setFileLengh(123456789);
  const auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    const auto& album = *cell->lblPhotoAlbum();
    ASSERT_FALSE(album.isHidden());
    EXPECT_LE(platform::textSize(album.text(), album.font()).width, album.frame().width()) << "shown whole";
    EXPECT_FALSE(album.frame().intersects(cell->btnUpload()->frame()));
    EXPECT_FALSE(album.frame().intersects(cell->lblFileLength()->frame()));
    EXPECT_FALSE(album.frame().intersects(cell->lblFileName()->frame()));
  };
  cell->layoutIfNeeded();
  check("without a thumbnail");
  cell->setIconImage(std::make_shared<platform::Image>(*platform::Bitmap::create(40, 40)));
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.25))));
  cell->layoutIfNeeded();  // as the next frame is drawn
  check("with its thumbnail");
}

TEST_F(BoxesTest, AnEmptySentItemsBoxSaysSo) {
  launch();
  auto box = openBox<SentImmediatelyViewController>(&BaseController::showSentImmediatelyBox);
  ASSERT_TRUE(box);
  // With no history at all there are no sections.
  EXPECT_EQ(box->mainTableView()->numberOfSections(), 0);
  EXPECT_FALSE(box->lblNoData()->isHidden());
  EXPECT_EQ(box->lblNoData()->text(), strings.text("sent_file_not_exist"));
}

TEST_F(BoxesTest, AResendWithNothingLeftSaysSoOnceEvenWhenAskedTwice) {
  sent("1111", "/docs/gone.txt", now());
  launch();
  auto box = openBox<SentImmediatelyViewController>(&BaseController::showSentImmediatelyBox);
  ASSERT_TRUE(box);
  // Asked twice, and each time the alert must be showing.
  for (int ask = 0; ask < 2; ++ask) {
    box->headerCellOnSend("1111");
    ASSERT_TRUE(fvtest::pumpUntil([&] {
      driver->settle();
      return box->alertNoSendfile() && box->alertNoSendfile()->isVisible();
    }));
  }
  const auto panels = fvtest::shownPanelTexts();
  // Of all the panels shown, only one carried the nothing-to-send message.
  EXPECT_EQ(std::count_if(panels.begin(), panels.end(),
                          [&](const std::string& text) {
                            return text.find(strings.text("no_send_file_message_message")) != std::string::npos;
                          }),
            1);
  EXPECT_TRUE(later.screens.empty()) << "no send screen";
}

TEST_F(BoxesTest, WithSendingDisabledTheHeadersSendButtonIsHiddenAndDisabled) {
  sent("1111", "/docs/a.txt", now());
  launch();
  auto box = std::make_shared<SentImmediatelyViewController>();
  // Disabled before presenting, so the first layout already has the button hidden.
  box->setIsEnableSend(false);
  app->root->presentInNavigation(box);
  driver->settle();
  auto header = std::dynamic_pointer_cast<HeaderCell>(box->mainTableView()->cellForRowAtIndexPath(IndexPath{0, 0}));
  ASSERT_TRUE(header);
  EXPECT_TRUE(header->btnSend()->isHidden());
  EXPECT_FALSE(header->btnSend()->isEnabled());
  // Delete stays available even when sending is disabled.
  EXPECT_FALSE(header->btnDelete()->isHidden());
}

TEST_F(BoxesTest, DeletingASentGroupRemovesItsRowsAndReopensTheBoxOnAPhone) {
  sent("1111", "/docs/a.txt", now() - 10);
  sent("2222", "/docs/b.txt", now());
  launch();
  auto box = openBox<SentImmediatelyViewController>(&BaseController::showSentImmediatelyBox);
  ASSERT_TRUE(box);
  // Section 1 is the older key, 1111, because 2222, sent at now, is the newest.
  auto header = std::dynamic_pointer_cast<HeaderCell>(box->mainTableView()->cellForRowAtIndexPath(IndexPath{1, 0}));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->key(), "1111");
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*header->btnDelete())));
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton(strings.text("btn_confirm"))));
  // On a phone the box closes and a new one opens, so the test pumps until a different box is
  // shown.
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    auto shown = shownBox<SentImmediatelyViewController>();
    return shown && shown != box;
  }));
  EXPECT_TRUE(HistoryDBUtils::query({"KEY"}, "1111").empty());
  EXPECT_EQ(groupsOf(shownBox<SentImmediatelyViewController>()->historys()), std::vector<std::string>{"2222: b.txt"});
}

// --- The resend as the application installs it

// The boxes with the send screen the application installs in place of the
// stand-in, so that Send and Send again end where a person sees them end.
class ShippedResendTest : public BoxesTest {
 protected:
  ShippedResendTest() {
    // Clears the base fixture's recorder, so that SendTo::install fills the maker with the
    // application's own send screen.
    LaterScreens::shared().sendToWithItems = nullptr;
    SendTo::install();
  }
  ~ShippedResendTest() override {
    // Any upload the send screen started and that is still running is cancelled before the base
    // destructor lets the session go.
    if (app->session)
      for (const auto& task : {app->session->upload2DeviceTask(), app->session->upload2ServerTask()})
        if (task && !task->isFinished()) task->cancel();
    driver->settle();
  }

  // The send screen on top of the main stack, once it is there, the box gone.
  std::shared_ptr<SendTo> shownSendTo() {
    std::shared_ptr<SendTo> shown;
    EXPECT_TRUE(fvtest::pumpUntil([&] {
      driver->settle();
      shown = std::dynamic_pointer_cast<SendTo>(app->navigation->topViewController());
      // The box must also be gone from the root, not only the send screen be on top.
      return shown && !app->root->presentedViewController();
    })) << driver->printScreen();
    return shown;
  }
  static std::vector<std::string> namesAndPaths(const SendTo& screen) {
    std::vector<std::string> listed;
    // Each selected file as its name, a space, and its path.
    for (const auto& file : screen.selectedAnyFiles()) listed.push_back(file.name() + " " + file.path());
    return listed;
  }
};

TEST_F(ShippedResendTest, SendFromTheReceivedBoxEndsOnASendScreenListingTheFile) {
  ASSERT_TRUE(LaterScreens::shared().sendToWithItems) << "the send screen's installation fills the resend";
  const std::string a = download("a.txt");
  received("1111", a, now());
  launch();
  auto box = openBox<ReceivedBoxViewController>(&BaseController::showReceivedBox);
  ASSERT_TRUE(box);
  sendFirstReceivedRow(*box);
  auto sendTo = shownSendTo();
  ASSERT_TRUE(sendTo);
  EXPECT_EQ(namesAndPaths(*sendTo), std::vector<std::string>{"a.txt " + a});
  const std::string printed = driver->printScreen();
  EXPECT_NE(printed.find("\"a.txt\""), std::string::npos) << printed;
}

TEST_F(ShippedResendTest, SendAgainFromTheSentItemsEndsOnASendScreenListingWhatIsLeft) {
  const std::string kept = document("kept.txt");
  sent("1111", "/docs/gone.txt", now() - 100);
  // The gone file's row comes first and is skipped, so only kept reaches the send screen.
  sent("1111", kept, now());
  launch();
  auto box = openBox<SentImmediatelyViewController>(&BaseController::showSentImmediatelyBox);
  ASSERT_TRUE(box);
  auto header = std::dynamic_pointer_cast<HeaderCell>(box->mainTableView()->cellForRowAtIndexPath(IndexPath{0, 0}));
  ASSERT_TRUE(header);
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*header->btnSend())));
  auto sendTo = shownSendTo();
  ASSERT_TRUE(sendTo);
  EXPECT_EQ(namesAndPaths(*sendTo), std::vector<std::string>{"kept.txt " + kept});
  const std::string printed = driver->printScreen();
  EXPECT_NE(printed.find("\"kept.txt\""), std::string::npos) << printed;
  // Pumps until the key section holds one row, which shows the send went on to get a key from the
  // local server.
  EXPECT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    return sendTo->mainTableView()->numberOfRowsInSection(SendTo::kSectionKey) == 1;
  })) << "the send runs: the key server gave a key";
  save("resend-send-screen.png");
}

}  // namespace
}  // namespace fv
