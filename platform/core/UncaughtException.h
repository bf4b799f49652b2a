#pragma once
// The process's uncaught-exception handler: a plain function that is given a
// named Exception (Error.h) nobody caught, on the thread that raised it,
// just before the process aborts. An Exception that escapes a run-loop task,
// a Thread's loop, a dispatch task or main() reaches it; so does one that
// reaches a noexcept boundary. Exceptions of other types go straight to the
// terminate behaviour that was in place before, as does a named one while
// no handler is set.
//
// Easy to get wrong: the handler runs inside a terminating process, before
// anything is unwound, with the failing thread's frames (and whatever locks
// they hold) still in place. When it returns the process aborts; whatever
// it throws is dropped. Installing a handler replaces the one before it:
// whoever installs one and wants to chain keeps the previous one itself.

#include "platform/core/Error.h"

namespace platform {

using UncaughtExceptionHandler = void (*)(const Exception& exception);

// Any thread. Null removes the handler. The first call installs the
// process's terminate hook (std::set_terminate), which stays for good.
void setUncaughtExceptionHandler(UncaughtExceptionHandler handler);
// The handler now installed, or null.
UncaughtExceptionHandler uncaughtExceptionHandler();

}  // namespace platform
