#pragma once
// What the history boxes tell the screen that presented them (the screen
// base): light on purpose, so that the base includes it without the boxes.

#include <memory>
#include <string>

namespace platform {
class ViewController;
}  // namespace platform

namespace fv {

// What the box of keys on the server hears from its header cells and its
// key deleter, and tells its presenter.
enum class Sent2ServerBoxNotify {
  Delete = 0,   // a header asks to delete its key
  Deleted = 1,  // a key was deleted
  Close = 2,    // the box is to be closed
};

class Sent2ServerBoxViewControllerDelegate {
 public:
  virtual ~Sent2ServerBoxViewControllerDelegate() = default;
  // Deleted: a key went (no box); Close: the box is to be closed.
  virtual void Sent2ServerBoxOnNotify(Sent2ServerBoxNotify kind, const std::shared_ptr<platform::ViewController>& box) = 0;
  virtual void sent2ServerBoxOnSendKey(const std::string& key) = 0;
};

}  // namespace fv
