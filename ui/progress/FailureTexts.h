#pragma once
// The words the screens use for why a transfer failed: what the server's
// refusal means (out of storage, busy, too large, this device refused),
// that it could not be reached, or that the other side's transfer failed
// or stopped. The same reading of the failing request as the command
// line's (transfer/base/RequestFailure.h), in the application's strings.
//
// The server's own reason text is not shown: it is outside input in the
// server's language, and a screen speaks in the person's.
//
// Main thread only (the session is read).

#include <memory>
#include <optional>
#include <string>

#include "transfer/base/RequestFailure.h"

namespace platform {
class View;
}  // namespace platform

namespace fv {

class TransferManager;

// The words for a request that failed a task with a server error: what a
// refusal means, that the server answered in a way this version cannot
// use, or (also when nothing was recorded) that it cannot be reached.
std::string requestFailureText(const RequestFailure& failure);

// Why a failed session failed, in one sentence for its result screen. None
// when it did not fail, when this device ended it, or when it failed for a
// reason of this device (a disk full) rather than the server's or the other
// side's.
std::optional<std::string> sessionFailureText(const TransferManager& session);

// A table header for a result screen that says `text`, `width` wide and as
// tall as the text needs there.
std::shared_ptr<platform::View> failureReasonHeader(const std::string& text, double width);

}  // namespace fv
