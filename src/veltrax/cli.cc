// The command line: the four options, the usage text and the board's address.
#include "cli.h"

#include <cstdlib>

#include "exit_status.h"
#include "globals.h"
#include "messages.h"
#include "run.h"

void Usage(const char* name, int status) {
  stderr_only("VELTRAX v.1.0.a.128\n");
  stderr_only("Usage\n%s -s [servername|ipaddress] -l [logfilename] -f [input filename] -v\n",
              name);
  stderr_only(
      "Where:\n\tservername is the DNS name of target server.\n"
      "\tipaddress is the IP Address of the target server.\n"
      "\t\tDO NOT USE this switch if launching from DELVANE.\n\n"
      "\tlogfilename is the name of the file to log all output to.\n"
      "\t\tDO NOT USE this switch if launching from DELVANE.\n\n"
      "\tinput filename is the filename conatining the TORV Commands\n\n"
      "\t-v Enables verbose message logging. By default, only errors are logged.\n");
  end_process(status);
}

namespace {

// The option letter: the argument's second character, with only A to Z folded.
char option_letter(const char* arg) {
  char c = arg[1];
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of an option that takes one: the whole next argument, whatever
// it holds. An option with nothing after it is a malformed command line.
const char* option_value(int argc, char** argv, int* i) {
  if (*i + 1 >= argc) Usage(app_name, STATUS_USAGE);
  return argv[++*i];
}

}  // namespace

void checkArgs(int argc, char** argv) {
  if (argc < 2) Usage(app_name, STATUS_USAGE);
  bool server_named = false;
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (arg[0] != '-' && arg[0] != '/') Usage(app_name, STATUS_USAGE);
    switch (option_letter(arg)) {
      case 'f':
        inputfilename = option_value(argc, argv, &i);
        break;
      case 'l':
        log_file = option_value(argc, argv, &i);
        log_seen = 1;
        break;
      case 's':
        server_name = option_value(argc, argv, &i);
        server_named = true;
        break;
      case 'v':
        verbose = 1;
        break;
      case 'h':
      case '?':
        Usage(app_name, STATUS_OK);
      default:
        Usage(app_name, STATUS_USAGE);
    }
  }
  if (server_named) return;
  server_name = getenv("DEVICEIPADDRESS0");
  if (server_name == nullptr) {
    console_only("Server Address not in Environment or no server name included on command line!\n");
    end_process(STATUS_START_FAILED);
  }
}
