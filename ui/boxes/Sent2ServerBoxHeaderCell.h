#pragma once
// Sent2ServerBoxHeaderCell heads one key's group in the box of keys on the
// server: the key in large coloured letters, its expiry, and four buttons
// (send the key to a device, copy it, share its link, delete it from the
// server), or a spinner while the key is being deleted.
//
// Easy to get wrong: cells are reused for other keys, so setKey() replaces
// the letters of the previous key rather than adding to them. The box is
// held weakly (as delegate and as parent). Main thread only; make it with
// std::make_shared.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Geometry.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/tables/IndexPath.h"
#include "platform/ui/tables/TableViewCell.h"
#include "ui/frame/BoxDelegates.h"

namespace platform {
class ActivityIndicator;
class Button;
class Label;
class ViewController;
}  // namespace platform

namespace fv {

class ShareKeySend2Server;

class Sent2ServerBoxHeaderCellDelegate {
 public:
  virtual ~Sent2ServerBoxHeaderCellDelegate() = default;
  virtual void Sent2ServerBoxHeaderCellOnNotify(Sent2ServerBoxNotify kind, const std::string& key) = 0;
  // The header row's rectangle in the table's superview.
  virtual platform::Rect sent2ServerBoxHeaderCellOnPressedShare(const platform::IndexPath& indexPath) = 0;
  virtual void sent2ServerBoxHeaderCellOnPressedSendKey(const std::string& key) = 0;
};

class Sent2ServerBoxHeaderCell : public platform::TableViewCell, public platform::AlertViewDelegate {
 public:
  static constexpr const char* kIdentifier = "Sent2ServerBoxHeaderCell";
  static constexpr double kHeight = 60;
  static constexpr double kClipboardAlertSeconds = 2.0;
  static double getHeight() { return kHeight; }
  static const char* getIdentifier() { return kIdentifier; }

  Sent2ServerBoxHeaderCell();
  ~Sent2ServerBoxHeaderCell() override;

  void setKey(const std::optional<std::string>& key);
  void setExpirationTime(std::int64_t expireTime);
  void setIdentification(std::string identification) { identification_ = std::move(identification); }
  void setLink(std::string link) { link_ = std::move(link); }
  void setFilesCount(int count) { filesCount_ = count; }
  void setIndexPath(const platform::IndexPath& path) { indexPath_ = path; }
  void setParent(std::weak_ptr<platform::ViewController> parent) { parent_ = std::move(parent); }
  void setDelegate(std::weak_ptr<Sent2ServerBoxHeaderCellDelegate> delegate) { delegate_ = std::move(delegate); }
  // Connects the buttons; `deleting` shows the spinner in their place.
  void setButtonActionTarget(bool deleting);

  void btnSendKeyPressed();
  void btnCopyPressed();
  void btnSharePressed(platform::Button& button);
  void btnDeletePressed();
  void clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) override;

  const std::string& key() const { return key_; }
  std::int64_t expireTime() const { return expireTime_; }
  const std::vector<std::shared_ptr<platform::Label>>& keyLabels() const { return keyLabels_; }
  const std::shared_ptr<platform::View>& viewKey() const { return viewKey_; }
  const std::shared_ptr<platform::Label>& lblExpireTime() const { return lblExpireTime_; }
  const std::shared_ptr<platform::Button>& btnSendKey() const { return btnSendKey_; }
  const std::shared_ptr<platform::Button>& btnCopy() const { return btnCopy_; }
  const std::shared_ptr<platform::Button>& btnShare() const { return btnShare_; }
  const std::shared_ptr<platform::Button>& btnDelete() const { return btnDelete_; }
  const std::shared_ptr<platform::ActivityIndicator>& activityIndicator() const { return activityIndicator_; }
  const std::shared_ptr<ShareKeySend2Server>& shareKeySend2Server() const { return shareKeySend2Server_; }

  void layoutSubviews() override;

 private:
  std::shared_ptr<Sent2ServerBoxHeaderCell> self();
  void showSpinner(bool deleting);

  std::string key_;
  std::string identification_;
  std::string link_;
  std::int64_t expireTime_ = 0;
  int filesCount_ = 0;
  platform::IndexPath indexPath_;
  std::weak_ptr<platform::ViewController> parent_;
  std::weak_ptr<Sent2ServerBoxHeaderCellDelegate> delegate_;

  std::shared_ptr<platform::View> viewKey_;  // the letters
  std::vector<std::shared_ptr<platform::Label>> keyLabels_;
  std::shared_ptr<platform::Label> lblExpireTime_;
  std::shared_ptr<platform::Button> btnSendKey_, btnCopy_, btnShare_, btnDelete_;
  std::shared_ptr<platform::ActivityIndicator> activityIndicator_;
  std::shared_ptr<platform::AlertView> alertDelete_;
  std::shared_ptr<ShareKeySend2Server> shareKeySend2Server_;
};

}  // namespace fv
