#pragma once
// The executables end on SIGINT and SIGTERM through a thread that waits for
// them (sigwait), so that their handling runs as ordinary code rather than
// in a signal handler. Block them first, before any other thread starts, so
// that every thread inherits the mask.

#include <csignal>

namespace platform {

// Blocks SIGINT and SIGTERM in the calling thread and answers the set.
sigset_t blockTerminationSignals();
// Waits for one of `signals` (blocked); answers its number.
int waitForTerminationSignal(const sigset_t& signals);

}  // namespace platform
