/*
 * Copies a photo-library item into the upload preview directory so it can be previewed. copyAsset
 * looks the item up, prepares the directory and writes the copy under a name passed through
 * confinedCopyName: a photo is written as an atomic PNG, and anything else is streamed in fixed
 * chunks into an AtomicFile. getAssetByPath runs that copy on a background queue with its own
 * library object. It then posts the resulting path, or none, to the main queue, where the weakly
 * held delegate is answered if it still exists.
 */
#include "data/library/GenTempFileByAsset.h"

#include <algorithm>
#include <cctype>

#include "data/base/InternalStorageUtils.h"
#include "platform/runtime/Dispatch.h"
#include "platform/storage/FileManager.h"

namespace fv {

using platform::DispatchQueue;
using platform::FileManager;
using platform::OptionalText;

namespace {

constexpr const char* kFallbackName = "file";
// 256 KiB per read, so memory use for a video copy stays the same whatever the video's size.
constexpr std::size_t kCopyChunk = 256 * 1024;

// Empty text is false, so a name ending in a bare dot such as "file." is confined to "file".
bool isLettersAndDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Fails if the item has no full-resolution image or PNG encoding fails; the file is written
// atomically with owner-only mode 0600.
bool writePhoto(const platform::Asset& asset, const std::string& target) {
  auto image = asset.fullResolutionImage();
  if (!image) return false;
  auto png = image->pngData();
  return png && FileManager::writeAtomically(target, *png, 0600);
}

// Reads the item's stream from offset 0 until read returns 0. A negative read or a short write
// returns before commit, so no partial file is left at the target.
bool writeVideo(const platform::Asset& asset, const std::string& target) {
  auto in = asset.openStream(0);
  auto out = platform::AtomicFile::begin(target);
  if (!out) return false;
  in->open();
  std::vector<std::uint8_t> buffer(kCopyChunk);
  for (;;) {
    const std::ptrdiff_t n = in->read(buffer.data(), buffer.size());
    if (n < 0) return false;  // the uncommitted copy goes with `out`
    if (n == 0) break;
    if (!out->write(std::span(buffer.data(), static_cast<std::size_t>(n)))) return false;
  }
  return out->commit().ok();
}

}  // namespace

// rfind finds the last dot, so "report.tar.gz" is judged by "gz" and kept; "notes" has no dot and
// is kept as it is.
std::string GenTempFileByAsset::confinedCopyName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return kFallbackName;
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && !isLettersAndDigits(std::string_view(name).substr(dot + 1))) return kFallbackName;
  return name;
}

std::string GenTempFileByAsset::copyNameForHistoryItem(const OptionalText& fileName, const std::string& assetUrl) {
  // If there is no "/", rfind gives npos and npos + 1 wraps to 0, so the whole name is kept;
  // "Trips/beach.jpg" gives "beach.jpg" and "a/." gives ".", which falls back.
  if (fileName && !fileName->empty()) return confinedCopyName(fileName->substr(fileName->rfind('/') + 1));
  // Everything after "ext=" to the end of the URL is used, so "ext=../../Documents/x" yields a
  // name containing "/" and falls back to "file".
  const auto ext = assetUrl.find("ext=");
  return confinedCopyName(std::string(kFallbackName) + "." +
                          (ext == std::string::npos ? "" : assetUrl.substr(ext + 4)));
}

OptionalText GenTempFileByAsset::copyAsset(const platform::PhotoLibrary& library, const std::string& assetUrl,
                                           const std::string& name) {
  auto asset = library.assetForUrl(assetUrl);
  // An unknown URL returns here, before the preview directory is touched.
  if (!asset) return std::nullopt;
  // Only the preview directory is emptied: the rest of the upload directory
  // may hold what a send under way stages.
  if (!InternalStorageUtils::createUploadPreviewDirectory()) return std::nullopt;
  // The name is confined again here, so a raw caller-supplied name such as ".." still lands as
  // "file" inside the directory.
  const std::string target = InternalStorageUtils::getUploadPreviewDirectory() + "/" + confinedCopyName(name);
  const bool written =
      asset->type() == platform::AssetType::Photo ? writePhoto(*asset, target) : writeVideo(*asset, target);
  if (!written) return std::nullopt;
  return target;
}

// Only a missing URL is answered synchronously, on the caller's thread; every other answer is
// delivered asynchronously on the main thread.
void GenTempFileByAsset::getAssetByPath(const OptionalText& assetUrl, const std::string& name,
                                        std::weak_ptr<GenTempFileByAssetDelegate> delegate) {
  if (!assetUrl) {
    if (auto d = delegate.lock()) d->genTempFileByAssetOnCompleted(std::nullopt);
    return;
  }
  DispatchQueue::global(platform::Priority::Background)
      ->async([library = platform::PhotoLibrary(), url = *assetUrl, name, delegate = std::move(delegate)]() mutable {
        OptionalText path = copyAsset(library, url, name);
        DispatchQueue::main()->async([path = std::move(path), delegate = std::move(delegate)] {
          if (auto d = delegate.lock()) d->genTempFileByAssetOnCompleted(path);
        });
      });
}

}  // namespace fv
