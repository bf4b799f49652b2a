#pragma once
// Where the session and its login logger send the implicit app events they
// record (the permissions dialog, the native login's end, each login step),
// so that the session stands below the app events that buffer and upload
// them: one installed function. appevents/ installs PZAppEvents' implicit
// log when the library starts (social/appevents/PZAppEvents.cpp); until
// then an event goes nowhere.
//
// Threads: installed and called from any thread; the function runs on the
// caller's thread.

#include <functional>
#include <memory>
#include <string>

#include "platform/core/Value.h"

namespace fv {

class PZSession;

// Logs one implicit event with its parameters for `session` (nullptr: the
// session app events choose).
using PZImplicitEventSink = std::function<void(const std::string& eventName, platform::Dictionary parameters,
                                               std::shared_ptr<PZSession> session)>;

void logImplicitSessionEvent(const std::string& eventName, platform::Dictionary parameters,
                             std::shared_ptr<PZSession> session);

// Installs the sink (an empty one drops events) and answers the one it
// replaces.
PZImplicitEventSink setImplicitEventSink(PZImplicitEventSink sink);

}  // namespace fv
