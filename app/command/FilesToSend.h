#pragma once
// The files a send names, each checked before any key is asked for: regular
// files, folders with the regular files under them, and standard input ("-"),
// spooled to an owner-only file once everything else is known to work.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/TransferCommand.h"
#include "engine/UploadFileInfo.h"

namespace fv::command {

// Standard input, copied to an owner-only file in the home's temporary
// folder (a key announces each file's size, so the whole stream comes
// first); removed when this goes.
class SpooledInput {
 public:
  SpooledInput() = default;
  SpooledInput(const SpooledInput&) = delete;
  SpooledInput& operator=(const SpooledInput&) = delete;
  ~SpooledInput();

  // Copies all of standard input; false, having said why, when it cannot
  // (or the user interrupted).
  bool spool(const CommandOptions& options, std::ostream& err);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Whether `name` can name a file on the receiving side: one component.
bool isPlainFileName(const std::string& name);

// The files that `paths` name, each checked; none, having said why, when
// one cannot be sent.
// Standard input ("-") has no path yet: it is read once all the rest is
// known to work.
std::optional<std::vector<UploadFileInfo>> filesToSend(const std::vector<std::string>& paths,
                                                        const CommandOptions& options, std::ostream& err);

}  // namespace fv::command
