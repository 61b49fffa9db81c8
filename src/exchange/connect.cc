// The TLS connection to the board: one blocking TCP connection (SIO_connect), within
// VELTRAX_CONNECT_TIMEOUT when it is set, and the client context and connection
// object over it (makeSSLConnection).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "board_address.h"
#include "board_io.h"
#include "board_wait.h"
#include "connection.h"
#include "globals.h"
#include "numbers.h"
#include "toolkit_errors.h"
#include "trust.h"

namespace {

// What the run reports when the context or the connection object cannot be made.
constexpr char kNoContext[] = "SSL_CTX_new failed";

// The source file named by the entries this file queues.
constexpr char kSourceFile[] = "connect.cc";

#define QUEUE_CONNECT_ERROR(lib, func, reason, text) \
  queue_tool_error(lib, func, reason, kSourceFile, __LINE__, text)

// Looks a host name up once and takes the first address of the answer, which must be
// IPv4; no answer is kept for later. Queues the reasons when there is none.
bool lookup_host(const std::string& host, in_addr* address) {
  std::string text = "host=" + host;
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &answer) != 0 || answer == nullptr) {
    QUEUE_CONNECT_ERROR(TOOL_LIB_SIO, TOOL_SIO_F_GET_HOST_IP, TOOL_SIO_R_BAD_HOSTNAME_LOOKUP,
                        text.c_str());
    return false;
  }
  // The lookup is asked for IPv4 only; an answer of another family is refused all the same.
  if (answer->ai_family != AF_INET || answer->ai_addr == nullptr) {
    freeaddrinfo(answer);
    QUEUE_CONNECT_ERROR(TOOL_LIB_SIO, TOOL_SIO_F_GHBN_DEFAULT,
                        TOOL_SIO_R_GETHOSTBYNAME_ADDR_IS_NOT_AF_INET, text.c_str());
    QUEUE_CONNECT_ERROR(TOOL_LIB_SIO, TOOL_SIO_F_GET_HOST_IP, TOOL_SIO_R_BAD_HOSTNAME_LOOKUP,
                        text.c_str());
    return false;
  }
  memcpy(address, &reinterpret_cast<const sockaddr_in*>(answer->ai_addr)->sin_addr,
         sizeof *address);
  freeaddrinfo(answer);
  return true;
}

// The service names known even where the services database lacks them.
struct fixed_service {
  const char* name;
  int port;
};

const fixed_service kFixedServices[] = {
    {"http", 80}, {"telnet", 23}, {"socks", 1080}, {"https", 443},
    {"ssl", 443}, {"ftp", 21},    {"gopher", 70},
};

// The port of a port text, or -1; *lookup_errno gets the services database's error number.
int port_number(const char* text, int* lookup_errno) {
  *lookup_errno = 0;
  // Leading blanks and a sign allowed, stopping at the first other character. A number
  // that is no port (0, negative, above 65535) is never wrapped onto one: it is looked up
  // as a service name, which it names none of.
  long long value = leading_number(text);
  if (value >= 1 && value <= 65535) return static_cast<int>(value);
  errno = 0;
  const servent* service = getservbyname(text, "tcp");
  *lookup_errno = errno;
  if (service != nullptr) return ntohs(static_cast<uint16_t>(service->s_port));
  for (const fixed_service& f : kFixedServices) {
    if (strcmp(text, f.name) == 0) return f.port;
  }
  return -1;
}

// The context's parameters: every protocol version the library has from the trust
// check's floor up, so that the board chooses; the library's interoperability flags; all
// suites but the anonymous and the unencrypted ones, those with forward secrecy first;
// no check of the board's certificate yet.
void set_tls_parameters(SSL_CTX* ctx) {
  // Up to TLS 1.3; the oldest version offered is the trust check's floor (trust_attach),
  // TLS 1.0 unless VELTRAX_TLS_MIN raises it.
  SSL_CTX_set_max_proto_version(ctx, 0);
  // Boards without the secure renegotiation extension are refused by default; the
  // legacy flag lets them connect.
  SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_LEGACY_SERVER_CONNECT);
  // Security level 0, so that a board that speaks only TLS 1.0 with SHA-1 and a
  // 1024-bit RSA key still connects.
  SSL_CTX_set_security_level(ctx, 0);
  // A constant rule that every suite list of the library matches; the result can only
  // be success. Strongest first, then the suites whose key exchange is the board's RSA
  // key moved behind all the others: a recording of such a session can be read by whoever
  // later learns that key. TLS 1.3 suites all have forward secrecy and come first.
  (void)SSL_CTX_set_cipher_list(ctx, "ALL:!aNULL:!eNULL:@STRENGTH:+kRSA:@SECLEVEL=0");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
}

