#pragma once
// FileLock holds an exclusive advisory lock on a lock file for its lifetime,
// so that read-modify-write cycles on a shared file do not interleave, among
// threads that each take their own FileLock as well as among processes. The
// lock file is created when missing (owner-only) and left in place.

#include <string>

#include "platform/core/Result.h"

namespace platform {

class FileLock {
 public:
  // Blocks until the lock is held.
  static Result<FileLock> acquire(const std::string& lockPath);
  // The lock that guards `filePath`: a hidden ".<name>.lock" beside it.
  static Result<FileLock> acquireFor(const std::string& filePath);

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
