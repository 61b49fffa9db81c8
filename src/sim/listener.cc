// The simulator's event loop: one thread, non-blocking sockets under epoll. It
// accepts on every board's socket, hands each readable or writable socket to
// its session, keeps the timers of delayed replies, and stops on SIGINT or
// SIGTERM.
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
#include "boards.h"
#include "clock.h"
#include "connection.h"
#include "stats.h"
#include "transcript.h"

namespace {

// What a descriptor of the event loop is: a board's listening socket (board
// set), a session (conn set), or neither.
struct fd_slot {
  sim_board* board = nullptr;
  std::unique_ptr<sim_conn> conn;
  uint32_t events = 0;  // what epoll watches on the session's socket
};

// A session named by its socket and its serial number, which stays valid when
// the session has ended and its socket number has gone to a newcomer.
using conn_ref = std::pair<int, long>;

owned_fd epoll_fd;
owned_fd signal_fd;
// Held open so that a full descriptor table can still accept and close the
// newcomer instead of leaving it in the backlog and waking up for ever.
owned_fd reserve_fd;
std::vector<fd_slot> slots;                 // indexed by descriptor
std::multimap<long long, conn_ref> timers;  // wake time -> session
std::vector<conn_ref> ready;                // sessions to drive again without an event
long listening = 0;                         // boards still accepting
long serials = 0;                           // connections accepted, over every board
bool stopping = false;

// The slot of a descriptor, made room for.
fd_slot* slot_at(int fd) {
  if (static_cast<size_t>(fd) >= slots.size()) slots.resize(static_cast<size_t>(fd) + 1);
  return &slots[static_cast<size_t>(fd)];
}

// The slot of a socket that holds a session, or null.
fd_slot* conn_slot_of(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= slots.size()) return nullptr;
  fd_slot* s = &slots[static_cast<size_t>(fd)];
  return s->conn != nullptr ? s : nullptr;
}

// The slot of a session that is still open, or null.
fd_slot* find_slot(const conn_ref& who) {
  fd_slot* s = conn_slot_of(who.first);
  return s != nullptr && s->conn->serial == who.second ? s : nullptr;
}

// Starts epoll watching fd for events.
void add_to_loop(int fd, uint32_t events) {
  struct epoll_event ev = {};
  ev.events = events;
  ev.data.fd = fd;
  epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, fd, &ev);
}

void watch(fd_slot* s, uint32_t events) {
  if (s->events == events) return;
  struct epoll_event ev = {};
  ev.events = events;
  ev.data.fd = s->conn->fd.get();
  epoll_ctl(epoll_fd.get(), EPOLL_CTL_MOD, ev.data.fd, &ev);
  s->events = events;
}

// Frees a session that has closed.
void release(fd_slot* s) {
  epoll_ctl(epoll_fd.get(), EPOLL_CTL_DEL, s->conn->fd.get(), nullptr);
  s->conn.reset();
  s->events = 0;
  count_session(false, monotonic_ms());
}

// Drives a session and does what it waits for next.
void drive(fd_slot* s) {
  sim_conn* c = s->conn.get();
  switch (drive_conn(c)) {
    case WAIT_READ:
      return watch(s, EPOLLIN);
    case WAIT_WRITE:
      return watch(s, EPOLLOUT);
    case WAIT_TIMER:
      timers.emplace(monotonic_ms() + c->rule->delay_ms, conn_ref(c->fd.get(), c->serial));
      return watch(s, 0);
    case WAIT_TURN:
      ready.emplace_back(c->fd.get(), c->serial);
      return;
    case WAIT_CLOSED:
      return release(s);
  }
}

// The board takes no more connections.
void stop_listening(sim_board* b) {
  int fd = b->listen_fd.get();
  epoll_ctl(epoll_fd.get(), EPOLL_CTL_DEL, fd, nullptr);
  slots[static_cast<size_t>(fd)].board = nullptr;
  b->listen_fd.reset();
  listening--;
}

void accept_one(sim_board* b, SSL_CTX* ctx, owned_fd fd) {
  b->accepted++;
  serials++;
  long no = b->accepted;
  transcript_line(b->no, no, "accept", "");
  count_session(true, monotonic_ms());
  if (settings.close_on_accept) {
    transcript_line(b->no, no, "close", "accept");
    count_session(false, monotonic_ms());
    return;
  }
  int sock = fd.get();
  std::unique_ptr<sim_conn> c = open_conn(b, ctx, std::move(fd), no, serials);
  if (c == nullptr) {
    count_session(false, monotonic_ms());
    return;
  }
  fd_slot* s = slot_at(sock);
  s->conn = std::move(c);
  s->events = EPOLLIN;
  add_to_loop(sock, EPOLLIN);
}

// Accepts every connection waiting on the board's socket.
void accept_all(sim_board* b, SSL_CTX* ctx) {
  while (b->listen_fd) {
    int fd = accept4(b->listen_fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if ((errno == EMFILE || errno == ENFILE) && reserve_fd) {
        reserve_fd.reset();
        owned_fd victim(accept(b->listen_fd.get(), nullptr, nullptr));
        victim.reset();
        reserve_fd.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
        fprintf(stderr, "orvid-sim: out of descriptors, a connection was refused\n");
        continue;
      }
      return;  // EAGAIN, or a connection that went away before its accept
    }
    accept_one(b, ctx, owned_fd(fd));
    if (settings.max_connections > 0 && b->accepted >= settings.max_connections) {
      stop_listening(b);
    }
  }
}

