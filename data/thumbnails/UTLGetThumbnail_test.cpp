/*
 * Tests UTLGetThumbnail against real files in a temporary sandbox. A recorder delegate logs every
 * notice, and the fixture reads the cache file back as an image to check its size, format and
 * colours. The cases cover image, video and photo-library sources, then inputs without a picture
 * and caches that cannot be made or written, where neither a file nor a notice may appear.
 */
#include "data/thumbnails/UTLGetThumbnail.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "data/base/InternalStorageUtils.h"
#include "data/DataTestSupport.h"
#include "data/files/ThumbUtils.h"
#include "platform/media/MediaFixtures.h"
#include "platform/media/PhotoLibrary.h"
#include "platform/storage/FileManager.h"

namespace fv {
namespace {

using namespace platform::media_fixtures;
using platform::FileManager;

// The error is kept only as whether one was given, so notices compare with the defaulted
// operator== against expected lists.
struct ThumbnailNotice {
  std::optional<std::string> assetURL;
  std::string path;
  bool hasError = false;
  friend bool operator==(const ThumbnailNotice&, const ThumbnailNotice&) = default;
};

class ThumbnailRecorder : public UTLGetThumbnailDelegate {
 public:
  void UTLGetThumbnailOnNotify(const std::optional<std::string>& assetURL, const std::string& path,
                               const std::optional<platform::Error>& error) override {
    notices.push_back({assetURL, path, error.has_value()});
  }
  std::vector<ThumbnailNotice> notices;
};

class UTLGetThumbnailTest : public ::testing::Test {
 protected:
  // The cache file read back: its size in pixels and its middle colour.
  static std::optional<platform::Image> cached(const std::string& path) {
    return platform::valueOrNone(platform::Image::fromFile(ThumbUtils::getPath(path)));
  }

  // box_ is declared before docs_ and tmp_, so it is set up before their directories are read.
  platform::ScopedTemporarySandbox box_;
  const std::string docs_ = InternalStorageUtils::getDocumentsDirectory();
  const std::string tmp_ = InternalStorageUtils::getTempDirectory();
  // It is held by shared_ptr so the calls can take it as weak_ptr. It outlives each call, so the
  // delegate locks and is notified.
  std::shared_ptr<ThumbnailRecorder> recorder_ = std::make_shared<ThumbnailRecorder>();
};

TEST_F(UTLGetThumbnailTest, AWideJpegBecomesACentredSquarePngAtTheMirroredCachePath) {
  const std::string photo = docs_ + "/album/wide.jpg";
  fvtest::writeFileCreatingDirectory(photo, *platform::Image(bands(300, 100, {kRed, kGreen, kBlue})).jpegData(0.95));

  UTLGetThumbnail maker;
  maker.getThumbFromImage(photo, recorder_);
  // A plain file leaves assetURL_ reset, so the notice carries no URL, only the photo's path.
  EXPECT_EQ(recorder_->notices, (std::vector<ThumbnailNotice>{{std::nullopt, photo, false}}));

  // Here docs_/album/wide.jpg maps to album/wide.jpg under the thumbnail cache directory.
  EXPECT_EQ(ThumbUtils::getPath(photo), InternalStorageUtils::getThumbCacheDirectory() + "/album/wide.jpg");
  auto png = platform::Image::infoOfFile(ThumbUtils::getPath(photo));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->format, platform::ImageFormat::Png);
  auto thumb = cached(photo);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->pixelSize(), (platform::PixelSize{ThumbUtils::kThumbnailPixels, ThumbUtils::kThumbnailPixels}));
  // The 300x100 image has three 100-pixel bands, and a centred square crop keeps only the green
  // one. Columns near the left, middle and right of the thumbnail therefore all read green, within
  // 24 for JPEG loss.
  for (int x : {4, 75, 145}) EXPECT_TRUE(near(thumb->bitmap().pixel(x, 75), kGreen, 24)) << x;
}

TEST_F(UTLGetThumbnailTest, AFileOutsideTheDownloadDirectoryIsLeftAsItIs) {
  const std::string staged = tmp_ + "/Upload/photo.png";
  const auto original = *platform::Image(bands(40, 20, {kRed, kBlue})).pngData();
  fvtest::writeFileCreatingDirectory(staged, original);

  // The staged file lies outside docs_, yet its cache path still lands below the thumbnail cache
  // directory, and the source bytes stay unchanged.
  ASSERT_TRUE(UTLGetThumbnail::genThumbFromImageFile(staged));
  EXPECT_EQ(*FileManager::readContents(staged), original);
  ASSERT_TRUE(ThumbUtils::getPath(staged).starts_with(InternalStorageUtils::getThumbCacheDirectory() + "/"));
  EXPECT_TRUE(cached(staged));
}

