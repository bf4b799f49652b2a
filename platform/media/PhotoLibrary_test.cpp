/*
 * Tests the file-backed photo library, each test in a sandbox of its own. Albums and items are
 * built by copying fixture files into album folders and setting their modification dates. The
 * tests cover listing and ordering, URL round trips, streams from an offset, upright thumbnails
 * and posters, and numbered saving, also by several writers at once. They also cover refused and
 * blocked writes, the busy hook and the access flag. Those last two are process-wide, so the tests
 * that change them end with them back at their defaults.
 */
#include "platform/media/PhotoLibrary.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <thread>

#include "platform/core/Clock.h"
#include "platform/media/MediaFixtures.h"
#include "platform/storage/FileError.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"

namespace platform {
namespace {

using namespace media_fixtures;

// "assets-library://asset/asset.JPG?id=<upper-case UUID>&ext=JPG"
bool isPhotoUrl(const std::string& url) {
  const std::string head = "assets-library://asset/asset.JPG?id=", tail = "&ext=JPG";
  // Only the head, a 36-character id and the tail are accepted. The id needs dashes at positions
  // 8, 13, 18 and 23 and upper-case hex digits everywhere else; islower is checked because
  // isxdigit alone also accepts a to f.
  if (url.size() != head.size() + 36 + tail.size() || !url.starts_with(head) || !url.ends_with(tail)) return false;
  const std::string id = url.substr(head.size(), 36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i])) || std::islower(id[i])) return false;
  }
  return true;
}

