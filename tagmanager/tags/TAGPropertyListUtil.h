#pragma once
// TAGPropertyListUtil keeps the few small pieces of tag-manager state that
// outlive the process (the click referrers, the ids of pixel hits sent only
// once) as property-list files of their own. A file is named by its bare
// name and lives directly in the Documents directory of the sandbox that is
// current when the call is made. Files are written in the binary format and
// replaced atomically; any property-list format is read. Nothing raises:
// failures are logged through TAGLog and answer nothing or false.
//
// Easy to get wrong: writePropertyListAsync returns before the write. Writes
// of one file run one at a time in the order they were asked for, and a
// list queued behind a write in progress is replaced by a newer one for the
// same file (only the newest list matters), so the last list asked for is
// the one the file ends with. A caller that rewrites a structure shared
// between threads must therefore take its snapshot and call
// writePropertyListAsync under the lock that orders its changes.

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Clock.h"
#include "platform/core/Value.h"

namespace fv {

class TAGPropertyListUtil {
 public:
  TAGPropertyListUtil() = delete;

  // The file's full path in the current sandbox's Documents directory.
  static std::string plistFilePath(std::string_view fileName);

  // The stored list; nothing for a missing or unreadable file (a debug
  // line) and for one that is no property list (an info line).
  static std::optional<platform::Value> readPropertyList(std::string_view fileName);
  // Whether the list was written: false, after a warning, for a value that
  // a property list cannot hold (null, an object) and for a failed write.
  static bool writePropertyList(std::string_view fileName, const platform::Value& data);
  // Queues the write of a copy of `data` (sharing nothing with it, so the
  // caller may go on changing its own) on a background queue and returns
  // at once; the caller does not learn the outcome (failures are logged).
  static void writePropertyListAsync(std::string_view fileName, const platform::Value& data);
  // Whether the file was removed; a missing file answers false silently.
  static bool removePropertyList(std::string_view fileName);

  // Blocks until no write is queued or running, for at most `timeout` of
  // real time; answers whether they all finished. For tests and for a
  // program about to end.
  static bool waitForPendingWrites(platform::Duration timeout);
};

}  // namespace fv
