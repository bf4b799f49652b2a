// The data layer's shared objects used from many threads at once: the
// thumbnail loader, fed, read, cancelled and restarted by list threads while
// its worker serves it; and the preferences, written and read through the
// settings classes and the engine's options object on several threads. Run
// under the race detector by the tsan preset; the checks hold in any build.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "data/files/FileUtils.h"
#include "data/thumbnails/HistoryThumbnailManager.h"
#include "data/base/InternalStorageUtils.h"
#include "data/prefs/PrefDeviceInfo.h"
#include "data/prefs/PrefManager.h"
#include "data/prefs/PrefValue.h"
#include "data/DataTestSupport.h"
#include "platform/media/MediaFixtures.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/UserDefaults.h"
#include "testing/RunTogether.h"

namespace fv {
namespace {

using namespace platform::media_fixtures;

constexpr auto kConcurrentDeadline = std::chrono::seconds(60);

// A list whose rows are all on screen; it counts the notices per row.
class VisibleList : public HistoryThumbnailManagerDelegate {
 public:
  bool isVisibleRow(const IndexPath&) override { return true; }
  void historyThumbnailManagerDelegateOnNotifyImageGenerated(const IndexPath& indexPath) override {
    std::lock_guard lock(mutex_);
    notices_.push_back(indexPath.row);
    changed_.notify_all();
  }
  bool waitForRows(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kConcurrentDeadline,
                             [&] { return std::set(notices_.begin(), notices_.end()).size() >= count; });
  }
  std::vector<int> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> notices_;
};

class ThumbnailConcurrencyTest : public ::testing::Test {
 protected:
  // `count` small pictures in the sandbox's documents.
  std::vector<std::string> pictures(int count) {
    const std::string docs = InternalStorageUtils::getDocumentsDirectory();
    std::vector<std::string> paths;
    for (int r = 0; r < count; ++r) {
      paths.push_back(docs + "/p" + std::to_string(r) + ".png");
      fvtest::writeFileCreatingDirectory(paths.back(),
                                          *platform::Image(bands(24, 16, {r % 2 == 0 ? kRed : kBlue})).pngData());
    }
    return paths;
  }

