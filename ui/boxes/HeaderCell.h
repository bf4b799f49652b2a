#pragma once
// HeaderCell heads one past send in the sent-items box: when it went, a
// button to send the same files again (shown only while a send may start)
// and a button that deletes the send from the history after a
// confirmation. The delegate (the box) is held weakly; the confirmation is
// answered only while there is one. Main thread only; make it with
// std::make_shared.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/Mutex.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/tables/TableViewCell.h"

namespace platform {
class Button;
class Label;
class ViewController;
}  // namespace platform

namespace fv {

class HeaderCellDelegate {
 public:
  virtual ~HeaderCellDelegate() = default;
  virtual void headerCellOnSend(const std::string& key) = 0;
  virtual void headerCellOnDelete(const std::string& key) = 0;
};

class HeaderCell : public platform::TableViewCell, public platform::AlertViewDelegate {
 public:
  static constexpr const char* kIdentifier = "HeaderCell";
  static constexpr double kHeight = 60;
  static double getHeight() { return kHeight; }

  HeaderCell();
  ~HeaderCell() override;

  void setParent(std::weak_ptr<platform::ViewController> parent) { parent_ = std::move(parent); }
  void setDelegate(std::weak_ptr<HeaderCellDelegate> delegate) { delegate_ = std::move(delegate); }
  std::string key() const EXCLUDES(keyMutex_);
  void setKey(std::string key) EXCLUDES(keyMutex_);
  // Stores both, then draws the time and the send button on the next turn
  // of the main loop.
  void drawDateTaime(std::int64_t dateTime, bool isEnableSend);

  void onPressedSend();
  void onPressedDelete();
  void clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) override;

  const std::shared_ptr<platform::Label>& lblDateTime() const { return lblDateTime_; }
  const std::shared_ptr<platform::Button>& btnSend() const { return btnSend_; }
  const std::shared_ptr<platform::Button>& btnDelete() const { return btnDelete_; }
  const std::shared_ptr<platform::AlertView>& alertDelete() const { return alertDelete_; }

  void layoutSubviews() override;

 private:
  std::shared_ptr<HeaderCell> self();
  void drawDateTime();
  void drawSendButton();

  std::weak_ptr<platform::ViewController> parent_;
  std::weak_ptr<HeaderCellDelegate> delegate_;
  mutable platform::Mutex keyMutex_;
  std::string key_ GUARDED_BY(keyMutex_);
  std::int64_t dateTime_ = 0;
  bool isEnableSend_ = false;
  bool targetsSet_ = false;
  std::shared_ptr<platform::Label> lblDateTime_;
  std::shared_ptr<platform::Button> btnSend_;
  std::shared_ptr<platform::Button> btnDelete_;
  std::shared_ptr<platform::AlertView> alertDelete_;
};

}  // namespace fv
