#include "server/files/UploadFile.h"

#include <fcntl.h>
#include <unistd.h>

namespace fvserver {

std::shared_ptr<UploadFile> UploadFile::open(std::shared_ptr<ServerEnv> env, const std::filesystem::path& path,
                                             Keep keep, uint64_t length) {
  const int fd = env->openFile(path, O_RDWR | O_CREAT, 0600);
  if (fd < 0) return nullptr;
  // Owned from here: a failure below closes it on the way out.
  std::shared_ptr<UploadFile> file(new UploadFile(std::move(env), platform::FileHandle::adopt(fd, path.string())));
  if (keep == Keep::firstBytes && !file->file_.truncate(length)) return nullptr;
  return file;
}

bool UploadFile::sync() const { return env_->syncData(file_.descriptor()); }

bool UploadFile::punch(uint64_t offset, uint64_t length) const {
  // Whole pages only: a page the range covers in part would be zeroed in
  // place, and a reply sent from the file by the kernel may still hold it
  // (callers keep their holes well behind such replies, as a large folio
  // covered in part is zeroed in place too).
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t from = (offset + page - 1) / page * page;
  const uint64_t to = (offset + length) / page * page;
  if (to <= from) return true;
  return ::fallocate(file_.descriptor(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                     static_cast<off_t>(to - from)) == 0;
}

}  // namespace fvserver
