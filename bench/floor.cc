// The floor of the end-to-end benchmark: the least a client can do to play a
// script of n commands to a board. It makes the same TCP connection and the
// same TLS handshake as the tool, writes the XML declaration and the same
// command texts from memory, reads one reply for each, and ends. It scans no
// script, checks no certificate, parses no reply and writes no log.
//
//   floor HOST PORT N [--nagle]
//
// The commands are those of bench/e2e: N times <SET_LED INDEX="i" STATE="on"/>
// and the terminator command. With --nagle the socket keeps Nagle's algorithm
// on, to show the stall that a board's delayed ACK puts on the first command.
// The first command's round trip, in microseconds, goes to standard error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool_context.h"

namespace {

constexpr char kDeclaration[] = "<?xml version=\"1.0\"?>\r\n";

long long now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int connect_to(const char* host, int port, bool nagle) {
  int s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s < 0) return -1;
  int one = 1;
  if (!nagle) setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host, &to.sin_addr) != 1 ||
      connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool write_text(SSL* ssl, const char* text, int len) {
  return SSL_write(ssl, text, len) == len;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 4) {
    fputs("usage: floor HOST PORT N [--nagle]\n", stderr);
    return 2;
  }
  int port = static_cast<int>(strtol(argv[2], nullptr, 10));
  long n = strtol(argv[3], nullptr, 10);
  bool nagle = argc > 4 && strcmp(argv[4], "--nagle") == 0;

  SSL_CTX* ctx = make_tool_context();
  int s = connect_to(argv[1], port, nagle);
  if (ctx == nullptr || s < 0) {
    fputs("floor: no connection\n", stderr);
    return 1;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, s);
  SSL_set_connect_state(ssl);

  char text[128];
  char reply[2048];
  bool ok = write_text(ssl, kDeclaration, static_cast<int>(sizeof kDeclaration - 1));
  long long first_rtt = -1;
  for (long i = 1; ok && i <= n + 1; i++) {
    int len = i <= n ? snprintf(text, sizeof text, "<SET_LED INDEX=\"%ld\" STATE=\"on\"/>\n", i)
                     : snprintf(text, sizeof text, "<END_QUARN/>\n");
    long long start = now_us();
    ok = write_text(ssl, text, len) && SSL_read(ssl, reply, sizeof reply - 2) > 0;
    if (i == 1) first_rtt = now_us() - start;
  }
  fprintf(stderr, "first command round trip: %lld us\n", first_rtt);

  SSL_shutdown(ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(s);
  return ok ? 0 : 1;
}
