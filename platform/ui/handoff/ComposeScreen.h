#pragma once
// Internal to platform/ui: the one screen every composer shows (mail, text
// message, social post): a title, Cancel on the left and the send button on
// the right, the header lines ("To: ..."), the editable body and the names
// of what is attached. The composers own it and act on its two buttons.
// A composer whose message needs an addressee makes the "To:" line a field
// the user types into; Send stays disabled while it is empty, as a message
// to nobody cannot go.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/navigation/ViewController.h"

namespace platform {

class BarButtonItem;
class Image;
class TextField;
class TextView;

class ComposeScreen : public ViewController {
 public:
  ComposeScreen(std::string title, std::string sendTitle);

  // Set before the view loads; the body may be edited afterwards.
  std::vector<std::pair<std::string, std::string>> fields;  // ("To:", "ann@example.com")
  // The first field ("To:") is typed into, its value the starting text.
  bool recipientsEditable = false;
  std::string initialBody;
  std::vector<std::string> attachmentNames;
  std::vector<std::shared_ptr<const Image>> images;
  std::function<void()> onSend;
  std::function<void()> onCancel;

  // The body as it stands (as edited).
  std::string body() const;
  // The addressees as typed, split at commas and trimmed (the first
  // field's value when it is not editable).
  std::vector<std::string> recipients() const;
  std::string screenName() const override { return screenName_; }
  void setScreenName(std::string name) { screenName_ = std::move(name); }

  void loadView() override;
  void viewDidLoad() override;

 private:
  class ComposeView;
  void cancelPressed();
  void sendPressed();
  void recipientsChanged();
  std::string sendTitle_;
  std::string screenName_ = "ComposeScreen";
  std::shared_ptr<TextView> bodyView_;
  std::shared_ptr<TextField> recipientsField_;
  std::shared_ptr<BarButtonItem> sendItem_;
};

}  // namespace platform
