#pragma once
// A parked file's CRC-32, computed once as its PUT's bytes reach the disk
// and kept with the file, so that a ZIP of a key's files can write each
// entry's local header without reading the entry first, after a restart as
// well. RunningCrc follows a PUT: its bytes are spliced into the file and
// never pass through the process, so the disk workers read them back behind
// the writer (from the page cache) a slice at a time, and the rest once the
// last byte is there. The result is recorded in an extended attribute of
// the file itself (`user.ferrovane.crc32`), beside the size and the
// modification time it was computed for: written in one step, carried by
// the file (a file put in its place by another program has none), and no
// file of its own in the data folder.
//
// Easy to get wrong: a recorded CRC is only as good as the bytes it was
// computed over. Whoever reads one gives the file's facts as it saw them
// (size, modification time), and gets nothing when they are not those the
// CRC was recorded for (the file written again behind the server's back) or
// when the file system keeps no attributes: then the bytes are read, as
// they were before. RunningCrc is advanced on disk workers only, each call
// whole under its lock; the loop keeps the pointer and never calls it.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/core/Mutex.h"
#include "server/work/ServerEnv.h"

namespace fvserver {

// The CRC-32 of no bytes, where a running CRC starts.
uint32_t emptyCrc();

// Records `crc` as the CRC-32 of the file open at `fd` while it is `size`
// bytes last modified at `modifiedNs` (nanoseconds since 1970): facts the
// caller took before it read the bytes, so that a write while they were
// read leaves a record no reader matches. False when it could not (a file
// system without extended attributes, a file gone): readers then compute it.
bool recordCrc(int fd, uint32_t crc, uint64_t size, int64_t modifiedNs);
// The CRC-32 recorded for the file open at `fd`, when it was recorded for a
// file of `size` bytes last modified at `modifiedNs` (nanoseconds since
// 1970), as the caller's fstat of it says.
std::optional<uint32_t> recordedCrc(int fd, uint64_t size, int64_t modifiedNs);
// The same for the file at `path` (the facts from the caller's stat of it).
std::optional<uint32_t> recordedCrc(const std::filesystem::path& path, uint64_t size, int64_t modifiedNs);

class RunningCrc {
 public:
  // Goes on over the bytes [reached, until) of the file open at `fd`, at most
  // `most` of them, read through `env` (a disk worker's call: it blocks).
  // False when a read failed short of where it was asked to go.
  bool advance(const ServerEnv& env, int fd, uint64_t until, uint64_t most) EXCLUDES(mutex_);
  // The CRC of the file's first `size` bytes, once it has gone that far.
  std::optional<uint32_t> through(uint64_t size) const EXCLUDES(mutex_);

 private:
  mutable platform::Mutex mutex_;
  uint32_t crc_ GUARDED_BY(mutex_) = emptyCrc();
  uint64_t reached_ GUARDED_BY(mutex_) = 0;
};

}  // namespace fvserver
