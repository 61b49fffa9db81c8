// Tests of the connection to the board: SIO_connect against loopback listeners (every
// form of target, every failure's error lines), the port texts, and makeSSLConnection
// against a TLS listener of each protocol generation and with a connection refused.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "files.h"
#include "globals.h"
#include "key_pin.h"
#include "loopback.h"
#include "mem_log.h"
#include "run.h"
#include "toolkit_errors.h"
#include "trust.h"

namespace {

// The thread id that begins each error line.
std::string thread_id() {
  return std::to_string((unsigned long)CRYPTO_THREAD_get_current_id());
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The source line of an entry is wherever the code queues it; it reads "L" here.
std::string without_line_numbers(const std::string& lines) {
  return std::regex_replace(lines, std::regex(":connect\\.cc:[0-9]+:"), ":connect.cc:L:");
}

// The lowest descriptor not in use: a leaked socket moves it up.
int lowest_free_fd() {
  int fd = dup(0);
  close(fd);
  return fd;
}

// The port of a socket address of either family.
int port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}

int local_port(int fd) {
  sockaddr_storage a;
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return port_of(a);
}

int peer_port(int fd) {
  sockaddr_storage a;
  socklen_t n = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return -1;
  return port_of(a);
}

// A TCP listener on a free loopback port.
struct Listener {
  // On 127.0.0.1, or on ::1 with ipv6.
  explicit Listener(bool ipv6 = false) {
    fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (ipv6) {
      sockaddr_in6 a;
      memset(&a, 0, sizeof a);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a;
      memset(&a, 0, sizeof a);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    listen(fd, 4);
    port = local_port(fd);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
  // Takes one waiting connection, or -1 after five seconds.
  int accept_one() {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return -1;
    return accept(fd, nullptr, nullptr);
  }
  int fd;
  int port;
};

class ConnectTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_run_state();
    clear_toolkit_errors();
    // A peer that goes away must not end the test binary.
    old_sigpipe = signal(SIGPIPE, SIG_IGN);
    log = BIO_new(BIO_s_mem());
  }
  void TearDown() override {
    BIO_free(log);
    clear_toolkit_errors();
    signal(SIGPIPE, old_sigpipe);
    reset_run_state();
  }

  std::string printed() {
    (void)BIO_reset(log);
    print_toolkit_errors(log);
    return without_line_numbers(mem_bio_text(log));
  }

  BIO* log = nullptr;
  void (*old_sigpipe)(int) = SIG_DFL;
};

struct TargetCase {
  const char* name;
  const char* target;  // PORT stands for the listener's port plus offset
  const char* default_port;
  long offset;
};

const TargetCase kTargets[] = {
    {"dotted address and port", "127.0.0.1:PORT", nullptr, 0},
    {"a fifth number is ignored", "127.0.0.1.7:PORT", nullptr, 0},
    {"letters after the fourth number are ignored", "127.0.0.1x:PORT", nullptr, 0},
    {"a name is looked up", "localhost:PORT", nullptr, 0},
    {"the port text ends at a '/'", "127.0.0.1:PORT/path:1", nullptr, 0},
    {"the port stops at the first non-digit", "127.0.0.1:PORT:443", nullptr, 0},
    {"leading blanks and a plus sign", "127.0.0.1: \t+PORT", nullptr, 0},
    {"no port text: the default port", "127.0.0.1", "PORT", 0},
    {"a '/' first: the default port", "127.0.0.1/x:1", "PORT", 0},
};

TEST_F(ConnectTest, ConnectsToEveryFormOfTarget) {
  Listener board;
  for (const TargetCase& c : kTargets) {
    SCOPED_TRACE(c.name);
    std::string port = std::to_string(board.port + c.offset);
    std::string target = replace_all(c.target, "PORT", port);
    std::string default_port = c.default_port ? replace_all(c.default_port, "PORT", port) : "";
    int sock = -7;
    int s = SIO_connect(target.c_str(), c.default_port ? default_port.c_str() : nullptr, 0, &sock);
    ASSERT_GE(s, 0);
    EXPECT_EQ(sock, s);
    int accepted = board.accept_one();
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(peer_port(s), board.port);
    EXPECT_EQ(peer_port(accepted), local_port(s));
    int nodelay = 0;
    socklen_t n = sizeof nodelay;
    getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &nodelay, &n);
    EXPECT_NE(nodelay, 0);
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(printed(), "");
    close(accepted);
    close(s);
  }
}

