/*
 * Implements the file-backed photo library: albums are folders under the sandbox's library
 * directory, and items are the photo and video files in them, recognised by extension. An item's
 * id is a UUID hashed from its album and file name, so every listing rebuilds the same URL.
 * assetForUrl finds an item by listing every album and comparing ids. A write to the saved-photos
 * album copies the source under a hidden name, then renames it to the next free IMG_nnnn name.
 * Access and the busy test hook are process-wide atomics, checked at the start of the calls that
 * use them.
 */
#include "platform/media/PhotoLibrary.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "platform/core/Clock.h"
#include "platform/core/Strings.h"
#include "platform/core/Try.h"
#include "platform/core/Url.h"
#include "platform/media/MediaError.h"
#include "platform/media/VideoFrame.h"
#include "platform/security/Digest.h"
#include "platform/security/Random.h"
#include "platform/storage/FileError.h"
#include "platform/storage/FileManager.h"

namespace platform {

namespace {

// Process-wide, so denying access affects every library object and every group listing at once.
std::atomic<bool> gPhotoAccessGranted{true};
// Writes still to be answered busy. It never goes negative, because answerBusyForTesting clamps
// and takeBusyAnswer only decrements a positive count.
std::atomic<int> gBusyAnswers{0};

// Bounds the naming loop in writeToSavedPhotosAlbum when concurrent writers keep taking the next
// name.
constexpr int kMaxNameAttempts = 1000;

Error libraryError(long code, std::string description) {
  return Error(kAssetsLibraryErrorDomain, code, Dictionary{{kLocalizedDescriptionKey, Value(std::move(description))}});
}

Error accessDenied() {
  return libraryError(assets_library_error::kAccessUserDenied, "the user denied access to the photo library");
}

// Takes one of the busy answers the test hook asked for, if any are left.
bool takeBusyAnswer() {
  int left = gBusyAnswers.load();
  // compare_exchange_weak reloads left on failure, so concurrent callers each take a distinct
  // answer and the count stops at 0. With 1 left and two callers, one gets true and the other sees
  // 0.
  while (left > 0 && !gBusyAnswers.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

Error busy() { return libraryError(assets_library_error::kWriteBusy, "the photo library is busy with another write"); }

std::string extensionOf(std::string_view name) {
  auto dot = name.rfind('.');
  // A dot at position 0 gives no extension, and the result is upper-cased: "beach.jpg" gives
  // "JPG", "a.tar.gz" gives "GZ", ".jpg" gives nothing.
  if (dot == std::string_view::npos || dot == 0) return {};
  return toUpperAscii(name.substr(dot + 1));
}

std::optional<AssetType> typeOfExtension(const std::string& ext) {
  if (ext == "JPG" || ext == "JPEG" || ext == "PNG") return AssetType::Photo;
  if (ext == "MOV" || ext == "MP4" || ext == "M4V" || ext == "3GP" || ext == "AVI") return AssetType::Video;
  return std::nullopt;
}

bool passes(AssetType type, AssetFilter filter) {
  // AllAssets passes everything. Otherwise the filter and the type must both be Photo or both not
  // be, so AllVideos passes exactly the videos.
  return filter == AssetFilter::AllAssets || (filter == AssetFilter::AllPhotos) == (type == AssetType::Photo);
}

// A name-based UUID (version 5 layout) of the item's place in the library.
std::string assetId(const std::string& album, const std::string& fileName) {
  // SHA-1 of "album/name" truncated to 16 bytes, so the same file name in two albums gives two
  // different ids.
  Bytes hash = sha1(album + "/" + fileName);
  hash.resize(16);
  // Sets the version nibble to 5 and the variant bits to 10, as a name-based UUID carries them.
  hash[6] = static_cast<std::uint8_t>((hash[6] & 0x0F) | 0x50);
  hash[8] = static_cast<std::uint8_t>((hash[8] & 0x3F) | 0x80);
  // Upper-case hex split 8-4-4-4-12 with dashes, 36 characters in all.
  std::string hex = hexEncode(hash, HexCase::Upper);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string assetUrl(const std::string& id, const std::string& ext) {
  return std::string(PhotoLibrary::kUrlPrefix) + "asset/asset." + ext + "?id=" + id + "&ext=" + ext;
}

// The id a URL names, when it is an asset URL.
std::optional<std::string> idOfUrl(std::string_view text) {
  if (!PhotoLibrary::isAssetUrl(text)) return std::nullopt;
  auto url = Url::parse(text);
  // Only host "asset" with a query counts. The first non-empty id item wins, and whether that id
  // matches an item is left to the caller.
  if (!url || url->host() != "asset" || !url->query()) return std::nullopt;
  auto items = parseQuery(*url->query());
  if (!items) return std::nullopt;
  for (const auto& item : *items)
    if (item.name == "id" && item.value && !item.value->empty()) return *item.value;
  return std::nullopt;
}

// The number of an "IMG_nnnn" name, when it is one.
std::optional<std::int64_t> itemNumber(std::string_view name) {
  if (!startsWith(name, "IMG_")) return std::nullopt;
  auto dot = name.find('.');
  // Parses the text between "IMG_" and the first dot, or to the end when there is no dot:
  // "IMG_0007.JPG" gives 7.
  return parseInt64(name.substr(4, dot == std::string_view::npos ? std::string_view::npos : dot - 4));
}

std::string itemName(std::int64_t number, const std::string& ext) {
  char text[32];
  // %04lld pads to at least four digits but never truncates: 8 gives "IMG_0008.", 12345 gives
  // "IMG_12345."; 32 bytes hold any 64-bit number.
  std::snprintf(text, sizeof text, "IMG_%04lld.", static_cast<long long>(number));
  return text + ext;
}

}  // namespace

ImageOrientation Asset::orientation() const {
  // Videos and unreadable photos report Up. The file is read again on each call rather than
  // cached.
  if (type_ != AssetType::Photo) return ImageOrientation::Up;
  auto info = Image::infoOfFile(path_);
  return info ? info->orientation : ImageOrientation::Up;
}

Result<Image> Asset::fullResolutionImage() const {
  // The error carries the asset's path so the caller can tell which item failed.
  if (type_ != AssetType::Photo) return mediaError(cocoa_error::kFileReadCorruptFile, "the asset is not a photo", path_);
  return Image::fromFile(path_);
}

Result<Bitmap> Asset::thumbnail(int side) const {
  // Both kinds get a square of side by side pixels; the asset type picks the image or the video
  // thumbnail routine.
  PixelSize size{side, side};
  return type_ == AssetType::Photo ? thumbnailOfImageFile(path_, size) : thumbnailOfVideoFile(path_, size);
}

Result<std::vector<Asset>> AssetGroup::assets(AssetFilter filter) const {
  // Access is checked here as well, so an AssetGroup kept from before a denial still refuses.
  if (!PhotoLibrary::accessGranted()) return accessDenied();
  auto entries = FERRO_TRY(FileManager::entriesOfDirectory(directory_));
  std::vector<Asset> out;
  for (const auto& entry : entries) {
    // Hidden entries, such as writes still in progress under .incoming- names, and anything that
    // is not a regular file are skipped.
    if (entry.name.starts_with('.') || entry.attributes.type != FileType::Regular) continue;
    const std::string ext = extensionOf(entry.name);
    auto type = typeOfExtension(ext);
    if (!type || !passes(*type, filter)) continue;
    Asset asset;
    asset.path_ = directory_ + "/" + entry.name;
    // The id uses the group's name rather than its folder path, so another library object over the
    // same sandbox derives the same URLs.
    asset.id_ = assetId(name_, entry.name);
    asset.url_ = assetUrl(asset.id_, ext);
    asset.fileName_ = entry.name;
    asset.type_ = *type;
    asset.size_ = entry.attributes.size;
    // Size and date come from this listing and are not refreshed afterwards.
    asset.date_ = entry.attributes.modificationDate;
    out.push_back(std::move(asset));
  }
  // A stable sort, so items with equal dates keep the order the directory listing gave.
  std::stable_sort(out.begin(), out.end(), [](const Asset& a, const Asset& b) { return a.date_ < b.date_; });
  return out;
}

Result<std::optional<Bitmap>> AssetGroup::posterImage(AssetFilter filter, int side) const {
  const auto items = FERRO_TRY(assets(filter));
  // An album with nothing under the filter is a success with no image, not an error.
  if (items.empty()) return std::optional<Bitmap>();
  // The list is oldest first, so back() is the newest item that passes the filter.
  auto poster = FERRO_TRY(items.back().thumbnail(side));
  return std::optional<Bitmap>(std::move(poster));
}

PhotoLibrary::PhotoLibrary(std::shared_ptr<Sandbox> sandbox) : sandbox_(std::move(sandbox)) {}

bool PhotoLibrary::isAssetUrl(std::string_view text) { return startsWith(text, kUrlPrefix); }

bool PhotoLibrary::accessGranted() { return gPhotoAccessGranted.load(); }
void PhotoLibrary::setAccessGranted(bool granted) { gPhotoAccessGranted.store(granted); }

void PhotoLibrary::answerBusyForTesting(int times) { gBusyAnswers.store(times > 0 ? times : 0); }
int PhotoLibrary::busyAnswersLeftForTesting() { return gBusyAnswers.load(); }

std::string PhotoLibrary::directory() const {
  // Created with intermediates and mode 0700 on every call. The outcome is ignored, so a folder
  // that cannot be made shows up as the error of the listing or copy that follows.
  std::string dir = sandbox_->libraryDirectory() + "/PhotoLibrary";
  (void)FileManager::createDirectory(dir, Intermediates::Create, 0700);
  return dir;
}

std::string PhotoLibrary::savedPhotosDirectory() const {
  std::string dir = directory() + "/" + std::string(kSavedPhotosAlbumName);
  (void)FileManager::createDirectory(dir, Intermediates::Create, 0700);
  return dir;
}

Result<std::vector<AssetGroup>> PhotoLibrary::groups() const {
  if (!accessGranted()) return accessDenied();
  // Called only for its side effect, so a new library lists its saved-photos album.
  savedPhotosDirectory();
  auto entries = FERRO_TRY(FileManager::entriesOfDirectory(directory()));
  std::vector<AssetGroup> out;
  for (const auto& entry : entries) {  // sorted by name
    if (entry.name.starts_with('.') || entry.attributes.type != FileType::Directory) continue;
    AssetGroup group;
    group.name_ = entry.name;
    group.directory_ = directory() + "/" + entry.name;
    // A folder with the saved-photos album's name is that album; every other folder is an ordinary
    // album.
    group.type_ = entry.name == kSavedPhotosAlbumName ? AssetGroupType::SavedPhotos : AssetGroupType::Album;
    out.push_back(std::move(group));
  }
  // Moves the saved-photos album to the front while the other albums keep their listing order.
  std::stable_partition(out.begin(), out.end(),
                        [](const AssetGroup& g) { return g.type() == AssetGroupType::SavedPhotos; });
  return out;
}

Result<Asset> PhotoLibrary::assetForUrl(std::string_view url) const {
  auto all = FERRO_TRY(groups());
  // Text that is not an asset URL skips the search and falls through to kDataUnavailable, as does
  // an id that no album holds.
  if (auto id = idOfUrl(url)) {
    for (const auto& group : all) {
      auto assets = group.assets(AssetFilter::AllAssets);
      // An album that cannot be listed is passed over instead of failing the whole lookup.
      if (!assets) continue;
      // Ids are compared without regard to case, so a URL whose hex was lower-cased still finds
      // its item.
      for (auto& asset : *assets)
        if (equalsIgnoringCase(asset.id_, *id)) return std::move(asset);
    }
  }
  return libraryError(assets_library_error::kDataUnavailable, "no asset for " + std::string(url));
}

bool PhotoLibrary::isVideoCompatibleWithSavedPhotosAlbum(const std::string& path) const {
  // Any failure of probeVideo, a missing file included, answers false.
  return probeVideo(path).ok();
}

Result<std::string> PhotoLibrary::writeImageToSavedPhotosAlbum(const std::string& path) const {
  if (!accessGranted()) return accessDenied();
  // Checked after access and before the source is inspected, so a busy answer writes nothing,
  // whatever the source is.
  if (takeBusyAnswer()) return busy();
  auto info = Image::infoOfFile(path);
  if (!info) {
    Error e = libraryError(assets_library_error::kWriteInvalidData, "not an image the album takes: " + path);
    return std::move(e.setUnderlying(info.error()));
  }
  // The stored extension follows the detected format, not the source's name: JPEG data is saved as
  // JPG, and any other readable image as PNG.
  return writeToSavedPhotosAlbum(path, info->format == ImageFormat::Jpeg ? "JPG" : "PNG");
}

Result<std::string> PhotoLibrary::writeVideoToSavedPhotosAlbum(const std::string& path) const {
  if (!accessGranted()) return accessDenied();
  if (takeBusyAnswer()) return busy();
  if (auto probed = probeVideo(path); !probed) {
    Error e = libraryError(assets_library_error::kWriteIncompatibleData, "not a video the album takes: " + path);
    return std::move(e.setUnderlying(probed.error()));
  }
  // For a bare name rfind gives npos and npos + 1 wraps to 0, so the whole path is taken as the
  // name. "clip.mp4" keeps MP4, while "clip.dat" or an image extension becomes MOV.
  std::string ext = extensionOf(path.substr(path.rfind('/') + 1));
  if (!typeOfExtension(ext) || *typeOfExtension(ext) != AssetType::Video) ext = "MOV";
  return writeToSavedPhotosAlbum(path, ext);
}

Result<std::string> PhotoLibrary::writeToSavedPhotosAlbum(const std::string& path, const std::string& ext) const {
  const std::string album = savedPhotosDirectory();
  auto failed = [&](Error underlying) {
    Error e = libraryError(assets_library_error::kWriteFailed, "could not write to the saved-photos album");
    return std::move(e.setUnderlying(std::move(underlying)));
  };
  // The copy is made under a hidden name, which the library does not list,
  // and appears under its item name in one rename.
  const std::string temporary = album + "/.incoming-" + uuidString();
  // The hidden name holds a fresh UUID, so concurrent writes never share a temporary file. A
  // failed copy may leave part of one behind, which is removed before the error is returned.
  if (auto copied = FileManager::copyItem(path, temporary); !copied) {
    (void)FileManager::removeItem(temporary);
    return failed(copied.error());
  }
  (void)FileManager::setModificationDate(temporary, Clock::current()->now());

  // The next number is one past the highest IMG_ number in the album, and at least 1: IMG_0003 and
  // IMG_0007 give 8. If the listing fails, numbering starts at 1.
  std::int64_t next = 1;
  if (auto names = FileManager::contentsOfDirectory(album))
    for (const auto& name : *names)
      if (auto n = itemNumber(name)) next = std::max(next, *n + 1);
  Error e;
  // Each attempt renames the temporary file to the candidate name. When a writer took that name
  // after the listing, the move fails with kFileWriteFileExists and the next number is tried, up
  // to kMaxNameAttempts times.
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt, ++next) {
    const std::string name = itemName(next, ext);
    auto moved = FileManager::moveItem(temporary, album + "/" + name);
    if (moved) return assetUrl(assetId(std::string(kSavedPhotosAlbumName), name), ext);
    e = moved.error();
    if (e.code() != cocoa_error::kFileWriteFileExists) break;  // another writer took the name: try the next
  }
  (void)FileManager::removeItem(temporary);
  // The hidden copy has just been removed, so nothing half-written stays in the album; e holds the
  // last move error.
  return failed(std::move(e));
}

}  // namespace platform
