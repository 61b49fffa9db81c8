// Loopback ports and listeners for the tests.
#include "loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clock.h"

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Milliseconds from now to deadline, 0 once it has passed.
int ms_left(long long deadline) {
  long long left = deadline - monotonic_ms();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

int closed_loopback_port() {
  // The socket stays bound, never listening, until the test process ends: a
  // connect to its port is refused, and no simulator of a test running beside
  // this one can be given the port in the meantime.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  return ntohs(a.sin_port);
}

SilentListener::~SilentListener() {
  for (int fd : held_) close(fd);
  if (fd_ >= 0) close(fd_);
}

bool SilentListener::open(int backlog, std::string* err) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(fd_, backlog) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    *err = std::string("listener: ") + strerror(errno);
    return false;
  }
  port_ = ntohs(a.sin_port);
  return true;
}

int SilentListener::accept_within(int timeout_ms) {
  pollfd p = {fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return -1;
  int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) held_.push_back(fd);
  return fd;
}

bool SilentListener::fill_backlog(std::string* err) {
  // A connect that the system answers takes a place in the backlog; the first
  // that is not answered within this long shows that the backlog is full.
  constexpr int kUnansweredMs = 200;
  for (int i = 0; i < 16; i++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    held_.push_back(fd);
    sockaddr_in a = loopback(port_);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
    if (errno != EINPROGRESS) break;
    pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, kUnansweredMs) == 0) return true;
  }
  *err = "the backlog of the listener did not fill";
  return false;
}

std::string read_until_closed(int fd, int timeout_ms) {
  long long deadline = monotonic_ms() + timeout_ms;
  std::string got;
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    int left = ms_left(deadline);
    if (left == 0 || poll(&p, 1, left) <= 0) return got;
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return got;
    got.append(chunk, static_cast<size_t>(n));
  }
}
