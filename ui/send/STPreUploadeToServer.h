#pragma once
// STPreUploadeToServer asks before the content of a send to devices is
// parked on the server instead: a notice with cancel, "don't show again"
// and confirm. Once the user chose "don't show again" the notice is
// skipped and the upload goes ahead at once.
//
// Main thread only; make it with create(). The delegate is held weakly.

#include <memory>

#include "platform/ui/alerts/AlertView.h"

namespace fv {

class TransferManager;

class STPreUploadeToServerDelegate {
 public:
  virtual ~STPreUploadeToServerDelegate() = default;
  // `upload`: the user confirmed.
  virtual void STPreUploadeToServerOnNotify(bool upload) = 0;
};

class STPreUploadeToServer : public platform::AlertViewDelegate,
                             public std::enable_shared_from_this<STPreUploadeToServer> {
 public:
  static constexpr int kButtonCancel = 0;
  static constexpr int kButtonDontShowAgain = 1;
  static constexpr int kButtonConfirm = 2;

  static std::shared_ptr<STPreUploadeToServer> initWithTransferManager(
      std::weak_ptr<TransferManager> transferManager, std::weak_ptr<STPreUploadeToServerDelegate> delegate);

  void start();
  // Forgets the delegate and takes the notice away.
  void cancel();
  void clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) override;

  const std::shared_ptr<platform::AlertView>& alertFirst() const { return alertFirst_; }

 private:
  void choose(int buttonIndex);

  std::weak_ptr<TransferManager> transferManager_;
  std::weak_ptr<STPreUploadeToServerDelegate> delegate_;
  std::shared_ptr<platform::AlertView> alertFirst_;
};

}  // namespace fv
