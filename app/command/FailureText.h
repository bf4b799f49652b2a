#pragma once
// The words for why a transfer failed, on either side: the reason a task
// ended with, and for a server that could not be used, what the request
// that failed got (its status in words, the server's own reason, or why it
// could not be reached).

#include <string>
#include <string_view>

#include <ostream>

#include "app/TransferCommand.h"
#include "app/command/ServerChoice.h"
#include "engine/BaseTask.h"
#include "engine/TaskState.h"

namespace fv::command {

// The words for a transfer that failed, on either side. `fileServer`: the
// file server the task used, if any.
std::string failureText(DetailedState reason, const BaseTask& task, std::string_view fileServer = {});

// Says on `err` that a transfer failed for `reason` (failureText), when no
// more particular words fit; a refusal of this device's credentials or
// version is an answer from the server all the same. Answers Failed.
ExitCode sayTransferFailed(DetailedState reason, const BaseTask& task, std::string_view fileServer,
                           ServerChoice& server, std::ostream& err);

}  // namespace fv::command
