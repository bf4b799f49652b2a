#pragma once
// PrefSubViewController is the shape the settings' sub-screens share: a
// table screen pushed over the main settings, with its title and a Done
// button that closes the whole settings stack (not only the sub-screen).
// That close tells the settings' presenter nothing: the presenter's own
// dismissal is what takes the stack away.
//
// Also here, the mark of the chosen row that every choice list of the
// settings uses: a check mark and dark blue text; black and no accessory
// for the others.
//
// Main thread only; make the screens with std::make_shared.

#include <string>

#include "platform/ui/drawing/Color.h"
#include "platform/ui/tables/TableViewCell.h"
#include "ui/frame/FVUIViewController.h"

namespace fv {

class PrefSubViewController : public FVUIModalPrefViewController {
 public:
  PrefSubViewController(std::string title, std::string nibName);

  void viewDidLoad() override;
  // Reports the screen closed, then dismisses the presented settings stack.
  void doDone();

  // The text colour of the chosen row (red 0, green 0, blue 0.6).
  static platform::Color chosenTextColor() { return platform::Color::rgb(0, 0, 0.6, 1); }
  static void markChoice(platform::TableViewCell& cell, bool chosen);

 private:
  std::string title_;
};

}  // namespace fv
