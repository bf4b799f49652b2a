/*
 * Carries folder changes from one inotify descriptor to the owner's callback on a Boost.Asio
 * io_context. start() puts the object in a shared_ptr, which arm() needs because its wait holds
 * the object through weak_from_this(). The first successful watch() starts a wait. Each completed
 * wait drains every queued record and then waits again. drain() can also be called directly to
 * hand over what is queued at once. armed_ keeps at most one wait pending.
 */
#include "server/web/FolderWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fvserver::web {
namespace {

// What tells a held file is no longer what it was, or its name no longer it.
constexpr uint32_t kWatched = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                              IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

std::shared_ptr<FolderWatch> FolderWatch::start(boost::asio::io_context& loop, Changed changed) {
  // make_shared cannot reach the private constructor, and without a shared owner weak_from_this()
  // in arm() would be empty.
  return std::shared_ptr<FolderWatch>(new FolderWatch(loop, std::move(changed)));
}

FolderWatch::FolderWatch(boost::asio::io_context& loop, Changed changed)
    : descriptor_(loop), changed_(std::move(changed)) {
  // On failure the descriptor stays closed: watch() then gives nothing, and unwatch() and drain()
  // do nothing. IN_NONBLOCK lets drain() stop on an empty queue instead of blocking the loop.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd >= 0) descriptor_.assign(fd);
}

FolderWatch::~FolderWatch() {
  boost::system::error_code ignored;
  // Closing cancels a pending wait; its handler runs later, finds the weak pointer expired and
  // returns.
  descriptor_.close(ignored);
}

std::optional<int> FolderWatch::watch(const std::filesystem::path& folder) {
  if (!descriptor_.is_open()) return std::nullopt;
  const int watch = ::inotify_add_watch(descriptor_.native_handle(), folder.c_str(), kWatched);
  if (watch < 0) return std::nullopt;
  // Nothing is read from the loop until some folder is watched.
  if (!armed_) arm();
  return watch;
}

void FolderWatch::unwatch(int watch) {
  if (descriptor_.is_open()) ::inotify_rm_watch(descriptor_.native_handle(), watch);
}

void FolderWatch::arm() {
  armed_ = true;
  descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                         [weak = weak_from_this()](const boost::system::error_code& error) {
                           auto self = weak.lock();
                           if (!self) return;
                           // Cleared before the error check, so after a cancelled or failed wait a
                           // later watch() can arm again.
                           self->armed_ = false;
                           if (error) return;
                           self->drain();
                           self->arm();
                         });
}

void FolderWatch::drain() {
  if (!descriptor_.is_open()) return;
  // Aligned as the kernel's records are; each holds at least one whole one.
  alignas(inotify_event) char buffer[16 * 1024];
  // Reads until the nonblocking descriptor reports nothing left (got < 0) or end (0).
  for (;;) {
    const ssize_t got = ::read(descriptor_.native_handle(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event record;
      // Copied out so that the header fields are read from a properly typed object.
      std::memcpy(&record, buffer + at, sizeof record);
      const char* name = buffer + at + sizeof(inotify_event);
      Event event;
      event.watch = (record.mask & IN_Q_OVERFLOW) ? -1 : record.wd;
      // The kernel pads the name with NULs up to len: a name "0" with len 16 gives a view of
      // length 1. The view points into buffer and lasts only during the callback.
      event.name = record.len > 0 ? std::string_view(name, ::strnlen(name, record.len)) : std::string_view();
      event.mask = record.mask;
      changed_(event);
      // Each record is its header followed by len bytes of name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + record.len);
    }
  }
}

}  // namespace fvserver::web
