#pragma once
// TransferFileState is one file of a transfer as both directions see it: the
// name on the wire, where it lives locally (a path, or a photo-library item
// for a file being sent from the library), how many bytes of it have moved
// and how large it is. Upload and download tasks hand it out as the object
// of their per-file reports, and the transfer session reads it afterwards.
//
// Easy to get wrong: an upload counts bytes on the thread that reads the
// request body while the task's run loop reads them, so every property is
// safe to read and write from any thread (sizes are atomic, texts are
// guarded). A total size of kUnknownSize means the file server named none.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Mutex.h"
#include "platform/core/Value.h"
#include "platform/media/PhotoLibrary.h"

namespace fv {

class TransferFileState : public platform::Object {
 public:
  // All ones: no size known.
  static constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};

  TransferFileState() = default;
  TransferFileState(std::string name, std::optional<std::string> path, std::optional<platform::Asset> asset);
  TransferFileState(const TransferFileState&) = delete;
  TransferFileState& operator=(const TransferFileState&) = delete;

  std::string name() const EXCLUDES(mutex_);
  void setName(std::string name) EXCLUDES(mutex_);
  // None for a photo-library item.
  std::optional<std::string> path() const EXCLUDES(mutex_);
  void setPath(std::optional<std::string> path) EXCLUDES(mutex_);
  // None for a file with a path.
  std::optional<platform::Asset> asset() const EXCLUDES(mutex_);

  std::uint64_t transferSize() const { return transferSize_.load(); }
  void setTransferSize(std::uint64_t size) { transferSize_.store(size); }
  // Adds `bytes` and answers the new count.
  std::uint64_t addTransferSize(std::uint64_t bytes) { return transferSize_.fetch_add(bytes) + bytes; }
  std::uint64_t totalSize() const { return totalSize_.load(); }
  void setTotalSize(std::uint64_t size) { totalSize_.store(size); }
  bool isComplete() const { return transferSize() == totalSize(); }
  // The size of the file's own bytes: its total size, unless they travel
  // end-to-end encrypted (the sizes above then count the ciphertext on the
  // wire, and this is the size the sender's file list states).
  std::uint64_t contentSize() const {
    const std::uint64_t content = contentSize_.load();
    return content == kUnknownSize ? totalSize() : content;
  }
  void setContentSize(std::uint64_t size) { contentSize_.store(size); }

  // "<name> <transferred>/<total>".
  std::string description() const override;

 private:
  mutable platform::Mutex mutex_;
  std::string name_ GUARDED_BY(mutex_);
  std::optional<std::string> path_ GUARDED_BY(mutex_);
  std::optional<platform::Asset> asset_ GUARDED_BY(mutex_);
  std::atomic<std::uint64_t> transferSize_{0};
  std::atomic<std::uint64_t> totalSize_{0};
  std::atomic<std::uint64_t> contentSize_{kUnknownSize};
};

}  // namespace fv
