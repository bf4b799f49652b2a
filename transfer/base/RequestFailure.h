#pragma once
// RequestFailure reads what the request that failed a task got
// (BaseTask::failedRequest()) the way a person is told it: whether the
// server was reached at all, whether it refused (and what its refusal means
// for the person: wait, free space, send less, give up) or answered in a way
// the task could not use, and whether the request went to the file server.
// The screens and the command line both word failures from this reading,
// so that they tell the same story.
//
// Easy to get wrong: read the outcome only for a task that ended with a
// server error (ErrorServerNetwork, ErrorServerWrongProtocol); after a local
// failure (a disk full on this device) the recorded request may be one that
// went well. The server's own reason text stays in the outcome: it is
// outside input, for a caller that escapes it.

#include <optional>

#include "engine/BaseTask.h"

namespace fv {

// Whether the failing request reached the server, and how it ended there.
enum class RequestFailureKind {
  Unknown,        // no failed request was recorded
  Unreachable,    // no whole reply: a refused connection, a timeout, a lost connection
  Refused,        // a reply whose status is not 2xx
  UnusableReply,  // a 2xx reply the task could not use
};

// What a refusal means for the person who reads it.
enum class Refusal {
  None,          // not a refusal
  OutOfStorage,  // 507: the server has no room
  TryLater,      // 429, 503: the server is busy or limiting this device
  TooLarge,      // 413: the files are more than the server takes
  Denied,        // 401, 403: the server refuses this device
  ServerFault,   // any other 5xx: the server failed
  Other,         // any other status
};

// A refusal of a server that takes files only from the devices its
// operator invited: this device has no invitation (its key request was
// refused), or the one it registered with does not work (mistyped, used up,
// expired: its registration was refused).
enum class InvitationRefusal { None, Needed, NotWorking };

struct RequestFailure {
  RequestFailureKind kind = RequestFailureKind::Unknown;
  Refusal refusal = Refusal::None;
  // The reply's HTTP status; 0 when none arrived.
  int status = 0;
  // The request went to the file server (a file-list message or a file's
  // bytes) rather than to the key server.
  bool atFileServer = false;
  InvitationRefusal invitation = InvitationRefusal::None;
};

// The meaning of a refusal with `status` (None for a 2xx or no status).
Refusal refusalOf(int status);

// The reading of `failed`; Unknown for none.
RequestFailure readRequestFailure(const std::optional<RequestOutcome>& failed);

}  // namespace fv
