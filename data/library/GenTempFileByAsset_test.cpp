/*
 * Exercises GenTempFileByAsset, and GenAsset's lookups, against a sandboxed photo library that
 * holds one photo and one video. The tests check that a photo is copied as an upright PNG and a
 * video byte for byte, and that each copy replaces the previous preview. They also check that
 * names taken from history stay a single component inside the preview directory, that staged
 * upload files survive a preview copy, and that asynchronous answers arrive on the main thread.
 */
#include "data/library/GenTempFileByAsset.h"

#include <gtest/gtest.h>

#include "data/base/InternalStorageUtils.h"
#include "data/library/GenAsset.h"
#include "data/library/SharedLibrary.h"
#include "platform/media/MediaFixtures.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/FileManager.h"
#include "widgets/WidgetsTestSupport.h"

namespace fv {
namespace {

using namespace platform::media_fixtures;
using platform::FileManager;
using platform::OptionalText;
using platform::PhotoLibrary;

// Implements both delegates so one object can collect both kinds of answer in arrival order.
class Answers : public GenTempFileByAssetDelegate, public GenAssetDelegate {
 public:
  std::vector<OptionalText> paths;
  std::vector<std::optional<platform::Asset>> assets;
  // Starts true and is ANDed with each answer, so one off-main answer makes it false for good.
  bool onMainThread = true;

  void genTempFileByAssetOnCompleted(const OptionalText& path) override {
    onMainThread = onMainThread && platform::RunLoop::isMainThread();
    paths.push_back(path);
  }
  void genAssetOnGetAsset(const std::optional<platform::Asset>& asset) override {
    onMainThread = onMainThread && platform::RunLoop::isMainThread();
    assets.push_back(asset);
  }
};

class AlbumItemTest : public MediaTest {
 protected:
  void SetUp() override {
    // An 80x40 image tagged with EXIF orientation 6; the copy is expected to be 40 wide and 80
    // tall, so the rotation is applied to the pixels rather than kept as a tag.
    writeFile(path("photo.jpg"), jpegWithExifOrientation(bands(80, 40, {kRed, kBlue}), 6));
    writeVideo(path("clip.mp4"), {bands(64, 32, {kGreen})});
    photoUrl_ = *library_.writeImageToSavedPhotosAlbum(path("photo.jpg"));
    videoUrl_ = *library_.writeVideoToSavedPhotosAlbum(path("clip.mp4"));
  }

