// The fork engine's helpers. Each is single-threaded and blocks the
// signals it waits for, so that a fork never copies a lock held by another
// thread or loses a child's end. It makes ready, once, what every board's run
// would make again: the TLS library's tables and algorithms, its random
// generator (each child's draws differ: the generator reseeds when it finds
// itself in a new process) and, under strict trust, the pin file read into an
// index that no run can change. Each child then does what an exec of veltrax
// would: its console on /dev/null, its own process group, the signals at
// their start-up state, no descriptor of the helper's, the fleet's
// environment with the board's own variables, and the tool's run.
//
// The first helper makes that state ready, then forks the others from it,
// each serving the fleet's requests on a socket of its own: a fork costs the
// page tables of the helper that makes it, and several helpers fork side by
// side, so that starting boards keeps up with the CPUs that play them.
#include "fork_server.h"

#include <dirent.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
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
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "board_values.h"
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

// The helper's descriptors: its end of its socketpair with the fleet, and
// the signalfd of its children's ends.
int fleet_fd = -1;
int ends_fd = -1;
// The children still running: run id by process id, and back.
std::unordered_map<pid_t, int64_t> run_of;
std::unordered_map<int64_t, pid_t> pid_of;
// Ends not yet sent: the helper never waits to send, so that it always reads
// the fleet's next request and neither side can wait on the other.
std::deque<fork_end> unsent;
// The request being served; wiped once the child has its copy. Left
// unfilled: only the pages a request is received into are ever touched, so
// that each fork copies no page table of an unused megabyte.
std::unique_ptr<char[]> request(new char[kForkRequestMax]);
// The first helper's siblings, which it forked and waits for.
std::unordered_set<pid_t> siblings;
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
void close_other_descriptors(const std::vector<int>& keep) {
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

// The helper is a copy of the fleet, which its requests make needless: the
// boards, the duplicates and the values every board shares are dropped (the
// values wiped) and the freed pages handed back, so that no child inherits
// them and each fork copies fewer page tables.
void forget_the_fleets_state() {
  std::vector<fleet_board>().swap(boards);
  std::vector<fleet_duplicate>().swap(duplicates);
  clear_common_values();
  malloc_trim(0);
}

// The library finds its algorithms on first use and keeps what it found; a
// child that is the first to use one builds it again in every board's run.
// What each handshake uses beyond the context is found here, once: the
// decoders and key types that read the board's certificate key, and the
// key derivations and MAC of the sessions.
void fetch_what_handshakes_use() {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX_free(OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "SubjectPublicKeyInfo", nullptr,
                                                      EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
  for (const char* name : {"HKDF", "TLS13-KDF", "TLS1-PRF"})
    EVP_KDF_free(EVP_KDF_fetch(nullptr, name, nullptr));
  EVP_MAC_free(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  ERR_clear_error();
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
  ssl_ctx_handed = ssl_ctx != nullptr;
  unsigned char draw[16];
  if (RAND_bytes(draw, sizeof draw) == 1) OPENSSL_cleanse(draw, sizeof draw);
  fetch_what_handshakes_use();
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
  char* text = request.get() + sizeof head;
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
  end_process_by = end_forked_run;
  end_forked_run(veltrax_main(static_cast<int>(head.argc), argv.data()));
}

// Whether the request's texts are all there, each ended by a NUL.
bool request_is_whole(const fork_request& head, size_t size) {
  size_t at = sizeof head;
  for (uint32_t i = 0; i < head.argc + head.envc; i++) {
    const void* nul = at < size ? memchr(request.get() + at, '\0', size - at) : nullptr;
    if (nul == nullptr) return false;
    at = static_cast<size_t>(static_cast<const char*>(nul) - request.get()) + 1;
  }
  return head.argc > 0;
}

void start_board_run(const fork_request& head, size_t size) {
  pid_t helper = getpid();
  pid_t pid = request_is_whole(head, size) ? fork() : -1;
  if (pid == 0) {
    // A run whose helper has died can tell no one its end: it stops as an
    // interrupted run does, its session with the board closed, instead of
    // playing on unseen. A helper that died before this line leaves no run.
    prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
    if (getppid() != helper) _exit(kCannotRun);
    play_board(head);
  }
  OPENSSL_cleanse(request.get(), size);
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
    ssize_t n = recv(fleet_fd, request.get(), kForkRequestMax, MSG_DONTWAIT);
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
    memcpy(&head, request.get(), sizeof head);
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
    if (child == run_of.end()) {
      siblings.erase(pid);
      continue;
    }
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

// Forks the other helpers, each of which keeps its own socket of fds and
// closes the rest; the first keeps fds[0]. A helper that cannot be forked
// leaves its socket closed: the fleet finds it gone and asks the others.
void start_siblings(const std::vector<int>& fds) {
  fleet_fd = fds[0];
  for (size_t i = 1; i < fds.size(); i++) {
    pid_t pid = fork();
    if (pid == 0) {
      for (size_t j = 0; j < fds.size(); j++) {
        if (j != i) close(fds[j]);
      }
      fleet_fd = fds[i];
      siblings.clear();
      return;
    }
    close(fds[i]);
    if (pid > 0) siblings.insert(pid);
  }
}

}  // namespace

void end_forked_run(int status) {
  fflush(nullptr);
  _exit(status);
}

void serve_board_runs(const std::vector<int>& fds) {
  forbid_core_dumps();
  // The helper is not interrupted: the fleet passes each signal on to each
  // child that it concerns, as it does to veltrax under the exec engine.
  sigset_t waited;
  sigemptyset(&waited);
  for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&waited, sig);
  sigprocmask(SIG_BLOCK, &waited, nullptr);
  std::vector<int> keep = fds;
  keep.push_back(child_console());
  close_other_descriptors(keep);
  forget_the_fleets_state();
  make_ready_what_runs_share();
  start_siblings(fds);
  sigset_t child_ends;
  sigemptyset(&child_ends);
  sigaddset(&child_ends, SIGCHLD);
  ends_fd = signalfd(-1, &child_ends, SFD_NONBLOCK | SFD_CLOEXEC);
  if (ends_fd < 0) _exit(1);
  while (!fleet_gone || !run_of.empty() || !siblings.empty()) {
    pollfd p[2] = {{ends_fd, POLLIN, 0}, {fleet_gone ? -1 : fleet_fd, POLLIN, 0}};
    if (!unsent.empty() && !fleet_gone) p[1].events |= POLLOUT;
    if (poll(p, 2, -1) < 0 && errno != EINTR) break;
    if (p[0].revents != 0) reap_children();
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) take_requests();
    send_ends();
  }
  _exit(0);
}
