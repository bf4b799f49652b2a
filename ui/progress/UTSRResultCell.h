#pragma once
// UTSRResultCell is one file's row on the upload-to-server result screen. It
// looks like the transfer result's row but tells the whole size of the file,
// and a file that went up only in part (not cancelled, not failed) shows no
// outcome at all: it neither arrived nor was stopped. Main thread only.

#include "ui/progress/VCCTransferResult.h"

namespace fv {

class UTSRResultCell : public VCCTransferResult {
 public:
  static constexpr const char* kIdentifier = "UTSRResultCell";
  static const char* getIdentifier() { return kIdentifier; }
  static constexpr int getHeight() { return 79; }

  UTSRResultCell() : VCCTransferResult(kIdentifier) {}

  // A missing name or picture leaves the shown one.
  void setFileName(const std::optional<std::string>& name, std::uint64_t transferSize, std::uint64_t totalSize,
                   std::shared_ptr<const platform::Image> thumbnail, bool cancel, bool fail);
  // Whether any outcome shows.
  bool showsOutcome() const;
};

}  // namespace fv
