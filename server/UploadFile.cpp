/*
 * Wraps a descriptor that the object closes when destroyed. open creates or opens the file (mode
 * 0600 when created) and, with Keep::firstBytes, sets its size to `length`. sync flushes its data,
 * and punch frees a byte range.
 */
#include "server/UploadFile.h"

#include <fcntl.h>
#include <unistd.h>

namespace fvserver {

std::shared_ptr<UploadFile> UploadFile::open(const std::filesystem::path& path, Keep keep, uint64_t length) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // Owned from here: a failure below closes it on the way out.
  std::shared_ptr<UploadFile> file(new UploadFile(fd));
  if (keep == Keep::firstBytes && ::ftruncate(fd, static_cast<off_t>(length)) != 0) return nullptr;
  return file;
}

UploadFile::~UploadFile() { ::close(fd_); }

bool UploadFile::sync() const { return ::fdatasync(fd_) == 0; }

bool UploadFile::punch(uint64_t offset, uint64_t length) const {
  // KEEP_SIZE leaves the file's length unchanged, so the punched range reads back as zeros.
  return ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(length)) == 0;
}

}  // namespace fvserver
