#pragma once
// TransferFileStateEx is a TransferFileState as a transfer task keeps it:
// with the URL of the file's bytes on the file server, the sender's
// modification time, and (for a file being received) the open handle the
// bytes are written through.
//
// Easy to get wrong: the URL and the time are safe from any thread like the
// base's properties, but the write handle belongs to the task's run loop and
// is touched only there (until the task hands it to the writer of the body).

#include <atomic>
#include <cstdint>
#include <optional>

#include "engine/TransferFileState.h"
#include "platform/core/Mutex.h"
#include "platform/core/Url.h"
#include "platform/storage/FileHandle.h"

namespace fv {

class TransferFileStateEx : public TransferFileState {
 public:
  using TransferFileState::TransferFileState;

  // None until the file server assigned one.
  std::optional<platform::Url> url() const EXCLUDES(urlMutex_);
  void setUrl(std::optional<platform::Url> url) EXCLUDES(urlMutex_);
  // Whole seconds since 1970.
  std::int64_t modifiedTime() const { return modifiedTime_.load(); }
  void setModifiedTime(std::int64_t seconds) { modifiedTime_.store(seconds); }

  // The handle a received file is opened with while its request starts.
  std::optional<platform::FileHandle>& file() { return file_; }

 private:
  mutable platform::Mutex urlMutex_;
  std::optional<platform::Url> url_ GUARDED_BY(urlMutex_);
  std::atomic<std::int64_t> modifiedTime_{0};
  std::optional<platform::FileHandle> file_;
};

}  // namespace fv
