#pragma once
// Interface objects (views, controllers, windows, alerts, the driver) belong
// to the main thread, as on the phone platform: they are created, changed
// and drawn there only. Debug builds check it on every entry point and end
// the process with one line naming the call; release builds do not check.
// Work for the interface from another thread goes through
// performOnMainThread, which runs the task inline when the caller already
// is the main thread (so waiting from there cannot deadlock).

#include <functional>
#include <string_view>

#include "platform/runtime/Thread.h"

namespace platform {

// Debug builds: aborts with "<what> used off the main thread" unless the
// caller is the main thread.
void checkMainThread(std::string_view what);

// Runs `task` on the main thread: inline when already there, else posted
// to the main run loop; with Wait::Yes the caller blocks until it has run.
void performOnMainThread(std::function<void()> task, Wait wait);

}  // namespace platform
