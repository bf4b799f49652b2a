#pragma once
// PhotoLibrary stands in for the phone's photo library: photos and videos
// kept as files under <sandbox>/Library/PhotoLibrary/, one folder per album.
// The folder "Camera Roll" is the saved-photos album, where received media
// are written; every other folder is an album of its own. An item (Asset)
// is addressed by a URL text beginning with "assets-library://", such as
// "assets-library://asset/asset.JPG?id=<UUID>&ext=JPG"; the id is derived
// from the album and file name, so a file copied into an album folder is an
// asset at once and keeps its URL as long as it keeps its name. Photos are
// JPEG and PNG files, videos MOV, MP4, M4V, 3GP and AVI files; anything else
// in the folders (and hidden files) is not part of the library.
//
// Easy to get wrong: an Asset is a snapshot taken when it was looked up (its
// size and date do not change afterwards); its file may be gone by the time
// it is read, and reads then fail with the file error. The user can refuse
// access (setAccessGranted(false)); every call then fails with
// assets_library_error::kAccessUserDenied. The objects hold no state beyond
// their paths; every call is safe from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Date.h"
#include "platform/core/Error.h"
#include "platform/core/Result.h"
#include "platform/media/Bitmap.h"
#include "platform/media/Image.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/Stream.h"

namespace platform {

inline constexpr const char* kAssetsLibraryErrorDomain = "AssetsLibraryErrorDomain";
namespace assets_library_error {
inline constexpr long kWriteFailed = -3300;
inline constexpr long kWriteBusy = -3301;
inline constexpr long kWriteInvalidData = -3302;         // not an image this platform reads
inline constexpr long kWriteIncompatibleData = -3303;    // a video the album does not take
inline constexpr long kDataUnavailable = -3310;          // no such asset
inline constexpr long kAccessUserDenied = -3311;
}  // namespace assets_library_error

enum class AssetType { Photo, Video };
enum class AssetFilter { AllPhotos, AllVideos, AllAssets };
enum class AssetGroupType { SavedPhotos, Album };

class Asset {
 public:
  const std::string& url() const { return url_; }
  AssetType type() const { return type_; }
  // The default representation: its file name, its size in bytes.
  const std::string& fileName() const { return fileName_; }
  std::uint64_t size() const { return size_; }
  // The item's date (when it was taken or saved).
  Date date() const { return date_; }
  // How a photo is to be turned to be seen upright (from its EXIF data); Up
  // for videos and for a photo that cannot be read.
  ImageOrientation orientation() const;

  // The representation's bytes from `offset` on (an upload resumes there).
  // Open it before reading; a missing file shows as the stream's error.
  std::unique_ptr<InputStream> openStream(std::uint64_t offset = 0) const;
  // The photo at full size, with its orientation; kFileReadCorruptFile for a
  // video.
  Result<Image> fullResolutionImage() const;
  // A square of `side` pixels: the upright photo or the video's first frame,
  // scaled to fill and centred.
  Result<Bitmap> thumbnail(int side) const;

  friend bool operator==(const Asset& a, const Asset& b) { return a.url_ == b.url_; }

 private:
  friend class PhotoLibrary;
  friend class AssetGroup;
  Asset() = default;

  std::string path_;
  std::string id_;
  std::string url_;
  std::string fileName_;
  AssetType type_ = AssetType::Photo;
  std::uint64_t size_ = 0;
  Date date_;
};

class AssetGroup {
 public:
  const std::string& name() const { return name_; }
  AssetGroupType type() const { return type_; }
  // The items that pass the filter, oldest first (by date, then file name).
  Result<std::vector<Asset>> assets(AssetFilter filter = AssetFilter::AllAssets) const;
  // The album's poster: the thumbnail (a square of `side` pixels) of its
  // newest item that passes the filter; none for an album without one, an
  // error when the album or that item cannot be read.
  Result<std::optional<Bitmap>> posterImage(AssetFilter filter, int side) const;

 private:
  friend class PhotoLibrary;
  AssetGroup() = default;

  std::string name_;
  std::string directory_;
  AssetGroupType type_ = AssetGroupType::Album;
};

class PhotoLibrary {
 public:
  static constexpr std::string_view kUrlPrefix = "assets-library://";
  static constexpr std::string_view kSavedPhotosAlbumName = "Camera Roll";

  explicit PhotoLibrary(std::shared_ptr<Sandbox> sandbox = Sandbox::current());

  // Whether the text names a photo-library item (begins "assets-library://").
  static bool isAssetUrl(std::string_view text);

  // The user's answer to the library's access request; granted by default.
  static bool accessGranted();
  static void setAccessGranted(bool granted);

  // For tests: the next `times` writes to the saved-photos album (of any
  // library object) answer kWriteBusy and write nothing, as the phone's
  // library does while it is busy with another write. 0 ends it.
  static void answerBusyForTesting(int times);
  // How many busy answers are still to come.
  static int busyAnswersLeftForTesting();

  // The library's folder and the saved-photos album's folder (created when
  // missing); tests and the demo copy files in here.
  std::string directory() const;
  std::string savedPhotosDirectory() const;

  // The saved-photos album first, then the other albums by name.
  Result<std::vector<AssetGroup>> groups() const;
  // The item a URL names; kDataUnavailable when there is none.
  Result<Asset> assetForUrl(std::string_view url) const;

  // Whether the saved-photos album takes this video: a file with a video
  // stream this platform decodes.
  bool isVideoCompatibleWithSavedPhotosAlbum(const std::string& path) const;
  // Copies a received image (JPEG or PNG, bytes and metadata unchanged) or
  // video into the saved-photos album as the next "IMG_nnnn" item, dated
  // now, and answers its URL. Errors: kWriteBusy while the test hook above
  // says so, kWriteInvalidData for a file that is
  // not a readable image, kWriteIncompatibleData for a video the album does
  // not take, kWriteFailed (with the file error underneath) when copying
  // fails. The source file is left as it is.
  Result<std::string> writeImageToSavedPhotosAlbum(const std::string& path) const;
  Result<std::string> writeVideoToSavedPhotosAlbum(const std::string& path) const;

 private:
  Result<std::string> writeToSavedPhotosAlbum(const std::string& path, const std::string& extension) const;

  std::shared_ptr<Sandbox> sandbox_;
};

}  // namespace platform
