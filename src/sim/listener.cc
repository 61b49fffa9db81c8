// The simulator's event loop: one thread, non-blocking sockets under epoll. It
// accepts, hands each readable or writable socket to its session, keeps the
// timers of delayed replies, and stops on SIGINT or SIGTERM.
#include "listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "clock.h"
#include "connection.h"
#include "tls.h"
#include "transcript.h"

namespace {

// A session and what epoll watches on its socket.
struct conn_slot {
  std::unique_ptr<sim_conn> conn;
  uint32_t events = 0;
};

// A session named by its socket and its connection number, which stays valid
// when the session has ended and its socket number has gone to a newcomer.
using conn_ref = std::pair<int, long>;

owned_fd epoll_fd;
owned_fd listen_fd;
owned_fd signal_fd;
// Held open so that a full descriptor table can still accept and close the
// newcomer instead of leaving it in the backlog and waking up for ever.
owned_fd reserve_fd;
std::vector<conn_slot> slots;               // indexed by socket
std::multimap<long long, conn_ref> timers;  // wake time -> session
std::vector<conn_ref> ready;                // sessions to drive again without an event
long accepted = 0;
long live = 0;
bool stopping = false;

// The slot of a socket that holds a session, or null.
conn_slot* slot_of(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= slots.size()) return nullptr;
  conn_slot* s = &slots[static_cast<size_t>(fd)];
  return s->conn != nullptr ? s : nullptr;
}

// The slot of a session that is still open, or null.
conn_slot* find_slot(const conn_ref& who) {
  conn_slot* s = slot_of(who.first);
  return s != nullptr && s->conn->no == who.second ? s : nullptr;
}

void watch(conn_slot* s, uint32_t events) {
  if (s->events == events) return;
  struct epoll_event ev = {};
  ev.events = events;
  ev.data.fd = s->conn->fd.get();
  epoll_ctl(epoll_fd.get(), EPOLL_CTL_MOD, ev.data.fd, &ev);
  s->events = events;
}

// Frees a session that has closed.
void release(conn_slot* s) {
  epoll_ctl(epoll_fd.get(), EPOLL_CTL_DEL, s->conn->fd.get(), nullptr);
  s->conn.reset();
  s->events = 0;
  live--;
}

// Drives a session and does what it waits for next.
void drive(conn_slot* s) {
  sim_conn* c = s->conn.get();
  switch (drive_conn(c)) {
    case WAIT_READ:
      return watch(s, EPOLLIN);
    case WAIT_WRITE:
      return watch(s, EPOLLOUT);
    case WAIT_TIMER:
      timers.emplace(monotonic_ms() + c->rule->delay_ms, conn_ref(c->fd.get(), c->no));
      return watch(s, 0);
    case WAIT_TURN:
      ready.emplace_back(c->fd.get(), c->no);
      return;
    case WAIT_CLOSED:
      return release(s);
  }
}

void stop_listening() {
  epoll_ctl(epoll_fd.get(), EPOLL_CTL_DEL, listen_fd.get(), nullptr);
  listen_fd.reset();
}

void accept_one(SSL_CTX* ctx, owned_fd fd) {
  accepted++;
  long no = accepted;
  transcript_line(no, "accept", "");
  if (settings.close_on_accept) {
    transcript_line(no, "close", "accept");
    return;
  }
  int sock = fd.get();
  std::unique_ptr<sim_conn> c = open_conn(ctx, std::move(fd), no);
  if (c == nullptr) return;
  if (static_cast<size_t>(sock) >= slots.size()) slots.resize(static_cast<size_t>(sock) + 1);
  conn_slot* s = &slots[static_cast<size_t>(sock)];
  s->conn = std::move(c);
  s->events = EPOLLIN;
  live++;
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.fd = sock;
  epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, sock, &ev);
}

void accept_all(SSL_CTX* ctx) {
  while (listen_fd) {
    int fd = accept4(listen_fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if ((errno == EMFILE || errno == ENFILE) && reserve_fd) {
        reserve_fd.reset();
        owned_fd victim(accept(listen_fd.get(), nullptr, nullptr));
        victim.reset();
        reserve_fd.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
        fprintf(stderr, "orvid-sim: out of descriptors, a connection was refused\n");
        continue;
      }
      return;  // EAGAIN, or a connection that went away before its accept
    }
    accept_one(ctx, owned_fd(fd));
    if (settings.max_connections > 0 && accepted >= settings.max_connections) stop_listening();
  }
}

void fire_timers() {
  long long now = monotonic_ms();
  while (!timers.empty() && timers.begin()->first <= now) {
    conn_ref who = timers.begin()->second;
    timers.erase(timers.begin());
    conn_slot* s = find_slot(who);
    if (s == nullptr || s->conn->state != ST_WAIT) continue;
    wake_conn(s->conn.get());
    drive(s);
  }
}

