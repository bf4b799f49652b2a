#pragma once
// FileLock holds an exclusive advisory lock on a lock file for its lifetime,
// so that read-modify-write cycles on a shared file do not interleave, among
// threads that each take their own FileLock as well as among processes. The
// lock file is created when missing (owner-only) and left in place.

#include <optional>
#include <string>

#include "platform/core/Error.h"

namespace platform {

class FileLock {
 public:
  // Blocks until the lock is held.
  static std::optional<FileLock> acquire(const std::string& lockPath, Error* error = nullptr);
  // The lock that guards `filePath`: a hidden ".<name>.lock" beside it.
  static std::optional<FileLock> acquireFor(const std::string& filePath, Error* error = nullptr);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace platform
