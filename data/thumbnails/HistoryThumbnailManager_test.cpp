/*
 * Tests the thumbnail manager against ListScreen, a fake delegate that records the visibility
 * questions and notices it gets and can run test hooks inside them. Gate holds the worker inside a
 * delegate message, so that a test can push, cancel or drop the manager at a known point. The
 * tests cover serving order, the picture each kind of path gets, buffered rows, concurrent pushes,
 * cancelling from outside and from inside a message, and a manager dropped mid-step.
 */
#include "data/thumbnails/HistoryThumbnailManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "data/files/FileUtils.h"
#include "data/base/InternalStorageUtils.h"
#include "data/DataTestSupport.h"
#include "data/files/ThumbUtils.h"
#include "platform/media/MediaFixtures.h"
#include "platform/media/PhotoLibrary.h"
#include "platform/storage/FileManager.h"

namespace fv {
namespace {

using namespace platform::media_fixtures;
using namespace std::chrono_literals;

// Bounds every wait on the background worker, so a stuck worker fails the test instead of hanging
// it.
constexpr auto kWorkerDeadline = 20s;

// A list screen: rows it shows, the notices it got, and hooks that run
// inside its messages (on the worker's thread).
class ListScreen : public HistoryThumbnailManagerDelegate {
 public:
  bool isVisibleRow(const IndexPath& indexPath) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      ++calls_;
      // The hook is taken out, so it runs once, and is run outside `mutex_`, so a hook blocked at
      // a Gate does not stop the test thread from calling show() or calls().
      hook = std::exchange(onNextVisibilityQuestion, nullptr);
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    // Read after the hook, so rows shown while the hook waited count as visible.
    return visible_.contains(indexPath.row);
  }

  void historyThumbnailManagerDelegateOnNotifyImageGenerated(const IndexPath& indexPath) override {
    std::function<void(int)> hook;
    {
      std::lock_guard lock(mutex_);
      ++calls_;
      // Copied, not taken out, so it runs for every notice; it is called outside `mutex_` because
      // hooks call show() or cancel(), and std::mutex is not recursive.
      hook = onNotice;
    }
    if (hook) hook(indexPath.row);
    std::lock_guard lock(mutex_);
    // Recorded after the hook, so a test woken by waitForNotices already sees what the hook did.
    notices_.push_back(indexPath.row);
    changed_.notify_all();
  }

  void show(std::initializer_list<int> rows) {
    std::lock_guard lock(mutex_);
    visible_.insert(rows);
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<int> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  // Waits until `count` notices arrived; false at the deadline.
  bool waitForNotices(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWorkerDeadline, [&] { return notices_.size() >= count; });
  }

  // Set before the manager runs.
  std::function<void()> onNextVisibilityQuestion;
  std::function<void(int)> onNotice;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::set<int> visible_;
  std::vector<int> notices_;
  int calls_ = 0;
};

// A gate that a message waits at until the test opens it.
class Gate {
 public:
  // Marks the gate reached before blocking, so waitUntilReached returns as soon as the worker is
  // inside a message; the deadline frees the worker even if the gate never opens.
  void wait() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, kWorkerDeadline, [&] { return open_; });
  }
  bool waitUntilReached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWorkerDeadline, [&] { return reached_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

// Polls until the condition holds; false at the deadline.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kWorkerDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class HistoryThumbnailManagerTest : public ::testing::Test {
 protected:
  std::string photo(const std::string& name, platform::Rgba colour) {
    const std::string path = docs_ + "/" + name;
    fvtest::writeFileCreatingDirectory(path, *platform::Image(bands(30, 20, {colour})).pngData());
    return path;
  }
  // Every row is in section 0; ListScreen looks only at the row number.
  static IndexPath row(int r) { return {0, r}; }

  platform::ScopedTemporarySandbox box_;
  const std::string docs_ = InternalStorageUtils::getDocumentsDirectory();
  std::shared_ptr<HistoryThumbnailManager> manager_ = HistoryThumbnailManager::create();
  // The manager holds the screen only weakly, so this field is what keeps the delegate alive.
  std::shared_ptr<ListScreen> screen_ = std::make_shared<ListScreen>();
};

