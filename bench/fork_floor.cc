// The floor of the fork engine's benchmark: the least a fleet can do that
// plays each board in a fresh process forked from a prepared one. The
// prepared processes make the tool's TLS context once and draw from the
// random generator once; each board's process then makes the same TCP
// connection and TLS handshake as the tool, writes the XML declaration and
// the bench's commands from memory, reads one reply for each, and ends. It
// scans no script, checks no certificate, parses no reply and writes no log
// or result. The boards are shared among one forking process for every four
// CPUs, as the fork engine's helpers share them.
//
//   fork-floor BOARDS_FILE JOBS
//
// Prints "boards N seconds S": the boards played and the wall time. The
// CPU of every process is what the caller's `time` reports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tool_context.h"

namespace {

constexpr char kDeclaration[] = "<?xml version=\"1.0\"?>\r\n";
constexpr const char* kCommands[] = {"<GET_FW_VERSION/>\n", "<SET_POWER STATE=\"on\"/>\n",
                                     "<END_QUARN/>\n"};

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The boards of a file of "host:port" lines, IPv4 only.
std::vector<sockaddr_in> read_boards(const char* path) {
  std::vector<sockaddr_in> boards;
  FILE* f = fopen(path, "r");
  if (f == nullptr) return boards;
  char line[256];
  while (fgets(line, sizeof line, f) != nullptr) {
    char* colon = strrchr(line, ':');
    if (colon == nullptr) continue;
    *colon = '\0';
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(strtol(colon + 1, nullptr, 10)));
    if (inet_pton(AF_INET, line, &to.sin_addr) == 1) boards.push_back(to);
  }
  fclose(f);
  return boards;
}

// One board's session, in its own process: true when every command had
// its reply.
bool play(SSL_CTX* ctx, const sockaddr_in& to) {
  int s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return false;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, s);
  bool ok = SSL_connect(ssl) == 1 &&
            SSL_write(ssl, kDeclaration, static_cast<int>(sizeof kDeclaration - 1)) > 0;
  char reply[2048];
  for (const char* command : kCommands) {
    ok = ok && SSL_write(ssl, command, static_cast<int>(strlen(command))) > 0 &&
         SSL_read(ssl, reply, sizeof reply) > 0;
  }
  SSL_shutdown(ssl);
  return ok;
}

// Forks a process for each board of boards[first], boards[first + step], ...,
// jobs of them at once; the number that failed.
long fork_each(SSL_CTX* ctx, const std::vector<sockaddr_in>& boards, size_t first, size_t step,
               long jobs) {
  long running = 0;
  long failed = 0;
  for (size_t i = first;; i += step) {
    while (running > 0 && (running >= jobs || i >= boards.size())) {
      int status = 0;
      if (wait(&status) < 0) {
        // No child is left to wait for, whatever the count says.
        running = 0;
        break;
      }
      running--;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed++;
    }
    if (i >= boards.size()) return failed;
    pid_t pid = fork();
    if (pid == 0) _exit(play(ctx, boards[i]) ? 0 : 1);
    if (pid < 0) {
      failed++;
    } else {
      running++;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc != 3) {
    fputs("usage: fork-floor BOARDS_FILE JOBS\n", stderr);
    return 2;
  }
  std::vector<sockaddr_in> boards = read_boards(argv[1]);
  long jobs = strtol(argv[2], nullptr, 10);
  SSL_CTX* ctx = make_tool_context();
  unsigned char draw[16];
  if (boards.empty() || jobs < 1 || ctx == nullptr || RAND_bytes(draw, sizeof draw) != 1) {
    fputs("fork-floor: no boards, no jobs or no TLS context\n", stderr);
    return 1;
  }
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  size_t forkers = static_cast<size_t>(std::clamp((cpus + 3) / 4, 1L, 8L));
  long jobs_each = std::max(1L, jobs / static_cast<long>(forkers));
  double start = now_s();
  for (size_t k = 0; k < forkers; k++) {
    if (fork() == 0) _exit(fork_each(ctx, boards, k, forkers, jobs_each) == 0 ? 0 : 1);
  }
  bool ok = true;
  int status = 0;
  while (wait(&status) > 0) ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  printf("boards %zu seconds %.3f\n", boards.size(), now_s() - start);
  return ok ? 0 : 1;
}
