// The fork engine's helper process. It is single-threaded and blocks the
// signals it waits for, so that a fork never copies a lock held by another
// thread or loses a child's end. It makes ready, once, what every board's run
// would make again: the TLS library's tables and algorithms, its random
// generator (each child's draws differ: the generator reseeds when it finds
// itself in a new process) and, under strict trust, the pin file read into an
// index that no run can change. Each child then does what an exec of veltrax
// would: its console on /dev/null, its own process group, the signals at
// their start-up state, no descriptor of the helper's, the fleet's
// environment with the board's own variables, and the tool's run.
#include "fork_server.h"

#include <dirent.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "children.h"
#include "connection.h"
#include "fleet.h"
#include "globals.h"
#include "pin_file.h"
#include "run.h"
#include "trust_settings.h"

extern char** environ;

namespace {

// The status of a child that could not be forked.
constexpr int kCannotRun = 127;

// The helper's descriptors: the fleet's end of the socketpair, and the
// signalfd of its children's ends.
int fleet_fd = -1;
int ends_fd = -1;
// The children still running: run id by process id, and back.
std::unordered_map<pid_t, int64_t> run_of;
std::unordered_map<int64_t, pid_t> pid_of;
// Ends not yet sent: the helper never waits to send, so that it always reads
// the fleet's next request and neither side can wait on the other.
std::deque<fork_end> unsent;
// The request being served; wiped once the child has its copy.
std::vector<char> request(kForkRequestMax);
// Whether the fleet has closed its end: no request comes any more.
bool fleet_gone = false;

// The helper holds what the children are handed, values included: no core
// dump, and no other process of its user may read its memory.
void forbid_core_dumps() {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

// Closes every descriptor but the standard streams and those in keep: none of
// the fleet's files (its JSON lines, its lists) may reach a board's run.
void close_other_descriptors(std::initializer_list<int> keep) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  std::vector<int> open_fds;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == dirfd(dir)) continue;
    open_fds.push_back(static_cast<int>(fd));
  }
  closedir(dir);
  for (int fd : open_fds) {
    bool kept = false;
    for (int k : keep) kept = kept || k == fd;
    if (!kept) close(fd);
  }
}

// What every run shares, made once: the library's tables, error texts and
// algorithms, the client context, and the random
// generator, drawn from once so that the children inherit it running. The
// library's clean-up at exit is left out: each child ends with its process.
void make_ready_what_runs_share() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  // The client context with the tool's parameters: each child attaches its
  // board's check to its own copy.
  ssl_ctx = make_client_context();
  unsigned char draw[16];
  if (RAND_bytes(draw, sizeof draw) == 1) OPENSSL_cleanse(draw, sizeof draw);
  // Under strict trust no run records a first use: the pin file is read
  // once, here, and every child looks its board up in that index. Under
  // tofu each child reads it, under its lock, as a record made by one board
  // must be seen by the next; so does each probe of a keyscan --record,
  // which records as tofu does whatever the mode.
  trust_settings settings;
  std::string err;
  if (read_trust_settings(&settings, &err) && settings.mode == TRUST_STRICT && !keyscan_record &&
      !settings.pin_file.empty()) {
    pin_file_load_index(settings.pin_file);
  }
}

// In the child: plays the board of the request, argv and the board's
// variables being texts in the request's bytes.
[[noreturn]] void play_board(const fork_request& head) {
  close(fleet_fd);
  close(ends_fd);
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<std::string>& shared = shared_child_environment();
  envp.reserve(shared.size() + head.envc + 1);
  for (std::string& e : shared) envp.push_back(e.data());
  char* text = request.data() + sizeof head;
  for (uint32_t i = 0; i < head.argc + head.envc; i++) {
    (i < head.argc ? argv : envp).push_back(text);
    text += strlen(text) + 1;
  }
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  if (fork_runs_stand_in) become_tool(argv.data(), envp.data());
  become_child();
  environ = envp.data();
  // As veltrax's main: a write to a board that has closed the connection
  // fails instead of ending the process before the error is reported.
  signal(SIGPIPE, SIG_IGN);
  exit(veltrax_main(static_cast<int>(head.argc), argv.data()));
}

