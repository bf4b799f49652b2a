#pragma once
// STKeyCell is the send screen's key row: the key drawn one coloured label
// per character (so a person reads it in groups), centred, with a help
// button after it, the countdown of the key's life, and buttons to copy,
// share and show the key's link as a QR code.
//
// Easy to get wrong: the table draws the row again and again, so setKey()
// replaces the labels of a previous key and does nothing for the same key.
// The presenting screen is held weakly. Main thread only; make it with
// std::make_shared.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/tables/TableViewCell.h"

namespace platform {
class Button;
class Label;
class ViewController;
}  // namespace platform

namespace fv {

class ShareKeySend2Device;

class STKeyCell : public platform::TableViewCell {
 public:
  static constexpr const char* kIdentifier = "STKeyCell";
  static constexpr double kHeight = 112;
  // The copy confirmation stays this long.
  static constexpr double kClipboardAlertSeconds = 2.0;
  // The share sheet points at the button moved this far above the cell.
  static constexpr double kShareRectLift = 5;

  STKeyCell();
  ~STKeyCell() override;

  void setKey(const std::optional<std::string>& key);
  // "%d:%.2d" of whole minutes and seconds (a part second counts as one);
  // below zero shows "0:00".
  void setRemaindTime(double seconds);
  void setParent(std::weak_ptr<platform::ViewController> parent) { parent_ = std::move(parent); }
  void setTransferType(int type) { transferType_ = type; }
  void setFilesCount(std::int32_t count) { filesCount_ = count; }
  void setFileSize(std::uint64_t size) { fileSize_ = size; }
  void setLink(std::optional<std::string> link) { link_ = std::move(link); }
  // The send is end-to-end encrypted: the line under the key says so (and
  // the key is its typed form, words and all).
  void setEncrypted(bool encrypted);

  void btnKeyHelpPressed();
  void btnCopyPressed();
  void btnSharePressed(platform::Button& button);
  void btnQRCodePressed();

  const std::string& key() const { return key_; }
  const std::optional<std::string>& link() const { return link_; }
  const std::shared_ptr<platform::View>& viewKey() const { return viewKey_; }
  const std::vector<std::shared_ptr<platform::Label>>& keyLabels() const { return keyLabels_; }
  const std::shared_ptr<platform::Button>& btnKeyHelp() const { return btnKeyHelp_; }
  const std::shared_ptr<platform::Label>& lblRemaindTime() const { return lblRemaindTime_; }
  const std::shared_ptr<platform::Label>& lblHelpMessage() const { return lblHelpMessage_; }
  const std::shared_ptr<platform::Button>& btnCopy() const { return btnCopy_; }
  const std::shared_ptr<platform::Button>& btnShare() const { return btnShare_; }
  const std::shared_ptr<platform::Button>& btnQRCode() const { return btnQRCode_; }
  const std::shared_ptr<ShareKeySend2Device>& shareKeySend2Device() const { return shareKeySend2Device_; }

  void layoutSubviews() override;

 private:
  std::shared_ptr<STKeyCell> self();
  void connectButtons();
  void placeKey();

  std::string key_;
  std::weak_ptr<platform::ViewController> parent_;
  int transferType_ = 1;
  std::int32_t filesCount_ = 0;
  std::uint64_t fileSize_ = 0;
  std::optional<std::string> link_;
  bool encrypted_ = false;
  bool connected_ = false;

  std::shared_ptr<platform::View> viewKey_;
  std::vector<std::shared_ptr<platform::Label>> keyLabels_;
  std::shared_ptr<platform::Button> btnKeyHelp_;
  std::shared_ptr<platform::Label> lblRemaindTime_, lblHelpMessage_;
  std::shared_ptr<platform::Button> btnCopy_, btnShare_, btnQRCode_;
  std::shared_ptr<ShareKeySend2Device> shareKeySend2Device_;
};

}  // namespace fv
