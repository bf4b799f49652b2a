/*
 * Blocks SIGINT and SIGTERM in the calling thread and then takes them synchronously with sigwait
 * instead of through a handler.
 */
#include "platform/runtime/TerminationSignals.h"

#include <pthread.h>

namespace platform {

sigset_t blockTerminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

int waitForTerminationSignal(const sigset_t& signals) {
  int signal = 0;
  sigwait(&signals, &signal);
  return signal;
}

}  // namespace platform
