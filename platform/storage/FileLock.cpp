#include "platform/storage/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/storage/FileError.h"

namespace platform {

std::optional<FileLock> FileLock::acquire(const std::string& lockPath, Error* error) {
  // Each acquisition opens its own descriptor: flock locks belong to the open
  // file, so two descriptors in one process exclude each other too.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    assignError(error, fileError(errno, FileAccess::Writing, lockPath));
    return std::nullopt;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    assignError(error, fileError(err, FileAccess::Writing, lockPath));
    return std::nullopt;
  }
  return FileLock(fd);
}

std::optional<FileLock> FileLock::acquireFor(const std::string& filePath, Error* error) {
  const std::filesystem::path file(filePath);
  std::string name = ".";
  name += file.filename().string();
  name += ".lock";
  return acquire((file.parent_path() / name).string(), error);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace platform
