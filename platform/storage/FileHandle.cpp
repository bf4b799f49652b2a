/*
 * Implements FileHandle over raw POSIX calls. Each operation that needs the descriptor first
 * checks fd_ and answers the EBADF file error for a closed or moved-from handle. System failures
 * are reported through fileError, naming path_. Opens, reads and writes retry on EINTR, and writes
 * loop until every byte is taken. Seeking goes through a single reposition helper. close() marks
 * the handle empty before the system call, so the destructor and move assignment never close a
 * descriptor twice.
 */
#include "platform/storage/FileHandle.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/core/Try.h"
#include "platform/storage/FileError.h"

namespace platform {

Result<FileHandle> FileHandle::open(const std::string& path, int flags, mode_t mode, std::string shownPath) {
  // When no shown path is given, errors name the real path.
  if (shownPath.empty()) shownPath = path;
  int fd;
  do {
    // O_CLOEXEC is always added, so the descriptor does not leak into programs started with exec.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Only O_RDONLY counts as reading. O_WRONLY and O_RDWR get write codes, so a missing file for
    // openForUpdating gives 4, not 260.
    const bool reading = (flags & O_ACCMODE) == O_RDONLY;
    return fileError(errno, reading ? FileAccess::Reading : FileAccess::Writing, shownPath);
  }
  return FileHandle(fd, std::move(shownPath));
}

Result<FileHandle> FileHandle::openForReading(const std::string& path) { return open(path, O_RDONLY, 0); }

// Without O_CREAT, a missing file fails with ENOENT instead of being made.
Result<FileHandle> FileHandle::openForWriting(const std::string& path) { return open(path, O_WRONLY, 0); }

Result<FileHandle> FileHandle::openForUpdating(const std::string& path) { return open(path, O_RDWR, 0); }

Result<FileHandle> FileHandle::create(const std::string& path, mode_t mode) {
  // O_TRUNC empties an existing file. `mode` applies only when the file is newly created, and the
  // umask filters it.
  return open(path, O_RDWR | O_CREAT | O_TRUNC, mode);
}

FileHandle::FileHandle(FileHandle&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // A fd_ of -1 makes the moved-from handle's destructor and close() skip the descriptor.
  other.fd_ = -1;
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // A self-move would otherwise close the handle's own descriptor and keep a dead number.
  if (this != &other) {
    // The descriptor already held is closed, and any error from that close is dropped.
    if (fd_ >= 0) (void)close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

// A handle moved from (every one returned by open() leaves one) has nothing
// to close, and nobody to tell.
FileHandle::~FileHandle() {
  if (fd_ >= 0) (void)close();
}

// EBADF falls to the default case, so this is code 256 whichever operation was attempted.
Error FileHandle::closedError() const { return fileError(EBADF, FileAccess::Reading, path_); }

Result<std::uint64_t> FileHandle::reposition(std::uint64_t to, int whence) const {
  if (fd_ < 0) return closedError();
  // off_t is signed, and a larger value would turn negative when converted.
  if (to > static_cast<std::uint64_t>(INT64_MAX)) return fileError(EINVAL, FileAccess::Reading, path_);
  off_t at = ::lseek(fd_, static_cast<off_t>(to), whence);
  if (at < 0) return fileError(errno, FileAccess::Reading, path_);
  return static_cast<std::uint64_t>(at);
}

// Moving by 0 from the current position changes nothing and answers where the handle is.
Result<std::uint64_t> FileHandle::offset() const { return reposition(0, SEEK_CUR); }

Status FileHandle::seek(std::uint64_t to) {
  // The new offset is dropped; only the failure is passed on.
  FERRO_TRY(reposition(to, SEEK_SET));
  return {};
}

Result<std::uint64_t> FileHandle::seekToEnd() { return reposition(0, SEEK_END); }

Result<std::size_t> FileHandle::readInto(std::uint8_t* buffer, std::size_t max) {
  if (fd_ < 0) return closedError();
  ssize_t n;
  do {
    // A single read call, which may return fewer bytes than `max`.
    n = ::read(fd_, buffer, max);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fileError(errno, FileAccess::Reading, path_);
  return static_cast<std::size_t>(n);
}

Result<Bytes> FileHandle::read(std::size_t max) {
  // The buffer grows with what arrives, so a large `max` costs nothing on a
  // small file.
  constexpr std::size_t kChunk = 64 * 1024;
  Bytes out;
  // With max 100000, the first pass asks for 65536 bytes and the second for 34464. On a 1000-byte
  // file the buffer is sized to 65536, shrunk to 1000, and the next read returns 0 and ends the
  // loop.
  while (out.size() < max) {
    const std::size_t filled = out.size();
    const std::size_t chunk = std::min(max - filled, kChunk);
    out.resize(filled + chunk);
    auto n = FERRO_TRY(readInto(out.data() + filled, chunk));
    // The buffer is trimmed to what actually arrived, so no unread zeros remain at its end.
    out.resize(filled + n);
    if (n == 0) break;
  }
  return out;
}

Status FileHandle::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return closedError();
  while (!bytes.empty()) {
    // A short write moves the span forward, and the rest is written on the next pass.
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError(errno, FileAccess::Writing, path_);
    }
    // A write that makes no progress is reported as EIO rather than retried forever.
    if (n == 0) return fileError(EIO, FileAccess::Writing, path_);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Status FileHandle::truncate(std::uint64_t length) {
  if (fd_ < 0) return closedError();
  // Checked against the same signed off_t range as seeking.
  if (length > static_cast<std::uint64_t>(INT64_MAX)) return fileError(EINVAL, FileAccess::Writing, path_);
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return fileError(errno, FileAccess::Writing, path_);
  return {};
}

Status FileHandle::setExtendedAttribute(const std::string& name, std::span<const std::uint8_t> value) {
  if (fd_ < 0) return closedError();
  // Flags 0 creates the attribute or replaces an existing value.
  if (::fsetxattr(fd_, name.c_str(), value.data(), value.size(), 0) != 0)
    return fileError(errno, FileAccess::Writing, path_);
  return {};
}

Status FileHandle::synchronize() {
  if (fd_ < 0) return closedError();
  // fsync flushes both data and metadata of this descriptor.
  if (::fsync(fd_) != 0) return fileError(errno, FileAccess::Writing, path_);
  return {};
}

Status FileHandle::close() {
  if (fd_ < 0) return closedError();
  int fd = fd_;
  // fd_ is cleared before the system call, so the handle counts as closed even when close reports
  // an error.
  fd_ = -1;
  // The descriptor is gone even when close reports an error (EINTR included),
  // so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return fileError(errno, FileAccess::Writing, path_);
  return {};
}

}  // namespace platform
