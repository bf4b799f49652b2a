#pragma once
// The reporting bases of the application's screens: each tells the usage
// reporter which screen the user is looking at. FVUIViewController is a
// full screen (it becomes the current screen); the two modal bases report a
// screen shown over the current one and, when it closes, the current one
// again. FVUIModalPrefViewController is a table screen that does not know
// by itself when it closes: its subclasses call viewWillDismiss().
//
// Main thread only; make them with std::make_shared.

#include <string>

#include "platform/ui/navigation/ViewController.h"
#include "platform/ui/tables/TableViewController.h"

namespace fv {

class FVUIViewController : public platform::ViewController {
 public:
  using platform::ViewController::ViewController;
  void viewWillAppear(bool animated) override;
};

class FVUIModalViewController : public platform::ViewController {
 public:
  using platform::ViewController::ViewController;
  void viewWillAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
};

class FVUIModalPrefViewController : public platform::TableViewController {
 public:
  using platform::TableViewController::TableViewController;
  void viewWillAppear(bool animated) override;
  // Called by subclasses as they close.
  void viewWillDismiss();
};

}  // namespace fv
