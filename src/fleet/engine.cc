// The engine that plays each board: the exec engine, one veltrax started per
// board, its end told by SIGCHLD.
#include "engine.h"

#include <sys/wait.h>

#include <csignal>

#include "children.h"

bool engine_prepare(std::string* err) {
  return children_prepare(err);
}

long engine_start(int index, const std::string& result_path, const values_table* values,
                  int* error) {
  return start_child(index, result_path, values, error);
}

int engine_descriptor() {
  return -1;
}

void engine_take_ends(std::vector<run_end>* ends) {
  for (;;) {
    int wait_status = 0;
    pid_t pid = waitpid(-1, &wait_status, WNOHANG);
    if (pid <= 0) return;
    ends->push_back({pid, wait_status});
  }
}

void engine_signal(long run, int sig) {
  kill(static_cast<pid_t>(run), sig);
}

void engine_release() {
  children_release();
}
