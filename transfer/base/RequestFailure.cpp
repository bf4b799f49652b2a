#include "transfer/base/RequestFailure.h"

namespace fv {

Refusal refusalOf(int status) {
  if (status == 0 || (status >= 200 && status <= 299)) return Refusal::None;
  switch (status) {
    case 507: return Refusal::OutOfStorage;
    case 429:
    case 503: return Refusal::TryLater;
    case 413: return Refusal::TooLarge;
    case 401:
    case 403: return Refusal::Denied;
    default: return status >= 500 ? Refusal::ServerFault : Refusal::Other;
  }
}

RequestFailure readRequestFailure(const std::optional<RequestOutcome>& failed) {
  RequestFailure read;
  if (!failed) return read;
  read.status = failed->status;
  read.refusal = refusalOf(failed->status);
  read.atFileServer = failed->step == RequestStep::Negotiation || failed->step == RequestStep::Data ||
                      failed->step == RequestStep::FinalMessage;
  // A refusal counts even when the connection was lost after its status
  // arrived: the status is what the server meant.
  if (read.refusal != Refusal::None)
    read.kind = RequestFailureKind::Refused;
  else if (failed->networkFailure)
    read.kind = RequestFailureKind::Unreachable;
  else if (failed->status != 0)
    read.kind = RequestFailureKind::UnusableReply;
  // The key server says "invitation" in both refusals and in no other 403
  // of these two requests.
  if (failed->status == 403 && failed->reason.find("invitation") != std::string::npos) {
    if (failed->step == RequestStep::CreateDevice) read.invitation = InvitationRefusal::NotWorking;
    if (failed->step == RequestStep::OwnRequest) read.invitation = InvitationRefusal::Needed;
  }
  return read;
}

}  // namespace fv
