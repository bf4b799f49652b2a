#include "platform/storage/FileHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/storage/FileError.h"

namespace platform {

std::optional<FileHandle> FileHandle::open(const std::string& path, int flags, mode_t mode, Error* error,
                                           std::string shownPath) {
  if (shownPath.empty()) shownPath = path;
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const bool reading = (flags & O_ACCMODE) == O_RDONLY;
    assignError(error, fileError(errno, reading ? FileAccess::Reading : FileAccess::Writing, shownPath));
    return std::nullopt;
  }
  return FileHandle(fd, std::move(shownPath));
}

std::optional<FileHandle> FileHandle::openForReading(const std::string& path, Error* error) {
  return open(path, O_RDONLY, 0, error);
}

std::optional<FileHandle> FileHandle::openForWriting(const std::string& path, Error* error) {
  return open(path, O_WRONLY, 0, error);
}

std::optional<FileHandle> FileHandle::openForUpdating(const std::string& path, Error* error) {
  return open(path, O_RDWR, 0, error);
}

std::optional<FileHandle> FileHandle::create(const std::string& path, mode_t mode, Error* error) {
  return open(path, O_RDWR | O_CREAT | O_TRUNC, mode, error);
}

FileHandle::FileHandle(FileHandle&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

// A handle moved from (every one returned by open() leaves one) has nothing
// to close, and nobody to tell.
FileHandle::~FileHandle() {
  if (fd_ >= 0) close();
}

bool FileHandle::failClosed(Error* error) const {
  if (error) *error = fileError(EBADF, FileAccess::Reading, path_);
  return false;
}

std::optional<std::uint64_t> FileHandle::reposition(std::uint64_t to, int whence, Error* error) const {
  if (fd_ < 0) return failClosed(error), std::nullopt;
  if (to > static_cast<std::uint64_t>(INT64_MAX)) {
    assignError(error, fileError(EINVAL, FileAccess::Reading, path_));
    return std::nullopt;
  }
  off_t at = ::lseek(fd_, static_cast<off_t>(to), whence);
  if (at < 0) {
    assignError(error, fileError(errno, FileAccess::Reading, path_));
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(at);
}

std::optional<std::uint64_t> FileHandle::offset(Error* error) const { return reposition(0, SEEK_CUR, error); }

bool FileHandle::seek(std::uint64_t to, Error* error) { return reposition(to, SEEK_SET, error).has_value(); }

std::optional<std::uint64_t> FileHandle::seekToEnd(Error* error) { return reposition(0, SEEK_END, error); }

std::ptrdiff_t FileHandle::readInto(std::uint8_t* buffer, std::size_t max, Error* error) {
  if (fd_ < 0) return failClosed(error), -1;
  ssize_t n;
  do {
    n = ::read(fd_, buffer, max);
  } while (n < 0 && errno == EINTR);
  if (n < 0) assignError(error, fileError(errno, FileAccess::Reading, path_));
  return n;
}

std::optional<Bytes> FileHandle::read(std::size_t max, Error* error) {
  // The buffer grows with what arrives, so a large `max` costs nothing on a
  // small file.
  constexpr std::size_t kChunk = 64 * 1024;
  Bytes out;
  while (out.size() < max) {
    const std::size_t filled = out.size();
    const std::size_t chunk = std::min(max - filled, kChunk);
    out.resize(filled + chunk);
    std::ptrdiff_t n = readInto(out.data() + filled, chunk, error);
    if (n < 0) return std::nullopt;
    out.resize(filled + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return out;
}

bool FileHandle::write(std::span<const std::uint8_t> bytes, Error* error) {
  if (fd_ < 0) return failClosed(error);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      assignError(error, fileError(errno, FileAccess::Writing, path_));
      return false;
    }
    if (n == 0) {
      assignError(error, fileError(EIO, FileAccess::Writing, path_));
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool FileHandle::truncate(std::uint64_t length, Error* error) {
  if (fd_ < 0) return failClosed(error);
  if (length > static_cast<std::uint64_t>(INT64_MAX) || ::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    assignError(error, fileError(length > static_cast<std::uint64_t>(INT64_MAX) ? EINVAL : errno,
                                 FileAccess::Writing, path_));
    return false;
  }
  return true;
}

bool FileHandle::synchronize(Error* error) {
  if (fd_ < 0) return failClosed(error);
  if (::fsync(fd_) != 0) {
    assignError(error, fileError(errno, FileAccess::Writing, path_));
    return false;
  }
  return true;
}

bool FileHandle::close(Error* error) {
  if (fd_ < 0) return failClosed(error);
  int fd = fd_;
  fd_ = -1;
  // The descriptor is gone even when close reports an error (EINTR included),
  // so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) {
    assignError(error, fileError(errno, FileAccess::Writing, path_));
    return false;
  }
  return true;
}

}  // namespace platform
