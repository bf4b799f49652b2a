#pragma once
// VCCTransferResult is one file's row on the result screen: thumbnail,
// name, the bytes moved and one of "succeeded", "cancelled" or "failed".
// A cancelled row reads cancelled even when it also failed. Main thread
// only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/tables/TableViewCell.h"

namespace platform {
class Image;
class ImageView;
class Label;
}  // namespace platform

namespace fv {

class VCCTransferResult : public platform::TableViewCell {
 public:
  static constexpr const char* kIdentifier = "VCCTransferResult";
  static const char* identifier() { return kIdentifier; }

  VCCTransferResult();

  // A missing name or picture leaves the shown one.
  void setFileName(const std::optional<std::string>& name, std::uint64_t transferSize, std::uint64_t totalSize,
                   std::shared_ptr<const platform::Image> thumbnail, bool cancel, bool fail);

  const std::shared_ptr<platform::ImageView>& ivThumb() const { return ivThumb_; }
  const std::shared_ptr<platform::Label>& lblFileName() const { return lblFileName_; }
  const std::shared_ptr<platform::Label>& lblTransferedSize() const { return lblTransferedSize_; }
  const std::shared_ptr<platform::Label>& lblResultSuccess() const { return lblResultSuccess_; }
  const std::shared_ptr<platform::Label>& lblResultCancel() const { return lblResultCancel_; }
  const std::shared_ptr<platform::Label>& lblResultFail() const { return lblResultFail_; }
  std::uint64_t mTransferedSize() const { return mTransferedSize_; }
  std::uint64_t mTotalSize() const { return mTotalSize_; }
  // The result label that shows.
  bool isSucceeded() const;

  void layoutSubviews() override;

 protected:
  // For rows of other screens that look the same under their own identifier.
  explicit VCCTransferResult(const std::string& reuseIdentifier);

 private:
  std::shared_ptr<platform::ImageView> ivThumb_;
  std::shared_ptr<platform::Label> lblFileName_;
  std::shared_ptr<platform::Label> lblTransferedSize_;
  std::shared_ptr<platform::Label> lblResultSuccess_;
  std::shared_ptr<platform::Label> lblResultCancel_;
  std::shared_ptr<platform::Label> lblResultFail_;
  std::uint64_t mTransferedSize_ = 0;
  std::uint64_t mTotalSize_ = 0;
};

}  // namespace fv
