/*
 * Fills one upload result row through the base row, then shows the file's whole size; showsOutcome
 * reports whether any of the three result labels is visible.
 */
#include "ui/progress/UTSRResultCell.h"

#include "data/files/Utils.h"
#include "platform/ui/views/Label.h"

namespace fv {

void UTSRResultCell::setFileName(const std::optional<std::string>& name, std::uint64_t transferSize,
                                 std::uint64_t totalSize, std::shared_ptr<const platform::Image> thumbnail,
                                 bool cancel, bool fail) {
  VCCTransferResult::setFileName(name, transferSize, totalSize, std::move(thumbnail), cancel, fail);
  // A partial upload that was neither cancelled nor failed hides the success label.
  if (!cancel && !fail && transferSize != totalSize) lblResultSuccess()->setHidden(true);
  lblTransferedSize()->setText(Utils::getStringFileSize(totalSize));
}

bool UTSRResultCell::showsOutcome() const {
  return !lblResultSuccess()->isHidden() || !lblResultCancel()->isHidden() || !lblResultFail()->isHidden();
}

}  // namespace fv
