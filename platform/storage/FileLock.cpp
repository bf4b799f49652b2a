#include "platform/storage/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/storage/FileError.h"

namespace platform {

Result<FileLock> FileLock::acquire(const std::string& lockPath) {
  // Each acquisition opens its own descriptor: flock locks belong to the open
  // file, so two descriptors in one process exclude each other too.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fileError(errno, FileAccess::Writing, lockPath);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return fileError(err, FileAccess::Writing, lockPath);
  }
  return FileLock(fd);
}

Result<FileLock> FileLock::acquireFor(const std::string& filePath) {
  const std::filesystem::path file(filePath);
  std::string name = ".";
  name += file.filename().string();
  name += ".lock";
  return acquire((file.parent_path() / name).string());
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace platform
