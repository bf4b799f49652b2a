#pragma once
// PZOneFriendPickerViewController is the friend picker of a feed post: the
// social client's picker as it is, under a name of the application's own.
// Main thread only; make it with PZFriendPickerViewController::create<>.

#include <string>

#include "social/views/PZFriendPickerViewController.h"

namespace fv {

class PZOneFriendPickerViewController : public PZFriendPickerViewController {
 public:
  explicit PZOneFriendPickerViewController(std::string nibName = {})
      : PZFriendPickerViewController(std::move(nibName)) {}
};

}  // namespace fv
