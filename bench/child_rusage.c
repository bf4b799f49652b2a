/* child_rusage: runs a program and writes what it cost, as wait4 reports it.
 *
 *   child_rusage OUT PROGRAM [ARGUMENT...]
 *
 * writes "<exit status> <user µs> <system µs> <peak resident KiB>" to OUT
 * (exit status -1 when the program did not exit normally). The program is
 * found on PATH and keeps this process's standard streams.
 *
 * Why a program of its own, in C: a child's peak resident size counts the
 * memory of the process it was started from as that process was at the
 * exec (the kernel carries the old address space's peak over into the new
 * program), so a benchmark that starts the child itself reports its own
 * size for any child smaller than itself. Started from this small process,
 * the child's figure is its own. */

#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: child_rusage OUT PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  pid_t pid;
  if (posix_spawnp(&pid, argv[2], NULL, NULL, argv + 2, environ) != 0) {
    perror(argv[2]);
    return 1;
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) {
    perror("wait4");
    return 1;
  }
  FILE* out = fopen(argv[1], "w");
  if (!out) {
    perror(argv[1]);
    return 1;
  }
  fprintf(out, "%d %lld %lld %ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
          (long long)usage.ru_utime.tv_sec * 1000000 + usage.ru_utime.tv_usec,
          (long long)usage.ru_stime.tv_sec * 1000000 + usage.ru_stime.tv_usec, usage.ru_maxrss);
  return fclose(out) == 0 ? 0 : 1;
}
