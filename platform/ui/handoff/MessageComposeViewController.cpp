/*
 * Cleans each field as the application sets it: the subject becomes one line, the body valid
 * UTF-8, and attachment names are confined. loadView builds a ComposeScreen from those fields and
 * wires its Send and Cancel buttons back through a weak reference. send() first offers a message
 * without attachments to the host's "sms" handoff. Otherwise it needs canSendText(), takes the
 * recipients typed on the screen, and writes header lines, body and attachments through
 * Outbox::writeText. finish() reports to the delegate at most once.
 */
#include "platform/ui/handoff/MessageComposeViewController.h"

#include <atomic>

#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/handoff/ComposeScreen.h"
#include "platform/ui/handoff/ComposeHandoff.h"
#include "platform/ui/handoff/Outbox.h"

namespace platform {

namespace {

// Shared by every composer; setCanSendText is the only writer shown.
std::atomic<bool> canSend{false};

// Repairs the UTF-8, turns every byte below 0x20 (tab, CR, LF included) into a space, then trims
// the ends, so "Hi\r\nthere " gives "Hi  there". The unsigned cast keeps the high bytes of
// multi-byte characters untouched.
std::string oneLine(std::string_view text) {
  std::string out = toValidUtf8(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return trim(out);
}

}  // namespace

bool MessageComposeViewController::canSendText() { return canSend || composeHandoffTakes("sms"); }
void MessageComposeViewController::setCanSendText(bool can) { canSend = can; }

MessageComposeViewController::MessageComposeViewController() { checkMainThread("MessageComposeViewController"); }

void MessageComposeViewController::setBody(std::string body) { body_ = toValidUtf8(body); }
void MessageComposeViewController::setSubject(std::string subject) { subject_ = oneLine(subject); }

void MessageComposeViewController::addAttachmentData(Bytes data, std::string fileName) {
  attachments_.push_back(Attachment{std::move(data), confinedFileName(fileName, "attachment")});
}

// Once the screen exists its text wins, because the user may have edited it.
std::string MessageComposeViewController::body() const { return screen_ ? screen_->body() : body_; }

void MessageComposeViewController::loadView() {
  NavigationController::loadView();
  // Builds the screen only once; a later loadView finds it already on the stack.
  if (!viewControllers().empty()) return;
  screen_ = std::make_shared<ComposeScreen>("New Message", "Send");
  screen_->setScreenName("MessageComposeScreen");
  std::vector<std::string> shown;
  for (const auto& r : recipients_) shown.push_back(oneLine(r));
  screen_->fields = {{"To:", join(shown, ", ")}};
  screen_->recipientsEditable = true;
  if (!subject_.empty()) screen_->fields.emplace_back("Subject:", subject_);
  screen_->initialBody = body_;
  for (const auto& a : attachments_) screen_->attachmentNames.push_back(a.fileName);
  // The screen is owned by this controller, so capturing a strong pointer would keep both alive
  // forever; after the controller is gone a button press does nothing.
  std::weak_ptr<MessageComposeViewController> weak =
      std::static_pointer_cast<MessageComposeViewController>(shared_from_this());
  screen_->onSend = [weak] {
    if (auto self = weak.lock()) self->send();
  };
  screen_->onCancel = [weak] {
    if (auto self = weak.lock()) self->finish(MessageComposeResult::Cancelled);
  };
  pushViewController(screen_, false);
}

void MessageComposeViewController::send() {
  // A second Send after the result was reported is ignored.
  if (finished_) return;
  // The host's message program takes what an address can carry.
  if (attachments_.empty() && handOffComposition("sms", smsAddress(recipients_, body()))) {
    finish(MessageComposeResult::Sent);
    return;
  }
  if (!canSendText()) {
    log("Message: this device cannot send messages");
    finish(MessageComposeResult::Failed);
    return;
  }
  // What the user typed in the "To:" line is whom the message goes to.
  if (screen_) recipients_ = screen_->recipients();
  std::vector<std::string> to;
  for (const auto& r : recipients_) to.push_back(oneLine(r));
  std::vector<std::string> header{"To: " + join(to, ", ")};
  if (!subject_.empty()) header.push_back("Subject: " + subject_);
  header.push_back("Date: " + Outbox::dateNow());
  std::vector<std::pair<std::string, Bytes>> files;
  for (const auto& a : attachments_) files.emplace_back(a.fileName, a.data);
  // The attachments are written first, then "message.txt", which lists them as "Attachment:"
  // lines; the returned paths put the message first.
  auto written = Outbox::writeText("message.txt", header, "Attachment", files, body());
  if (!written.ok()) {
    logf("Message: the message could not be written: %@", written.error().localizedDescription());
    finish(MessageComposeResult::Failed);
    return;
  }
  sentFiles_ = *written;
  finish(MessageComposeResult::Sent);
}

void MessageComposeViewController::finish(MessageComposeResult result) {
  if (finished_) return;
  finished_ = true;
  // Holds this controller alive while the delegate, which may dismiss and release it, is running.
  auto self = shared_from_this();
  if (auto delegate = delegate_.lock()) delegate->messageComposeViewControllerDidFinish(*this, result);
}

}  // namespace platform
