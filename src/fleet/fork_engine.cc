// The fleet's side of the fork engine: the first helper is forked from the
// fleet before the loop blocks its signals and forks the others; each is
// asked over a socketpair of whole messages for a board's run, the least busy
// first. Each helper reaps its children and tells each end; the fleet reads
// the per-run results as under the exec engine.
#include "fork_engine.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "children.h"
#include "fleet.h"
#include "fork_server.h"

namespace {

// One helper: the fleet's end of its socketpair, and the runs it plays.
struct fork_helper {
  int fd = -1;
  size_t running = 0;
  // Whether it has closed its end: nothing more comes from it.
  bool gone = false;
  // Whether it refused a request: it is asked no more.
  bool refused = false;
};

// Helpers beyond which the forks of a fleet no longer gain: one for every
// four CPUs keeps starting boards ahead of the CPUs that play them.
constexpr int kMostHelpers = 8;

std::vector<fork_helper> helpers;
// The first helper, the fleet's child; it forks and waits for the others.
pid_t first_helper_pid = -1;
// The descriptor the loop waits on: readable when any helper has ends to
// tell or has gone.
int ends_poll = -1;
// The runs asked for and not yet ended, by the ids the fleet gave them, with
// the helper that plays each.
std::unordered_map<long, size_t> live;
long next_run = 0;
// The helper asked for the last run.
size_t last_asked = 0;

// Adds a text and its NUL to a request.
void add_text(std::string* request, const std::string& text) {
  request->append(text);
  request->push_back('\0');
}

int helper_count() {
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<int>(std::clamp((cpus + 3) / 4, 1L, long{kMostHelpers}));
}

// The helper with the fewest running children, of those still asked, the
// next after the last one asked among equals; -1 if there is none.
int least_busy_helper() {
  int best = -1;
  for (size_t k = 1; k <= helpers.size(); k++) {
    size_t i = (last_asked + k) % helpers.size();
    if (helpers[i].gone || helpers[i].refused) continue;
    if (best < 0 || helpers[i].running < helpers[static_cast<size_t>(best)].running) {
      best = static_cast<int>(i);
    }
  }
  return best;
}

// A helper that has gone: every run it did not tell of is taken as killed.
void lose_helper(size_t h, std::vector<run_end>* ends) {
  fork_helper& helper = helpers[h];
  helper.gone = true;
  epoll_ctl(ends_poll, EPOLL_CTL_DEL, helper.fd, nullptr);
  for (auto run = live.begin(); run != live.end();) {
    if (run->second != h) {
      ++run;
      continue;
    }
    ends->push_back({run->first, SIGKILL});
    run = live.erase(run);
  }
  helper.running = 0;
}

// Sends a whole request to the least busy helper; a helper whose end is
// closed is asked no more, and the request goes to the next one. Returns
// the helper, or -1 with the error number in *error.
int send_to_a_helper(const std::string& request, int* error) {
  *error = ECHILD;
  for (int h; (h = least_busy_helper()) >= 0;) {
    ssize_t sent;
    do {
      sent = send(helpers[static_cast<size_t>(h)].fd, request.data(), request.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(request.size())) return h;
    *error = sent < 0 ? errno : EIO;
    if (*error != EPIPE && *error != ECONNRESET) return -1;
    // Its runs' ends come with the end of its socket.
    helpers[static_cast<size_t>(h)].refused = true;
  }
  return -1;
}

void close_helpers() {
  for (fork_helper& helper : helpers) {
    if (helper.fd >= 0) close(helper.fd);
  }
  helpers.clear();
  if (ends_poll >= 0) close(ends_poll);
  ends_poll = -1;
}

}  // namespace

bool fork_engine_prepare(std::string* err) {
  if (!children_prepare(err)) return false;
  live.clear();
  next_run = 0;
  last_asked = 0;
  ends_poll = epoll_create1(EPOLL_CLOEXEC);
  if (ends_poll < 0) {
    *err = std::string("epoll_create1: ") + strerror(errno);
    return false;
  }
  std::vector<int> helper_ends;
  for (int i = 0, count = helper_count(); i < count; i++) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      *err = std::string("socketpair: ") + strerror(errno);
      for (int fd : helper_ends) close(fd);
      close_helpers();
      return false;
    }
    // A request must fit the socket's buffer whole.
    int room = static_cast<int>(kForkRequestMax + 4096);
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    fork_helper helper;
    helper.fd = pair[0];
    helpers.push_back(helper);
    helper_ends.push_back(pair[1]);
    // Every helper is read when any is readable: the event names none.
    epoll_event watch = {};
    watch.events = EPOLLIN;
    epoll_ctl(ends_poll, EPOLL_CTL_ADD, pair[0], &watch);
  }
  // Nothing the fleet has buffered is written twice by the helpers' children.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) serve_board_runs(helper_ends);
  int fork_errno = errno;
  for (int fd : helper_ends) close(fd);
  if (pid < 0) {
    *err = std::string("fork: ") + strerror(fork_errno);
    close_helpers();
    return false;
  }
  first_helper_pid = pid;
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
  int h = -1;
  int send_errno = request.size() > kForkRequestMax ? EMSGSIZE : 0;
  if (send_errno == 0) h = send_to_a_helper(request, &send_errno);
  explicit_bzero(request.data(), request.size());
  if (h < 0) {
    *error = send_errno;
    return -1;
  }
  last_asked = static_cast<size_t>(h);
  live[next_run] = static_cast<size_t>(h);
  helpers[static_cast<size_t>(h)].running++;
  return next_run++;
}

int fork_engine_descriptor() {
  for (const fork_helper& helper : helpers) {
    if (!helper.gone) return ends_poll;
  }
  return -1;
}

void fork_engine_take_ends(std::vector<run_end>* ends) {
  for (size_t h = 0; h < helpers.size(); h++) {
    fork_helper& helper = helpers[h];
    while (!helper.gone) {
      fork_end end;
      ssize_t n = recv(helper.fd, &end, sizeof end, MSG_DONTWAIT);
      if (n == static_cast<ssize_t>(sizeof end)) {
        auto run = live.find(static_cast<long>(end.run));
        if (run != live.end() && run->second == h) {
          ends->push_back({run->first, end.wait_status});
          live.erase(run);
          helper.running--;
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      if (n > 0) continue;
      lose_helper(h, ends);
    }
  }
}

void fork_engine_signal(long run, int sig) {
  auto playing = live.find(run);
  if (playing == live.end()) return;
  fork_request head;
  head.kind = FORK_SIGNAL;
  head.signal = sig;
  head.run = run;
  ssize_t sent;
  do {
    sent = send(helpers[playing->second].fd, &head, sizeof head, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
}

void fork_engine_release() {
  close_helpers();
  if (first_helper_pid > 0) {
    int status = 0;
    while (waitpid(first_helper_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  first_helper_pid = -1;
  live.clear();
  children_release();
}
