#pragma once
// Internal to platform/ui: the one screen every composer shows (mail, text
// message, social post): a title, Cancel on the left and the send button on
// the right, the header lines ("To: ..."), the editable body and the names
// of what is attached. The composers own it and act on its two buttons.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/navigation/ViewController.h"

namespace platform {

class Image;
class TextView;

class ComposeScreen : public ViewController {
 public:
  ComposeScreen(std::string title, std::string sendTitle);

  // Set before the view loads; the body may be edited afterwards.
  std::vector<std::pair<std::string, std::string>> fields;  // ("To:", "ann@example.com")
  std::string initialBody;
  std::vector<std::string> attachmentNames;
  std::vector<std::shared_ptr<const Image>> images;
  std::function<void()> onSend;
  std::function<void()> onCancel;

  // The body as it stands (as edited).
  std::string body() const;
  std::string screenName() const override { return screenName_; }
  void setScreenName(std::string name) { screenName_ = std::move(name); }

  void loadView() override;
  void viewDidLoad() override;

 private:
  class ComposeView;
  void cancelPressed();
  void sendPressed();
  std::string sendTitle_;
  std::string screenName_ = "ComposeScreen";
  std::shared_ptr<TextView> bodyView_;
};

}  // namespace platform