  platform::ScopedTemporarySandbox box;
  std::shared_ptr<HistoryThumbnailManager> manager = HistoryThumbnailManager::create();
  std::shared_ptr<VisibleList> list = std::make_shared<VisibleList>();
};

TEST_F(ThumbnailConcurrencyTest, TheLoaderIsFedReadCancelledAndRestartedWhileItsWorkerServes) {
  constexpr int kRows = 12;
  const std::vector<std::string> paths = pictures(kRows);

  fvtest::runTogether({
      [&] {  // the list pushing its rows, each twice
        for (int round = 0; round < 2; ++round) {
          for (int r = 0; r < kRows; r += 2) manager->pushRequest(paths[r], {0, r}, list);
        }
      },
      [&] {  // rows fed to the buffer, started later
        for (int r = 1; r < kRows; r += 2) manager->pushRequestOnBuffer(paths[r], {0, r});
      },
      [&] {  // the list leaving and coming back
        for (int i = 0; i < 20; ++i) {
          manager->cancel();
          manager->setDelegate(list);
          manager->start();
        }
      },
      [&] {  // cells asking for their pictures
        for (int i = 0; i < 400; ++i) {
          for (const auto& path : paths) (void)manager->getImage(path);
          (void)manager->delegate();
        }
      },
  });
  // Back on screen: the list asks for each row and pushes those that have
  // no picture (a push while cancelled is dropped); buffered rows wait for
  // start().
  manager->setDelegate(list);
  manager->start();
  for (int r = 0; r < kRows; r += 2) {
    if (!manager->getImage(paths[r])) manager->pushRequest(paths[r], {0, r}, list);
  }

  // Every row is served with its own picture, and a stored picture is told
  // once.
  if (!list->waitForRows(kRows)) {
    std::string seen;
    for (int r : list->notices()) seen += std::to_string(r) + " ";
    ADD_FAILURE() << "rows told: " << seen;
  }
  const auto notices = list->notices();
  EXPECT_EQ(std::set(notices.begin(), notices.end()).size(), notices.size());
  const auto typeIcon = FileUtils::getIconByPath("");
  for (const auto& path : paths) {
    const auto image = manager->getImage(path);
    ASSERT_TRUE(image) << path;
    EXPECT_NE(image, typeIcon) << path;
    EXPECT_EQ(image->size(), (platform::Size{75, 75})) << path;
  }
  manager->cancel();
}

TEST_F(ThumbnailConcurrencyTest, ALoaderCancelledAndRestartedWhileItMakesAPictureNeverKeepsTheTypeIconForIt) {
  constexpr int kRows = 40;
  const std::vector<std::string> paths = pictures(kRows);
  manager->setDelegate(list);
  for (int r = 0; r < kRows; ++r) manager->pushRequestOnBuffer(paths[r], {0, r});

  std::atomic<bool> served = false;
  fvtest::runTogether({
      [&] {  // the list leaving and coming back, again and again, while the worker serves
        while (!served) {
          manager->cancel();
          manager->setDelegate(list);
          manager->start();
        }
      },
      [&] {
        served = list->waitForRows(kRows);
      },
  });
  ASSERT_TRUE(served);
  const auto typeIcon = FileUtils::getIconByPath("");
  int icons = 0;
  for (const auto& path : paths) icons += manager->getImage(path) == typeIcon;
  EXPECT_EQ(icons, 0) << "pictures kept as the type icon";
}

TEST(DataConcurrencyTest, SettingsAndDeviceCredentialsAreWrittenAndReadOnManyThreads) {
  fvtest::ScopedMemorySandbox box;
  constexpr int kRounds = 60;
  const std::vector<std::uint64_t> timeouts = {300000, 600000, 1800000};
  PrefManager::setApiServer(PrefManager::getApiServerList().at(1));

  fvtest::runTogether({
      [&] {  // a settings screen
        for (int i = 0; i < kRounds; ++i) {
          PrefManager::setTimeout(timeouts[i % 3]);
          PrefManager::setSaveToAlbum(i % 2 == 0);
          PrefManager::setProfileName("name " + std::to_string(i));
        }
      },
      [&] {  // the login step storing the credentials the server assigned
        PrefValue options;
        for (int i = 0; i < kRounds; ++i) {
          options.setDeviceAuth("device-" + std::to_string(i), "password-" + std::to_string(i));
          PrefDeviceInfo::sharedInstance()->setPushId("push-" + std::to_string(i));
        }
      },
      [&] {  // engine tasks reading their options
        PrefValue options;
        for (int i = 0; i < kRounds; ++i) {
          if (const auto id = options.getDeviceId()) {
            EXPECT_TRUE(id->starts_with("device-"));
            EXPECT_TRUE(options.getDevicePassword().has_value());
          }
          EXPECT_EQ(options.getTimeout() % 300, 0);
          EXPECT_TRUE(options.getApiServer().has_value());
          (void)options.getPushId();
        }
      },
      [&] {  // screens reading the settings
        for (int i = 0; i < kRounds; ++i) {
          const auto timeout = PrefManager::getTimeout();
          EXPECT_NE(std::find(timeouts.begin(), timeouts.end(), timeout), timeouts.end());
          EXPECT_FALSE(PrefManager::getProfileName().empty());
          (void)PrefManager::isSaveToAlbum();
          (void)platform::UserDefaults::standard().dictionaryRepresentation();
        }
      },
  });

  EXPECT_EQ(PrefManager::getTimeout(), timeouts[(kRounds - 1) % 3]);
  EXPECT_EQ(PrefManager::getProfileName(), "name " + std::to_string(kRounds - 1));
  const std::string last = std::to_string(kRounds - 1);
  EXPECT_EQ(PrefValue().getDeviceId(), "device-" + last);
  // What was written reached the file: a new process reads the same.
  fvtest::ScopedNewProcess next;
  EXPECT_EQ(PrefManager::getTimeout(), timeouts[(kRounds - 1) % 3]);
  EXPECT_EQ(PrefValue().getDeviceId(), "device-" + last);
  EXPECT_EQ(PrefValue().getDevicePassword(), "password-" + last);
  EXPECT_EQ(PrefDeviceInfo::sharedInstance()->getPushId(), "push-" + last);
}

}  // namespace
}  // namespace fv