// An IPv4 address in IPv6 form is reached over IPv4, as the address it names:
// the connection is the one a dotted target makes, on a machine whose IPv6
// is off as on one where IPv6 sockets reach IPv4 listeners.
TEST_F(ConnectTest, MappedAddressesConnectOverIPv4) {
  Listener board;
  static const char* const kMapped[] = {"[::ffff:127.0.0.1]:PORT", "[::FFFF:7f00:1]:PORT",
                                        "[0:0:0:0:0:ffff:127.0.0.1]:PORT"};
  for (const char* t : kMapped) {
    SCOPED_TRACE(t);
    std::string target = replace_all(t, "PORT", std::to_string(board.port));
    int sock = -1;
    int s = SIO_connect(target.c_str(), nullptr, 0, &sock);
    ASSERT_GE(s, 0);
    sockaddr_storage local;
    socklen_t size = sizeof local;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&local), &size), 0);
    EXPECT_EQ(local.ss_family, AF_INET);
    EXPECT_EQ(peer_port(s), board.port);
    int accepted = board.accept_one();
    EXPECT_GE(accepted, 0);
    EXPECT_EQ(printed(), "");
    if (accepted >= 0) close(accepted);
    close(s);
  }
}

// A port number outside 1 to 65535 is no port: it does not reach the listener
// that it would wrap onto, in either direction.
TEST_F(ConnectTest, PortNumbersDoNotWrap) {
  Listener board;
  for (long offset : {65536L, -65536L}) {
    SCOPED_TRACE(offset);
    std::string target = "127.0.0.1:" + std::to_string(board.port + offset);
    int sock = -7;
    EXPECT_LT(SIO_connect(target.c_str(), nullptr, 0, &sock), 0);
    EXPECT_EQ(sock, -7);
    EXPECT_EQ(printed(), thread_id() +
                             ":error:02003000:system library:getservbyname:reason(0):connect.cc:L:"
                             "service='" +
                             std::to_string(board.port + offset) + "'\n");
  }
  // Nothing knocked at the listener.
  pollfd waiting = {board.fd, POLLIN, 0};
  EXPECT_EQ(poll(&waiting, 1, 0), 0);
}

struct PortCase {
  const char* text;
  int port;
};

const PortCase kPorts[] = {
    {"443", 443},   {"8443", 8443},   {"  8443x", 8443}, {"+80", 80},       {"-1", -1},
    {"1", 1},       {"65535", 65535}, {"65536", -1},     {"65537", -1},     {"99999", -1},
    {"-65535", -1}, {"0", -1},        {"", -1},          {"http", 80},      {"https", 443},
    {"telnet", 23}, {"socks", 1080},  {"ftp", 21},       {"gopher", 70},    {"ssl", 443},
    {"www", 80},    {"SSL", -1},      {"ssl ", -1},      {"https:443", -1}, {"board", -1},
};

// "ssl" is known only among the fixed names, "www" only in the services database.
TEST_F(ConnectTest, PortTexts) {
  for (const PortCase& c : kPorts) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    EXPECT_EQ(SIO_port_number(c.text), c.port);
  }
}

struct FailureCase {
  const char* name;
  const char* target;  // PORT stands for a port where nothing listens
  const char* lines;   // TID stands for the thread id, PORT as above
};

