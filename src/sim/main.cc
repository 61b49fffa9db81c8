// orvid-sim: a TLS server that plays an ORVID board for tests, demos and dry runs.
#include <signal.h>

#include <cstdio>
#include <string>

#include "args.h"
#include "boards.h"
#include "listener.h"
#include "rules.h"
#include "tls.h"
#include "transcript.h"

// Prepares settings, rules, TLS context, boards and transcript in turn, returning early when a
// step ends the run, then serves.
int main(int argc, char** argv) {
  // Otherwise a write to a connection its peer has closed could kill the whole process.
  signal(SIGPIPE, SIG_IGN);
  int status = parse_sim_args(argc, argv);
  // Negative means carry on; zero or more is the exit status.
  if (status >= 0) return status;
  if (!settings.rules_file.empty() && !load_rules(settings.rules_file)) return SIM_BAD_CONFIG;
  std::string err;
  bool bad_config = false;
  ssl_ctx_ptr ctx = make_server_context(&err, &bad_config);
  if (ctx == nullptr) {
    fprintf(stderr, "orvid-sim: %s\n", err.c_str());
    return bad_config ? SIM_BAD_CONFIG : SIM_START_FAILED;
  }
  if (!make_boards(ctx.get(), &err)) {
    fprintf(stderr, "orvid-sim: %s\n", err.c_str());
    return SIM_START_FAILED;
  }
  if (!open_transcript(&err)) {
    fprintf(stderr, "orvid-sim: %s\n", err.c_str());
    return SIM_BAD_CONFIG;
  }
  // Only lent: ctx outlives the workers, which are joined before this returns.
  status = run_server(ctx.get());
  close_transcript();
  return status;
}
