#pragma once
// FileHandle owns one open file descriptor and closes it when it goes (RAII).
// Reads answer what is there (fewer bytes than asked near the end, none at
// the end); writes loop over short writes and report an error only when the
// system refuses. A handle is movable, not copyable, and is used by one
// thread at a time.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/core/Error.h"
#include "platform/core/Value.h"

namespace platform {

class FileHandle {
 public:
  // Opens an existing file. `openForWriting` neither creates nor truncates.
  static std::optional<FileHandle> openForReading(const std::string& path, Error* error = nullptr);
  static std::optional<FileHandle> openForWriting(const std::string& path, Error* error = nullptr);
  static std::optional<FileHandle> openForUpdating(const std::string& path, Error* error = nullptr);
  // Creates the file (or empties an existing one) and opens it for update.
  static std::optional<FileHandle> create(const std::string& path, mode_t mode = 0644, Error* error = nullptr);
  // Opens `path` with the open(2) `flags` and `mode` (close-on-exec is added,
  // an interrupted call is retried). The error, and the handle's later
  // errors, name `shownPath` when one is given: a temporary file can then
  // speak for the file it is about to become.
  static std::optional<FileHandle> open(const std::string& path, int flags, mode_t mode, Error* error = nullptr,
                                        std::string shownPath = {});

  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  bool isOpen() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }
  const std::string& path() const { return path_; }

  std::optional<std::uint64_t> offset(Error* error = nullptr) const;
  bool seek(std::uint64_t offset, Error* error = nullptr);
  // Moves to the end and answers the new offset (the file's length).
  std::optional<std::uint64_t> seekToEnd(Error* error = nullptr);

  // Reads up to `max` bytes into `buffer`: the count read, 0 at the end, -1
  // on error.
  std::ptrdiff_t readInto(std::uint8_t* buffer, std::size_t max, Error* error = nullptr);
  // Up to `max` bytes; empty at the end; nullopt on error.
  std::optional<Bytes> read(std::size_t max, Error* error = nullptr);
  // Writes every byte or fails.
  bool write(std::span<const std::uint8_t> bytes, Error* error = nullptr);
  bool truncate(std::uint64_t length, Error* error = nullptr);
  // Forces written data to the device.
  bool synchronize(Error* error = nullptr);
  // Closes now; later calls fail. The destructor closes silently.
  bool close(Error* error = nullptr);

 private:
  FileHandle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  bool failClosed(Error* error) const;
  std::optional<std::uint64_t> reposition(std::uint64_t to, int whence, Error* error) const;

  int fd_ = -1;
  std::string path_;
};

}  // namespace platform