void fire_timers() {
  long long now = monotonic_ms();
  while (!timers.empty() && timers.begin()->first <= now) {
    conn_ref who = timers.begin()->second;
    timers.erase(timers.begin());
    fd_slot* s = find_slot(who);
    if (s == nullptr || s->conn->state != ST_WAIT) continue;
    wake_conn(s->conn.get());
    drive(s);
  }
}

void drive_ready() {
  std::vector<conn_ref> now;
  now.swap(ready);
  for (const conn_ref& who : now) {
    fd_slot* s = find_slot(who);
    if (s != nullptr) drive(s);
  }
}

// An event on a session's socket. A session held back by a delay watches
// nothing but still hears of a reset or hang-up; its reply has nowhere to go.
void on_conn_event(fd_slot* s, uint32_t events) {
  if (s->conn->state != ST_WAIT) return drive(s);
  if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
    close_conn(s->conn.get(), "reset", false);
    release(s);
  }
}

// Makes a listening socket on the configured address and port; -1 with *err,
// or -2 for an address that is not one. Sets *host to the address as bound.
int open_listener(std::string* err, std::string* host, int* port) {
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
  // A fixed port may be taken again while old connections to it linger. A free
  // port needs no such leave, and the system's search for one grows slow under
  // it once thousands of boards hold theirs.
  int one = 1;
  if (fd >= 0 && settings.port != 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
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
  char shown[NI_MAXHOST] = "";
  getnameinfo(reinterpret_cast<struct sockaddr*>(&ss), len, shown, sizeof shown, nullptr, 0,
              NI_NUMERICHOST);
  *host = shown;
  *port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port)
                                   : ntohs(reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// Opens every board's listening socket; the exit status after the message on
// failure, -1 when all listen.
int listen_all() {
  for (sim_board& b : boards) {
    std::string err;
    int fd = open_listener(&err, &board_host, &b.port);
    if (fd < 0) {
      if (boards.size() > 1) err += " (board " + std::to_string(b.no) + ")";
      fprintf(stderr, "orvid-sim: %s\n", err.c_str());
      return fd == -2 ? SIM_BAD_CONFIG : SIM_START_FAILED;
    }
    b.listen_fd.reset(fd);
    slot_at(fd)->board = &b;
    add_to_loop(fd, EPOLLIN);
    listening++;
  }
  return -1;
}

// Room for thousands of boards and sessions: the soft descriptor limit goes up
// to the hard one.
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
  add_to_loop(signal_fd.get(), EPOLLIN);
  return true;
}

// How long epoll_wait may sleep: not at all while sessions wait for their
// turn, until the next timer or the next write of the stats, or for ever.
int loop_timeout() {
  if (!ready.empty()) return 0;
  long long now = monotonic_ms();
  long long wait = stats_wait_ms(now);
  if (!timers.empty()) {
    long long timer_wait = timers.begin()->first - now;
    if (timer_wait < 0) timer_wait = 0;
    if (wait < 0 || timer_wait < wait) wait = timer_wait;
  }
  return static_cast<int>(wait);
}

// The readiness line: one board's address, port and pin, or a fleet's size.
void print_ready() {
  if (settings.boards > 0) {
    printf("orvid-sim ready address=%s boards=%ld\n", board_host.c_str(), settings.boards);
  } else {
    printf("orvid-sim ready address=%s port=%d pin=%s\n", board_host.c_str(), boards[0].port,
           boards[0].pin.c_str());
  }
  fflush(stdout);
}

// Every open session gets close_notify (when its handshake is done) and its
// "stop" line; then the loop's own descriptors are closed.
void close_all() {
  for (fd_slot& s : slots) {
    if (s.conn == nullptr) continue;
    close_conn(s.conn.get(), "stop", s.conn->state != ST_HANDSHAKE);
    release(&s);
  }
  for (sim_board& b : boards) b.listen_fd.reset();
  epoll_fd.reset();
  signal_fd.reset();
  reserve_fd.reset();
}

}  // namespace

int run_server(SSL_CTX* ctx) {
  raise_descriptor_limit();
  if (!open_event_loop()) {
    fprintf(stderr, "orvid-sim: cannot set up the event loop: %s\n", strerror(errno));
    return SIM_START_FAILED;
  }
  int status = listen_all();
  std::string err;
  if (status < 0 && (!write_board_files(&err) || !start_stats(&err))) {
    fprintf(stderr, "orvid-sim: %s\n", err.c_str());
    status = SIM_BAD_CONFIG;
  }
  if (status >= 0) {
    close_all();
    return status;
  }
  print_ready();

  struct epoll_event events[256];
  while (!stopping) {
    if (settings.max_connections > 0 && listening == 0 && counts.open == 0) break;
    int n = epoll_wait(epoll_fd.get(), events, 256, loop_timeout());
    if (n < 0 && errno != EINTR) {
      fprintf(stderr, "orvid-sim: epoll_wait: %s\n", strerror(errno));
      break;
    }
    for (int i = 0; i < n; i++) {
      int event_fd = events[i].data.fd;
      if (event_fd == signal_fd.get()) {
        struct signalfd_siginfo si;
        while (read(signal_fd.get(), &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
          stopping = true;
        }
      } else if (fd_slot* s = conn_slot_of(event_fd)) {
        on_conn_event(s, events[i].events);
      } else if (event_fd >= 0 && static_cast<size_t>(event_fd) < slots.size() &&
                 slots[static_cast<size_t>(event_fd)].board != nullptr) {
        accept_all(slots[static_cast<size_t>(event_fd)].board, ctx);
      }
    }
    fire_timers();
    drive_ready();
    flush_stats(monotonic_ms(), false);
  }
  close_all();
  flush_stats(monotonic_ms(), true);
  return SIM_OK;
}
