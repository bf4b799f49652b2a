/*
 * Checks that GenSendFileList rebuilds, from the history, what one key successfully sent. SetUp
 * records a documents file, an album photo and an address-book contact as three finished
 * SEND_TO_DEVICES rows under kSentKey. It also adds a cancelled row under the same key and a
 * finished row under another key, and neither of those should come back. The tests expect one
 * answer on the main thread that holds the file, the photo's URL, the contact's record id and a
 * name for each row. When the photo and contact have been deleted, only the file should come back,
 * and a cancelled builder should never answer.
 */
#include "data/library/GenSendFileList.h"

#include <gtest/gtest.h>

#include "data/DataTestSupport.h"
#include "data/base/InternalStorageUtils.h"
#include "platform/media/MediaFixtures.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/FileManager.h"
#include "widgets/WidgetsTestSupport.h"

namespace fv {
namespace {

using namespace platform::media_fixtures;
using platform::FileManager;
using platform::PhotoLibrary;

// The key that all rows the tests expect to see are filed under; the row inserted under a
// different key must not show up in any answer.
constexpr const char* kSentKey = "271828";

class Receiver : public GenSendFileListDelegate {
 public:
  // Number of completion callbacks; rebuild() waits for it to leave zero, and the tests check it
  // stays at exactly one.
  int answers = 0;
  // Overwritten on each answer, so it reflects the thread of the latest callback.
  bool onMainThread = false;
  std::vector<std::string> files;
  std::vector<std::string> assetUrls;
  std::vector<std::int32_t> contactIds;
  std::map<std::string, std::string> names;

  // Reduces assets to their URLs and persons to their record ids so the tests can compare plain
  // vectors.
  void genSendFileListOnComplete(GenSendFileList&, const std::vector<std::string>& f,
                                 const std::vector<platform::Asset>& a, const std::vector<platform::Person>& c,
                                 const std::map<std::string, std::string>& n) override {
    ++answers;
    onMainThread = platform::RunLoop::isMainThread();
    files = f;
    for (const auto& asset : a) assetUrls.push_back(asset.url());
    for (const auto& person : c) contactIds.push_back(person.recordId);
    names = n;
  }
};

// A past send of a file, an album photo and a contact (the last row looked
// up is the photo, whose lookup once moved the answer to the main thread).
class GenSendFileListTest : public MediaTest {
 protected:
  void SetUp() override {
    file_ = InternalStorageUtils::getDocumentsDirectory() + "/notes.txt";
    writeFile(file_, platform::toBytes("ten bytes!"));
    writeFile(path("photo.jpg"), jpegWithExifOrientation(bands(16, 16, {kRed}), 1));
    photoUrl_ = *library_.writeImageToSavedPhotosAlbum(path("photo.jpg"));
    ASSERT_TRUE(platform::AddressBook::save({ann_}, box_.sandbox()));
    card_ = InternalStorageUtils::getUploadContactDirectory() + "/7.vcf";

    // Builds a finished SEND_TO_DEVICES row under kSentKey with the display name and transfer time
    // the expectations check.
    auto row = [](std::string path, std::string name, std::string time) {
      auto r = fvtest::finishedHistoryRecord(kSentKey, "SEND_TO_DEVICES", std::move(path));
      r.name = std::move(name);
      r.transferredDatetime = std::move(time);
      return r;
    };
    ASSERT_TRUE(HistoryDBUtils::insertWithKey(row(card_, "Ann.vcf", "1400000001")));
    ASSERT_TRUE(HistoryDBUtils::insertWithKey(row(file_, "notes.txt", "1400000002")));
    ASSERT_TRUE(HistoryDBUtils::insertWithKey(row(photoUrl_, "IMG_0001.JPG", "1400000000")));
    // Same key and an existing file on disk, but a cancelled state; because files holds only
    // file_, this row must be filtered out by its state.
    auto failed = fvtest::finishedHistoryRecord(kSentKey, "SEND_TO_DEVICES", path("photo.jpg"));
    failed.detailedState = "STATE_FINISHED_CANCEL";
    ASSERT_TRUE(HistoryDBUtils::insertWithKey(failed));
    // file_ again, under another key; if rows were not filtered by key, file_ would appear twice
    // and the exact vector comparison would fail.
    ASSERT_TRUE(HistoryDBUtils::insertWithKey(fvtest::finishedHistoryRecord("999999", "SEND_TO_DEVICES", file_)));
  }

