#pragma once
// What the history boxes tell the screen that presented them (the screen
// base): light on purpose, so that the base includes it without the boxes.

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class ViewController;
class Asset;
struct Person;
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

class ReceivedBoxViewControllerDelegate {
 public:
  virtual ~ReceivedBoxViewControllerDelegate() = default;
  // A file was deleted from the box.
  virtual void receivedBoxOnDeleted() = 0;
  // Send this file (or album item) again, under its name.
  virtual void receivedBoxItemCellSendByPath(const std::string& path, const std::string& name) = 0;
  virtual void receivedBoxItemCellSendByAsset(const platform::Asset& asset, const std::string& name) = 0;
  // Preview the file.
  virtual void receivedBoxItemCellSendPriview(const std::string& path) = 0;
};

class SentImmediatelyViewControllerDelegate {
 public:
  virtual ~SentImmediatelyViewControllerDelegate() = default;
  // A past send gathered again: the files, photo-library items and contacts
  // still there, and the name each path or asset URL was sent under.
  virtual void sentImmediatelyViewControllerOnSend(const std::shared_ptr<platform::ViewController>& box,
                                                   const std::vector<std::string>& files,
                                                   const std::vector<platform::Asset>& assets,
                                                   const std::vector<platform::Person>& contacts,
                                                   const std::map<std::string, std::string>& names) = 0;
  // A group was deleted from the history.
  virtual void sentImmediatelyViewControllerOnDeleted() = 0;
};

}  // namespace fv
