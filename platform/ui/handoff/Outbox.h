#pragma once
// Outbox is where what the composers send goes instead of a network: mails
// (RFC 5322 files), text messages and social posts are written into the
// sandbox's Library/Outbox, so that a person (or a test) can read what
// left. Files that other applications are given ("open in") go to
// tmp/OpenIn/<application>/ the same way.
//
// Easy to get wrong: every name involved comes from outside (an attachment's
// file name, a document's, an application's): it is cut to its last
// component, made printable and short, and put after a counter, so that a
// file never lands outside its folder nor replaces another. Files are
// written atomically. Main thread or any, one writer at a time per folder.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Result.h"

namespace platform {

// The last component of `name` as it may be shown: what follows the last
// '/' or '\', without control characters, malformed bytes repaired, however
// long; `fallback` when that leaves nothing, "." or "..".
std::string printableFileName(std::string_view name, std::string_view fallback);
// The same, fit to be a file name: at most 120 bytes.
std::string confinedFileName(std::string_view name, std::string_view fallback);

// A path "<directory>/<NNNN>-<confined name>" that does not exist yet, the
// counter one past the highest in the directory (made when missing), so
// that the files read in the order they were written.
Result<std::string> numberedPathIn(const std::string& directory, std::string_view name);

class Outbox {
 public:
  // <current sandbox>/Library/Outbox.
  static std::string directory();
  // Writes `bytes` as a new numbered file named after `name`; its path.
  static Result<std::string> write(std::string_view name, ByteView bytes);
  // A message as text: the files first (each named after its name), then
  // `name` holding the header lines, a "<fileLabel>: <file>" line for each
  // file, a blank line and the body. The paths, the text's first.
  static Result<std::vector<std::string>> writeText(std::string_view name, const std::vector<std::string>& headerLines,
                                                    std::string_view fileLabel,
                                                    const std::vector<std::pair<std::string, Bytes>>& files,
                                                    std::string_view body);
  // The clock's time as the outbox's texts date themselves
  // ("Tue, 13 May 2014 16:53:20 GMT").
  static std::string dateNow();
};

}  // namespace platform