// Whether the request's texts are all there, each ended by a NUL.
bool request_is_whole(const fork_request& head, size_t size) {
  size_t at = sizeof head;
  for (uint32_t i = 0; i < head.argc + head.envc; i++) {
    const void* nul = at < size ? memchr(request.data() + at, '\0', size - at) : nullptr;
    if (nul == nullptr) return false;
    at = static_cast<size_t>(static_cast<const char*>(nul) - request.data()) + 1;
  }
  return head.argc > 0;
}

void start_board_run(const fork_request& head, size_t size) {
  pid_t pid = request_is_whole(head, size) ? fork() : -1;
  if (pid == 0) play_board(head);
  OPENSSL_cleanse(request.data(), size);
  if (pid < 0) {
    unsent.push_back({head.run, kCannotRun << 8, 0});
    return;
  }
  run_of[pid] = head.run;
  pid_of[head.run] = pid;
}

// Serves every request waiting on the socket.
void take_requests() {
  for (;;) {
    ssize_t n = recv(fleet_fd, request.data(), request.size(), MSG_DONTWAIT);
    if (n == 0) {
      fleet_gone = true;
      return;
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) fleet_gone = true;
      return;
    }
    size_t size = static_cast<size_t>(n);
    if (size < sizeof(fork_request)) continue;
    fork_request head;
    memcpy(&head, request.data(), sizeof head);
    if (head.kind == FORK_PLAY) {
      start_board_run(head, size);
    } else if (head.kind == FORK_SIGNAL) {
      // Only a child not yet reaped is signalled: its process id cannot
      // belong to another process yet.
      auto child = pid_of.find(head.run);
      if (child != pid_of.end()) kill(child->second, head.signal);
    }
  }
}

// Reaps every child that has ended, for its end to be told.
void reap_children() {
  signalfd_siginfo info;
  while (read(ends_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
  for (;;) {
    int wait_status = 0;
    pid_t pid = waitpid(-1, &wait_status, WNOHANG);
    if (pid <= 0) return;
    auto child = run_of.find(pid);
    if (child == run_of.end()) continue;
    unsent.push_back({child->second, wait_status, 0});
    pid_of.erase(child->second);
    run_of.erase(child);
  }
}

// Sends the ends that the socket takes now.
void send_ends() {
  while (!unsent.empty()) {
    ssize_t n = send(fleet_fd, &unsent.front(), sizeof(fork_end), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // A fleet that is gone is told nothing more.
    if (n < 0) {
      unsent.clear();
      fleet_gone = true;
      return;
    }
    unsent.pop_front();
  }
}

}  // namespace

void serve_board_runs(int fd) {
  forbid_core_dumps();
  // The helper is not interrupted: the fleet passes each signal on to each
  // child that it concerns, as it does to veltrax under the exec engine.
  sigset_t waited;
  sigemptyset(&waited);
  for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&waited, sig);
  sigprocmask(SIG_BLOCK, &waited, nullptr);
  sigset_t child_ends;
  sigemptyset(&child_ends);
  sigaddset(&child_ends, SIGCHLD);
  fleet_fd = fd;
  ends_fd = signalfd(-1, &child_ends, SFD_NONBLOCK | SFD_CLOEXEC);
  if (ends_fd < 0) _exit(1);
  close_other_descriptors({fleet_fd, ends_fd, child_console()});
  make_ready_what_runs_share();
  while (!fleet_gone || !run_of.empty()) {
    pollfd p[2] = {{ends_fd, POLLIN, 0}, {fleet_gone ? -1 : fleet_fd, POLLIN, 0}};
    if (!unsent.empty() && !fleet_gone) p[1].events |= POLLOUT;
    if (poll(p, 2, -1) < 0 && errno != EINTR) break;
    if (p[0].revents != 0) reap_children();
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) take_requests();
    send_ends();
  }
  _exit(0);
}
