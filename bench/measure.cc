// Runs one command and prints what it cost: its wall time in microseconds, its
// peak resident memory in KiB and its exit status, on one line. The end-to-end
// benchmark uses it for the tool and for the floor alike.
//
//   measure [--cpu N] [--out FILE] -- COMMAND [ARG...]
//
// --cpu pins the command to CPU N; --out sends its standard output and error
// to FILE (default /dev/null).
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long long now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  int cpu = -1;
  const char* out = "/dev/null";
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
    if (strcmp(argv[i], "--cpu") == 0 && i + 1 < argc) {
      cpu = static_cast<int>(strtol(argv[++i], nullptr, 10));
    } else if (strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
      out = argv[++i];
    } else {
      fprintf(stderr, "measure: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (i + 1 >= argc) {
    fputs("usage: measure [--cpu N] [--out FILE] -- COMMAND [ARG...]\n", stderr);
    return 2;
  }
  char** command = argv + i + 1;

  long long start = now_ns();
  pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    if (cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(static_cast<size_t>(cpu), &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
    }
    int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      close(fd);
    }
    execv(command[0], command);
    _exit(127);
  }
  int status = 0;
  rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return 2;
  long long wall_us = (now_ns() - start) / 1000;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("%lld %ld %d\n", wall_us, usage.ru_maxrss, code);
  return 0;
}