TEST_F(HistoryThumbnailManagerTest, VisibleRowsAreServedFirstThenRowsSetAsideInTheirOrder) {
  screen_->show({2, 3});
  Gate gate;
  // The worker's first question, about row 0, blocks until the gate opens, so all four requests
  // are queued before any is chosen. Rows 0 and 1 are then off screen and set aside, rows 2 and 3
  // are served, and the set-aside rows come last.
  screen_->onNextVisibilityQuestion = [&] { gate.wait(); };
  // Rows 0 and 1 come back on screen once the visible rows are done; they
  // keep their place behind them.
  screen_->onNotice = [&](int r) {
    // Needed because complete() notifies only rows visible at that moment; without it rows 0 and 1
    // would be loaded silently and waitForNotices(4) would time out.
    if (r == 3) screen_->show({0, 1});
  };
  const std::vector<std::string> paths = {photo("a.png", kRed), photo("b.png", kGreen), photo("c.png", kBlue),
                                          photo("d.png", kYellow)};
  for (int r = 0; r < 4; ++r) {
    manager_->pushRequest(paths[r], row(r), screen_);
    if (r == 0) {
      // Waits until the worker is blocked on row 0 before pushing the rest, so the order checked
      // below does not depend on timing.
      ASSERT_TRUE(gate.waitUntilReached());
    }
  }
  gate.open();

  ASSERT_TRUE(screen_->waitForNotices(4));
  EXPECT_EQ(screen_->notices(), (std::vector<int>{2, 3, 0, 1}));
  auto image = manager_->getImage(paths[1]);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size(), (platform::Size{75, 75}));
  EXPECT_TRUE(near(image->bitmap().pixel(75, 75), kGreen, 8));
}

