// The simulator's event loops. The boards are shared out among worker threads,
// each with an event loop of its own over non-blocking sockets under epoll: it
// accepts on its boards' sockets, hands each readable or writable socket to its
// session and keeps the timers of delayed replies. A board and its sessions
// belong to one worker for their whole life, so the workers share nothing but
// the transcript and the counts. The main thread takes SIGINT and SIGTERM,
// stops the workers and waits for them.
#include "listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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

// A worker thread and the boards it serves.
struct worker {
  pthread_t thread = {};
  std::vector<sim_board*> boards;
};

// Set once by the main thread before the workers start, then only read.
SSL_CTX* server_ctx = nullptr;
owned_fd stop_fd;  // readable once the workers are to stop; never read, so all see it
owned_fd done_fd;  // each worker adds one to it when its loop has ended

// The state of one worker's event loop, each thread its own.
thread_local owned_fd epoll_fd;
// Held open so that a full descriptor table can still accept and close the
// newcomer instead of leaving it in the backlog and waking up for ever.
thread_local owned_fd reserve_fd;
thread_local std::vector<fd_slot> slots;                 // indexed by descriptor
thread_local std::multimap<long long, conn_ref> timers;  // wake time -> session
thread_local std::vector<conn_ref> ready;                // sessions to drive again without an event
thread_local long listening = 0;                         // boards of this worker still accepting
thread_local long open_here = 0;                         // sessions of this worker open now
thread_local long serials = 0;                           // connections this worker has accepted
thread_local bool stopping = false;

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
  open_here--;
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

void accept_one(sim_board* b, owned_fd fd) {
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
  std::unique_ptr<sim_conn> c = open_conn(b, server_ctx, std::move(fd), no, serials);
  if (c == nullptr) {
    count_session(false, monotonic_ms());
    return;
  }
  fd_slot* s = slot_at(sock);
  s->conn = std::move(c);
  s->events = EPOLLIN;
  open_here++;
  add_to_loop(sock, EPOLLIN);
}

// Accepts every connection waiting on the board's socket.
void accept_all(sim_board* b) {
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
    accept_one(b, owned_fd(fd));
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

// How long a worker's epoll_wait may sleep: not at all while sessions wait for
// their turn, until the next timer, or for ever.
int loop_timeout() {
  if (!ready.empty()) return 0;
  if (timers.empty()) return -1;
  long long wait = timers.begin()->first - monotonic_ms();
  return wait < 0 ? 0 : static_cast<int>(wait);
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

// Every open session of the worker gets close_notify (when its handshake is
// done) and its "stop" line; then its boards and its loop are closed.
void close_all(const worker* w) {
  for (fd_slot& s : slots) {
    if (s.conn == nullptr) continue;
    conn_state st = s.conn->state;
    close_conn(s.conn.get(), "stop", st != ST_HANDSHAKE && st != ST_HELLO && st != ST_DRAIN);
    release(&s);
  }
  for (sim_board* b : w->boards) b->listen_fd.reset();
  epoll_fd.reset();
  reserve_fd.reset();
}

// One event of a worker's loop.
void on_event(const struct epoll_event& ev) {
  int fd = ev.data.fd;
  if (fd == stop_fd.get()) {
    stopping = true;
  } else if (fd_slot* s = conn_slot_of(fd)) {
    on_conn_event(s, ev.events);
  } else if (fd >= 0 && static_cast<size_t>(fd) < slots.size() &&
             slots[static_cast<size_t>(fd)].board != nullptr) {
    accept_all(slots[static_cast<size_t>(fd)].board);
  }
}

// A worker: serves its boards until it is stopped or, with --max-connections,
// until its boards have served theirs and its sessions have ended.
void* run_worker(void* arg) {
  worker* w = static_cast<worker*>(arg);
  epoll_fd.reset(epoll_create1(EPOLL_CLOEXEC));
  reserve_fd.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!epoll_fd) {
    fprintf(stderr, "orvid-sim: cannot set up an event loop: %s\n", strerror(errno));
    stopping = true;
  } else {
    add_to_loop(stop_fd.get(), EPOLLIN);
    for (sim_board* b : w->boards) {
      slot_at(b->listen_fd.get())->board = b;
      add_to_loop(b->listen_fd.get(), EPOLLIN);
      listening++;
    }
  }
  struct epoll_event events[256];
  while (!stopping) {
    if (settings.max_connections > 0 && listening == 0 && open_here == 0) break;
    int n = epoll_wait(epoll_fd.get(), events, 256, loop_timeout());
    if (n < 0 && errno != EINTR) {
      fprintf(stderr, "orvid-sim: epoll_wait: %s\n", strerror(errno));
      break;
    }
    for (int i = 0; i < n; i++) on_event(events[i]);
    fire_timers();
    drive_ready();
  }
  close_all(w);
  uint64_t one = 1;
  if (write(done_fd.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    fprintf(stderr, "orvid-sim: a worker could not report its end: %s\n", strerror(errno));
  }
  return nullptr;
}

// How many workers share the boards: one per CPU the simulator may run on
// (taskset narrows them), never more than there are boards.
size_t worker_count() {
  cpu_set_t cpus;
  long n = 1;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) n = CPU_COUNT(&cpus);
  if (n > board_count()) n = board_count();
  return n < 1 ? 1 : static_cast<size_t>(n);
}

// Shares the boards out, board i to worker i modulo their number: a client
// that plays the boards in order keeps every worker busy.
std::vector<worker> share_boards() {
  std::vector<worker> workers(worker_count());
  for (size_t i = 0; i < boards.size(); i++) {
    workers[i % workers.size()].boards.push_back(&boards[i]);
  }
  return workers;
}

// Blocks SIGINT and SIGTERM in every thread (the workers inherit the mask) and
// makes them readable on a descriptor of the main thread; -1 when it cannot.
int open_signal_fd() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  return signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
}

