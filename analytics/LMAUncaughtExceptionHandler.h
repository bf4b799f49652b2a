#pragma once
// The analytics library's uncaught-exception handler. While the entry
// point's "track uncaught exceptions" is on (LMA::setTrackUncaughtExceptions)
// it sits in front of the handler that was installed before it: the first
// uncaught exception of the process is sent as one fatal exception hit
// through the default tracker, the dispatcher is asked to send, the failing
// thread's run loop gets five seconds (on the platform clock) to let work
// proceed, and then the handler from before is given the exception.
//
// Easy to get wrong: it runs inside a terminating process, on the failing
// thread. Nothing it does may throw out of it, and whatever fails on the
// way, the previous handler is still called exactly once. Only the first
// exception is reported; another one, on any thread, is logged and dropped
// without reaching the previous handler.

#include "platform/core/UncaughtException.h"

namespace fv {

void LMAUncaughtExceptionHandler(const platform::Exception& exception);

// Puts LMAUncaughtExceptionHandler in front of the current handler, which
// it remembers, unless it already is the current one. Any thread.
void lmaInstallUncaughtExceptionHandler();
// Puts the remembered handler (or none) back while
// LMAUncaughtExceptionHandler is the current one; a handler installed over
// it stays. Any thread.
void lmaRemoveUncaughtExceptionHandler();

// For tests: forgets that an exception was handled, so that the next one is
// reported again.
void lmaResetUncaughtExceptionHandlingForTesting();

}  // namespace fv