TEST_F(UTLGetThumbnailTest, AShortVideoGivesTheThumbnailOfItsFirstFrame) {
  const std::string video = docs_ + "/clips/clip.mp4";
  ASSERT_TRUE(FileManager::createDirectory(docs_ + "/clips", platform::Intermediates::Create));
  // Frame one is all blue and frame two all red, so a blue middle pixel shows the first frame was
  // used. The wider tolerance allows for video compression.
  writeVideo(video, {bands(64, 48, {kBlue, kBlue}), bands(64, 48, {kRed, kRed})});

  UTLGetThumbnail maker;
  maker.getThumbFromVideo(video, recorder_);
  EXPECT_EQ(recorder_->notices, (std::vector<ThumbnailNotice>{{std::nullopt, video, false}}));
  auto thumb = cached(video);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->pixelSize().width, ThumbUtils::kThumbnailPixels);
  EXPECT_TRUE(near(thumb->bitmap().pixel(75, 75), kBlue, 40));
}

TEST_F(UTLGetThumbnailTest, APhotoLibraryItemGivesItsOwnThumbnailForTheSourcePath) {
  platform::PhotoLibrary library;
  writeFile(library.savedPhotosDirectory() + "/IMG_0001.JPG",
            *platform::Image(bands(90, 60, {kYellow, kYellow})).jpegData(0.95));
  const std::string url = library.groups()->front().assets()->front().url();
  const std::string source = tmp_ + "/Upload/IMG_0001.JPG";

  UTLGetThumbnail maker;
  maker.getThumb(url, source, recorder_);
  // The second URL finds no asset, so it stores nothing and adds no notice; only the first call is
  // recorded.
  maker.getThumb("assets-library://asset/asset.JPG?id=missing&ext=JPG", source, recorder_);
  EXPECT_EQ(recorder_->notices, (std::vector<ThumbnailNotice>{{url, source, false}}));
  auto thumb = cached(source);
  ASSERT_TRUE(thumb);
  // The thumbnail is read back at the source path's cache file, since getThumb stores under
  // orgPath.
  EXPECT_TRUE(near(thumb->bitmap().pixel(75, 75), kYellow, 24));
}

TEST_F(UTLGetThumbnailTest, NothingIsMadeOrToldWithoutAPicture) {
  const std::string text = docs_ + "/notes.jpg";
  fvtest::writeFileCreatingDirectory(text, "not a picture");
  UTLGetThumbnail maker;
  // A file that is not a picture, a missing file and an empty path each give no thumbnail from
  // either maker.
  for (const std::string& path : {text, docs_ + "/missing.jpg", std::string()}) {
    SCOPED_TRACE(path);
    maker.getThumbFromImage(path, recorder_);
    maker.getThumbFromVideo(path, recorder_);
    EXPECT_FALSE(FileManager::fileExists(ThumbUtils::getPath(path)));
  }
  EXPECT_TRUE(recorder_->notices.empty());
  EXPECT_EQ(*FileManager::readContents(text), platform::toBytes("not a picture"));
}

TEST_F(UTLGetThumbnailTest, ACacheDirectoryThatCannotBeMadeGivesNoThumbnail) {
  const std::string photo = docs_ + "/blocked/p.png";
  fvtest::writeFileCreatingDirectory(photo, *platform::Image(bands(20, 20, {kRed})).pngData());
  // A plain file where the cache file's directory has to go.
  fvtest::writeFileCreatingDirectory(InternalStorageUtils::getThumbCacheDirectory() + "/blocked", "x");
  // The directory cannot be made because a plain file holds its name, so storeInCache fails and
  // the generator returns none.
  EXPECT_FALSE(UTLGetThumbnail::genThumbFromImageFile(photo));
}

TEST_F(UTLGetThumbnailTest, ACacheFileThatCannotBeWrittenGivesNoThumbnailAndNoNotice) {
  // A name so long that no temporary file can be made beside its cache file.
  const std::string photo = docs_ + "/" + std::string(246, 'p') + ".png";
  const platform::Image image(bands(20, 20, {kRed}));
  const auto png = *image.pngData();
  std::ofstream(photo, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                               static_cast<std::streamsize>(png.size()));
  platform::PhotoLibrary library;
  writeFile(library.savedPhotosDirectory() + "/IMG_0001.JPG", *image.jpegData(0.95));
  const std::string url = library.groups()->front().assets()->front().url();

  // With the cache file unwritable, every route fails: the direct store, the generator, the member
  // call, and the photo-library call, which finds its asset but cannot store it.
  EXPECT_FALSE(UTLGetThumbnail::storeInCache(image, photo));
  EXPECT_FALSE(UTLGetThumbnail::genThumbFromImageFile(photo));
  UTLGetThumbnail maker;
  maker.getThumbFromImage(photo, recorder_);
  maker.getThumb(url, photo, recorder_);
  EXPECT_TRUE(recorder_->notices.empty());
  EXPECT_FALSE(FileManager::fileExists(ThumbUtils::getPath(photo)));
}

}  // namespace
}  // namespace fv
