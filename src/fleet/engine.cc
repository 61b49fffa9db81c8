// The engine that plays each board, as --engine chose it: the fork engine
// (fork_engine.h), or the exec engine, one veltrax started per board, its end
// told by SIGCHLD (children.h).
#include "engine.h"

#include <sys/wait.h>

#include <csignal>

#include "children.h"
#include "fleet.h"
#include "fork_engine.h"

bool engine_prepare(std::string* err) {
  if (fleet_engine == ENGINE_FORK) return fork_engine_prepare(err);
  return children_prepare(err);
}

long engine_start(int index, const std::string& result_path, const values_table* values,
                  int* error) {
  if (fleet_engine == ENGINE_FORK) return fork_engine_start(index, result_path, values, error);
  return start_child(index, result_path, values, error);
}

int engine_descriptor() {
  if (fleet_engine == ENGINE_FORK) return fork_engine_descriptor();
  return -1;
}

void engine_take_ends(std::vector<run_end>* ends) {
  if (fleet_engine == ENGINE_FORK) {
    fork_engine_take_ends(ends);
    return;
  }
  for (;;) {
    int wait_status = 0;
    pid_t pid = waitpid(-1, &wait_status, WNOHANG);
    if (pid <= 0) return;
    ends->push_back({pid, wait_status});
  }
}

void engine_signal(long run, int sig) {
  if (fleet_engine == ENGINE_FORK) {
    fork_engine_signal(run, sig);
    return;
  }
  kill(static_cast<pid_t>(run), sig);
}

void engine_release() {
  if (fleet_engine == ENGINE_FORK) {
    fork_engine_release();
    return;
  }
  children_release();
}
