// orvid-load: the load client of the simulator's benchmark. It opens many TLS
// sessions to one orvid-sim at once, sends each the XML declaration, then
// plays command/reply exchanges on all of them for a given time, one command
// outstanding per session as the tool does, and prints what it measured.
// With a boards file it plays a fleet instead: each session goes to the next
// board, plays a few commands as a run of the tool does, and closes, and a new
// session takes its place, so that what it measures is sessions a second.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kDeclaration[] = "<?xml version=\"1.0\"?>\r\n";
const char kCommand[] = "<GET_FW_VERSION/>\n";

enum session_state { S_HANDSHAKE, S_READY, S_SEND, S_READ, S_DONE };

struct session {
  int fd = -1;
  SSL* ssl = nullptr;
  session_state state = S_HANDSHAKE;
  uint32_t events = 0;
  long commands_left = 0;  // in a fleet: the commands this session still plays
};

int epoll_fd = -1;
SSL_CTX* client_ctx = nullptr;
std::vector<session> sessions;
long ready_count = 0;
long failed = 0;
long exchanges = 0;
long bad_replies = 0;
bool running = false;  // exchanges are being played and counted

// A fleet: the boards' addresses, the next one a session goes to, the
// commands of a session, and the sessions played to their end.
std::vector<struct sockaddr_in> fleet;
size_t next_board = 0;
long commands_per_session = 0;
long sessions_done = 0;

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void watch(session* s, uint32_t events) {
  if (s->events == events) return;
  struct epoll_event ev = {};
  ev.events = events;
  ev.data.u32 = static_cast<uint32_t>(s - sessions.data());
  epoll_ctl(epoll_fd, EPOLL_CTL_MOD, s->fd, &ev);
  s->events = events;
}

void start_fleet_session(session* s);

void fail(session* s, const char* what) {
  if (failed < 5) fprintf(stderr, "orvid-load: session %ld: %s\n", s - sessions.data(), what);
  failed++;
  if (s->state == S_HANDSHAKE) ready_count++;  // it will never be ready; do not wait for it
  s->state = S_DONE;
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, s->fd, nullptr);
}

// A fleet session has played its commands: it closes as the tool does
// (close_notify, then the socket) and the next board's session takes its slot.
void end_fleet_session(session* s) {
  SSL_shutdown(s->ssl);
  ERR_clear_error();
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, s->fd, nullptr);
  SSL_free(s->ssl);
  close(s->fd);
  s->ssl = nullptr;
  s->fd = -1;
  sessions_done++;
  if (running) start_fleet_session(s);
}

// Sorts a failed SSL call: true when it only has to wait for the socket.
bool wait_for_socket(session* s, int r) {
  int e = SSL_get_error(s->ssl, r);
  if (e == SSL_ERROR_WANT_READ) {
    watch(s, EPOLLIN);
    return true;
  }
  if (e == SSL_ERROR_WANT_WRITE) {
    watch(s, EPOLLOUT);
    return true;
  }
  ERR_clear_error();
  return false;
}

void drive(session* s) {
  char buf[4096];
  for (;;) {
    ERR_clear_error();
    if (s->state == S_HANDSHAKE) {
      int r = SSL_connect(s->ssl);
      if (r != 1) {
        if (!wait_for_socket(s, r)) fail(s, "handshake failed");
        return;
      }
      // The declaration is tiny and the socket's buffer empty: it goes out whole.
      r = SSL_write(s->ssl, kDeclaration, sizeof kDeclaration - 1);
      if (r != static_cast<int>(sizeof kDeclaration - 1)) {
        SSL_get_error(s->ssl, r);
        return fail(s, "declaration not written");
      }
      if (!fleet.empty()) {
        s->state = S_SEND;
        continue;
      }
      s->state = S_READY;
      ready_count++;
      watch(s, 0);
      return;
    }
    if (s->state == S_SEND) {
      if (!running) {
        s->state = S_READY;
        return watch(s, 0);
      }
      int r = SSL_write(s->ssl, kCommand, sizeof kCommand - 1);
      if (r <= 0) {
        if (!wait_for_socket(s, r)) fail(s, "command not written");
        return;
      }
      s->state = S_READ;
      continue;
    }
    if (s->state == S_READ) {
      int r = SSL_read(s->ssl, buf, sizeof buf - 1);
      if (r <= 0) {
        if (!wait_for_socket(s, r)) fail(s, "reply not read");
        return;
      }
      buf[r] = '\0';
      if (running) {
        exchanges++;
        if (strstr(buf, "STATUS=\"0x0000\"") == nullptr) bad_replies++;
      }
      s->state = S_SEND;
      if (!fleet.empty() && --s->commands_left <= 0) return end_fleet_session(s);
      continue;
    }
    return;
  }
}