  PhotoLibrary library_{box_.shared()};
  std::string photoUrl_, videoUrl_;
  std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
};

TEST_F(AlbumItemTest, APhotoIsCopiedAsAnUprightPngAndAVideoByteForByte) {
  const std::string preview = InternalStorageUtils::getUploadPreviewDirectory();
  auto photo = GenTempFileByAsset::copyAsset(library_, photoUrl_, "holiday.jpg");
  ASSERT_EQ(photo, preview + "/holiday.jpg");
  auto image = platform::Image::fromFile(*photo);
  ASSERT_TRUE(image);
  // A PNG file begins with 0x89 followed by "PNG", so byte 1 is 'P' even though the name ends in
  // ".jpg".
  EXPECT_EQ(FileManager::readContents(*photo)->at(1), 'P');  // PNG, whatever the name says
  EXPECT_EQ(image->pixelSize(), (platform::PixelSize{40, 80}));
  EXPECT_TRUE(near(image->uprightBitmap().pixel(20, 10), kRed, 40));

  auto video = GenTempFileByAsset::copyAsset(library_, videoUrl_, "clip.mov");
  ASSERT_EQ(video, preview + "/clip.mov");
  EXPECT_EQ(*FileManager::readContents(*video), *FileManager::readContents(path("clip.mp4")));
  EXPECT_FALSE(FileManager::fileExists(*photo));  // one preview at a time

  // A URL that is not in the library gives none.
  EXPECT_FALSE(GenTempFileByAsset::copyAsset(library_, "assets-library://asset/asset.JPG?id=0&ext=JPG", "x.jpg"));
}

// Each case traces copyNameForHistoryItem: path components are stripped, URL extensions are used
// when there is no name, and anything that is not a single component with an alphanumeric
// extension becomes "file"; the NUL case needs the explicit length 7 so the string is not cut at
// the NUL.
TEST_F(AlbumItemTest, NamesFromTheHistoryStayOneComponentInThePreviewDirectory) {
  struct Case {
    OptionalText fileName;
    std::string url;
    std::string name;
  } cases[] = {
      {"IMG_0001.JPG", photoUrl_, "IMG_0001.JPG"},
      {"Trips/beach.jpg", photoUrl_, "beach.jpg"},
      {std::nullopt, "assets-library://asset/asset.JPG?id=A&ext=JPG", "file.JPG"},
      {"", "assets-library://asset/asset.MOV?id=A&ext=MOV", "file.MOV"},
      {"..", photoUrl_, "file"},
      {"a/.", photoUrl_, "file"},
      {std::nullopt, "assets-library://asset/asset.JPG?id=A&ext=../../Documents/x", "file"},
      {std::nullopt, "assets-library://asset/asset.JPG?id=A&ext=", "file"},
      {std::nullopt, "assets-library://asset/asset.JPG?id=A", "file"},
      {std::string("a\0b.jpg", 7), photoUrl_, "file"},
      {"report.tar.gz", photoUrl_, "report.tar.gz"},
      {"notes", photoUrl_, "notes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileName.value_or("(none)") + " " + c.url);
    EXPECT_EQ(GenTempFileByAsset::copyNameForHistoryItem(c.fileName, c.url), c.name);
  }
  const std::string preview = InternalStorageUtils::getUploadPreviewDirectory();
  // The directory then holds only "file", so ".." did not escape and the earlier preview was
  // removed.
  EXPECT_EQ(GenTempFileByAsset::copyAsset(library_, photoUrl_, ".."), preview + "/file");
  EXPECT_EQ(*FileManager::contentsOfDirectory(preview), (std::vector<std::string>{"file"}));
}

// The vCard in the contact directory and a file staged directly in the upload directory must both
// still exist after a preview copy.
TEST_F(AlbumItemTest, VCardsStagedForASendSurviveAPreviewCopy) {
  ASSERT_TRUE(InternalStorageUtils::createUploadContactDirectory());
  const std::string card = InternalStorageUtils::getUploadContactDirectory() + "/7.vcf";
  const std::string staged = InternalStorageUtils::getUploadDirectory() + "/photo.jpg";
  writeFile(card, platform::toBytes("BEGIN:VCARD"));
  writeFile(staged, platform::toBytes("staged"));
  ASSERT_TRUE(GenTempFileByAsset::copyAsset(library_, photoUrl_, "photo.jpg"));
  EXPECT_TRUE(FileManager::fileExists(card));
  EXPECT_TRUE(FileManager::fileExists(staged));
}

TEST_F(AlbumItemTest, LookupsAndCopiesAnswerOnTheMainThread) {
  // With no URL, both answers arrive before the run loop is pumped.
  GenAsset::getAssetByPath(std::nullopt, answers_);
  GenTempFileByAsset::getAssetByPath(std::nullopt, "x.jpg", answers_);
  ASSERT_EQ(answers_->assets.size(), 1u);  // at once
  ASSERT_EQ(answers_->paths.size(), 1u);

  GenAsset::getAssetByPath(photoUrl_, answers_);
  GenAsset::getAssetByPath("assets-library://asset/asset.JPG?id=gone&ext=JPG", answers_);
  GenTempFileByAsset::getAssetByPath(videoUrl_, "clip.mp4", answers_);
  // GenAsset's two lookups may finish in either order, so their results are mapped to a URL or
  // "none" and sorted before being compared.
  ASSERT_TRUE(fvtest::pumpMainUntil([&] { return answers_->assets.size() == 3 && answers_->paths.size() == 2; }));
  EXPECT_TRUE(answers_->onMainThread);
  EXPECT_FALSE(answers_->assets[0]);
  std::vector<std::optional<std::string>> found;
  for (std::size_t i = 1; i < 3; ++i) found.push_back(answers_->assets[i] ? answers_->assets[i]->url() : "none");
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::optional<std::string>>{photoUrl_, "none"}));
  EXPECT_EQ(answers_->paths[1], InternalStorageUtils::getUploadPreviewDirectory() + "/clip.mp4");

  // One library object for the process's sandbox.
  EXPECT_EQ(sharedLibrary(), sharedLibrary());
  EXPECT_TRUE(sharedLibrary()->assetForUrl(photoUrl_));
}

}  // namespace
}  // namespace fv