void drive_ready() {
  std::vector<conn_ref> now;
  now.swap(ready);
  for (const conn_ref& who : now) {
    conn_slot* s = find_slot(who);
    if (s != nullptr) drive(s);
  }
}

// An event on a session's socket. A session held back by a delay watches
// nothing but still hears of a reset or hang-up; its reply has nowhere to go.
void on_conn_event(conn_slot* s, uint32_t events) {
  if (s->conn->state != ST_WAIT) return drive(s);
  if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
    close_conn(s->conn.get(), "reset", false);
    release(s);
  }
}

// Makes the listening socket on the configured address; -1 with *err.
int open_listener(std::string* err, std::string* shown_address, int* port) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  struct addrinfo* ai = nullptr;
  std::string port_text = std::to_string(settings.port);
  if (getaddrinfo(settings.address.c_str(), port_text.c_str(), &hints, &ai) != 0 || ai == nullptr) {
    *err = "bad value '" + settings.address + "' for --address: not an IPv4 or IPv6 address";
    return -2;
  }
  int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 4096) != 0) {
    *err = "cannot listen on " + settings.address + " port " + port_text + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    freeaddrinfo(ai);
    return -1;
  }
  freeaddrinfo(ai);
  struct sockaddr_storage ss = {};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len);
  char host[NI_MAXHOST] = "";
  getnameinfo(reinterpret_cast<struct sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
              NI_NUMERICHOST);
  *shown_address = host;
  *port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port)
                                   : ntohs(reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// Room for a thousand sessions and more: the soft descriptor limit goes up to the hard one.
void raise_descriptor_limit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

// SIGINT and SIGTERM arrive on a descriptor of the event loop instead of
// interrupting it; false when that cannot be set up.
bool open_event_loop() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  signal_fd.reset(signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
  epoll_fd.reset(epoll_create1(EPOLL_CLOEXEC));
  reserve_fd.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!signal_fd || !epoll_fd) return false;
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd.get();
  epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, listen_fd.get(), &ev);
  ev.data.fd = signal_fd.get();
  epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, signal_fd.get(), &ev);
  return true;
}

// How long epoll_wait may sleep: not at all while sessions wait for their
// turn, until the next timer, or for ever.
int loop_timeout() {
  if (!ready.empty()) return 0;
  if (timers.empty()) return -1;
  long long wait = timers.begin()->first - monotonic_ms();
  return wait < 0 ? 0 : static_cast<int>(wait);
}

// Every open session gets close_notify (when its handshake is done) and its
// "stop" line; then the loop's own descriptors are closed.
void close_all() {
  for (conn_slot& s : slots) {
    if (s.conn == nullptr) continue;
    close_conn(s.conn.get(), "stop", s.conn->state != ST_HANDSHAKE);
    release(&s);
  }
  listen_fd.reset();
  epoll_fd.reset();
  signal_fd.reset();
  reserve_fd.reset();
}

}  // namespace

int run_server(SSL_CTX* ctx) {
  std::string err;
  std::string shown_address;
  int port = 0;
  raise_descriptor_limit();
  int fd = open_listener(&err, &shown_address, &port);
  if (fd < 0) {
    fprintf(stderr, "orvid-sim: %s\n", err.c_str());
    return fd == -2 ? SIM_BAD_CONFIG : SIM_START_FAILED;
  }
  listen_fd.reset(fd);
  if (!open_event_loop()) {
    fprintf(stderr, "orvid-sim: cannot set up the event loop: %s\n", strerror(errno));
    return SIM_START_FAILED;
  }

  printf("orvid-sim ready address=%s port=%d pin=%s\n", shown_address.c_str(), port,
         certificate_pin(ctx).c_str());
  fflush(stdout);

  struct epoll_event events[256];
  while (!stopping) {
    if (settings.max_connections > 0 && accepted >= settings.max_connections && live == 0) break;
    int n = epoll_wait(epoll_fd.get(), events, 256, loop_timeout());
    if (n < 0 && errno != EINTR) {
      fprintf(stderr, "orvid-sim: epoll_wait: %s\n", strerror(errno));
      break;
    }
    for (int i = 0; i < n; i++) {
      int event_fd = events[i].data.fd;
      if (event_fd == listen_fd.get()) {
        accept_all(ctx);
      } else if (event_fd == signal_fd.get()) {
        struct signalfd_siginfo si;
        while (read(signal_fd.get(), &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
          stopping = true;
        }
      } else if (conn_slot* s = slot_of(event_fd)) {
        on_conn_event(s, events[i].events);
      }
    }
    fire_timers();
    drive_ready();
  }
  close_all();
  return SIM_OK;
}
