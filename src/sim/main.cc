// orvid-sim: a TLS server that plays an ORVID board for tests, demos and dry runs.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim.h"

namespace {

// Reads the whole rules file into rules; false after the message on stderr.
bool load_rules() {
  if (settings.rules_file.empty()) return true;
  FILE* f = fopen(settings.rules_file.c_str(), "rb");
  if (f == nullptr) {
    fprintf(stderr, "orvid-sim: cannot read the rules file '%s': %s\n", settings.rules_file.c_str(),
            strerror(errno));
    return false;
  }
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  fclose(f);
  std::string err;
  if (!parse_rules(text, &rules, &err)) {
    fprintf(stderr, "orvid-sim: %s: %s\n", settings.rules_file.c_str(), err.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int status = parse_sim_args(argc, argv);
  if (status >= 0) return status;
  if (!load_rules()) return SIM_BAD_CONFIG;
  std::string err;
  bool bad_config = false;
  SSL_CTX* ctx = make_server_context(&err, &bad_config);
  if (ctx == nullptr) {
    fprintf(stderr, "orvid-sim: %s\n", err.c_str());
    return bad_config ? SIM_BAD_CONFIG : SIM_START_FAILED;
  }
  if (!open_transcript(&err)) {
    fprintf(stderr, "orvid-sim: %s\n", err.c_str());
    SSL_CTX_free(ctx);
    return SIM_BAD_CONFIG;
  }
  status = run_server(ctx);
  close_transcript();
  SSL_CTX_free(ctx);
  return status;
}
