// The simulator's event loop: one thread, non-blocking sockets under epoll,
// each connection a small state machine from the handshake to its close.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sim.h"

namespace {

enum conn_state {
  ST_HANDSHAKE,  // SSL_accept has not completed
  ST_READ,       // waiting for the next record
  ST_WAIT,       // a "delay" rule holds the reply back until wake_ms
  ST_WRITE,      // the records of a reply are going out
  ST_CLOSE       // a "close" or "drop" rule ends the connection
};

struct sim_conn {
  long no = 0;  // connection number in the transcript: 1 for the first accepted
  int fd = -1;
  SSL* ssl = nullptr;
  conn_state state = ST_HANDSHAKE;
  long records = 0;                // records received; the first is the declaration
  const sim_rule* rule = nullptr;  // the rule of the reply under way
  std::vector<std::string> parts;  // the records of that reply
  size_t next_part = 0;
  uint32_t events = 0;  // what epoll watches for
};

// A record holds at most 16384 bytes of text; one read takes one record whole.
char read_buf[16384 + 256];

int epoll_fd = -1;
int listen_fd = -1;
int signal_fd = -1;
// Held open so that a full descriptor table can still accept and close the
// newcomer instead of leaving it in the backlog and waking up for ever.
int reserve_fd = -1;
std::vector<sim_conn*> conns;                           // indexed by socket
std::multimap<long long, std::pair<int, long>> timers;  // wake time -> socket, connection
std::vector<std::pair<int, long>> ready;  // connections to drive again without an event
long accepted = 0;
long live = 0;
bool stopping = false;

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void watch(sim_conn* c, uint32_t events) {
  if (c->events == events) return;
  struct epoll_event ev = {};
  ev.events = events;
  ev.data.fd = c->fd;
  epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c->fd, &ev);
  c->events = events;
}

// The newest reason on the TLS library's error queue, between double quotes.
std::string quoted_tls_reason(int ssl_error) {
  unsigned long e = ERR_peek_last_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  std::string text;
  if (reason != nullptr) {
    text = reason;
  } else if (ssl_error == SSL_ERROR_SYSCALL && errno != 0) {
    text = strerror(errno);
  } else if (ssl_error == SSL_ERROR_SYSCALL) {
    text = "unexpected eof";
  } else {
    text = "TLS error " + std::to_string(ssl_error);
  }
  ERR_clear_error();
  return escape_bytes(text);
}

// Why a read after the handshake failed: "peer", "eof", "reset" or an error.
std::string read_failure(int ssl_error) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return "peer";
  unsigned long e = ERR_peek_last_error();
  if (ssl_error == SSL_ERROR_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return "eof";
  }
  if (ssl_error == SSL_ERROR_SYSCALL && e == 0 && (errno == 0 || errno == ECONNRESET)) {
    return errno == 0 ? "eof" : "reset";
  }
  return "error " + quoted_tls_reason(ssl_error);
}

void close_conn(sim_conn* c, const std::string& why, bool send_notify) {
  transcript_line(c->no, "close", why);
  if (send_notify) {
    ERR_clear_error();
    SSL_shutdown(c->ssl);
  }
  ERR_clear_error();
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
  SSL_free(c->ssl);
  close(c->fd);
  conns[static_cast<size_t>(c->fd)] = nullptr;
  live--;
  delete c;
}

// A record has arrived: the declaration is taken silently; any other record
// gets the reply (or the fault) of the first rule that matches it.
void take_record(sim_conn* c, int len) {
  std::string record(read_buf, static_cast<size_t>(len));
  c->records++;
  transcript_line(c->no, "recv", std::to_string(len) + " " + escape_bytes(record));
  if (c->records == 1) return;
  c->rule = find_rule(rules, record);
  c->parts = build_reply(c->rule);
  c->next_part = 0;
  bool closes = c->rule != nullptr && c->rule->close != CLOSE_NONE;
  if (c->rule != nullptr && c->rule->delay_ms > 0) {
    c->state = ST_WAIT;
    timers.emplace(now_ms() + c->rule->delay_ms, std::make_pair(c->fd, c->no));
  } else {
    c->state = closes ? ST_CLOSE : ST_WRITE;
  }
}

