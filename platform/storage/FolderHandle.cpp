/*
 * Keeps a folder open by its descriptor and opens and renames files relative to it with openat and
 * renameat, after checking that each name is one plain entry of the folder. Errors carry the path
 * the file has under the path the folder was opened by. A rename that must not replace uses
 * RENAME_NOREPLACE, or, where that is unavailable, a look for the target just before an ordinary
 * rename.
 */
#include "platform/storage/FolderHandle.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/core/Try.h"
#include "platform/storage/FileError.h"

namespace platform {

namespace {

// A name passes only as a single entry of this folder. "a/b", "..", "" and a name with a NUL
// inside all fail; a NUL would cut the C string short.
bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

Result<FolderHandle> FolderHandle::open(const std::string& path) {
  auto folder = FERRO_TRY(FileHandle::open(path, O_RDONLY | O_DIRECTORY, 0));
  return FolderHandle(std::move(folder));
}

std::string FolderHandle::pathOf(std::string_view name) const {
  const std::string& folder = folder_.path();
  // When the folder path is empty or ends in '/', the name is appended directly, so "/" and "a"
  // give "/a", not "//a".
  if (folder.empty() || folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

Result<FileHandle> FolderHandle::openFile(std::string_view name, int flags, mode_t mode) const {
  // O_RDONLY is a value of the access-mode field, not a bit, so the field is masked out and
  // compared. O_RDWR therefore counts as Writing.
  const bool reading = (flags & O_ACCMODE) == O_RDONLY;
  const FileAccess access = reading ? FileAccess::Reading : FileAccess::Writing;
  // The name is checked before the handle, so a bad name gives EINVAL even on a handle that is not
  // open.
  if (!isPlainName(name)) return fileError(EINVAL, access, pathOf(name));
  if (!isOpen()) return fileError(EBADF, access, pathOf(name));
  const std::string plain(name);
  int fd;
  do {
    fd = ::openat(folder_.descriptor(), plain.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fileError(errno, access, pathOf(name));
  return FileHandle::adopt(fd, pathOf(name));
}

Status FolderHandle::rename(std::string_view from, std::string_view to, Replacing replacing) const {
  if (!isPlainName(from) || !isPlainName(to)) return fileError(EINVAL, FileAccess::Writing, pathOf(to));
  if (!isOpen()) return fileError(EBADF, FileAccess::Writing, pathOf(to));
  const int folder = folder_.descriptor();
  const std::string source(from);
  const std::string target(to);
  if (replacing == Replacing::Allowed) {
    if (::renameat(folder, source.c_str(), folder, target.c_str()) != 0)
      return fileError(errno, FileAccess::Writing, pathOf(to));
    return {};
  }
  // With RENAME_NOREPLACE the check and the rename are one step, so nothing can appear at `to`
  // between them.
  if (::renameat2(folder, source.c_str(), folder, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int failure = errno;
  // EINVAL and ENOSYS are taken as the flag or the call being unavailable here. Any other error is
  // the rename's own answer.
  if (failure != EINVAL && failure != ENOSYS) return fileError(failure, FileAccess::Writing, pathOf(to));
  // The file system cannot refuse to replace by itself.
  struct stat item {};
  // AT_SYMLINK_NOFOLLOW looks at the link itself, so a dangling link at `to` counts as existing. A
  // stat through it would see nothing, and the rename would replace the link.
  if (::fstatat(folder, target.c_str(), &item, AT_SYMLINK_NOFOLLOW) == 0)
    return fileError(EEXIST, FileAccess::Writing, pathOf(to));
  if (::renameat(folder, source.c_str(), folder, target.c_str()) != 0)
    return fileError(errno, FileAccess::Writing, pathOf(to));
  return {};
}

}  // namespace platform
