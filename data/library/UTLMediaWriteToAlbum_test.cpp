/*
 * Drives the shared album writer through a launched UI driver in a temporary sandbox. Each test
 * places a received file under the download directory with a finished history record and asks the
 * writer to save it. It then pumps the main run loop until the writer's request queue is empty.
 * Finally it checks the delegate notices, the album copy, the history path, the alerts and which
 * files survive saving and deleteTempFiles. The fixture installs a manual clock, so the HUD's fade
 * and the busy-library delays move only when the driver advances time.
 */
#include "data/library/UTLMediaWriteToAlbum.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "data/DataTestSupport.h"
#include "data/db/HistoryDBUtils.h"
#include "data/base/InternalStorageUtils.h"
#include "platform/core/Clock.h"
#include "platform/media/MediaFixtures.h"
#include "platform/media/PhotoLibrary.h"
#include "platform/device/Bundle.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/PropertyList.h"
#include "platform/ui/alerts/AlertPanel.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/UiTestSupport.h"
#include "widgets/PGProgressHUD.h"
#include "widgets/WidgetsTestSupport.h"

namespace fv {
namespace {

using namespace platform::media_fixtures;
using namespace std::chrono_literals;
using fvtest::succeeded;
using platform::AlertPanel;
using platform::FileManager;
using platform::OptionalText;
using platform::PhotoLibrary;

// History key shared by every received file in a test: received() inserts its record under it and
// historyPath() reads the first row back.
constexpr const char* kReceivedKey = "483920";

// What the album writer told, and what was on screen at that moment.
class AlbumRecorder : public UTLMediaWriteToAlbumDelegate {
 public:
  // One delegate call; alertsShown counts the alert panels on screen at the moment of the call,
  // which lets a test show that alerts come only after the queue drains.
  struct Notice {
    std::string path;
    OptionalText assetURL;
    bool hasThumbnail;
    bool onMainThread;
    std::size_t alertsShown;
  };
  // Appended in call order, so tests index it in the order the saves were made.
  std::vector<Notice> notices;

  // Thread and alert count are taken inside the callback itself, because both can change once it
  // returns.
  void utlMediaWriteToAlbumOnNotify(const std::string& path, const OptionalText& assetURL,
                                    const std::optional<platform::Image>& thumbnail) override {
    notices.push_back(
        {path, assetURL, thumbnail.has_value(), platform::RunLoop::isMainThread(), AlertPanel::shownPanels().size()});
  }
};

// The application's strings table in the main bundle while it lives.
class ScopedApplicationStrings {
 public:
  // Installs the table named by FERRO_STRINGS_TABLE and clears the record of missing keys, so a
  // test can later check that every localized lookup hit the table; a table that cannot be read or
  // is not a dictionary fails the expectation and leaves an empty dictionary installed.
  ScopedApplicationStrings() {
    const auto table = platform::PropertyList::readFile(FERRO_STRINGS_TABLE);
    EXPECT_TRUE(table && table->isDictionary()) << (table ? "" : table.error().localizedDescription());
    if (table && table->isDictionary()) table_ = table->asDictionary();
    platform::Bundle::main().setLocalizedStrings(table_);
    platform::Bundle::main().clearMissingLocalizedKeys();
  }
  // Puts back an empty table so later tests do not see this one.
  ~ScopedApplicationStrings() { platform::Bundle::main().setLocalizedStrings({}); }
  ScopedApplicationStrings(const ScopedApplicationStrings&) = delete;
  ScopedApplicationStrings& operator=(const ScopedApplicationStrings&) = delete;

  // The table's text of `key`, "" when it has none.
  std::string text(const std::string& key) const {
    // A value that is not a string gives "" just as a missing key does.
    const platform::Value* text = table_.find(key);
    return text && text->isString() ? text->asString().str() : std::string();
  }

 private:
  platform::Dictionary table_;
};

class UTLMediaWriteToAlbumTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: the manual clock exists before the scope that installs
  // it, and the sandbox exists before anything that writes files into it.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock useClock{clock};
  platform::ScopedTemporarySandbox box;
  ScopedApplicationStrings strings;
  std::unique_ptr<platform::UiDriver> driver = std::make_unique<platform::UiDriver>();
  std::shared_ptr<fvtest::PlainApp> app = std::make_shared<fvtest::PlainApp>();
  std::shared_ptr<AlbumRecorder> recorder = std::make_shared<AlbumRecorder>();
  // Set in SetUp, after the app is launched.
  std::shared_ptr<UTLMediaWriteToAlbum> writer;
  // Sideways: stored with the left half red, upright with red on top.
  platform::Bytes photo = jpegWithExifOrientation(bands(80, 40, {kRed, kBlue}), 6);