// Runs a connection until it must wait for its socket or a timer, or has closed.
void drive(sim_conn* c) {
  // A client that keeps the simulator busy gives way to the others after a while.
  int budget = 64;
  while (budget-- > 0) {
    ERR_clear_error();
    errno = 0;
    if (c->state == ST_HANDSHAKE) {
      int r = SSL_accept(c->ssl);
      if (r == 1) {
        transcript_line(c->no, "tls",
                        std::string(SSL_get_version(c->ssl)) + " " + SSL_get_cipher_name(c->ssl));
        c->state = ST_READ;
        continue;
      }
      int e = SSL_get_error(c->ssl, r);
      if (e == SSL_ERROR_WANT_READ) return watch(c, EPOLLIN);
      if (e == SSL_ERROR_WANT_WRITE) return watch(c, EPOLLOUT);
      return close_conn(c, "handshake " + quoted_tls_reason(e), false);
    }
    if (c->state == ST_READ) {
      int r = SSL_read(c->ssl, read_buf, sizeof read_buf);
      if (r > 0) {
        take_record(c, r);
        continue;
      }
      int e = SSL_get_error(c->ssl, r);
      if (e == SSL_ERROR_WANT_READ) return watch(c, EPOLLIN);
      if (e == SSL_ERROR_WANT_WRITE) return watch(c, EPOLLOUT);
      return close_conn(c, read_failure(e), e == SSL_ERROR_ZERO_RETURN);
    }
    if (c->state == ST_WAIT) return watch(c, 0);
    if (c->state == ST_CLOSE) {
      bool notify = c->rule->close == CLOSE_NOTIFY;
      return close_conn(c, notify ? "rule" : "drop", notify);
    }
    // ST_WRITE: each part goes out with one SSL_write, so in a record of its own.
    if (c->next_part >= c->parts.size()) {
      c->state = ST_READ;
      continue;
    }
    const std::string& part = c->parts[c->next_part];
    int r = SSL_write(c->ssl, part.data(), static_cast<int>(part.size()));
    if (r > 0) {
      transcript_line(c->no, "send", std::to_string(r) + " " + escape_bytes(part));
      c->next_part++;
      continue;
    }
    int e = SSL_get_error(c->ssl, r);
    if (e == SSL_ERROR_WANT_WRITE) return watch(c, EPOLLOUT);
    if (e == SSL_ERROR_WANT_READ) return watch(c, EPOLLIN);
    return close_conn(c, read_failure(e), false);
  }
  ready.emplace_back(c->fd, c->no);
}

sim_conn* find_conn(int fd, long no) {
  if (fd < 0 || static_cast<size_t>(fd) >= conns.size()) return nullptr;
  sim_conn* c = conns[static_cast<size_t>(fd)];
  return c != nullptr && c->no == no ? c : nullptr;
}

void stop_listening() {
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
  close(listen_fd);
  listen_fd = -1;
}

void accept_one(SSL_CTX* ctx, int fd) {
  accepted++;
  long no = accepted;
  transcript_line(no, "accept", "");
  if (settings.close_on_accept) {
    transcript_line(no, "close", "accept");
    close(fd);
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sim_conn* c = new sim_conn;
  c->no = no;
  c->fd = fd;
  c->ssl = SSL_new(ctx);
  if (c->ssl == nullptr || SSL_set_fd(c->ssl, fd) != 1) {
    transcript_line(no, "close", "error " + quoted_tls_reason(SSL_ERROR_SSL));
    SSL_free(c->ssl);
    close(fd);
    delete c;
    return;
  }
  SSL_set_accept_state(c->ssl);
  if (static_cast<size_t>(fd) >= conns.size()) conns.resize(static_cast<size_t>(fd) + 1, nullptr);
  conns[static_cast<size_t>(fd)] = c;
  live++;
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  c->events = EPOLLIN;
}

void accept_all(SSL_CTX* ctx) {
  while (listen_fd >= 0) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if ((errno == EMFILE || errno == ENFILE) && reserve_fd >= 0) {
        close(reserve_fd);
        int victim = accept(listen_fd, nullptr, nullptr);
        if (victim >= 0) close(victim);
        reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        fprintf(stderr, "orvid-sim: out of descriptors, a connection was refused\n");
        continue;
      }
      return;  // EAGAIN, or a connection that went away before its accept
    }
    accept_one(ctx, fd);
    if (settings.max_connections > 0 && accepted >= settings.max_connections) stop_listening();
  }
}

