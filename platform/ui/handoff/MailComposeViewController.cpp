/*
 * Builds a mail from the subject, recipients, body and attachments, and shows it on a
 * ComposeScreen for editing. Sending first tries to hand a mailto address to the host, but only
 * when there are no attachments. Otherwise it writes a MIME message file into the Outbox. finish
 * reports to the delegate once, and any later send or cancel does nothing. The sending account is
 * shared across the whole process and guarded by a mutex.
 */
#include "platform/ui/handoff/MailComposeViewController.h"

#include <mutex>

#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/security/Encoding.h"
#include "platform/security/Random.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/handoff/ComposeScreen.h"
#include "platform/ui/handoff/ComposeHandoff.h"
#include "platform/ui/handoff/Outbox.h"

namespace platform {

namespace {

// A text body with any line longer than this is sent as Base64 instead of 8-bit.
constexpr std::size_t kMaxLineBytes = 998;  // RFC 5322's limit for a line

// A single account for all controllers; mailAccount and setMailAccount lock the mutex around each
// access.
struct Account {
  std::mutex mutex;
  std::optional<std::string> address;
};

Account& account() {
  static Account a;
  return a;
}

// A header value: control characters (line breaks above all) become spaces.
std::string headerText(std::string_view text) {
  // Repairs invalid UTF-8 first, then blanks single bytes. For example, "a\r\nb" becomes "a  b";
  // bytes of 0x80 and above are left alone, so multibyte characters survive.
  std::string out = toValidUtf8(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return trim(out);
}

bool isPlainAscii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x7F || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

// RFC 2047 encoded words for text that is not plain ASCII, each at most 75
// characters, split between characters.
std::string encodedHeaderText(std::string_view raw) {
  const std::string text = headerText(raw);
  if (isPlainAscii(text)) return text;
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    // Takes 45 bytes per chunk. Their Base64 is 60 characters, and with "=?UTF-8?B?" and "?=" the
    // word is 72, within the 75 limit.
    std::size_t end = std::min(text.size(), start + 45);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // Every word after the first goes on a folded line that starts with a space.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64Encode(ByteView(std::string_view(text).substr(start, end - start))) + "?=";
    start = end;
  }
  return out;
}

std::string addressList(const std::vector<std::string>& addresses) {
  std::vector<std::string> cleaned;
  for (const auto& a : addresses)
    if (auto text = headerText(a); !text.empty()) cleaned.push_back(text);
  return join(cleaned, ", ");
}

// "type/subtype" of token characters, else the generic type.
std::string mediaType(std::string_view type) {
  const auto isToken = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
  };
  const auto slash = type.find('/');
  // Needs text on both sides of the first slash. In the loop below, a second slash fails because
  // it is not a token character.
  bool ok = slash != std::string_view::npos && slash > 0 && slash + 1 < type.size();
  for (std::size_t i = 0; ok && i < type.size(); ++i) ok = i == slash || isToken(type[i]);
  // For example, "Text/PLAIN" becomes "text/plain", while "text" becomes application/octet-stream.
  return ok ? toLowerAscii(type) : "application/octet-stream";
}

std::string quotedParameter(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return "\"" + out + "\"";
}

std::string withCrlf(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      // Lone CR, lone LF and CRLF all come out as one CRLF.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string base64Lines(ByteView bytes) {
  const std::string all = base64Encode(bytes);
  std::string out;
  // Splits into lines of 76 characters, each ending in CRLF; the last line may be shorter.
  for (std::size_t i = 0; i < all.size(); i += 76) out += all.substr(i, 76) + "\r\n";
  return out;
}

// A text part: as it is (8 bits) when its lines are short enough, else Base64.
std::string textPart(const std::string& body, bool html) {
  const std::string text = withCrlf(toValidUtf8(body));
  bool shortLines = true;
  for (const auto& line : split(text, "\r\n")) shortLines = shortLines && line.size() <= kMaxLineBytes;
  std::string out = format("Content-Type: text/%@; charset=utf-8\r\n", html ? "html" : "plain");
  // An 8-bit body gets one more CRLF after its text.
  if (shortLines) return out + "Content-Transfer-Encoding: 8bit\r\n\r\n" + text + "\r\n";
  return out + "Content-Transfer-Encoding: base64\r\n\r\n" + base64Lines(ByteView(text));
}

}  // namespace

bool MailComposeViewController::canSendMail() {
  // Either a local account or a host program that takes mailto addresses is enough.
  return mailAccount().has_value() || composeHandoffTakes("mailto");
}

void MailComposeViewController::setMailAccount(std::optional<std::string> address) {
  std::lock_guard lock(account().mutex);
  account().address = std::move(address);
}

std::optional<std::string> MailComposeViewController::mailAccount() {
  std::lock_guard lock(account().mutex);
  return account().address;
}

MailComposeViewController::MailComposeViewController() { checkMainThread("MailComposeViewController"); }

void MailComposeViewController::setSubject(std::string subject) { subject_ = toValidUtf8(subject); }
void MailComposeViewController::setToRecipients(std::vector<std::string> recipients) { to_ = std::move(recipients); }
void MailComposeViewController::setCcRecipients(std::vector<std::string> recipients) { cc_ = std::move(recipients); }
void MailComposeViewController::setBccRecipients(std::vector<std::string> recipients) { bcc_ = std::move(recipients); }