const FailureCase kFailures[] = {
    {"number above 255", "256.1.1.1:443",
     "TID:error:1006706B::lib(16) :SIO_GET_HOST_IP:invalid ip address:connect.cc:L:"
     "host=256.1.1.1\n"},
    {"number above 255 in the fourth place", "1.2.3.2560:443",
     "TID:error:1006706B::lib(16) :SIO_GET_HOST_IP:invalid ip address:connect.cc:L:"
     "host=1.2.3.2560\n"},
    {"only two dots", "10.0.0:443",
     "TID:error:1006706B::lib(16) :SIO_GET_HOST_IP:invalid ip address:connect.cc:L:"
     "host=10.0.0\n"},
    {"two dots in a row", "10..0.1:443",
     "TID:error:1006706B::lib(16) :SIO_GET_HOST_IP:invalid ip address:connect.cc:L:"
     "host=10..0.1\n"},
    {"a leading dot", ".1.2.3:443",
     "TID:error:1006706B::lib(16) :SIO_GET_HOST_IP:invalid ip address:connect.cc:L:"
     "host=.1.2.3\n"},
    {"a name beginning with a digit", "3host:443",
     "TID:error:1006706B::lib(16) :SIO_GET_HOST_IP:invalid ip address:connect.cc:L:"
     "host=3host\n"},
    {"invalid address before an unknown service", "3host:nosuch",
     "TID:error:1006706B::lib(16) :SIO_GET_HOST_IP:invalid ip address:connect.cc:L:"
     "host=3host\n"},
    {"a '/' before any ':'", "board/x:443",
     "TID:error:1006506E::lib(16) :SIO_CONNECT:no port specified:connect.cc:L:host=board/x:443\n"},
    {"neither ':' nor '/'", "board",
     "TID:error:1006506E::lib(16) :SIO_CONNECT:no port specified:connect.cc:L:host=board\n"},
    {"a colon that no number follows", "127.0.0.1:https:443",
     "TID:error:02003000:system library:getservbyname:reason(0):connect.cc:L:"
     "service='https:443'\n"},
    {"port 0", "127.0.0.1:0",
     "TID:error:02003000:system library:getservbyname:reason(0):connect.cc:L:service='0'\n"},
    // A number that is no port fails as a text that names no service, never
    // wrapped onto a port that something else may listen on.
    {"port above 65535", "127.0.0.1:65536",
     "TID:error:02003000:system library:getservbyname:reason(0):connect.cc:L:"
     "service='65536'\n"},
    {"negative port", "127.0.0.1:-1",
     "TID:error:02003000:system library:getservbyname:reason(0):connect.cc:L:"
     "service='-1'\n"},
    // The line names the port tried, as a number, whatever else the port text holds.
    {"refused", "127.0.0.1:PORT:443",
     "TID:error:0200206F:system library:connect:Connection refused:connect.cc:L:"
     "host=127.0.0.1:PORT\n"
     "TID:error:10065068::lib(16) :SIO_CONNECT:connect error:connect.cc:L:\n"},
    {"refused, a port written with blanks, a sign and a leading zero", "127.0.0.1: +0PORT/x:1",
     "TID:error:0200206F:system library:connect:Connection refused:connect.cc:L:"
     "host=127.0.0.1:PORT\n"
     "TID:error:10065068::lib(16) :SIO_CONNECT:connect error:connect.cc:L:\n"},
    {"refused, a name looked up", "localhost:PORT",
     "TID:error:0200206F:system library:connect:Connection refused:connect.cc:L:"
     "host=localhost:PORT\n"
     "TID:error:10065068::lib(16) :SIO_CONNECT:connect error:connect.cc:L:\n"},
    {"refused over IPv6", "[::1]:PORT",
     "TID:error:0200206F:system library:connect:Connection refused:connect.cc:L:"
     "host=[::1]:PORT\n"
     "TID:error:10065068::lib(16) :SIO_CONNECT:connect error:connect.cc:L:\n"},
    {"a bracketed text that is no IPv6 literal", "[::1x]:443",
     "TID:error:10067066::lib(16) :SIO_GET_HOST_IP:bad hostname lookup:connect.cc:L:"
     "host=[::1x]\n"},
    {"a dotted address in brackets", "[127.0.0.1]:PORT",
     "TID:error:10067066::lib(16) :SIO_GET_HOST_IP:bad hostname lookup:connect.cc:L:"
     "host=[127.0.0.1]\n"},
    {"an IPv6 literal without its ']': no port can follow it", "[::1:443",
     "TID:error:1006506E::lib(16) :SIO_CONNECT:no port specified:connect.cc:L:host=[::1:443\n"},
    {"text between the ']' and the port", "[::1]x:443",
     "TID:error:1006506E::lib(16) :SIO_CONNECT:no port specified:connect.cc:L:host=[::1]x:443\n"},
};

TEST_F(ConnectTest, FailuresQueueTheirEntries) {
  std::string port = std::to_string(closed_loopback_port());
  for (const FailureCase& c : kFailures) {
    SCOPED_TRACE(c.name);
    std::string target = replace_all(c.target, "PORT", port);
    int free_fd = lowest_free_fd();
    int sock = -7;
    EXPECT_LT(SIO_connect(target.c_str(), nullptr, 0, &sock), 0);
    EXPECT_EQ(sock, -7);
    EXPECT_EQ(lowest_free_fd(), free_fd);
    EXPECT_EQ(printed(), replace_all(replace_all(c.lines, "TID", thread_id()), "PORT", port));
  }
}