void fire_timers() {
  long long now = now_ms();
  while (!timers.empty() && timers.begin()->first <= now) {
    std::pair<int, long> who = timers.begin()->second;
    timers.erase(timers.begin());
    sim_conn* c = find_conn(who.first, who.second);
    if (c == nullptr || c->state != ST_WAIT) continue;
    c->state = c->rule->close != CLOSE_NONE ? ST_CLOSE : ST_WRITE;
    drive(c);
  }
}

void drive_ready() {
  std::vector<std::pair<int, long>> now;
  now.swap(ready);
  for (const auto& who : now) {
    sim_conn* c = find_conn(who.first, who.second);
    if (c != nullptr) drive(c);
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

}  // namespace

int run_server(SSL_CTX* ctx) {
  std::string err;
  std::string shown_address;
  int port = 0;
  raise_descriptor_limit();
  listen_fd = open_listener(&err, &shown_address, &port);
  if (listen_fd < 0) {
    fprintf(stderr, "orvid-sim: %s\n", err.c_str());
    return listen_fd == -2 ? SIM_BAD_CONFIG : SIM_START_FAILED;
  }
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  signal_fd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (signal_fd < 0 || epoll_fd < 0) {
    fprintf(stderr, "orvid-sim: cannot set up the event loop: %s\n", strerror(errno));
    return SIM_START_FAILED;
  }
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd;
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &ev);
  ev.data.fd = signal_fd;
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, signal_fd, &ev);

  printf("orvid-sim ready address=%s port=%d pin=%s\n", shown_address.c_str(), port,
         certificate_pin(ctx).c_str());
  fflush(stdout);

  struct epoll_event events[256];
  while (!stopping) {
    if (settings.max_connections > 0 && accepted >= settings.max_connections && live == 0) break;
    int timeout = -1;
    if (!ready.empty()) {
      timeout = 0;
    } else if (!timers.empty()) {
      long long wait = timers.begin()->first - now_ms();
      timeout = wait < 0 ? 0 : static_cast<int>(wait);
    }
    int n = epoll_wait(epoll_fd, events, 256, timeout);
    if (n < 0 && errno != EINTR) {
      fprintf(stderr, "orvid-sim: epoll_wait: %s\n", strerror(errno));
      break;
    }
    for (int i = 0; i < n; i++) {
      int fd = events[i].data.fd;
      if (fd == listen_fd) {
        accept_all(ctx);
      } else if (fd == signal_fd) {
        struct signalfd_siginfo si;
        while (read(signal_fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) stopping = true;
      } else if (static_cast<size_t>(fd) < conns.size() && conns[static_cast<size_t>(fd)]) {
        sim_conn* c = conns[static_cast<size_t>(fd)];
        // A connection held back by a delay watches nothing but still hears of a
        // reset or hang-up; its reply has nowhere to go.
        if (c->state == ST_WAIT && (events[i].events & (EPOLLERR | EPOLLHUP))) {
          close_conn(c, "reset", false);
        } else if (c->state != ST_WAIT) {
          drive(c);
        }
      }
    }
    fire_timers();
    drive_ready();
  }
  for (sim_conn* c : conns) {
    if (c != nullptr) close_conn(c, "stop", c->state != ST_HANDSHAKE);
  }
  if (listen_fd >= 0) close(listen_fd);
  close(epoll_fd);
  close(signal_fd);
  if (reserve_fd >= 0) close(reserve_fd);
  return SIM_OK;
}
