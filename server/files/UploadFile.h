#pragma once
// UploadFile is one open file the file server writes a PUT's body into: a
// parked file's ".part", or a relay's spill (the bytes a device-to-device
// sender put that its receiver has not taken yet). It owns its descriptor and
// closes it when the last holder lets go, so that a PUT ending any way (done,
// refused, cut mid-body, or its callbacks dropped with the connection) leaves
// no descriptor behind.
//
// It reaches the disk through the server's env (opening, syncing), which it
// holds for as long as it lives.
//
// Easy to get wrong: a PUT's callbacks and a worker's sync share the file, so
// it is held by shared_ptr and passed along by value; fd() is only lent (to a
// BodyTarget for the next write) and never closed by whoever borrows it.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/storage/FileHandle.h"
#include "server/work/ServerEnv.h"

namespace fvserver {

class UploadFile {
 public:
  // What an opened file keeps of what it held.
  enum class Keep { all, firstBytes };

  // Opens (making it, owner-only, when absent) `path` for writing; with
  // `firstBytes` cut to its first `length` bytes. Nothing when it cannot.
  static std::shared_ptr<UploadFile> open(std::shared_ptr<ServerEnv> env, const std::filesystem::path& path, Keep keep,
                                          uint64_t length = 0);
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;

  // The descriptor, lent for the next write.
  int fd() const { return file_.descriptor(); }
  // Its bytes on the disk (a worker's call: it blocks).
  bool sync() const;
  // Gives the disk of the whole pages among `length` bytes from `offset`
  // back (the file keeps its size; they read as zeros). A page the range
  // covers in part is kept: zeroing it in place would change what a reply
  // the kernel sends from the file still holds.
  bool punch(uint64_t offset, uint64_t length) const;

 private:
  UploadFile(std::shared_ptr<ServerEnv> env, platform::FileHandle file) : env_(std::move(env)), file_(std::move(file)) {}
  const std::shared_ptr<ServerEnv> env_;
  platform::FileHandle file_;
};

}  // namespace fvserver
