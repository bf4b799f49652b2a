#pragma once
// FolderWatch tells its owner what changes in the folders it watches, by
// the kernel's word (inotify): a file's bytes written or cut, its times or
// attributes changed, a name made, renamed or removed in the folder, the
// folder itself removed or moved. A key's kept archive (all.zip) holds its
// files open between downloads and learns here when one of them is no
// longer what it holds; a key that ends removes its folder, which lets the
// archive's descriptors go at once.
//
// Events are read when the kernel says some are queued, on the loop, and
// whenever drain() is called: a caller about to act on what a folder held
// (a download's next piece) drains first, so that whatever changed before
// that call has been told.
//
// Easy to get wrong: the loop's own. A watch belongs to the folder, not to
// the caller (watching the same folder twice gives the same id, and
// unwatching either ends both), so a folder has one watcher at a time, and
// the old one unwatches before a new one watches. A queue that overflowed
// loses what changed: an event with no watch (`watch` < 0) means anything
// may have. A write through an mmap, or through a hard link from another
// folder, is not seen.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace fvserver::web {

class FolderWatch : public std::enable_shared_from_this<FolderWatch> {
 public:
  struct Event {
    int watch = -1;          // the folder's watch; negative: the queue overflowed
    std::string_view name;   // the file in the folder the event is about; empty: the folder
    uint32_t mask = 0;       // inotify's IN_* bits
  };
  using Changed = std::function<void(const Event&)>;

  // Made through start(): its reads on the loop hold it weakly.
  static std::shared_ptr<FolderWatch> start(boost::asio::io_context& loop, Changed changed);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Watches `folder`: its watch, or nothing when it cannot (no inotify,
  // the watches the user may have all taken, no such folder).
  std::optional<int> watch(const std::filesystem::path& folder);
  void unwatch(int watch);
  // Tells every event queued until now.
  void drain();

 private:
  FolderWatch(boost::asio::io_context& loop, Changed changed);
  void arm();

  boost::asio::posix::stream_descriptor descriptor_;
  Changed changed_;
  bool armed_ = false;
};

}  // namespace fvserver::web