class PhotoLibraryTest : public MediaTest {
 protected:
  // Every test starts with a photo and a video in the saved-photos album, the photo again in
  // Trips, and a text file that must not be listed.
  void SetUp() override {
    // Sideways photo: stored 80x40 with the left half red, shown turned
    // clockwise, so upright the red half is on top.
    photoBytes_ = jpegWithExifOrientation(bands(80, 40, {kRed, kBlue}), 6);
    writeFile(path("photo.jpg"), photoBytes_);
    // A single green frame of 64x32 pixels.
    writeVideo(path("clip.mp4"), {bands(64, 32, {kGreen})});

    // Dates are in seconds. The photo is newer than the video, which fixes their listing order and
    // makes the photo the all-assets poster.
    addAsset("photo.jpg", std::string(PhotoLibrary::kSavedPhotosAlbumName), "IMG_0007.JPG", 1'300'000'000);
    addAsset("clip.mp4", std::string(PhotoLibrary::kSavedPhotosAlbumName), "IMG_0003.MOV", 1'200'000'000);
    // The same JPEG bytes in a second album, showing that the album takes part in the id.
    addAsset("photo.jpg", "Trips", "beach.jpg", 1'100'000'000);
    // A regular file without a media extension.
    writeFile(library_.savedPhotosDirectory() + "/notes.txt", toBytes("not media"));
  }

  void addAsset(const std::string& source, const std::string& album, const std::string& name, double date) {
    // Copies a fixture into the album under a chosen name and sets its modification date, which
    // the library reports as the item's date.
    const std::string dir = library_.directory() + "/" + album;
    ASSERT_TRUE(FileManager::createDirectory(dir, Intermediates::Create));
    ASSERT_TRUE(FileManager::copyItem(path(source), dir + "/" + name));
    ASSERT_TRUE(FileManager::setModificationDate(dir + "/" + name, Date::fromSeconds(date)));
  }

  // The first group is the saved-photos album, which holds exactly one photo and one video, so
  // either filter yields a single asset.
  Asset only(AssetFilter filter) {
    auto groups = library_.groups();
    auto assets = groups->front().assets(filter);
    EXPECT_EQ(assets->size(), 1u);
    return assets->front();
  }

  static Bytes readAll(InputStream& in) {
    Bytes out;
    std::uint8_t buffer[1000];
    in.open();
    // Reads in 1000-byte chunks and stops at the first read that returns 0 or less.
    for (std::ptrdiff_t n; (n = in.read(buffer, sizeof buffer)) > 0;) out.insert(out.end(), buffer, buffer + n);
    return out;
  }

  // Declared in the derived class, so it is built after the base's box_ and the sandbox exists
  // when the library takes it.
  PhotoLibrary library_{box_.shared()};
  Bytes photoBytes_;
};

TEST_F(PhotoLibraryTest, ListsAlbumsAndTheirItemsWithUrlsSizesAndDates) {
  auto groups = library_.groups();
  ASSERT_TRUE(groups);
  // The saved-photos album comes first, then Trips.
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].name(), "Camera Roll");
  EXPECT_EQ((*groups)[0].type(), AssetGroupType::SavedPhotos);
  EXPECT_EQ((*groups)[1].name(), "Trips");
  EXPECT_EQ((*groups)[1].type(), AssetGroupType::Album);

  auto all = (*groups)[0].assets();
  ASSERT_EQ(all->size(), 2u);  // oldest first; the text file is no asset
  EXPECT_EQ((*all)[0].fileName(), "IMG_0003.MOV");
  EXPECT_EQ((*all)[0].type(), AssetType::Video);
  EXPECT_EQ((*all)[1].fileName(), "IMG_0007.JPG");
  EXPECT_EQ((*all)[1].type(), AssetType::Photo);
  EXPECT_EQ((*all)[1].size(), photoBytes_.size());
  // The item's date is the file modification date set in SetUp.
  EXPECT_EQ((*all)[1].date(), Date::fromSeconds(1'300'000'000));
  // Read from the EXIF block that SetUp wrote into the photo.
  EXPECT_EQ((*all)[1].orientation(), ImageOrientation::Right);

  EXPECT_TRUE(isPhotoUrl((*all)[1].url())) << (*all)[1].url();
  EXPECT_TRUE(PhotoLibrary::isAssetUrl((*all)[1].url()));
  EXPECT_FALSE(PhotoLibrary::isAssetUrl("/var/mobile/IMG_0007.JPG"));
  // The same photo in another album is another asset.
  EXPECT_NE((*groups)[1].assets()->front().url(), (*all)[1].url());

  EXPECT_EQ(only(AssetFilter::AllPhotos).fileName(), "IMG_0007.JPG");
  EXPECT_EQ(only(AssetFilter::AllVideos).fileName(), "IMG_0003.MOV");
}

TEST_F(PhotoLibraryTest, AssetUrlsFindTheirAssetsAgain) {
  const Asset photo = only(AssetFilter::AllPhotos);
  auto found = library_.assetForUrl(photo.url());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->fileName(), "IMG_0007.JPG");
  // A URL stays valid in another library object of the same sandbox.
  EXPECT_TRUE(PhotoLibrary(box_.shared()).assetForUrl(photo.url()));

  // Each text is either not an asset URL, an asset URL without an id, or a well-formed id that no
  // item has.
  const std::string unknown[] = {
      "assets-library://asset/asset.JPG?id=00000000-0000-5000-8000-000000000000&ext=JPG",
      "assets-library://asset/asset.JPG",
      "assets-library://",
      "file:///etc/passwd",
      "",
  };
  for (const auto& url : unknown) {
    auto asset = library_.assetForUrl(url);
    ASSERT_FALSE(asset) << url;
    EXPECT_EQ(asset.error().domain(), kAssetsLibraryErrorDomain) << url;
    EXPECT_EQ(asset.error().code(), assets_library_error::kDataUnavailable) << url;
  }
  // A removed file is no asset any more.
  ASSERT_TRUE(FileManager::removeItem(library_.savedPhotosDirectory() + "/IMG_0007.JPG"));
  // The old Asset object still exists, but the lookup lists the folders again and no longer finds
  // the file.
  EXPECT_FALSE(library_.assetForUrl(photo.url()));
}

TEST_F(PhotoLibraryTest, StreamsStartAtTheOffsetAnUploadResumesFrom) {
  const Asset photo = only(AssetFilter::AllPhotos);
  const std::uint64_t size = photo.size();
  // Reads from the start, one byte in, the middle, the last byte, and the end, where the stream
  // yields nothing.
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{1}, size / 2, size - 1, size}) {
    auto stream = photo.openStream(offset);
    EXPECT_EQ(readAll(*stream), Bytes(photoBytes_.begin() + static_cast<std::ptrdiff_t>(offset), photoBytes_.end()))
        << offset;
  }
  // Gone before the upload went on: the stream says so.
  ASSERT_TRUE(FileManager::removeItem(library_.savedPhotosDirectory() + "/IMG_0007.JPG"));
  // The Asset was taken before the removal and still holds the path, so the failure shows only
  // when the stream opens.
  auto stream = photo.openStream(10);
  stream->open();
  EXPECT_EQ(stream->status(), StreamStatus::Error);
  EXPECT_EQ(stream->streamError()->code(), cocoa_error::kFileReadNoSuchFile);
}

