#pragma once
// Idle connections, channels, pairs' sockets and relays need more
// descriptors than a shell's default soft limit: a benchmark raises it to
// the hard limit before it starts.

#include <sys/resource.h>

namespace fvbench {

inline void raiseOpenFileLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace fvbench