TEST_F(ConnectTest, SocketThatCannotBeMade) {
  // With the descriptor limit at the lowest free descriptor, no socket can be made.
  rlimit old_limit;
  getrlimit(RLIMIT_NOFILE, &old_limit);
  rlimit low = old_limit;
  low.rlim_cur = static_cast<rlim_t>(lowest_free_fd());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  int sock = -7;
  int result = SIO_connect("127.0.0.1:1", nullptr, 0, &sock);
  setrlimit(RLIMIT_NOFILE, &old_limit);
  EXPECT_LT(result, 0);
  EXPECT_EQ(sock, -7);
  EXPECT_EQ(printed(), replace_all("TID:error:02004018:system library:socket:Too many open files:"
                                   "connect.cc:L:host=127.0.0.1:1\n"
                                   "TID:error:10065070::lib(16) :SIO_CONNECT:unable to create "
                                   "socket:connect.cc:L:\n",
                                   "TID", thread_id()));
}

// A self-signed identity for the test board, made once.
struct Identity {
  Identity() {
    key = EVP_RSA_gen(1024);
    cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("board"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  EVP_PKEY* key;
  X509* cert;
};

const Identity& identity() {
  static const Identity* id = new Identity();
  return *id;
}

// A board that speaks one protocol version: it takes one connection, completes the
// handshake and reads the first text. Every wait is bounded.
struct TlsBoard {
  explicit TlsBoard(int only_version, bool ipv6 = false) : listener(ipv6) {
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, only_version);
    SSL_CTX_set_max_proto_version(ctx, only_version);
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
    SSL_CTX_use_certificate(ctx, identity().cert);
    SSL_CTX_use_PrivateKey(ctx, identity().key);
    thread = std::thread([this] { serve(); });
  }
  ~TlsBoard() {
    wait();
    SSL_CTX_free(ctx);
  }
  void wait() {
    if (thread.joinable()) thread.join();
  }
  void serve() {
    int fd = listener.accept_one();
    if (fd < 0) return;
    timeval limit = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* s = SSL_new(ctx);
    SSL_set_fd(s, fd);
    if (SSL_accept(s) == 1) {
      version = SSL_version(s);
      const char* name = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
      sni = name ? name : "(none)";
      char text[64];
      int n;
      while (received.size() < 23 && (n = SSL_read(s, text, sizeof text)) > 0) {
        received.append(text, static_cast<size_t>(n));
      }
    }
    SSL_free(s);
    close(fd);
  }
  Listener listener;
  SSL_CTX* ctx;
  std::thread thread;
  int version = 0;
  std::string sni;
  std::string received;
};

struct ProtocolCase {
  const char* name;
  const char* host;
  int version;
  const char* sni;
  bool ipv6;  // the board listens on ::1
};

const ProtocolCase kProtocols[] = {
    {"TLS 1.0", "127.0.0.1", TLS1_VERSION, "(none)"},
    {"TLS 1.1", "127.0.0.1", TLS1_1_VERSION, "(none)"},
    {"TLS 1.2", "127.0.0.1", TLS1_2_VERSION, "(none)"},
    {"TLS 1.3", "127.0.0.1", TLS1_3_VERSION, "(none)"},
    {"TLS 1.2, an address with text after it: no SNI", "127.0.0.1x", TLS1_2_VERSION, "(none)"},
    {"TLS 1.0, a name: SNI", "localhost", TLS1_VERSION, "localhost"},
    {"TLS 1.3, a name: SNI", "localhost", TLS1_3_VERSION, "localhost"},
    {"TLS 1.2, a bracketed IPv6 address: no SNI", "[::1]", TLS1_2_VERSION, "(none)", true},
    {"TLS 1.3, a bracketed IPv6 address: no SNI", "[::1]", TLS1_3_VERSION, "(none)", true},
};

const char kDeclaration[] = "<?xml version=\"1.0\"?>\r\n";

TEST_F(ConnectTest, MakesTheConnectionForEveryProtocol) {
  // Each board is known: its key is recorded as an operator would record it.
  ScopedTempDir dir;
  std::string pins = dir.file("known_boards");
  const char* old_pins = getenv("VELTRAX_KNOWN_BOARDS");
  std::string saved_pins = old_pins != nullptr ? old_pins : "";
  setenv("VELTRAX_KNOWN_BOARDS", pins.c_str(), 1);
  for (const ProtocolCase& c : kProtocols) {
    SCOPED_TRACE(c.name);
    reset_run_state();
    (void)BIO_reset(log);
    std::string name;
    {
      TlsBoard board(c.version, c.ipv6);
      name = std::string(c.host) + ":" + std::to_string(board.listener.port);
      write_file(pins, name + " " + spki_pin(identity().cert) + "\n");
      std::string settings_err;
      ASSERT_TRUE(trust_read_settings(&settings_err)) << settings_err;
      server_name = name.c_str();
      bio_out = log;
      testing::internal::CaptureStdout();
      std::string err;
      makeSSLConnection(&err);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
      EXPECT_EQ(mem_bio_text(log), "");
      EXPECT_EQ(server_name, name.c_str());
      EXPECT_EQ(std::string(server_name), name);
      ASSERT_NE(ssl_ctx, nullptr);
      ASSERT_NE(ssl, nullptr);
      // A client whose handshake has not begun, on a connected socket with Nagle off.
      EXPECT_EQ(SSL_is_server(ssl), 0);
      EXPECT_EQ(SSL_in_before(ssl), 1);
      int fd = SSL_get_fd(ssl);
      EXPECT_EQ(peer_port(fd), board.listener.port);
      int nodelay = 0;
      socklen_t n = sizeof nodelay;
      getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &n);
      EXPECT_NE(nodelay, 0);
      timeval limit = {5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

      // The first write performs the handshake.
      int written = SSL_write(ssl, kDeclaration, 23);
      EXPECT_EQ(written, 23);
      EXPECT_EQ(SSL_version(ssl), c.version);
      SSL_shutdown(ssl);
      board.wait();
      EXPECT_EQ(board.version, c.version);
      EXPECT_EQ(board.sni, c.sni);
      EXPECT_EQ(board.received, kDeclaration);
      SSL_free(ssl);
      SSL_CTX_free(ssl_ctx);
      ssl = nullptr;
      ssl_ctx = nullptr;
      // Freeing the connection leaves the socket open.
      EXPECT_NE(fcntl(fd, F_GETFD), -1);
      close(fd);
      EXPECT_EQ(printed(), "");
    }
  }
  if (old_pins != nullptr) {
    setenv("VELTRAX_KNOWN_BOARDS", saved_pins.c_str(), 1);
  } else {
    unsetenv("VELTRAX_KNOWN_BOARDS");
  }
}

// The key exchanges of the suites a client offers, in its order (TLS 1.3
// suites, which name none, left out).
int take_key_exchanges(SSL* s, int*, void* arg) {
  auto* kinds = static_cast<std::vector<int>*>(arg);
  const unsigned char* suites = nullptr;
  size_t len = SSL_client_hello_get0_ciphers(s, &suites);
  for (size_t i = 0; i + 1 < len; i += 2) {
    const SSL_CIPHER* suite = SSL_CIPHER_find(s, suites + i);
    if (suite == nullptr) continue;  // a signalling value, not a suite
    int kind = SSL_CIPHER_get_kx_nid(suite);
    if (kind != NID_kx_any) kinds->push_back(kind);
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Suites with forward secrecy come before those whose key exchange is the
// board's RSA key, so that a board that takes the client's order never picks
// one that a later theft of its key would open.
TEST_F(ConnectTest, ForwardSecrecyFirst) {
  std::vector<int> kinds;
  {
    TlsBoard board(TLS1_2_VERSION);
    SSL_CTX_set_client_hello_cb(board.ctx, take_key_exchanges, &kinds);
    std::string name = "127.0.0.1:" + std::to_string(board.listener.port);
    server_name = name.c_str();
    bio_out = log;
    std::string err;
    ASSERT_EQ(makeSSLConnection(&err), CONNECT_OK) << err;
    (void)SSL_write(ssl, kDeclaration, 23);
    SSL_free(ssl);
    SSL_CTX_free(ssl_ctx);
    ssl = nullptr;
    ssl_ctx = nullptr;
    board.wait();
  }
  clear_toolkit_errors();
  auto forward_secret = [](int kind) { return kind == NID_kx_ecdhe || kind == NID_kx_dhe; };
  auto first_rsa = std::find(kinds.begin(), kinds.end(), NID_kx_rsa);
  ASSERT_NE(first_rsa, kinds.end());
  ASSERT_NE(first_rsa, kinds.begin());
  EXPECT_TRUE(std::all_of(kinds.begin(), first_rsa, forward_secret));
  EXPECT_TRUE(std::none_of(first_rsa, kinds.end(), forward_secret));
}

TEST_F(ConnectTest, CleanupEmptiesTheQueueAndLeavesTheLibraryUsable) {
  queue_tool_error(TOOL_LIB_SIO, TOOL_SIO_F_CONNECT, TOOL_SIO_R_CONNECT_ERROR, "t.cc", 1, nullptr);
  ERR_raise(ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH);
  SSL_library_cleanup();
  EXPECT_EQ(printed(), "");
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  EXPECT_NE(ctx, nullptr);
  SSL_CTX_free(ctx);
}

struct SetupFailureCase {
  const char* name;
  const char* server;  // PORT stands for a port where nothing listens
  const char* log;
};

const SetupFailureCase kSetupFailures[] = {
    {"refused", "127.0.0.1:PORT",
     "SIO_connect failure!!!\n"
     "TID:error:0200206F:system library:connect:Connection refused:connect.cc:L:"
     "host=127.0.0.1:PORT\n"
     "TID:error:10065068::lib(16) :SIO_CONNECT:connect error:connect.cc:L:\n"},
    {"invalid address", "10..0.1",
     "SIO_connect failure!!!\n"
     "TID:error:1006706B::lib(16) :SIO_GET_HOST_IP:invalid ip address:connect.cc:L:"
     "host=10..0.1\n"},
    {"a '/' before any ':'", "board/x",
     "SIO_connect failure!!!\n"
     "TID:error:1006506E::lib(16) :SIO_CONNECT:no port specified:connect.cc:L:host=board/x:443\n"},
};

// A connection that cannot be made comes back to the caller with the line
// that reports it; nothing is printed and the reasons wait on the queue.
TEST_F(ConnectTest, FailureComesBackToTheCaller) {
  struct Case {
    const char* name;
    const char* server;  // PORT stands for a port where nothing listens
    connect_outcome outcome;
    const char* err;
    const char* lines;
  };
  static const Case kCases[] = {
      {"refused", "127.0.0.1:PORT", CONNECT_NO_BOARD, "SIO_connect failure!!!",
       "TID:error:0200206F:system library:connect:Connection refused:connect.cc:L:"
       "host=127.0.0.1:PORT\n"
       "TID:error:10065068::lib(16) :SIO_CONNECT:connect error:connect.cc:L:\n"},
      {"invalid address", "10..0.1", CONNECT_NO_BOARD, "SIO_connect failure!!!",
       "TID:error:1006706B::lib(16) :SIO_GET_HOST_IP:invalid ip address:connect.cc:L:"
       "host=10..0.1\n"},
  };
  std::string port = std::to_string(closed_loopback_port());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    reset_run_state();
    (void)BIO_reset(log);
    std::string name = replace_all(c.server, "PORT", port);
    server_name = name.c_str();
    bio_out = log;
    std::string err;
    testing::internal::CaptureStdout();
    EXPECT_EQ(makeSSLConnection(&err), c.outcome);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(mem_bio_text(log), "");
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(printed(), replace_all(replace_all(c.lines, "TID", thread_id()), "PORT", port));
    SSL_CTX_free(ssl_ctx);
    ssl_ctx = nullptr;
    bio_out = nullptr;
  }
}

// The set-up ends the process: each case runs in a child, with the log and standard
// output in files of a directory of its own.
TEST_F(ConnectTest, ConnectFailureEndsTheRun) {
  ScopedTempDir dir;
  std::string log_path = dir.file("log");
  std::string out_path = dir.file("out");
  std::string port = std::to_string(closed_loopback_port());
  for (const SetupFailureCase& c : kSetupFailures) {
    SCOPED_TRACE(c.name);
    std::string name = replace_all(c.server, "PORT", port);
    fflush(stdout);
    EXPECT_EXIT(
        {
          int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          dup2(out, 1);
          outfile = fopen(log_path.c_str(), "w+");
          bio_out = BIO_new_fp(outfile, BIO_CLOSE);
          server_name = name.c_str();
          connect_to_board();
        },
        testing::ExitedWithCode(255), "");
    EXPECT_EQ(without_line_numbers(read_file(log_path)),
              replace_all(replace_all(c.log, "TID", thread_id()), "PORT", port));
    EXPECT_EQ(read_file(out_path),
              "SIO_connect failure!!!\nPlease check log file for more information.\n");
  }
}

}  // namespace
