#pragma once
// MessageComposeViewController is the platform's text-message composer:
// presented modally with the recipients, body (and subject and attachments
// where the application gives them), sent or cancelled by the user. There
// is no message service here: a sent message is written as text into the
// outbox (see Outbox.h), each attachment as a file of its own beside it.
// The delegate (held weakly) hears the result and dismisses the composer.
//
// canSendText() is false unless a program or test says the device can send
// messages; sending then fails. Attachment names come from outside and are
// confined (see Outbox.h). Main thread only.

#include <memory>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/ui/navigation/NavigationController.h"

namespace platform {

class ComposeScreen;
class MessageComposeViewController;

// The platform's numbers.
enum class MessageComposeResult { Cancelled = 0, Sent = 1, Failed = 2 };

class MessageComposeViewControllerDelegate {
 public:
  virtual ~MessageComposeViewControllerDelegate() = default;
  virtual void messageComposeViewControllerDidFinish(MessageComposeViewController&, MessageComposeResult) {}
};

class MessageComposeViewController : public NavigationController {
 public:
  static bool canSendText();
  static void setCanSendText(bool can);

  MessageComposeViewController();

  void setMessageComposeDelegate(std::weak_ptr<MessageComposeViewControllerDelegate> delegate) {
    delegate_ = std::move(delegate);
  }
  void setRecipients(std::vector<std::string> recipients) { recipients_ = std::move(recipients); }
  void setBody(std::string body);
  void setSubject(std::string subject);
  void addAttachmentData(Bytes data, std::string fileName);

  const std::vector<std::string>& recipients() const { return recipients_; }
  std::string body() const;
  // The outbox files once sent: the message first, then its attachments.
  const std::vector<std::string>& sentFiles() const { return sentFiles_; }

  void loadView() override;
  std::string screenName() const override { return "MessageComposeViewController"; }

 private:
  struct Attachment {
    Bytes data;
    std::string fileName;
  };
  void send();
  void finish(MessageComposeResult result);

  std::weak_ptr<MessageComposeViewControllerDelegate> delegate_;
  std::vector<std::string> recipients_;
  std::string body_;
  std::string subject_;
  std::vector<Attachment> attachments_;
  std::shared_ptr<ComposeScreen> screen_;
  std::vector<std::string> sentFiles_;
  bool finished_ = false;
};

}  // namespace platform