void MailComposeViewController::setMessageBody(std::string body, bool isHtml) {
  body_ = toValidUtf8(body);
  html_ = isHtml;
}

void MailComposeViewController::addAttachmentData(Bytes data, std::string mimeType, std::string fileName) {
  // The type is checked and the file name confined when the attachment is added, so later code
  // uses them as they are.
  attachments_.push_back(MailAttachment{std::move(data), mediaType(mimeType), confinedFileName(fileName, "attachment")});
}

// Once the screen exists, the body the user edited wins over the one set in code.
std::string MailComposeViewController::messageBody() const { return screen_ ? screen_->body() : body_; }

void MailComposeViewController::loadView() {
  NavigationController::loadView();
  // A second loadView keeps the screen already pushed instead of building a new one.
  if (!viewControllers().empty()) return;
  screen_ = std::make_shared<ComposeScreen>(subject_.empty() ? "New Message" : subject_, "Send");
  screen_->setScreenName("MailComposeScreen");
  screen_->fields = {{"To:", addressList(to_)}, {"Cc/Bcc:", addressList(cc_) + (bcc_.empty() ? "" : ", " + addressList(bcc_))},
                     {"Subject:", headerText(subject_)}};
  screen_->recipientsEditable = true;
  screen_->initialBody = body_;
  for (const auto& a : attachments_) screen_->attachmentNames.push_back(a.fileName);
  // The screen's callbacks hold the controller weakly, so the screen does not keep it alive.
  std::weak_ptr<MailComposeViewController> weak = std::static_pointer_cast<MailComposeViewController>(shared_from_this());
  screen_->onSend = [weak] {
    if (auto self = weak.lock()) self->send();
  };
  screen_->onCancel = [weak] {
    if (auto self = weak.lock()) self->finish(MailComposeResult::Cancelled, std::nullopt);
  };
  pushViewController(screen_, false);
}

std::string MailComposeViewController::rfc5322Text() const {
  const auto from = mailAccount();
  // Rewrites the date's " GMT" as the numeric zone " +0000".
  const std::string date = replaceAll(Outbox::dateNow(), " GMT", " +0000");
  std::string out;
  out += "Date: " + date + "\r\n";
  // From is left empty when no account is set.
  out += "From: " + headerText(from.value_or("")) + "\r\n";
  if (!to_.empty()) out += "To: " + addressList(to_) + "\r\n";
  if (!cc_.empty()) out += "Cc: " + addressList(cc_) + "\r\n";
  if (!bcc_.empty()) out += "Bcc: " + addressList(bcc_) + "\r\n";
  out += "Subject: " + encodedHeaderText(subject_) + "\r\n";
  out += "Message-ID: <" + uuidString() + "@localhost>\r\n";
  out += "MIME-Version: 1.0\r\n";
  const std::string body = messageBody();
  if (attachments_.empty()) return out + textPart(body, html_);
  // Derived from a random UUID, so it is unlikely to appear inside a part.
  const std::string boundary = "=_" + uuidString();
  out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  out += "--" + boundary + "\r\n" + textPart(body, html_);
  for (const auto& a : attachments_) {
    out += "--" + boundary + "\r\n";
    out += "Content-Type: " + a.mimeType + "; name=" + quotedParameter(a.fileName) + "\r\n";
    out += "Content-Disposition: attachment; filename=" + quotedParameter(a.fileName) + "\r\n";
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    out += base64Lines(ByteView(a.data));
  }
  // The closing boundary, with the trailing dashes, ends the multipart body.
  return out + "--" + boundary + "--\r\n";
}

void MailComposeViewController::send() {
  // Only the first send or cancel has any effect.
  if (finished_) return;
  // The host's mail program takes what an address can carry.
  if (attachments_.empty() && handOffComposition("mailto", mailtoAddress(to_, cc_, bcc_, subject_, messageBody()))) {
    finish(MailComposeResult::Sent, std::nullopt);
    return;
  }
  if (!canSendMail()) {
    finish(MailComposeResult::Failed,
           Error(kMailComposeErrorDomain, static_cast<long>(MailComposeError::SendFailed),
                 Dictionary{{kLocalizedDescriptionKey, "No mail account is set up on this device."}}));
    return;
  }
  // What the user typed in the "To:" line is whom the mail goes to.
  if (screen_) to_ = screen_->recipients();
  const std::string text = rfc5322Text();
  auto written = Outbox::write("mail.eml", ByteView(text));
  if (!written.ok()) {
    finish(MailComposeResult::Failed, written.error());
    return;
  }
  sentFile_ = *written;
  finish(MailComposeResult::Sent, std::nullopt);
}

void MailComposeViewController::finish(MailComposeResult result, std::optional<Error> error) {
  if (finished_) return;
  finished_ = true;
  // Keeps the controller alive during the delegate call, even if the delegate drops its own
  // reference.
  auto self = shared_from_this();
  if (auto delegate = delegate_.lock()) delegate->mailComposeControllerDidFinish(*this, result, error);
}

}  // namespace platform
