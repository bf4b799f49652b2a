#pragma once
// The executables end on SIGINT and SIGTERM through a thread that waits for
// them (sigwait), so that their handling runs as ordinary code rather than
// in a signal handler. Block them first, before any other thread starts, so
// that every thread inherits the mask.

#include <csignal>

namespace fv {

// Blocks SIGINT and SIGTERM in the calling thread and answers the set.
sigset_t blockTerminationSignals();

}  // namespace fv