// Sends the board's host name in the handshake (SNI) when it is a name, not a dotted or a
// bracketed address.
void set_server_name(SSL* connection, const char* board) {
  if (board_host_bracketed(board)) return;
  std::string host = board_host(board);
  unsigned char address[4];
  if (host.empty() || scan_dotted(host.c_str(), address) == HOST_ADDRESS) return;
  // Only a name longer than the extension allows is refused; the handshake then goes
  // without it, and the refusal is not left on the error queue.
  if (SSL_set_tlsext_host_name(connection, host.c_str()) != 1) ERR_clear_error();
}

// Makes the one attempt to connect s to the board (no retry) and, with a time
// limit, waits for it up to VELTRAX_CONNECT_TIMEOUT. Returns 0 once connected,
// else the system's error number: ETIMEDOUT when the limit passed, EINPROGRESS
// for a non-blocking socket still connecting without a limit. A signal that
// interrupts the run abandons the attempt (interrupt_signal says so).
int connect_once(int s, const sockaddr* to, socklen_t to_size, bool bounded) {
  // From here the signal handler makes the socket non-blocking, so that a
  // signal that comes before connect() is called cannot leave it waiting.
  board_socket_fd = s;
  if (interrupt_signal != 0) return EINTR;
  long long deadline = deadline_after(connect_timeout_ms);
  if (connect(s, to, to_size) == 0) return 0;
  int connect_errno = errno;
  if (interrupt_signal != 0) return EINTR;
  if (connect_errno != EINPROGRESS || !bounded) return connect_errno;
  wait_outcome w = wait_for_board(s, POLLOUT, deadline, true);
  if (w == WAIT_EXPIRED) return ETIMEDOUT;
  if (w == WAIT_INTERRUPTED) return EINTR;
  int so_error = 0;
  socklen_t so_len = sizeof so_error;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) return errno;
  return so_error;
}

}  // namespace

int SIO_port_number(const char* text) {
  int lookup_errno;
  return port_number(text, &lookup_errno);
}

int SIO_connect(const char* target, const char* default_port, int nonblocking, int* sock) {
  // The socket layer needs no one-time start-up on this platform.
  std::string host;
  std::string port_text;
  if (!split_target(target, default_port, &host, &port_text)) {
    std::string text = std::string("host=") + target;
    QUEUE_CONNECT_ERROR(TOOL_LIB_SIO, TOOL_SIO_F_CONNECT, TOOL_SIO_R_NO_PORT_SPECIFIED,
                        text.c_str());
    return -1;
  }

  // The board's address: a bracketed IPv6 literal, else an IPv4 address, dotted or
  // looked up.
  sockaddr_storage to;
  memset(&to, 0, sizeof to);
  socklen_t to_size = sizeof(sockaddr_in);
  bool bracketed = board_host_bracketed(target);
  // The host as the log names it: a bracketed one with its brackets.
  std::string shown = bracketed ? std::string(target, board_host_end(target)) : host;
  if (bracketed) {
    // A bracketed text that is no IPv6 literal fails as a name that cannot be looked up.
    if (!scan_ipv6(target, reinterpret_cast<sockaddr_in6*>(&to))) {
      std::string text = "host=" + shown;
      QUEUE_CONNECT_ERROR(TOOL_LIB_SIO, TOOL_SIO_F_GET_HOST_IP, TOOL_SIO_R_BAD_HOSTNAME_LOOKUP,
                          text.c_str());
      return -1;
    }
    to_size = sizeof(sockaddr_in6);
    // An IPv4 address in IPv6 form is reached as the IPv4 address it names.
    unsigned char dotted[4];
    if (ipv6_names_ipv4(*reinterpret_cast<sockaddr_in6*>(&to), dotted)) {
      memset(&to, 0, sizeof to);
      sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&to);
      v4->sin_family = AF_INET;
      memcpy(&v4->sin_addr, dotted, sizeof v4->sin_addr);
      to_size = sizeof(sockaddr_in);
    }
  } else {
    in_addr address;
    memset(&address, 0, sizeof address);
    unsigned char dotted[4];
    switch (scan_dotted(host.c_str(), dotted)) {
      case HOST_ADDRESS:
        memcpy(&address, dotted, sizeof address);
        break;
      case HOST_INVALID: {
        std::string text = "host=" + host;
        QUEUE_CONNECT_ERROR(TOOL_LIB_SIO, TOOL_SIO_F_GET_HOST_IP, TOOL_SIO_R_INVALID_IP_ADDRESS,
                            text.c_str());
        return -1;
      }
      case HOST_NAME:
        if (!lookup_host(host, &address)) return -1;
        break;
    }
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&to);
    v4->sin_family = AF_INET;
    v4->sin_addr = address;
  }

  int lookup_errno;
  int port = port_number(port_text.c_str(), &lookup_errno);
  if (port < 0) {
    std::string text = "service='" + port_text + "'";
    QUEUE_CONNECT_ERROR(TOOL_LIB_SYS, TOOL_SYS_F_GETSERVBYNAME, lookup_errno, text.c_str());
    return -1;
  }

  // The host and the port that the connection tries, as a number: the port text may
  // carry more than the port ("8443:443" for a board written with its port, "0443").
  std::string where = "host=" + shown + ":" + std::to_string(port);
  int s = socket(to.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s < 0) {
    int socket_errno = errno;
    QUEUE_CONNECT_ERROR(TOOL_LIB_SYS, TOOL_SYS_F_SOCKET, socket_errno, where.c_str());
    QUEUE_CONNECT_ERROR(TOOL_LIB_SIO, TOOL_SIO_F_CONNECT, TOOL_SIO_R_UNABLE_TO_CREATE_SOCKET,
                        nullptr);
    return -1;
  }
  // Nagle's algorithm off. The XML declaration gets no reply, so the board's stack delays
  // its ACK (about 40 ms on Linux, up to 200 ms elsewhere); with Nagle on, the first
  // command would wait for that ACK. No byte on the wire changes. A refusal only costs
  // that delay.
  int one = 1;
  (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A connect with a time limit waits on a non-blocking socket; the socket
  // blocks again afterwards, unless the caller asked for it non-blocking.
  bool bounded = connect_timeout_ms > 0;
  if (nonblocking || bounded) set_nonblocking(s, true);

  // The port, in its family's field.
  uint16_t port_bytes = htons(static_cast<uint16_t>(port));
  if (to.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&to)->sin6_port = port_bytes;
  } else {
    reinterpret_cast<sockaddr_in*>(&to)->sin_port = port_bytes;
  }
  int connect_errno = connect_once(s, reinterpret_cast<const sockaddr*>(&to), to_size, bounded);
  if (connect_errno == EINPROGRESS && nonblocking) connect_errno = 0;
  if (connect_errno == 0 && bounded && !nonblocking) set_nonblocking(s, false);
  if (connect_errno != 0) {
    board_socket_fd = -1;
    close(s);
    // An interrupted run reports the interruption, not a failed connection.
    if (interrupt_signal != 0) return -1;
    QUEUE_CONNECT_ERROR(TOOL_LIB_SYS, TOOL_SYS_F_CONNECT, connect_errno, where.c_str());
    QUEUE_CONNECT_ERROR(TOOL_LIB_SIO, TOOL_SIO_F_CONNECT, TOOL_SIO_R_CONNECT_ERROR, nullptr);
    return -1;
  }
  *sock = s;
  return s;
}

