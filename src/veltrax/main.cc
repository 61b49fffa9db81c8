// veltrax: plays a script of QUARN commands to an ORVID board over TLS.
#include <csignal>

#include "run.h"

int main(int argc, char** argv) {
  // A write to a board that has closed the connection must fail, not end the
  // process before the error can be reported.
  signal(SIGPIPE, SIG_IGN);
  return veltrax_main(argc, argv);
}
