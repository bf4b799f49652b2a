#pragma once
// FolderHandle holds a folder open by its descriptor, so that files in it
// are opened and renamed relative to it: no path is walked again for each
// file, and a link put in the folder's place after it was opened leads
// nowhere (what is made goes into the folder that was opened). The names
// it takes are single names within the folder: one that is empty, ".",
// "..", or holds a '/' or a NUL is refused (EINVAL), so nothing given to it
// reaches out of the folder. Movable, not copyable; one thread at a time.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/core/Result.h"
#include "platform/storage/FileHandle.h"

namespace platform {

class FolderHandle {
 public:
  // Opens the folder at `path` (links on the way followed: the caller chose it).
  static Result<FolderHandle> open(const std::string& path);

  FolderHandle() = default;

  bool isOpen() const { return folder_.isOpen(); }
  const std::string& path() const { return folder_.path(); }

  // Opens `name` in the folder with the open(2) `flags` and `mode`
  // (close-on-exec added, an interrupted call retried); errors name the
  // file's path.
  Result<FileHandle> openFile(std::string_view name, int flags, mode_t mode) const;

  // Renames `from` to `to`, both in this folder. With Replacing::Never an
  // existing `to` (a link, a dangling one too) fails the call with EEXIST
  // and is left as it was; on a file system that cannot refuse by itself,
  // `to` is looked for just before an ordinary rename.
  enum class Replacing { Never, Allowed };
  Status rename(std::string_view from, std::string_view to, Replacing replacing) const;

 private:
  explicit FolderHandle(FileHandle folder) : folder_(std::move(folder)) {}
  // The path of `name` in the folder, for errors.
  std::string pathOf(std::string_view name) const;

  FileHandle folder_;
};

}  // namespace platform