TEST_F(HistoryThumbnailManagerTest, EachKindOfPathGetsItsPictureAndACachedPathNoSecondNotice) {
  // Every row is visible, so each stored picture produces a notice.
  screen_->show({0, 1, 2, 3, 4, 5, 6, 7});
  const std::string picture = photo("p.png", kRed);
  const std::string video = docs_ + "/v.mp4";
  writeVideo(video, {bands(32, 32, {kBlue})});
  const std::string text = docs_ + "/n.txt";
  fvtest::writeFileCreatingDirectory(text, "text");
  platform::PhotoLibrary library;
  writeFile(library.savedPhotosDirectory() + "/IMG_0001.PNG", *platform::Image(bands(20, 20, {kGreen})).pngData());
  const std::string asset = library.groups()->front().assets()->front().url();
  // A photo-library URL that names no item: no thumbnail comes back, and complete() stores the
  // icon for the empty path in its place.
  const std::string missingAsset = "assets-library://asset/asset.JPG?id=gone&ext=JPG";

  const std::vector<std::string> paths = {picture, video, text, asset, missingAsset, docs_ + "/missing.jpg"};
  for (int r = 0; r < static_cast<int>(paths.size()); ++r) manager_->pushRequest(paths[r], row(r), screen_);
  ASSERT_TRUE(screen_->waitForNotices(paths.size()));

  // The comparisons below are between Image pointers, so they hold only if getIconByPath hands
  // back one shared icon for these paths.
  const auto unknownIcon = FileUtils::getIconByPath("");
  EXPECT_TRUE(near(manager_->getImage(picture)->bitmap().pixel(75, 75), kRed, 8));
  EXPECT_TRUE(near(manager_->getImage(video)->bitmap().pixel(75, 75), kBlue, 40));
  // Making the video's thumbnail also writes its cache file.
  EXPECT_TRUE(platform::FileManager::fileExists(ThumbUtils::getPath(video)));
  EXPECT_TRUE(near(manager_->getImage(asset)->bitmap().pixel(75, 75), kGreen, 8));
  for (const auto& iconPath : {text, missingAsset, docs_ + "/missing.jpg"}) {
    EXPECT_EQ(manager_->getImage(iconPath), unknownIcon) << iconPath;
  }

  // The same paths again, on other rows too, then one new path: once that
  // one is told, the repeated ones were served, silently.
  manager_->pushRequest(picture, row(0), screen_);
  // Picture and asset are already cached: make() answers the stored image, try_emplace adds
  // nothing, and no notice follows.
  manager_->pushRequest(asset, row(7), screen_);
  manager_->pushRequest(photo("new.png", kBlue), row(6), screen_);
  ASSERT_TRUE(screen_->waitForNotices(paths.size() + 1));
  // One worker serves in order, so notice 6 arriving means the two repeated requests were already
  // served without a notice.
  EXPECT_EQ(screen_->notices(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

TEST_F(HistoryThumbnailManagerTest, BufferedRowsWaitForStart) {
  screen_->show({0, 1});
  // pushRequestOnBuffer takes no delegate, so it has to be set beforehand.
  manager_->setDelegate(screen_);
  manager_->pushRequestOnBuffer(photo("a.png", kRed), row(0));
  manager_->pushRequestOnBuffer(photo("b.png", kRed), row(1));
  // Buffered pushes never start the worker, and nextRequest serves set-aside rows without asking
  // about visibility.
  manager_->start();
  ASSERT_TRUE(screen_->waitForNotices(2));
  EXPECT_EQ(screen_->notices(), (std::vector<int>{0, 1}));
}

TEST_F(HistoryThumbnailManagerTest, RequestsPushedFromManyThreadsAreEachServedOnce) {
  constexpr int kThreads = 4, kRows = 6;
  std::vector<std::string> paths;
  for (int i = 0; i < kThreads * kRows; ++i) {
    paths.push_back(photo("p" + std::to_string(i) + ".png", kRed));
    screen_->show({i});
  }
  // Four threads push 24 distinct paths; each must give exactly one notice.
  fvtest::countConcurrentSuccesses(kThreads, kRows, [&](int t, int i) {
    manager_->pushRequest(paths[t * kRows + i], row(t * kRows + i), screen_);
    return true;
  });
  ASSERT_TRUE(screen_->waitForNotices(paths.size()));
  auto notices = screen_->notices();
  std::sort(notices.begin(), notices.end());
  // On the sorted list, adjacent_find finds any row notified twice.
  EXPECT_EQ(std::adjacent_find(notices.begin(), notices.end()), notices.end());
  EXPECT_EQ(notices.size(), paths.size());
}

TEST_F(HistoryThumbnailManagerTest, CancelStopsTheWorkerAndNoMessageFollowsUntilStart) {
  screen_->show({0, 1, 2, 3});
  Gate gate;
  screen_->onNextVisibilityQuestion = [&] { gate.wait(); };
  std::vector<std::string> paths;
  for (int r = 0; r < 4; ++r) {
    paths.push_back(photo("p" + std::to_string(r) + ".png", kRed));
    manager_->pushRequest(paths.back(), row(r), screen_);
    if (r == 0) {
      ASSERT_TRUE(gate.waitUntilReached());
    }
  }

  // The worker is inside a message: cancel waits for it to end.
  std::thread canceller([&] { manager_->cancel(); });
  gate.open();
  canceller.join();
  // Read after join: once cancel() has returned, this screen must get no further call.
  const int callsBeforeCancel = screen_->calls();
  const auto servedBeforeCancel = screen_->notices();
  EXPECT_FALSE(manager_->delegate().lock());
  // While cancelled, getImage answers none even for a stored picture.
  EXPECT_FALSE(manager_->getImage(paths[0]));

  // Resumed with another screen: the stopped worker left the rows it had
  // not finished queued, and the first screen hears nothing more.
  auto other = std::make_shared<ListScreen>();
  other->show({0, 1, 2, 3});
  manager_->setDelegate(other);
  // A request dropped by a cancel stays in its queue, so start() serves what the first screen
  // missed.
  manager_->start();
  ASSERT_TRUE(other->waitForNotices(paths.size() - servedBeforeCancel.size()));
  std::vector<int> served = servedBeforeCancel;
  for (int r : other->notices()) served.push_back(r);
  // Together the two screens saw each row once, in row order.
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(screen_->calls(), callsBeforeCancel);
  // Once started again, getImage answers, and all four pictures are stored.
  for (const auto& path : paths) EXPECT_TRUE(manager_->getImage(path)) << path;
}

TEST_F(HistoryThumbnailManagerTest, ADelegateMayCancelFromItsOwnMessage) {
  screen_->show({0, 1, 2});
  // The worker's thread already holds `deliveryMutex_` here; it is recursive, so cancel() from
  // inside the notice does not deadlock.
  screen_->onNotice = [&](int) { manager_->cancel(); };
  manager_->setDelegate(screen_);
  for (int r = 0; r < 3; ++r) manager_->pushRequestOnBuffer(photo("p" + std::to_string(r) + ".png", kRed), row(r));
  manager_->start();
  ASSERT_TRUE(screen_->waitForNotices(1));

  auto other = std::make_shared<ListScreen>();
  other->show({0, 1, 2});
  manager_->setDelegate(other);
  manager_->start();
  ASSERT_TRUE(other->waitForNotices(2));
  EXPECT_EQ(screen_->notices(), (std::vector<int>{0}));
  // After row 0's notice the worker's next step sees the cancellation and ends, so rows 1 and 2
  // wait for the second start().
  EXPECT_EQ(other->notices(), (std::vector<int>{1, 2}));
}

TEST_F(HistoryThumbnailManagerTest, AManagerDroppedWhileWorkingEndsQuietly) {
  screen_->show({0, 1, 2});
  Gate gate;
  screen_->onNextVisibilityQuestion = [&] { gate.wait(); };
  for (int r = 0; r < 3; ++r) manager_->pushRequest(photo("p" + std::to_string(r) + ".png", kRed), row(r), screen_);
  ASSERT_TRUE(gate.waitUntilReached());
  std::weak_ptr<HistoryThumbnailManager> weak = manager_;
  // Drops the only owner while the blocked step still holds the manager through its locked weak
  // pointer.
  manager_.reset();
  gate.open();
  // The worker holds the manager only for the step under way: that one
  // still reports, then the manager is gone.
  ASSERT_TRUE(screen_->waitForNotices(1));
  // The step under way ends, taking the last reference with it, and the next step's lock() fails,
  // so no further step runs.
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  // Rows 1 and 2 are never served.
  EXPECT_EQ(screen_->notices(), (std::vector<int>{0}));
}

}  // namespace
}  // namespace fv