  // The app must be launched first so its screen view exists for the writer to show its HUD and
  // alerts on.
  void SetUp() override {
    ASSERT_TRUE(driver->launch(app));
    writer = UTLMediaWriteToAlbum::sharedInstance();
    writer->showResultOn(app->screen->view());
  }
  // Clears any busy answers a busy test left behind, then drops the writer and the driver in this
  // body, before the strings, sandbox and clock scope are destroyed.
  ~UTLMediaWriteToAlbumTest() override {
    PhotoLibrary::answerBusyForTesting(0);
    writer.reset();
    driver.reset();
  }

  // A received file below the download directory, in a folder of its own.
  std::string received(const std::string& name, platform::ByteView bytes) {
    // The trip subfolder lets a test check that deleteTempFiles removes the emptied folder but
    // keeps the download directory.
    const std::string path = InternalStorageUtils::getDefaultDownloadDirectory() + "/trip/" + name;
    fvtest::writeFileCreatingDirectory(path, bytes);
    // The finished RECEIVE record is what historyPath() reads; a successful save rewrites its path
    // to the asset URL.
    EXPECT_TRUE(HistoryDBUtils::insertWithKey(fvtest::finishedHistoryRecord(kReceivedKey, "RECEIVE", path)));
    return path;
  }
  std::string receivedVideo(const std::string& name) {
    // Placeholder bytes first, so received() makes the folder and the history record, then the
    // file is overwritten with a video built from one green frame.
    const std::string path = received(name, platform::toBytes("placeholder"));
    writeVideo(path, {bands(64, 32, {kGreen})});
    return path;
  }
  bool drained() {
    // Pumps the main run loop until the writer holds no pending request paths; false if that does
    // not happen.
    return fvtest::pumpMainUntil([&] { return writer->requestPaths().empty(); });
  }
  std::vector<std::string> alertTitles() {
    std::vector<std::string> titles;
    for (const auto& panel : AlertPanel::shownPanels()) titles.push_back(panel->title());
    return titles;
  }
  std::string historyPath() {
    // First column of the first row under kReceivedKey, or "" when there is no row.
    auto rows = HistoryDBUtils::query({HistoryDBUtils::kFilePath}, kReceivedKey);
    return rows.empty() ? "" : rows.front().front();
  }
};

TEST_F(UTLMediaWriteToAlbumTest, AReceivedJpegGoesToTheAlbumWithItsBytesAndMetadataAndTheHistoryFollows) {
  const std::string path = received("photo.jpg", photo);
  const std::string album = PhotoLibrary().savedPhotosDirectory();
  writer->save(path, recorder);
  // The HUD is checked right after save, before any pumping of the main loop.
  auto hud = writer->hud();
  ASSERT_TRUE(hud);
  EXPECT_FALSE(strings.text("progdlg_waiting").empty()) << "the HUD's text is in the application's table";
  EXPECT_EQ(hud->labelText(), strings.text("progdlg_waiting"));
  // An empty missing-keys list shows the HUD's label lookup found its key in the installed table.
  EXPECT_EQ(platform::Bundle::main().missingLocalizedKeys(), std::vector<std::string>{});
  EXPECT_GT(hud->alpha(), 0);
  EXPECT_EQ(hud->superview(), app->screen->view());

  // The copy is made while the main thread does nothing.
  const std::string copy = album + "/IMG_0001.JPG";
  // Waits on this thread without pumping main, so the copy appearing shows it is made off the main
  // thread; 20 s bounds the wait.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!FileManager::fileExists(copy) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(FileManager::fileExists(copy));
  // No notice yet, because the delegate is told on the main thread, which has not run.
  EXPECT_TRUE(recorder->notices.empty());

  ASSERT_TRUE(drained());
  ASSERT_EQ(recorder->notices.size(), 1u);
  const auto& notice = recorder->notices[0];
  EXPECT_EQ(notice.path, path);
  ASSERT_TRUE(notice.assetURL);
  EXPECT_TRUE(PhotoLibrary::isAssetUrl(*notice.assetURL));
  EXPECT_TRUE(notice.hasThumbnail);
  EXPECT_TRUE(notice.onMainThread);

  auto asset = PhotoLibrary().assetForUrl(*notice.assetURL);
  ASSERT_TRUE(asset);
  // EXIF orientation 6 in the source becomes Right on the asset, which shows the metadata was
  // carried over.
  EXPECT_EQ(asset->orientation(), platform::ImageOrientation::Right);
  // The album copy is byte-for-byte the received file.
  EXPECT_EQ(*FileManager::readContents(copy), photo);
  // The history record now names the asset URL instead of the received path.
  EXPECT_EQ(historyPath(), *notice.assetURL);

  // The HUD goes; the received file stays until the session resets.
  EXPECT_FALSE(writer->hud());
  // 0.35 s on the manual clock lets the HUD's hide finish so it is gone from the view.
  ASSERT_TRUE(succeeded(driver->advance(0.35s)));
  EXPECT_FALSE(PGProgressHUD::HUDForView(*app->screen->view()));
  EXPECT_TRUE(alertTitles().empty());
  EXPECT_TRUE(FileManager::fileExists(path));
  // With a delegate, the saved file is queued for deletion rather than removed at once.
  EXPECT_EQ(writer->deleteFilePaths(), (std::vector<std::string>{path}));
  writer->deleteTempFiles();
  EXPECT_FALSE(FileManager::fileExists(path));
  // The emptied trip folder goes with the file; the download directory itself stays.
  EXPECT_FALSE(FileManager::fileExists(InternalStorageUtils::getDefaultDownloadDirectory() + "/trip"));
  EXPECT_TRUE(FileManager::isDirectory(InternalStorageUtils::getDefaultDownloadDirectory()));
  EXPECT_TRUE(writer->deleteFilePaths().empty());
}

// What becomes of one received file, with and without a delegate.
enum class Kind { Photo, BrokenPhoto, Video, BrokenVideo, Document };
enum class Told { Nothing, WithUrl, WithoutUrl };
// One table row: kind picks the bytes written, delegate whether save gets the recorder, told the
// expected notice, keptAfterSaving and keptAfterReset whether the file exists after draining and
// after deleteTempFiles, alerts the panel count.
struct FileCase {
  const char* name;
  Kind kind;
  bool delegate;
  Told told;
  bool keptAfterSaving;
  bool keptAfterReset;  // after deleteTempFiles
  std::size_t alerts;
};

// Lets gtest name each parameterized case by its description.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class UTLMediaWriteToAlbumFileTest : public UTLMediaWriteToAlbumTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(UTLMediaWriteToAlbumFileTest, TheReceivedFileIsDeletedOnlyOnceItsAlbumCopyExists) {
  const FileCase& c = GetParam();
  std::string path;
  switch (c.kind) {
    case Kind::Photo:
      path = received("photo.jpg", photo);
      break;
    case Kind::BrokenPhoto:
      // Bytes that are not an image, so the save fails.
      path = received("broken.jpg", platform::toBytes("no picture in here"));
      break;
    case Kind::Video:
      path = receivedVideo("clip.mp4");
      break;
    case Kind::BrokenVideo:
      path = received("broken.mp4", platform::toBytes("no film in here"));
      break;
    case Kind::Document:
      // Only a PDF header: a document gets no notice and no alert, and is not deleted even by
      // deleteTempFiles.
      path = received("report.pdf", platform::toBytes("%PDF-1.4"));
      break;
  }
  if (c.delegate) {
    writer->save(path, recorder);
  } else {
    // An empty delegate, so no notice can be recorded for this save.
    writer->save(path, {});
  }
  ASSERT_TRUE(drained());
  // Told::Nothing expects no call at all; any other value expects exactly one.
  ASSERT_EQ(recorder->notices.size(), c.told == Told::Nothing ? 0u : 1u);
  if (c.told != Told::Nothing) {
    EXPECT_EQ(recorder->notices[0].assetURL.has_value(), c.told == Told::WithUrl);
    EXPECT_EQ(recorder->notices[0].hasThumbnail, c.told == Told::WithUrl);
  }
  EXPECT_EQ(FileManager::fileExists(path), c.keptAfterSaving);
  EXPECT_EQ(AlertPanel::shownPanels().size(), c.alerts);
  EXPECT_EQ(writer->failCount(), 0);  // told, so counted afresh
  writer->deleteTempFiles();
  EXPECT_EQ(FileManager::fileExists(path), c.keptAfterReset);
}