  // Starts a builder and pumps the main run loop until the first answer arrives; it returns the
  // builder so pathList() can still be read. EXPECT rather than ASSERT lets the caller's checks
  // report what did arrive.
  std::shared_ptr<GenSendFileList> rebuild() {
    auto builder = GenSendFileList::initWithKey(kSentKey, receiver_);
    builder->run();
    EXPECT_TRUE(fvtest::pumpMainUntil([&] { return receiver_->answers > 0; }));
    return builder;
  }

  PhotoLibrary library_{box_.shared()};
  platform::Person ann_{7, "Ann", "", "Lee", {}, {}};
  std::string file_, photoUrl_, card_;
  std::shared_ptr<Receiver> receiver_ = std::make_shared<Receiver>();
};

TEST_F(GenSendFileListTest, RebuildsTheFileThePhotoAndTheContactOfTheKeysSucceededRows) {
  auto builder = rebuild();
  EXPECT_TRUE(receiver_->onMainThread);
  EXPECT_EQ(receiver_->files, (std::vector<std::string>{file_}));
  EXPECT_EQ(receiver_->assetUrls, (std::vector<std::string>{photoUrl_}));
  EXPECT_EQ(receiver_->contactIds, (std::vector<std::int32_t>{7}));
  // Names are keyed by each row's path: the card path for the contact, the asset URL for the
  // photo.
  EXPECT_EQ(receiver_->names, (std::map<std::string, std::string>{
                                  {file_, "notes.txt"}, {photoUrl_, "IMG_0001.JPG"}, {card_, "Ann.vcf"}}));
  EXPECT_EQ(builder->pathList().size(), 3u);
}

TEST_F(GenSendFileListTest, AfterThePhotoAndTheContactWereDeletedOnlyTheFileComesBackOnTheMainThread) {
  // Deletes the album item's file and saves an empty address book, so the photo and the contact
  // can no longer be resolved.
  ASSERT_TRUE(FileManager::removeItem(library_.savedPhotosDirectory() + "/IMG_0001.JPG"));
  ASSERT_TRUE(platform::AddressBook::save({}, box_.sandbox()));
  rebuild();
  EXPECT_EQ(receiver_->answers, 1);
  EXPECT_TRUE(receiver_->onMainThread);
  EXPECT_EQ(receiver_->files, (std::vector<std::string>{file_}));
  EXPECT_TRUE(receiver_->assetUrls.empty());
  EXPECT_TRUE(receiver_->contactIds.empty());
  // Names still cover all three succeeded rows even though two of their items are gone.
  EXPECT_EQ(receiver_->names.size(), 3u);
}

TEST_F(GenSendFileListTest, ACancelledRebuildTellsNothing) {
  auto builder = GenSendFileList::initWithKey(kSentKey, receiver_);
  builder->run();
  builder->cancel();
  auto other = GenSendFileList::initWithKey(kSentKey, receiver_);
  other->run();  // finishes after the cancelled one would have
  ASSERT_TRUE(fvtest::pumpMainUntil([&] { return receiver_->answers > 0; }));
  // Waiting for the cancelled builder to be destroyed after the last reference is dropped ensures
  // its pending work has ended before the count of answers is checked.
  std::weak_ptr<GenSendFileList> gone = builder;
  builder.reset();
  EXPECT_TRUE(fvtest::pumpMainUntil([&] { return gone.expired(); }));
  EXPECT_EQ(receiver_->answers, 1);
}

}  // namespace
}  // namespace fv
