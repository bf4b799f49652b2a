#pragma once
// ModeSelector is the root of the main navigation stack: send, receive and
// the user's profile name. Every appearance resets the transfer session, so
// backing out to it always starts the next transfer clean. A tablet gets
// its own layout ("ModeSelector_iPad").
//
// Main thread only; make it with std::make_shared.

#include <memory>

#include "ui/frame/BaseController.h"

namespace platform {
class Button;
class Label;
}  // namespace platform

namespace fv {

class ModeSelector : public BaseController {
 public:
  ModeSelector();

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void onPressedSend();
  void onPressedReceive();

  const std::shared_ptr<platform::Label>& lblProfileName() const { return lblProfileName_; }
  const std::shared_ptr<platform::Button>& btnSend() const { return btnSend_; }
  const std::shared_ptr<platform::Button>& btnReceive() const { return btnReceive_; }

 protected:
  void viewDidLoadBarbuttonItemLeft() override;

 private:
  std::shared_ptr<platform::Label> lblProfileName_;
  std::shared_ptr<platform::Button> btnSend_;
  std::shared_ptr<platform::Button> btnReceive_;
};

}  // namespace fv
