#pragma once
// FileHandle owns one open file descriptor and closes it when it goes (RAII).
// Reads answer what is there (fewer bytes than asked near the end, none at
// the end); writes loop over short writes and report an error only when the
// system refuses. A handle is movable, not copyable, and is used by one
// thread at a time.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "platform/core/Date.h"
#include "platform/core/Result.h"
#include "platform/core/Value.h"

namespace platform {

class FileHandle {
 public:
  // Opens an existing file. `openForWriting` neither creates nor truncates.
  static Result<FileHandle> openForReading(const std::string& path);
  static Result<FileHandle> openForWriting(const std::string& path);
  static Result<FileHandle> openForUpdating(const std::string& path);
  // Creates the file (or empties an existing one) and opens it for update.
  static Result<FileHandle> create(const std::string& path, mode_t mode = 0644);
  // Opens `path` with the open(2) `flags` and `mode` (close-on-exec is added,
  // an interrupted call is retried). The error, and the handle's later
  // errors, name `shownPath` when one is given: a temporary file can then
  // speak for the file it is about to become.
  static Result<FileHandle> open(const std::string& path, int flags, mode_t mode, std::string shownPath = {});
  // Owns `fd`, a descriptor opened otherwise (a pipe's end, a socket): it is
  // closed with the handle. A negative one gives a handle that holds nothing.
  static FileHandle adopt(int fd, std::string path = {}) { return FileHandle(fd < 0 ? -1 : fd, std::move(path)); }

  // Holds nothing (isOpen() is false) until one is moved into it.
  FileHandle() = default;
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  bool isOpen() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }
  const std::string& path() const { return path_; }

  Result<std::uint64_t> offset() const;
  Status seek(std::uint64_t offset);
  // Moves to the end and answers the new offset (the file's length).
  Result<std::uint64_t> seekToEnd();

  // Reads up to `max` bytes into `buffer`: the count read, 0 at the end.
  Result<std::size_t> readInto(std::uint8_t* buffer, std::size_t max);
  // Up to `max` bytes; empty at the end.
  Result<Bytes> read(std::size_t max);
  // Writes every byte or fails.
  Status write(std::span<const std::uint8_t> bytes);
  Status truncate(std::uint64_t length);
  // Stamps the file with `date` as its modification time (the access time
  // is left): stamped after the last write, a rename keeps it.
  Status setModificationDate(Date date);
  // Sets the extended attribute `name` to `value`; ENOTSUP where the file
  // system keeps none.
  Status setExtendedAttribute(const std::string& name, std::span<const std::uint8_t> value);
  // Forces written data to the device.
  Status synchronize();
  // Closes now; later calls fail. The destructor closes silently.
  Status close();

 private:
  FileHandle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // What a call on a closed handle answers.
  Error closedError() const;
  Result<std::uint64_t> reposition(std::uint64_t to, int whence) const;

  int fd_ = -1;
  std::string path_;
};

}  // namespace platform
