#pragma once
// ScopedFileSizeLimit lets no file of the process grow past a number of
// bytes while it lives: a write beyond fails with EFBIG, as on a full disk
// (SIGXFSZ, which would end the process, is ignored from then on). For
// tests of what writers do when the disk fills up; the previous limit comes
// back at the end of the scope.

#include <sys/resource.h>

#include <csignal>
#include <cstddef>

namespace fvtest {

class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(std::size_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~ScopedFileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &previous_); }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit previous_{};
};

}  // namespace fvtest
