#pragma once
// MailComposeViewController is the platform's mail composer: a screen,
// presented modally by the application, with the recipients, subject, body
// and attachments the application filled in, which the user sends or
// cancels. There is no mail service here: a sent mail is written as an
// RFC 5322 file into the outbox (see Outbox.h), where a person can read
// what left. The delegate (held weakly) hears the result; the composer does
// not dismiss itself, the delegate does.
//
// canSendMail() is whether the device has a mail account: none unless a
// program or test sets one (setMailAccount). Sending without one fails.
//
// Easy to get wrong: everything the application puts in comes from outside
// and goes into a mail: header texts lose their line breaks (nothing can
// add a header), non-ASCII subjects are encoded, attachment names are cut
// to a confined file name, and media types that are not a type/subtype
// token become "application/octet-stream". Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/ui/navigation/NavigationController.h"

namespace platform {

class ComposeScreen;
class MailComposeViewController;

// The platform's numbers.
enum class MailComposeResult { Cancelled = 0, Saved = 1, Sent = 2, Failed = 3 };

inline constexpr const char* kMailComposeErrorDomain = "MailComposeErrorDomain";
enum class MailComposeError { SaveFailed = 0, SendFailed = 1 };

class MailComposeViewControllerDelegate {
 public:
  virtual ~MailComposeViewControllerDelegate() = default;
  // `error` is set when the result is Failed.
  virtual void mailComposeControllerDidFinish(MailComposeViewController&, MailComposeResult,
                                              const std::optional<Error>& /*error*/) {}
};

struct MailAttachment {
  Bytes data;
  std::string mimeType;
  std::string fileName;
};

class MailComposeViewController : public NavigationController {
 public:
  static bool canSendMail();
  // The device's mail account ("me@example.com"), or none.
  static void setMailAccount(std::optional<std::string> address);
  static std::optional<std::string> mailAccount();

  MailComposeViewController();

  void setMailComposeDelegate(std::weak_ptr<MailComposeViewControllerDelegate> delegate) {
    delegate_ = std::move(delegate);
  }
  // Before presenting.
  void setSubject(std::string subject);
  void setToRecipients(std::vector<std::string> recipients);
  void setCcRecipients(std::vector<std::string> recipients);
  void setBccRecipients(std::vector<std::string> recipients);
  void setMessageBody(std::string body, bool isHtml);
  void addAttachmentData(Bytes data, std::string mimeType, std::string fileName);

  const std::string& subject() const { return subject_; }
  const std::vector<std::string>& toRecipients() const { return to_; }
  // The body as it stands (the user may have edited it).
  std::string messageBody() const;
  const std::vector<MailAttachment>& attachments() const { return attachments_; }
  // The outbox file of the mail once sent.
  const std::optional<std::string>& sentFile() const { return sentFile_; }

  // The mail as RFC 5322 text, dated now.
  std::string rfc5322Text() const;

  void loadView() override;
  std::string screenName() const override { return "MailComposeViewController"; }

 private:
  void send();
  void finish(MailComposeResult result, std::optional<Error> error);

  std::weak_ptr<MailComposeViewControllerDelegate> delegate_;
  std::string subject_;
  std::vector<std::string> to_, cc_, bcc_;
  std::string body_;
  bool html_ = false;
  std::vector<MailAttachment> attachments_;
  std::shared_ptr<ComposeScreen> screen_;
  std::optional<std::string> sentFile_;
  bool finished_ = false;
};

}  // namespace platform