SSL_CTX* make_client_context() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx != nullptr) set_tls_parameters(ctx);
  return ctx;
}

connect_outcome makeSSLConnection(std::string* err) {
  // Loads the error texts and registers the algorithms: one initialisation call does both.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

  // The context comes before the connection, so a context failure sends
  // nothing. One made ready before the run (make_client_context) is taken as
  // it is.
  if (ssl_ctx == nullptr) ssl_ctx = make_client_context();
  if (ssl_ctx == nullptr) {
    *err = kNoContext;
    return CONNECT_NO_CONTEXT;
  }

  // A text of its own: server_name stays as given.
  std::string target = std::string(server_name) + ":443";
  int sock = -1;
  if (SIO_connect(target.c_str(), nullptr, 0, &sock) < 0) {
    if (interrupt_signal != 0) {
      clear_toolkit_errors();
      return CONNECT_INTERRUPTED;
    }
    *err = "SIO_connect failure!!!";
    return CONNECT_NO_BOARD;
  }

  // These fail only when memory runs out; the run then ends as when the context cannot
  // be made, with the library's own entries in the log.
  ssl = SSL_new(ssl_ctx);
  if (ssl == nullptr || SSL_set_fd(ssl, sock) != 1) {
    *err = kNoContext;
    return CONNECT_NO_CONTEXT;
  }
  if (reply_timeout_ms > 0) bound_board_calls(ssl);
  set_server_name(ssl, server_name);
  // The board's certificate is checked inside the handshake, before a byte of
  // the declaration or the script leaves.
  trust_attach(ssl_ctx, ssl, server_name);
  SSL_set_connect_state(ssl);
  return CONNECT_OK;
}

void SSL_library_cleanup() {
  // The calling thread's error queue is emptied, the tool's entries with the library's.
  clear_toolkit_errors();
  // The cipher and digest tables, the random generator's state, the object-name tables,
  // the error texts and the thread's error state: the library keeps them until the
  // process ends and frees them itself then (its clean-up runs at exit). Freeing them
  // here would break any later use of the library in the same process.
}
