#pragma once
// FileManager answers questions about files and directories and changes
// them: attributes, directories, move, copy, remove, listing, free space,
// and atomic writes. It has no state; every operation is safe from any
// thread. A failure answers the file error (FileError.h) in its Result;
// nothing throws.
//
// AtomicFile is how a file that must survive a crash is written: the bytes go
// to a temporary file in the same directory, which is flushed to the device
// and then renamed over the target. Until `commit` succeeds the old file is
// untouched, and a writer dropped without commit leaves nothing behind.

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/core/Date.h"
#include "platform/core/Result.h"
#include "platform/core/Value.h"
#include "platform/storage/FileHandle.h"

namespace platform {

enum class FileType { Regular, Directory, SymbolicLink, Other };

struct FileAttributes {
  FileType type = FileType::Other;
  std::uint64_t size = 0;
  Date creationDate;  // birth time where the file system records it, else the modification time
  Date modificationDate;
  mode_t permissions = 0;  // the permission bits (07777)
};

struct DirectoryEntry {
  std::string name;
  FileAttributes attributes;
};

struct FileSystemSpace {
  std::uint64_t freeBytes = 0;  // available to this user
  std::uint64_t totalBytes = 0;
};

enum class Intermediates { Create, Refuse };

// Whether a new file's mode is reduced by the process umask; Ignore gives the
// file exactly the mode asked for (owner-only files).
enum class ModeFromUmask { Apply, Ignore };

class FileManager {
 public:
  // Largest file that readContents accepts by default.
  static constexpr std::size_t kDefaultReadLimit = 64u << 20;

  static bool fileExists(const std::string& path);  // follows symbolic links
  static bool isDirectory(const std::string& path);
  // The parent directory is writable (the item itself need not be).
  static bool isDeletableFile(const std::string& path);

  // Attributes of the item itself (a link is not followed).
  static Result<FileAttributes> attributes(const std::string& path);
  // Attributes of what opening `path` reads: a link is followed to its
  // target. What is measured to be read must be measured this way.
  static Result<FileAttributes> attributesOfTarget(const std::string& path);
  static Result<std::uint64_t> fileSize(const std::string& path);
  static Result<Date> modificationDate(const std::string& path);
  static Status setModificationDate(const std::string& path, Date date);

  // Succeeds when the directory already exists (with Intermediates::Create);
  // with Intermediates::Refuse a missing parent or an existing item fails.
  static Status createDirectory(const std::string& path, Intermediates intermediates, mode_t mode = 0755);
  // Makes each missing folder of `relative` (a path of plain names) under
  // the existing folder `root`, each level opened from the one before
  // without following a symbolic link: a link anywhere below `root` fails
  // the call (ELOOP, or ENOTDIR for any other item), and nothing is made
  // outside `root`, not even an empty folder, whatever the links point at.
  // `root` itself may be reached through links: it is the caller's choice.
  static Status createDirectoryWithin(const std::string& root, const std::string& relative, mode_t mode = 0755);
  // Fails when `to` exists. Moves across file systems by copy and remove.
  static Status moveItem(const std::string& from, const std::string& to);
  // Copies a file (streamed) or a directory tree; permissions and
  // modification dates go along. Fails when `to` exists.
  static Status copyItem(const std::string& from, const std::string& to);
  // Puts the file `from` in the place of `to`, which may exist, in one
  // rename: `to` is then the old file or the whole new one, never a part.
  // Across file systems the bytes are first copied into a temporary file
  // beside `to` (flushed, with the mode of `from`) that is renamed the same
  // way, and `from` is removed. On failure `to` is untouched.
  static Status replaceItem(const std::string& from, const std::string& to);
  // Removes a file, a link or a whole directory tree.
  static Status removeItem(const std::string& path);
  // For tests: removing exactly `path` (as spelled) fails with EBUSY and
  // removes nothing, as for a mount point, which no permission lets even
  // root remove. One path at a time; the empty path ends it.
  static void failRemovalForTesting(std::string path);

  // Names in the directory (without "." and ".."), sorted.
  static Result<std::vector<std::string>> contentsOfDirectory(const std::string& path);
  static Result<std::vector<DirectoryEntry>> entriesOfDirectory(const std::string& path);

  static Result<FileSystemSpace> fileSystemSpace(const std::string& path);

  // The whole file, refused when it is larger than `limit` (small files
  // only: settings, property lists, stored secrets).
  static Result<Bytes> readContents(const std::string& path, std::size_t limit = kDefaultReadLimit);
  // The same from an open file, from its current offset.
  static Result<Bytes> readContents(FileHandle& file, std::size_t limit = kDefaultReadLimit);
  // Replaces `path` atomically with `bytes` (see AtomicFile).
  static Status writeAtomically(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode = 0666,
                                ModeFromUmask umask = ModeFromUmask::Apply);
};

class AtomicFile {
 public:
  // Opens a temporary file beside `path` that will get `mode`.
  static Result<AtomicFile> begin(const std::string& path, mode_t mode = 0666,
                                  ModeFromUmask umask = ModeFromUmask::Apply);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Without commit the temporary file is removed and the target untouched.
  ~AtomicFile();

  Status write(std::span<const std::uint8_t> bytes);
  // Flushes, renames over the target and flushes the directory.
  Status commit();

 private:
  AtomicFile(FileHandle handle, std::string target, std::string temporary)
      : handle_(std::move(handle)), target_(std::move(target)), temporary_(std::move(temporary)) {}
  void discard();

  FileHandle handle_;
  std::string target_;
  std::string temporary_;
  bool done_ = false;
};

}  // namespace platform
