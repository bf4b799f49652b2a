#pragma once
// Two small rows that show work under way. VCCProgress is a spinner alone,
// turning from the moment the cell is made. VCCActiveProgress is a message
// with a spinner and a cancel button; the button reports to the delegate,
// which is held weakly, so a cell that outlives its screen reports nothing.
//
// Main thread only.

#include <memory>
#include <string>

#include "platform/ui/tables/TableViewCell.h"

namespace platform {
class ActivityIndicator;
class Button;
class Label;
}  // namespace platform

namespace fv {

class VCCProgress : public platform::TableViewCell {
 public:
  VCCProgress(platform::TableViewCellStyle style, std::string reuseIdentifier);

  const std::shared_ptr<platform::ActivityIndicator>& aivProgress() const { return aivProgress_; }
  void layoutSubviews() override;

 private:
  std::shared_ptr<platform::ActivityIndicator> aivProgress_;
};

class VCCActiveProgressDelegate {
 public:
  virtual ~VCCActiveProgressDelegate() = default;
  virtual void VCCActiveProgressCancel() {}
};

class VCCActiveProgress : public platform::TableViewCell {
 public:
  static constexpr const char* kIdentifier = "VCCActiveProgress";
  // Row heights: while searching (message over the button), while sending.
  static constexpr double getHeightOfSearching() { return 96; }
  static constexpr double getHeightOfSending() { return 52; }

  // The cell as its interface file lays it out; the button's action is the
  // cell's own btnCancelPressed().
  static std::shared_ptr<VCCActiveProgress> load();
  VCCActiveProgress();

  // Starts the spinner and titles the cancel button.
  void loadMessages();
  void setMessage(const std::string& message);
  void btnCancelPressed();

  std::shared_ptr<VCCActiveProgressDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<VCCActiveProgressDelegate> delegate) { delegate_ = std::move(delegate); }
  const std::shared_ptr<platform::ActivityIndicator>& aivProg() const { return aivProg_; }
  const std::shared_ptr<platform::Label>& lblMessage() const { return lblMessage_; }
  const std::shared_ptr<platform::Button>& btnCancel() const { return btnCancel_; }

  void layoutSubviews() override;

 private:
  std::shared_ptr<platform::ActivityIndicator> aivProg_;
  std::shared_ptr<platform::Label> lblMessage_;
  std::shared_ptr<platform::Button> btnCancel_;
  std::weak_ptr<VCCActiveProgressDelegate> delegate_;
};

}  // namespace fv