// Example: a photo saved with a delegate is kept after saving (true) but gone after the reset
// (false), with 0 alerts; the same photo without a delegate is gone at once; any failed file stays
// through the reset and shows 1 alert.
INSTANTIATE_TEST_SUITE_P(
    Files, UTLMediaWriteToAlbumFileTest,
    ::testing::Values(
        FileCase{"a saved photo waits for the reset", Kind::Photo, true, Told::WithUrl, true, false, 0},
        FileCase{"a saved video waits for the reset", Kind::Video, true, Told::WithUrl, true, false, 0},
        FileCase{"without a delegate a saved photo goes at once", Kind::Photo, false, Told::Nothing, false, false, 0},
        FileCase{"without a delegate a photo that failed is kept", Kind::BrokenPhoto, false, Told::Nothing, true, true,
                 1},
        FileCase{"a photo that failed is kept", Kind::BrokenPhoto, true, Told::WithoutUrl, true, true, 1},
        FileCase{"an unreadable video is kept and counts as failed", Kind::BrokenVideo, true, Told::WithoutUrl, true,
                 true, 1},
        FileCase{"a document is dropped without a word", Kind::Document, true, Told::Nothing, true, true, 0}));

// The broken video fails first and the two photos succeed; the one failure yields one alert, shown
// only after all three notices, each of which saw zero alerts.
TEST_F(UTLMediaWriteToAlbumTest, FailuresShowOneAlertOnceTheQueueHasDrained) {
  const std::string video = received("broken.mp4", platform::toBytes("no film in here"));
  const std::string first = received("photo.jpg", photo);
  const std::string second = received("again.jpg", photo);
  writer->save(video, recorder);
  writer->save(first, recorder);
  writer->save(second, recorder);
  ASSERT_TRUE(drained());
  ASSERT_EQ(recorder->notices.size(), 3u);
  EXPECT_FALSE(recorder->notices[0].assetURL);
  for (const auto& notice : recorder->notices) EXPECT_EQ(notice.alertsShown, 0u);
  EXPECT_EQ(alertTitles(), (std::vector<std::string>{strings.text("fail_save_to_album_title")}));
  // Dismissing the panel must leave no alert behind.
  ASSERT_TRUE(succeeded(driver->tapPanelButton("btn_ok")));
  EXPECT_TRUE(alertTitles().empty());

  // Attaching another view after the alert shows nothing more.
  writer->showResultOn(app->screen->view());
  // Attaching the view again does not show the failure a second time.
  EXPECT_TRUE(alertTitles().empty());
}