// The main thread's loop once the workers run: a signal stops them; the counts
// are written when due; it returns once every worker has ended.
void wait_for_workers(int signal_fd, size_t count) {
  owned_fd loop(epoll_create1(EPOLL_CLOEXEC));
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.fd = signal_fd;
  epoll_ctl(loop.get(), EPOLL_CTL_ADD, signal_fd, &ev);
  ev.data.fd = done_fd.get();
  epoll_ctl(loop.get(), EPOLL_CTL_ADD, done_fd.get(), &ev);
  uint64_t done = 0;
  while (done < count) {
    long long wait = stats_wait_ms(monotonic_ms());
    struct epoll_event events[2];
    int n = epoll_wait(loop.get(), events, 2, static_cast<int>(wait));
    for (int i = 0; i < n; i++) {
      if (events[i].data.fd == signal_fd) {
        struct signalfd_siginfo si;
        while (read(signal_fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
          uint64_t one = 1;
          if (write(stop_fd.get(), &one, sizeof one) < 0) {
            fprintf(stderr, "orvid-sim: cannot stop the workers: %s\n", strerror(errno));
          }
        }
      } else {
        uint64_t ended = 0;
        if (read(done_fd.get(), &ended, sizeof ended) == static_cast<ssize_t>(sizeof ended)) {
          done += ended;
        }
      }
    }
    flush_stats(monotonic_ms(), false);
  }
}

}  // namespace

int run_server(SSL_CTX* ctx) {
  server_ctx = ctx;
  raise_descriptor_limit();
  owned_fd signal_fd(open_signal_fd());
  stop_fd.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  done_fd.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!signal_fd || !stop_fd || !done_fd) {
    fprintf(stderr, "orvid-sim: cannot set up the event loop: %s\n", strerror(errno));
    return SIM_START_FAILED;
  }
  int status = listen_all();
  std::string err;
  if (status < 0 && (!write_board_files(&err) || !start_stats(&err))) {
    fprintf(stderr, "orvid-sim: %s\n", err.c_str());
    status = SIM_BAD_CONFIG;
  }
  if (status >= 0) return status;

  std::vector<worker> workers = share_boards();
  size_t started = 0;
  for (; started < workers.size(); started++) {
    int e = pthread_create(&workers[started].thread, nullptr, run_worker, &workers[started]);
    if (e != 0) {
      // The workers already started stop at once, and the simulator with them.
      fprintf(stderr, "orvid-sim: cannot start a worker thread: %s\n", strerror(e));
      status = SIM_START_FAILED;
      uint64_t one = 1;
      ssize_t written = write(stop_fd.get(), &one, sizeof one);
      (void)written;  // an eventfd that was just made takes the write
      break;
    }
  }
  if (status < 0) print_ready();
  wait_for_workers(signal_fd.get(), started);
  for (size_t i = 0; i < started; i++) pthread_join(workers[i].thread, nullptr);
  flush_stats(monotonic_ms(), true);
  return status < 0 ? SIM_OK : status;
}
