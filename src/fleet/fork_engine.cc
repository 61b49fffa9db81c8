// The fleet's side of the fork engine: the helper is forked from the fleet
// before the loop blocks its signals, then asked over a socketpair of whole
// messages for each board's run. The helper reaps its children and tells each
// end; the fleet reads the per-run results as under the exec engine.
#include "fork_engine.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "children.h"
#include "fleet.h"
#include "fork_server.h"

namespace {

// The fleet's end of the socketpair, and the helper.
int helper_fd = -1;
pid_t helper_pid = -1;
// The runs asked for and not yet ended, by the ids the fleet gave them.
std::unordered_set<long> live;
long next_run = 0;
// Whether the helper has closed its end: nothing more comes from it.
bool helper_gone = false;

// Adds a text and its NUL to a request.
void add_text(std::string* request, const std::string& text) {
  request->append(text);
  request->push_back('\0');
}

}  // namespace

bool fork_engine_prepare(std::string* err) {
  if (!children_prepare(err)) return false;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    *err = std::string("socketpair: ") + strerror(errno);
    return false;
  }
  // A request must fit the socket's buffer whole.
  int room = static_cast<int>(kForkRequestMax + 4096);
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  // Nothing the fleet has buffered is written twice by the helper's children.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    *err = std::string("fork: ") + strerror(errno);
    close(pair[0]);
    close(pair[1]);
    return false;
  }
  if (pid == 0) {
    close(pair[0]);
    serve_board_runs(pair[1]);
  }
  close(pair[1]);
  helper_fd = pair[0];
  helper_pid = pid;
  live.clear();
  next_run = 0;
  helper_gone = false;
  return true;
}

long fork_engine_start(int index, const std::string& result_path, const values_table* values,
                       int* error) {
  std::vector<std::string> board_entries;
  board_environment(result_path, values, &board_entries);
  const std::vector<std::string> argv = board_command_line(index);
  fork_request head;
  head.kind = FORK_PLAY;
  head.run = next_run;
  head.argc = static_cast<uint32_t>(std::size(argv));
  head.envc = static_cast<uint32_t>(board_entries.size());
  size_t size = sizeof head;
  for (const std::string& a : argv) size += a.size() + 1;
  for (const std::string& e : board_entries) size += e.size() + 1;
  // Made in room reserved for it, so that no copy of a value is left unwiped.
  std::string request;
  request.reserve(size);
  request.append(reinterpret_cast<const char*>(&head), sizeof head);
  for (const std::string& a : argv) add_text(&request, a);
  for (const std::string& e : board_entries) add_text(&request, e);
  wipe_board_environment(&board_entries);
  ssize_t sent = -1;
  if (request.size() > kForkRequestMax) {
    errno = EMSGSIZE;
  } else {
    do {
      sent = send(helper_fd, request.data(), request.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
  }
  int send_errno = errno;
  explicit_bzero(request.data(), request.size());
  if (sent != static_cast<ssize_t>(request.size())) {
    *error = sent < 0 ? send_errno : EIO;
    return -1;
  }
  live.insert(next_run);
  return next_run++;
}

int fork_engine_descriptor() {
  return helper_gone ? -1 : helper_fd;
}

void fork_engine_take_ends(std::vector<run_end>* ends) {
  for (;;) {
    fork_end end;
    ssize_t n = recv(helper_fd, &end, sizeof end, MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof end)) {
      if (live.erase(static_cast<long>(end.run)) > 0) {
        ends->push_back({static_cast<long>(end.run), end.wait_status});
      }
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n > 0) continue;
    // The helper is gone: a run it did not tell of is taken as killed.
    for (long run : live) ends->push_back({run, SIGKILL});
    live.clear();
    helper_gone = true;
    return;
  }
}

void fork_engine_signal(long run, int sig) {
  fork_request head;
  head.kind = FORK_SIGNAL;
  head.signal = sig;
  head.run = run;
  ssize_t sent;
  do {
    sent = send(helper_fd, &head, sizeof head, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
}

void fork_engine_release() {
  if (helper_fd >= 0) close(helper_fd);
  helper_fd = -1;
  if (helper_pid > 0) {
    int status = 0;
    while (waitpid(helper_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  helper_pid = -1;
  live.clear();
  children_release();
}
