/*
 * Turns a failed request or session into a localized sentence and builds the header view that
 * shows it. sessionFailureText checks in order: not failed, a key failure, a stop by the other
 * side, and then a server-side detailed error. For that last case it reads the failed request and
 * passes it to requestFailureText. failureReasonHeader measures the wrapped label at the given
 * width and sizes a FailureReasonView around it, which keeps the label inset by the same margins
 * on later layouts.
 */
#include "ui/progress/FailureTexts.h"

#include <algorithm>
#include <cmath>

#include "platform/device/Localized.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/View.h"
#include "transfer/session/TransferManager.h"

namespace fv {

namespace {

constexpr double kReasonMarginX = 16;
constexpr double kReasonMarginY = 10;
constexpr double kReasonFontSize = 15;

// Returns null for Other and None, so the caller falls back to the generic refusal text that
// carries the status.
const char* refusalKey(Refusal refusal) {
  switch (refusal) {
    case Refusal::OutOfStorage: return "network_error_out_of_storage";
    case Refusal::TryLater: return "network_error_try_later";
    case Refusal::TooLarge: return "network_error_too_large";
    case Refusal::Denied: return "network_error_refused_device";
    case Refusal::ServerFault: return "network_error_server_failed";
    case Refusal::Other:
    case Refusal::None: break;
  }
  return nullptr;
}

// The reason's label, laid out across its header whatever the header's
// width becomes.
class FailureReasonView : public platform::View {
 public:
  explicit FailureReasonView(std::shared_ptr<platform::Label> label) : label_(std::move(label)) {
    addSubview(label_);
  }
  // The label is laid out again on every layout, so a header widened or narrowed later still fits.
  // std::max keeps the frame from going negative on a header under 32 points wide.
  void layoutSubviews() override {
    platform::View::layoutSubviews();
    const platform::Rect bounds = this->bounds();
    label_->setFrame(platform::Rect{kReasonMarginX, kReasonMarginY,
                                    std::max(0.0, bounds.width() - 2 * kReasonMarginX),
                                    std::max(0.0, bounds.height() - 2 * kReasonMarginY)});
  }

 private:
  std::shared_ptr<platform::Label> label_;
};

}  // namespace

std::string requestFailureText(const RequestFailure& failure) {
  switch (failure.kind) {
    case RequestFailureKind::Refused:
      // An invitation refusal takes precedence over any other refusal reason.
      if (failure.invitation != InvitationRefusal::None) return platform::localized("network_error_invitation_needed");
      if (const char* key = refusalKey(failure.refusal)) return platform::localized(key);
      // Example: refusal Other with status 403 gives the refused text with "403" for STATUS.
      return platform::localized("network_error_refused", {{"STATUS", std::to_string(failure.status)}});
    case RequestFailureKind::UnusableReply: return platform::localized("network_error_server_wrong_protocol");
    case RequestFailureKind::Unreachable:
    case RequestFailureKind::Unknown: break;
  }
  // Unreachable, Unknown and any value the switch does not name all end with the network text.
  return platform::localized("network_error_server_network");
}

std::optional<std::string> sessionFailureText(const TransferManager& session) {
  if (!session.isFailed()) return std::nullopt;
  // The key could not open the files (or protect them): said in its own words.
  if (auto why = session.keyFailure()) return why;
  if (session.isFailedByTheOtherSide()) {
    // A parked upload has no other side: the server ended it.
    switch (session.type()) {
      case TransferMode::Receive: return platform::localized("transfer_failed_sender_stopped");
      case TransferMode::SendToDevices: return platform::localized("transfer_failed_receiver_stopped");
      // Session types other than Receive and SendToDevices get no text.
      default: return std::nullopt;
    }
  }
  switch (session.error()) {
    case DetailedState::ErrorServerNetwork:
    case DetailedState::ErrorServerWrongProtocol:
    case DetailedState::ErrorServerAuthentication:
      // Only these three errors look at the failed request; every other error gives no text.
      return requestFailureText(readRequestFailure(session.failedRequest()));
    default: return std::nullopt;
  }
}

std::shared_ptr<platform::View> failureReasonHeader(const std::string& text, double width) {
  auto label = std::make_shared<platform::Label>();
  label->setText(text);
  label->setFont(platform::Font::systemFont(kReasonFontSize));
  label->setTextColor(platform::Color::rgb255(197, 18, 54));
  label->setNumberOfLines(0);
  label->setLineBreakMode(platform::LineBreakMode::WordWrap);
  const double textWidth = std::max(0.0, width - 2 * kReasonMarginX);
  // Rounded up so a fractional height does not clip the last line. Example: width 320 gives a text
  // width of 288, and a text 37.2 tall gives a height of 38 and a header 58 tall.
  const double textHeight = std::ceil(label->sizeThatFits(platform::Size{textWidth, 0}).height);
  auto header = std::make_shared<FailureReasonView>(std::move(label));
  header->setFrame(platform::Rect{0, 0, width, textHeight + 2 * kReasonMarginY});
  header->setBackgroundColor(platform::Color::white());
  return header;
}

}  // namespace fv