// Runs the event loop until the deadline (now_s time) or until done() holds.
template <typename Done>
void loop_until(double deadline, Done done) {
  struct epoll_event evs[512];
  while (!done() && now_s() < deadline) {
    int n = epoll_wait(epoll_fd, evs, 512, 50);
    for (int i = 0; i < n; i++) {
      session* s = &sessions[evs[i].data.u32];
      if (s->state != S_DONE) drive(s);
    }
  }
}

// A blocking connect (loopback answers at once), then a non-blocking socket.
int open_socket(const struct sockaddr_in* addr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const struct sockaddr*>(addr), sizeof *addr) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Opens a session to the next board of the fleet in slot s.
void start_fleet_session(session* s) {
  const struct sockaddr_in* addr = &fleet[next_board++ % fleet.size()];
  s->fd = open_socket(addr);
  if (s->fd < 0) {
    if (failed < 5) fprintf(stderr, "orvid-load: connection failed: %s\n", strerror(errno));
    failed++;
    s->state = S_DONE;
    return;
  }
  s->ssl = SSL_new(client_ctx);
  SSL_set_fd(s->ssl, s->fd);
  s->state = S_HANDSHAKE;
  s->commands_left = commands_per_session;
  struct epoll_event ev = {};
  ev.events = EPOLLOUT;
  ev.data.u32 = static_cast<uint32_t>(s - sessions.data());
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, s->fd, &ev);
  s->events = EPOLLOUT;
  drive(s);
}

// Reads a boards file, one ADDRESS:PORT a line, into fleet; false for a file
// that cannot be read or a line that is not an IPv4 address and a port.
bool read_fleet(const char* path) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) return false;
  char line[256];
  bool ok = true;
  while (ok && fgets(line, sizeof line, f) != nullptr) {
    char* colon = strrchr(line, ':');
    if (colon == nullptr) {
      ok = false;
      break;
    }
    *colon = '\0';
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    long port = strtol(colon + 1, nullptr, 10);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok = port > 0 && port <= 65535 && inet_pton(AF_INET, line, &a.sin_addr) == 1;
    fleet.push_back(a);
  }
  fclose(f);
  return ok && !fleet.empty();
}

// Plays the fleet for the given time with count sessions at once; the status.
int play_fleet(long count, double seconds) {
  sessions.resize(static_cast<size_t>(count));
  running = true;
  double t0 = now_s();
  for (session& s : sessions) start_fleet_session(&s);
  loop_until(t0 + seconds, [] { return false; });
  running = false;
  double t1 = now_s();
  printf(
      "fleet sessions: %ld in %.3f s over %zu boards, %ld at once: %.0f per second, %ld "
      "exchanges, %ld bad replies, %ld failed\n",
      sessions_done, t1 - t0, fleet.size(), count, static_cast<double>(sessions_done) / (t1 - t0),
      exchanges, bad_replies, failed);
  for (session& s : sessions) {
    if (s.ssl == nullptr) continue;
    if (s.state != S_DONE) SSL_shutdown(s.ssl);
    SSL_free(s.ssl);
    close(s.fd);
  }
  return failed == 0 && bad_replies == 0 && sessions_done > 0 ? 0 : 1;
}