TEST_F(PhotoLibraryTest, ThumbnailsAndImagesAreUpright) {
  const Asset photo = only(AssetFilter::AllPhotos);
  // Turned upright, the 80x40 photo stands with its red half on top, so the square thumbnail is
  // sampled near its top and bottom middle.
  auto thumb = photo.thumbnail(30);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->size(), (PixelSize{30, 30}));
  // A tolerance of 24 per channel allows for JPEG loss and scaling.
  EXPECT_TRUE(near(thumb->pixel(15, 2), kRed, 24));
  EXPECT_TRUE(near(thumb->pixel(15, 27), kBlue, 24));

  auto full = photo.fullResolutionImage();
  ASSERT_TRUE(full);
  // Full resolution keeps the stored 80x40 pixels and reports the turn as orientation instead of
  // applying it.
  EXPECT_EQ(full->bitmap().size(), (PixelSize{80, 40}));
  EXPECT_EQ(full->orientation(), ImageOrientation::Right);

  const Asset video = only(AssetFilter::AllVideos);
  auto frame = video.thumbnail(16);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), (PixelSize{16, 16}));
  // The video's only frame is all green, so its centre is green.
  EXPECT_TRUE(near(frame->pixel(8, 8), kGreen, 24));
  auto notAPhoto = video.fullResolutionImage();
  ASSERT_FALSE(notAPhoto);
  // Asking a video for its full-resolution image is an error in the Cocoa domain, not in the
  // library's.
  EXPECT_EQ(notAPhoto.error().code(), cocoa_error::kFileReadCorruptFile);
}

TEST_F(PhotoLibraryTest, AnAlbumsPosterIsItsNewestItemUnderTheFilter) {
  auto groups = library_.groups();
  ASSERT_TRUE(groups);
  const AssetGroup& roll = (*groups)[0];
  auto poster = roll.posterImage(AssetFilter::AllAssets, 20);  // the photo is newer than the video
  ASSERT_TRUE(poster && *poster);
  EXPECT_EQ((*poster)->size(), (PixelSize{20, 20}));
  // Red near the top shows that the photo was chosen, and turned upright.
  EXPECT_TRUE(near((*poster)->pixel(10, 2), kRed, 24));
  auto videoPoster = roll.posterImage(AssetFilter::AllVideos, 20);
  ASSERT_TRUE(videoPoster && *videoPoster);
  EXPECT_TRUE(near((*videoPoster)->pixel(10, 10), kGreen, 24));
  // Trips holds only a photo, so the call succeeds with no poster.
  auto none = (*groups)[1].posterImage(AssetFilter::AllVideos, 20);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "an album without videos has none";
}

