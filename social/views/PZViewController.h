#pragma once
// PZViewController is the base of the client's full-screen pickers and
// settings screen: a canvas view for the content and a Done and a Cancel
// button, which stand in a bar of the screen's own when it is presented
// modally, and as the navigation bar's right button (Done) when it is pushed
// on a navigation controller. Presented through
// presentModallyFromViewController, a press also dismisses the screen, logs
// its app event and calls the handler with whether it was Done.
//
// Main thread only; make it with std::make_shared. Easy to get wrong: the
// handler is dropped whenever the view disappears, so it is called at most
// for the presentation it came with; the delegate is held weakly.

#include <functional>
#include <memory>
#include <string>

#include "platform/core/Geometry.h"
#include "platform/ui/navigation/ViewController.h"

namespace platform {
class BarButtonItem;
class NavigationBar;
class View;
}

namespace fv {

class PZViewController;

// Both messages do nothing unless overridden.
class PZViewControllerDelegate {
 public:
  virtual ~PZViewControllerDelegate() = default;
  virtual void plazaViewControllerCancelWasPressed(PZViewController&) {}
  virtual void plazaViewControllerDoneWasPressed(PZViewController&) {}
};

class PZViewController : public platform::ViewController {
 public:
  // (the controller, true for Done and false for Cancel)
  using Handler = std::function<void(PZViewController&, bool done)>;

  explicit PZViewController(std::string nibName = {});
  ~PZViewController() override;

  const std::shared_ptr<platform::BarButtonItem>& cancelButton() const { return cancelButton_; }
  void setCancelButton(std::shared_ptr<platform::BarButtonItem> button);
  const std::shared_ptr<platform::BarButtonItem>& doneButton() const { return doneButton_; }
  void setDoneButton(std::shared_ptr<platform::BarButtonItem> button);
  std::shared_ptr<PZViewControllerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<PZViewControllerDelegate> delegate) { delegate_ = std::move(delegate); }
  // The screen's own bar; only while presented with a button.
  const std::shared_ptr<platform::NavigationBar>& navigationBar() const { return navigationBar_; }
  const std::shared_ptr<platform::View>& canvasView() const { return canvasView_; }
  const Handler& handler() const { return handler_; }
  bool autoDismiss() const { return autoDismiss_; }
  bool dismissAnimated() const { return dismissAnimated_; }

  void setTitle(std::string title) override;

  // Presents this screen from `parent`; a press of Done or Cancel then
  // dismisses it and calls `handler`.
  void presentModallyFromViewController(const std::shared_ptr<platform::ViewController>& parent, bool animated,
                                        Handler handler);
  void cancelButtonPressed();
  void doneButtonPressed();
  // The screen's app event for a dismissal by a press; nothing here.
  virtual void logAppEvents(bool cancelled);
  // The view's bounds, below the status bar when the screen lies under it.
  platform::Rect contentBounds();
  // Puts the buttons and the title where the screen's place calls for.
  void updateBar();

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidDisappear(bool animated) override;
  platform::InterfaceOrientationMask supportedInterfaceOrientations() const override;

 private:
  void aimButtons();
  // Whether the layout may reach under the status bar (interface 7.0 on).
  static bool supportsExtendedLayout();
  bool liesUnderStatusBar() const;
  bool isPresentedModally() const;

  std::shared_ptr<platform::BarButtonItem> cancelButton_;
  std::shared_ptr<platform::BarButtonItem> doneButton_;
  std::weak_ptr<PZViewControllerDelegate> delegate_;
  std::shared_ptr<platform::NavigationBar> navigationBar_;
  std::shared_ptr<platform::View> canvasView_;
  Handler handler_;
  bool autoDismiss_ = false;
  bool dismissAnimated_ = false;
  bool commonInitDone_ = false;
};

}  // namespace fv
