#pragma once
// NavigationController is a stack of screens under one navigation bar:
// push shows a new screen on top, pop goes back one screen, to a given
// screen or to the root. The bar shows the top screen's navigation item
// with a back button titled after the screen below. Appearance messages go
// to the screens that leave and come to the top, in the platform's order
// (see ViewController.h).
//
// Refused, logged and listed as refusals (see base/Refusals.h): pushing a screen
// that is already on a navigation stack or shown elsewhere (the platform
// would crash). Popping the root, or to a screen not on the stack, does
// nothing. Main thread only.

#include <memory>
#include <vector>

#include "platform/ui/navigation/NavigationBar.h"
#include "platform/ui/navigation/ViewController.h"

namespace platform {

class NavigationController : public ViewController {
 public:
  // Set the root with setViewControllers or push (make with make_shared).
  NavigationController();
  static std::shared_ptr<NavigationController> withRoot(std::shared_ptr<ViewController> root);

  void pushViewController(std::shared_ptr<ViewController> controller, bool animated);
  // The screen popped, or null at the root.
  std::shared_ptr<ViewController> popViewController(bool animated);
  // The screens popped, top first; empty when `controller` is not on the
  // stack or already on top.
  std::vector<std::shared_ptr<ViewController>> popToViewController(const ViewController& controller, bool animated);
  std::vector<std::shared_ptr<ViewController>> popToRootViewController(bool animated);
  const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return stack_; }
  void setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers, bool animated);
  std::shared_ptr<ViewController> topViewController() const { return stack_.empty() ? nullptr : stack_.back(); }
  // The screen presented over this one, else the top screen.
  std::shared_ptr<ViewController> visibleViewController() const;
  bool contains(const ViewController& controller) const;

  NavigationBar& navigationBar();
  std::shared_ptr<NavigationBar> sharedNavigationBar();
  bool isNavigationBarHidden() const { return barHidden_; }
  void setNavigationBarHidden(bool hidden, bool animated);

  void loadView() override;
  std::vector<std::shared_ptr<ViewController>> appearanceChildren() const override;
  void layoutForContainer() override;
  InterfaceOrientationMask supportedInterfaceOrientations() const override;
  bool shouldAutorotate() const override;
  void setTitle(std::string title) override;

  // The bar's bottom edge in the controller's view.
  double barBottom() const;

 private:
  // Shows `incoming` in place of `outgoing`, with their appearance
  // messages when this controller is on screen.
  void transition(const std::shared_ptr<ViewController>& outgoing, const std::shared_ptr<ViewController>& incoming,
                  bool animated, std::vector<std::shared_ptr<ViewController>> released);
  void syncBar();
  void placeTop();

  std::vector<std::shared_ptr<ViewController>> stack_;
  std::shared_ptr<NavigationBar> bar_;
  bool barHidden_ = false;
};

}  // namespace platform