TEST_F(PhotoLibraryTest, SavingReceivedMediaAddsNumberedDatedItems) {
  // The manual clock fixes "now" at 1.5e9 seconds so the saved item's date can be compared
  // exactly; ScopedClock installs it for this test only.
  auto clock = std::make_shared<ManualClock>(Date::fromSeconds(1'500'000'000));
  ScopedClock useClock(clock);

  auto imageUrl = library_.writeImageToSavedPhotosAlbum(path("photo.jpg"));
  ASSERT_TRUE(imageUrl);
  auto saved = library_.assetForUrl(*imageUrl);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->fileName(), "IMG_0008.JPG");  // after the highest number there
  EXPECT_EQ(saved->date(), Date::fromSeconds(1'500'000'000));
  // Bytes and metadata as received, so the orientation survives.
  EXPECT_EQ(readAll(*saved->openStream()), photoBytes_);
  EXPECT_EQ(saved->orientation(), ImageOrientation::Right);
  // The source file stays where it was.
  EXPECT_TRUE(FileManager::fileExists(path("photo.jpg")));

  // The PNG gets the next number and its extension from its detected format.
  writeFile(path("received.png"), *Image(bands(8, 8, {kBlue})).pngData());
  auto pngUrl = library_.writeImageToSavedPhotosAlbum(path("received.png"));
  ASSERT_TRUE(pngUrl);
  EXPECT_EQ(library_.assetForUrl(*pngUrl)->fileName(), "IMG_0009.PNG");

  ASSERT_TRUE(library_.isVideoCompatibleWithSavedPhotosAlbum(path("clip.mp4")));
  auto videoUrl = library_.writeVideoToSavedPhotosAlbum(path("clip.mp4"));
  ASSERT_TRUE(videoUrl);
  // The video keeps its source's MP4 extension.
  EXPECT_EQ(library_.assetForUrl(*videoUrl)->fileName(), "IMG_0010.MP4");
  EXPECT_EQ(library_.assetForUrl(*videoUrl)->type(), AssetType::Video);

  // Nothing half-written is left among the items.
  auto names = FileManager::contentsOfDirectory(library_.savedPhotosDirectory());
  // Three saved items plus the two from SetUp and notes.txt make six; a leftover .incoming- file
  // would make seven.
  EXPECT_EQ(names->size(), 6u);
}

TEST_F(PhotoLibraryTest, WritersAtTheSameTimeGetItemsOfTheirOwn) {
  // Four threads each write the same photo five times at once, racing for the next IMG_ number.
  constexpr int kThreads = 4, kEach = 5;
  std::vector<std::string> urls[kThreads];
  {
    // jthreads join when this block ends, so every write has finished before the URLs are counted.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          if (auto url = library_.writeImageToSavedPhotosAlbum(path("photo.jpg"))) urls[t].push_back(*url);
      });
  }
  std::set<std::string> distinct;
  for (const auto& list : urls) distinct.insert(list.begin(), list.end());
  // Twenty distinct URLs mean that no write failed and that no two writers got the same name.
  EXPECT_EQ(distinct.size(), std::size_t{kThreads * kEach});
  // Every URL still names an item, so no rename replaced another writer's file.
  for (const auto& url : distinct) EXPECT_TRUE(library_.assetForUrl(url)) << url;
}

TEST_F(PhotoLibraryTest, RefusedWritesAddNothing) {
  writeFile(path("fake.jpg"), toBytes("this is no picture"));
  writeFile(path("fake.mov"), toBytes("this is no film"));
  struct Case {
    const char* name;
    bool video;
    std::string file;
    long code;
  } cases[] = {
      {"not an image", false, path("fake.jpg"), assets_library_error::kWriteInvalidData},
      {"missing image", false, path("gone.jpg"), assets_library_error::kWriteInvalidData},
      {"not a video", true, path("fake.mov"), assets_library_error::kWriteIncompatibleData},
      {"image as video", true, path("photo.jpg"), assets_library_error::kWriteIncompatibleData},
  };
  // Comparing the listings before and after shows that the refused writes left no file behind,
  // hidden or not.
  const auto before = FileManager::contentsOfDirectory(library_.savedPhotosDirectory());
  for (const auto& c : cases) {
    auto url = c.video ? library_.writeVideoToSavedPhotosAlbum(c.file) : library_.writeImageToSavedPhotosAlbum(c.file);
    ASSERT_FALSE(url) << c.name;
    EXPECT_EQ(url.error().domain(), kAssetsLibraryErrorDomain) << c.name;
    EXPECT_EQ(url.error().code(), c.code) << c.name;
  }
  // Uses the same probe as the video write, so the fake video is refused here too.
  EXPECT_FALSE(library_.isVideoCompatibleWithSavedPhotosAlbum(path("fake.mov")));
  EXPECT_EQ(*FileManager::contentsOfDirectory(library_.savedPhotosDirectory()), *before);
}

// The folders are made as they are asked for, and a failure to make one is
// not reported there: the reading or writing that follows reports it.
TEST_F(PhotoLibraryTest, AFolderThatCannotBeMadeFailsTheReadOrWriteThatNeedsIt) {
  struct Case {
    const char* what;
    std::string inTheWay;  // under the sandbox's library directory
    bool listed;
  } cases[] = {
      {"the library's folder", "PhotoLibrary", false},
      {"the album's folder", "PhotoLibrary/" + std::string(PhotoLibrary::kSavedPhotosAlbumName), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh sandbox for each case, so the blocked folder is the only difference.
    auto sandbox = Sandbox::create(path("blocked-" + std::to_string(n++)));
    const std::string file = sandbox->libraryDirectory() + "/" + c.inTheWay;
    // The parent folder is created so that only the last path component is a regular file.
    ASSERT_TRUE(FileManager::createDirectory(file.substr(0, file.rfind('/')), Intermediates::Create));
    writeFile(file, toBytes("a file in the way"));
    PhotoLibrary library(sandbox);
    auto groups = library.groups();
    // With the library folder blocked, the listing fails. With only the album blocked it succeeds
    // and is empty, because a file is no album.
    EXPECT_EQ(groups.ok(), c.listed);
    if (groups) {
      EXPECT_TRUE(groups->empty());
    }
    // Either way the copy into the album fails, and it comes back as kWriteFailed with the file
    // error underneath.
    auto url = library.writeImageToSavedPhotosAlbum(path("photo.jpg"));
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().code(), assets_library_error::kWriteFailed);
    ASSERT_TRUE(url.error().underlying());
  }
}

TEST_F(PhotoLibraryTest, TheBusyHookAnswersBusyAsOftenAsAskedThenWrites) {
  // Two busy answers, used up by the next two writes of either kind.
  PhotoLibrary::answerBusyForTesting(2);
  const auto before = FileManager::contentsOfDirectory(library_.savedPhotosDirectory());
  auto image = library_.writeImageToSavedPhotosAlbum(path("photo.jpg"));
  auto video = library_.writeVideoToSavedPhotosAlbum(path("clip.mp4"));
  ASSERT_FALSE(image);
  ASSERT_FALSE(video);
  EXPECT_EQ(image.error().code(), assets_library_error::kWriteBusy);
  EXPECT_EQ(video.error().code(), assets_library_error::kWriteBusy);
  // Busy writes leave the album untouched.
  EXPECT_EQ(*FileManager::contentsOfDirectory(library_.savedPhotosDirectory()), *before);
  // Both answers are used up, so the hook is off for later tests.
  EXPECT_EQ(PhotoLibrary::busyAnswersLeftForTesting(), 0);
  // The third write goes through.
  EXPECT_TRUE(library_.writeImageToSavedPhotosAlbum(path("photo.jpg")));
}

TEST_F(PhotoLibraryTest, DeniedAccessRefusesEveryCall) {
  // The asset and the album are taken while access is still granted.
  const Asset photo = only(AssetFilter::AllPhotos);
  const auto album = library_.groups()->front();
  PhotoLibrary::setAccessGranted(false);
  // An answer that succeeded shows as an empty error.
  const auto errorOf = [](const auto& result) { return result.ok() ? Error() : result.error(); };
  const Error refusals[] = {
      errorOf(library_.groups()),
      errorOf(library_.assetForUrl(photo.url())),
      errorOf(album.assets(AssetFilter::AllAssets)),
      errorOf(library_.writeImageToSavedPhotosAlbum(path("photo.jpg"))),
  };
  // Access is granted again right after the calls, before any check, so later tests sharing the
  // process-wide flag start with access.
  PhotoLibrary::setAccessGranted(true);
  for (const Error& e : refusals) {
    EXPECT_EQ(e.domain(), kAssetsLibraryErrorDomain);
    EXPECT_EQ(e.code(), assets_library_error::kAccessUserDenied);
  }
  // With access back, the same URL resolves again.
  EXPECT_TRUE(library_.assetForUrl(photo.url()));
}

}  // namespace
}  // namespace platform
