/*
 * Builds the SIGINT and SIGTERM set, blocks it in the calling thread, and answers it for the
 * waiting thread's sigwait.
 */
#include "app/TerminationSignals.h"

#include <pthread.h>

namespace fv {

sigset_t blockTerminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

}  // namespace fv
