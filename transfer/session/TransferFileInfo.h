#pragma once
// TransferFileInfo is one entry of the transfer session's file list: what is
// being sent (a file by its path, or a photo-library item), or what is being
// received, with the bytes moved so far, its size, its file-type code, the
// picture the rows show and, for a received file, where it ended up.
//
// Easy to get wrong: the screens read the entries while the session updates
// them from the engine's reports, so every property is safe from any thread,
// and the two sizes are one pair: sizes() never answers the transferred size
// of one update with the total of another.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/core/Mutex.h"
#include "platform/core/OptionalText.h"
#include "platform/media/Image.h"
#include "platform/media/PhotoLibrary.h"

namespace fv {

using platform::OptionalText;

// Where a received file ended up.
enum class SavedStorage : std::int32_t {
  NotYet = 0,
  // Kept in the application's storage only (also: the album refused it).
  AppStorage = 1,
  PhotoAlbum = 2,
};

class TransferFileInfo {
  struct Private {
    explicit Private() = default;
  };

 public:
  using Thumbnail = std::shared_ptr<const platform::Image>;

  // initWithName:withPath:withThumb: a file on disk. The type comes from the
  // path and the total size from the file (0 when missing). Without a
  // picture, the one the thumbnail cache holds for the path's name, else the
  // path's type icon.
  static std::shared_ptr<TransferFileInfo> withPath(std::string name, std::string path, Thumbnail thumbnail);
  // initWithName:withAsset:withThumb: a photo-library item; the type comes
  // from the name, the album URL from the item, both sizes are 0.
  static std::shared_ptr<TransferFileInfo> withAsset(std::string name, platform::Asset asset, Thumbnail thumbnail);

  TransferFileInfo(Private, std::string name, OptionalText path, std::optional<platform::Asset> asset, int type);
  TransferFileInfo(const TransferFileInfo&) = delete;
  TransferFileInfo& operator=(const TransferFileInfo&) = delete;

  std::string name() const EXCLUDES(mutex_);
  void setName(std::string name) EXCLUDES(mutex_);
  // None for a photo-library item.
  OptionalText path() const EXCLUDES(mutex_);
  void setPath(OptionalText path) EXCLUDES(mutex_);
  // None for a file.
  std::optional<platform::Asset> asset() const EXCLUDES(mutex_);
  // The item's URL when sending; the album copy's URL once a received file
  // was saved to the album.
  OptionalText assetUrl() const EXCLUDES(mutex_);
  void setAssetUrl(OptionalText url) EXCLUDES(mutex_);

  // (transferred, total), read together.
  std::pair<std::uint64_t, std::uint64_t> sizes() const EXCLUDES(mutex_);
  std::uint64_t transferSize() const { return sizes().first; }
  std::uint64_t totalSize() const { return sizes().second; }
  // setTransferSize:setTotalSize: both at once.
  void setSizes(std::uint64_t transferSize, std::uint64_t totalSize) EXCLUDES(mutex_);
  // Every byte moved (an empty file counts as moved).
  bool isComplete() const;

  // The file-type code (FileTypeCode of data/files/FileUtils.h).
  int type() const;
  Thumbnail thumbnail() const EXCLUDES(mutex_);
  void setThumbnail(Thumbnail thumbnail) EXCLUDES(mutex_);
  SavedStorage savedStorage() const EXCLUDES(mutex_);
  void setSavedStorage(SavedStorage storage) EXCLUDES(mutex_);

  // False for none.
  bool isEqualByName(const OptionalText& name) const EXCLUDES(mutex_);
  bool isEqualByPath(const OptionalText& path) const EXCLUDES(mutex_);

 private:
  mutable platform::Mutex mutex_;
  std::string name_ GUARDED_BY(mutex_);
  OptionalText path_ GUARDED_BY(mutex_);
  std::optional<platform::Asset> asset_ GUARDED_BY(mutex_);
  OptionalText assetUrl_ GUARDED_BY(mutex_);
  std::uint64_t transferSize_ GUARDED_BY(mutex_) = 0;
  std::uint64_t totalSize_ GUARDED_BY(mutex_) = 0;
  const int type_;
  Thumbnail thumbnail_ GUARDED_BY(mutex_);
  SavedStorage savedStorage_ GUARDED_BY(mutex_) = SavedStorage::NotYet;
};

}  // namespace fv