struct BusyCase {
  const char* name;
  // How many times the photo library answers busy before it answers normally.
  int busyAnswers;
  bool saved;
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class UTLMediaWriteToAlbumBusyTest : public UTLMediaWriteToAlbumTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(UTLMediaWriteToAlbumBusyTest, ABusyLibraryIsAskedAgainEveryHalfSecondAtMostFiveTimes) {
  const BusyCase& c = GetParam();
  const std::string path = received("photo.jpg", photo);
  PhotoLibrary::answerBusyForTesting(c.busyAnswers);
  writer->save(path, recorder);
  // Runs min(busyAnswers, kBusyRetries) rounds. With 3 busy answers, round 1 waits for the first
  // busy reply, checks that 2 answers are still left after 0.49 s, then crosses 0.5 s; after round
  // 3 the fourth ask succeeds.
  for (int answer = 1; answer <= std::min(c.busyAnswers, UTLMediaWriteToAlbum::kBusyRetries); ++answer) {
    // The clock stands still until the busy answer has arrived; the half
    // second counts from there.
    ASSERT_TRUE(fvtest::pumpMainUntil([&] { return writer->busyRetryCount() == answer; })) << answer;
    // 0.49 s is just short of the half second, so the library must not have been asked again yet.
    ASSERT_TRUE(succeeded(driver->advance(0.49s, 0.49s)));
    EXPECT_EQ(PhotoLibrary::busyAnswersLeftForTesting(), c.busyAnswers - answer) << "asked again too soon";
    // 0.02 s more crosses 0.5 s, which lets the next ask go out.
    ASSERT_TRUE(succeeded(driver->advance(0.02s, 0.02s)));
  }
  ASSERT_TRUE(drained());
  // In the failing case the last retry still gets a busy answer and uses the final one, so the
  // save ends as failed with one alert.
  EXPECT_EQ(PhotoLibrary::busyAnswersLeftForTesting(), 0);
  ASSERT_EQ(recorder->notices.size(), 1u);
  EXPECT_EQ(recorder->notices[0].assetURL.has_value(), c.saved);
  EXPECT_EQ(alertTitles().size(), c.saved ? 0u : 1u);
  // The retry count goes back to 0 once the request is finished, whether it was saved or failed.
  EXPECT_EQ(writer->busyRetryCount(), 0);
  // A delegate was given, so the file stays in both outcomes.
  EXPECT_TRUE(FileManager::fileExists(path));
}

INSTANTIATE_TEST_SUITE_P(Busy, UTLMediaWriteToAlbumBusyTest,
                         ::testing::Values(BusyCase{"busy three times, then saved", 3, true},
                                           BusyCase{"busy six times: failed", 6, false}));

}  // namespace
}  // namespace fv