const char kUsage[] =
    "usage: orvid-load --port N [--address A] [--sessions N] [--seconds S] [--tls 1.2|1.3]\n"
    "       orvid-load --boards-file FILE [--commands N] [--first-board N] [--sessions N]\n"
    "                  [--seconds S]\n"
    "Opens N sessions (default 1000) to an orvid-sim, then plays command/reply\n"
    "exchanges on all of them for S seconds (default 5) and prints the rates.\n"
    "With --boards-file, plays the boards of a fleet in turn for S seconds, N\n"
    "sessions at once, each playing --commands commands (default 3) and closing;\n"
    "the first session goes to the board of line --first-board (from 0).\n";

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const char* address = "127.0.0.1";
  int port = 0;
  long count = 1000;
  double seconds = 5;
  int version = 0;
  const char* boards_file = nullptr;
  commands_per_session = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    const char* v = argv[i + 1];
    if (opt == "--port") {
      port = static_cast<int>(strtol(v, nullptr, 10));
    } else if (opt == "--address") {
      address = v;
    } else if (opt == "--sessions") {
      count = strtol(v, nullptr, 10);
    } else if (opt == "--seconds") {
      seconds = strtod(v, nullptr);
    } else if (opt == "--boards-file") {
      boards_file = v;
    } else if (opt == "--first-board") {
      next_board = static_cast<size_t>(strtol(v, nullptr, 10));
    } else if (opt == "--commands") {
      commands_per_session = strtol(v, nullptr, 10);
    } else if (opt == "--tls") {
      version = strcmp(v, "1.2") == 0   ? TLS1_2_VERSION
                : strcmp(v, "1.3") == 0 ? TLS1_3_VERSION
                                        : -1;
    } else {
      port = 0;
      break;
    }
  }
  bool no_target = boards_file == nullptr ? port <= 0 || port > 65535 : port != 0;
  if (argc % 2 == 0 || no_target || count < 1 || seconds <= 0 || version < 0 ||
      commands_per_session < 1) {
    fputs(kUsage, stderr);
    return 2;
  }
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address, &addr.sin_addr) != 1) {
    fprintf(stderr, "orvid-load: bad address '%s'\n", address);
    return 2;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);
  if (version != 0) {
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
  }
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  client_ctx = ctx;
  if (boards_file != nullptr) {
    if (!read_fleet(boards_file)) {
      fprintf(stderr, "orvid-load: cannot read the boards file '%s'\n", boards_file);
      return 2;
    }
    int status = play_fleet(count, seconds);
    SSL_CTX_free(ctx);
    return status;
  }
  sessions.resize(static_cast<size_t>(count));

  double t0 = now_s();
  for (size_t i = 0; i < sessions.size(); i++) {
    session* s = &sessions[i];
    s->fd = open_socket(&addr);
    if (s->fd < 0) {
      fprintf(stderr, "orvid-load: connection %zu failed: %s\n", i, strerror(errno));
      return 1;
    }
    s->ssl = SSL_new(ctx);
    SSL_set_fd(s->ssl, s->fd);
    struct epoll_event ev = {};
    ev.events = EPOLLOUT;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, s->fd, &ev);
    s->events = EPOLLOUT;
    drive(s);
  }
  loop_until(t0 + 60, [] { return ready_count >= static_cast<long>(sessions.size()); });
  double t1 = now_s();
  long open_sessions = ready_count - failed;
  printf("sessions: %ld of %ld open at once after %.3f s (%.0f handshakes/s), %ld failed\n",
         open_sessions, count, t1 - t0, static_cast<double>(open_sessions) / (t1 - t0), failed);
  if (open_sessions <= 0) return 1;

  running = true;
  for (session& s : sessions) {
    if (s.state != S_READY) continue;
    s.state = S_SEND;
    drive(&s);
  }
  double t2 = now_s();
  loop_until(t2 + seconds, [] { return false; });
  running = false;
  double t3 = now_s();
  printf(
      "exchanges: %ld in %.3f s over %ld sessions: %.0f per second, %ld bad replies, %ld "
      "failed sessions\n",
      exchanges, t3 - t2, open_sessions, static_cast<double>(exchanges) / (t3 - t2), bad_replies,
      failed);
  for (session& s : sessions) {
    if (s.state != S_DONE) SSL_shutdown(s.ssl);
    SSL_free(s.ssl);
    close(s.fd);
  }
  SSL_CTX_free(ctx);
  return failed == 0 && bad_replies == 0 ? 0 : 1;
}
