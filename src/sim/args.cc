// The simulator's command line: its options, their values and the usage text.
#include "args.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "numbers.h"

// Turns the words of argv into the one global settings object and a status for the caller.
// parse_sim_args walks the words with getopt_long; an option either stores its value in settings
// or ends the parse at once with a status. Rules that tie two options together are checked after
// the loop, so the order of the options on the command line does not matter to them. A result of
// -1 means go on; after any other result settings may be half filled, since nothing stored earlier
// is undone.
sim_settings settings;

namespace {

// The defaults and ranges here are plain text, so they must be kept in step by hand with the
// initial values in sim_settings and the limits in parse_sim_args.
const char kUsage[] =
    "usage: orvid-sim [options]\n"
    "A TLS server that plays an ORVID board: it takes the XML declaration without\n"
    "answering it and answers every later record with one reply record.\n"
    "\n"
    "  --address ADDR         listen on ADDR, an IPv4 or IPv6 address (default 127.0.0.1)\n"
    "  --port N               listen on port N; 0 picks a free one (default 0)\n"
    "  --cert FILE            certificate (PEM, may hold a chain); needs --key\n"
    "  --key FILE             private key of --cert (PEM)\n"
    "  --key-type ec|rsa      key of the self-signed certificate made at start\n"
    "                         without --cert: ECDSA P-256 (ec, default) or RSA 2048\n"
    "  --tls RANGE            protocol versions: 1.0, 1.1, 1.2, 1.3 or a range such\n"
    "                         as 1.0-1.2 (default 1.0-1.3)\n"
    "  --ciphers LIST         cipher list for TLS 1.2 and older (TLS library syntax)\n"
    "  --ciphersuites LIST    cipher suites for TLS 1.3 (TLS library syntax)\n"
    "  --rules FILE           rules that pick the reply to each command\n"
    "  --transcript FILE      write every connection, record and reply to FILE\n"
    "  --close-on-accept      close every connection right after the TCP accept\n"
    "  --reset-in-handshake   reset every connection once the client's hello is in\n"
    "  --ssl3-only            answer every hello as a board that speaks only SSL 3.0\n"
    "  --max-connections N    accept N connections (on each board), then exit once\n"
    "                         they have ended\n"
    "  --boards N             serve N boards, each on a free port with a key of its own\n"
    "  --boards-file FILE     write the boards' ADDR:PORT to FILE, one a line\n"
    "  --known-boards FILE    write the boards' pins to FILE, as the tool's pin file\n"
    "  --stats FILE           keep the count of open sessions in FILE\n"
    "  --help                 show this text\n"
    "  --version              show the version\n"
    "\n"
    "When ready it prints one line on standard output:\n"
    "  orvid-sim ready address=ADDR port=N pin=sha256//BASE64\n"
    "or, with --boards:\n"
    "  orvid-sim ready address=ADDR boards=N\n";

// The values start at 1000, above any character code, so that none can equal the ':' or '?' that
// getopt_long returns into the same switch.
enum option_id {
  OPT_ADDRESS = 1000,
  OPT_PORT,
  OPT_CERT,
  OPT_KEY,
  OPT_KEY_TYPE,
  OPT_TLS,
  OPT_CIPHERS,
  OPT_CIPHERSUITES,
  OPT_RULES,
  OPT_TRANSCRIPT,
  OPT_CLOSE_ON_ACCEPT,
  OPT_RESET_IN_HANDSHAKE,
  OPT_SSL3_ONLY,
  OPT_MAX_CONNECTIONS,
  OPT_BOARDS,
  OPT_BOARDS_FILE,
  OPT_KNOWN_BOARDS,
  OPT_STATS,
  OPT_HELP,
  OPT_VERSION
};

// The null flag in each entry makes getopt_long return the option's id. The entry of zeros ends
// the table and must stay last. getopt_long also takes a unique prefix such as --trans, while an
// exact name wins over a longer one, so --key is not confused with --key-type.
const struct option kOptions[] = {
    {"address", required_argument, nullptr, OPT_ADDRESS},
    {"port", required_argument, nullptr, OPT_PORT},
    {"cert", required_argument, nullptr, OPT_CERT},
    {"key", required_argument, nullptr, OPT_KEY},
    {"key-type", required_argument, nullptr, OPT_KEY_TYPE},
    {"tls", required_argument, nullptr, OPT_TLS},
    {"ciphers", required_argument, nullptr, OPT_CIPHERS},
    {"ciphersuites", required_argument, nullptr, OPT_CIPHERSUITES},
    {"rules", required_argument, nullptr, OPT_RULES},
    {"transcript", required_argument, nullptr, OPT_TRANSCRIPT},
    {"close-on-accept", no_argument, nullptr, OPT_CLOSE_ON_ACCEPT},
    {"reset-in-handshake", no_argument, nullptr, OPT_RESET_IN_HANDSHAKE},
    {"ssl3-only", no_argument, nullptr, OPT_SSL3_ONLY},
    {"max-connections", required_argument, nullptr, OPT_MAX_CONNECTIONS},
    {"boards", required_argument, nullptr, OPT_BOARDS},
    {"boards-file", required_argument, nullptr, OPT_BOARDS_FILE},
    {"known-boards", required_argument, nullptr, OPT_KNOWN_BOARDS},
    {"stats", required_argument, nullptr, OPT_STATS},
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0}};

// One protocol version as written on the command line: 1.0 to 1.3.
int parse_version(const std::string& text) {
  // The match is exact, so "1" or "TLS1.2" gives 0. The constants are nonzero and rise with the
  // version, which lets parse_range use 0 for unknown and compare two versions as numbers.
  if (text == "1.0") return TLS1_VERSION;
  if (text == "1.1") return TLS1_1_VERSION;
  if (text == "1.2") return TLS1_2_VERSION;
  if (text == "1.3") return TLS1_3_VERSION;
  return 0;
}

// "1.2" or "1.0-1.2"; false for an unknown version or a reversed range.
bool parse_range(const char* text, int* lo, int* hi) {
  std::string s = text;
  size_t dash = s.find('-');
  // "1.0-1.2" has its dash at 3 and splits into "1.0" and "1.2"; without a dash both ends are the
  // whole text, so "1.2" allows that version alone. "1.2-" leaves an empty last part, which
  // parse_version turns into 0.
  std::string first = dash == std::string::npos ? s : s.substr(0, dash);
  std::string last = dash == std::string::npos ? s : s.substr(dash + 1);
  int a = parse_version(first);
  int b = parse_version(last);
  // The outputs are written only after this test, so a refused range such as "1.2-1.0" leaves the
  // caller's values as they were.
  if (a == 0 || b == 0 || a > b) return false;
  *lo = a;
  *hi = b;
  return true;
}

// The most boards one simulator serves: each takes a descriptor and a port.
constexpr long long kMostBoards = 100000;

// A fleet's boards are found through the boards file, each on a port of its
// own: -1 when the settings allow that, else the status after the message.
int check_fleet() {
  if (settings.boards == 0) return -1;
  if (settings.boards_file.empty()) {
    fprintf(stderr, "orvid-sim: --boards needs --boards-file, which tells the boards' ports\n");
    return SIM_BAD_CONFIG;
  }
  // Port 0 is also the default, so an explicit --port 0 passes together with --boards.
  if (settings.port != 0) {
    fprintf(stderr, "orvid-sim: --port goes with one board; with --boards each gets a free port\n");
    return SIM_BAD_CONFIG;
  }
  return -1;
}

// Reports a bad option value on stderr; the status to exit with.
int bad_option(const char* name, const char* value, const char* why) {
  fprintf(stderr, "orvid-sim: bad value '%s' for --%s: %s\n", value, name, why);
  return SIM_BAD_CONFIG;
}

}  // namespace

void print_sim_usage(FILE* out) {
  fputs(kUsage, out);
}

int parse_sim_args(int argc, char** argv) {
  // Keeps getopt_long from printing messages of its own; the cases below print them under the
  // simulator's name.
  opterr = 0;
  optind = 1;
  long long n = 0;
  for (;;) {
    // Kept for the default case, which needs to know whether this call moved optind.
    int prev = optind;
    // The short option string holds no letters; its leading ':' makes a missing value come back as
    // ':' instead of '?', so the two get different messages.
    int c = getopt_long(argc, argv, ":", kOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case OPT_ADDRESS:
        settings.address = optarg;
        break;
      case OPT_PORT:
        // The range is checked before the cast, so n fits an int. The same holds for
        // --max-connections, whose upper limit stays below the largest 32-bit int.
        if (!parse_number(optarg, 0, 65535, &n))
          return bad_option("port", optarg, "not 0 to 65535");
        settings.port = static_cast<int>(n);
        break;
      case OPT_CERT:
        settings.cert_file = optarg;
        break;
      case OPT_KEY:
        settings.key_file = optarg;
        break;
      case OPT_KEY_TYPE:
        if (strcmp(optarg, "ec") == 0) {
          settings.rsa_key = false;
        } else if (strcmp(optarg, "rsa") == 0) {
          settings.rsa_key = true;
        } else {
          return bad_option("key-type", optarg, "not ec or rsa");
        }
        break;
      case OPT_TLS:
        if (!parse_range(optarg, &settings.min_version, &settings.max_version)) {
          return bad_option("tls", optarg, "not 1.0, 1.1, 1.2, 1.3 or a rising range of them");
        }
        break;
      case OPT_CIPHERS:
        settings.ciphers = optarg;
        break;
      case OPT_CIPHERSUITES:
        settings.ciphersuites = optarg;
        break;
      case OPT_RULES:
        settings.rules_file = optarg;
        break;
      case OPT_TRANSCRIPT:
        settings.transcript_file = optarg;
        break;
      case OPT_CLOSE_ON_ACCEPT:
        settings.close_on_accept = true;
        break;
      case OPT_RESET_IN_HANDSHAKE:
        settings.reset_in_handshake = true;
        break;
      case OPT_SSL3_ONLY:
        settings.ssl3_only = true;
        break;
      case OPT_MAX_CONNECTIONS:
        if (!parse_number(optarg, 1, 1000000000, &n)) {
          return bad_option("max-connections", optarg, "not a number from 1");
        }
        settings.max_connections = static_cast<int>(n);
        break;
      case OPT_BOARDS:
        // The message spells out the limit, so it has to change along with kMostBoards.
        if (!parse_number(optarg, 1, kMostBoards, &n)) {
          return bad_option("boards", optarg, "not a number from 1 to 100000");
        }
        settings.boards = static_cast<long>(n);
        break;
      case OPT_BOARDS_FILE:
        settings.boards_file = optarg;
        break;
      case OPT_KNOWN_BOARDS:
        settings.known_boards_file = optarg;
        break;
      case OPT_STATS:
        settings.stats_file = optarg;
        break;
      // Ends the parse here, so words after --help are not looked at, while a bad option before it
      // has already been reported.
      case OPT_HELP:
        print_sim_usage(stdout);
        return SIM_OK;
      case OPT_VERSION:
        printf("orvid-sim %s\n", VELTRAX_VERSION);
        return SIM_OK;
      // A value can only be missing when the option is the last word; optind has already passed
      // it, hence the - 1.
      case ':':
        fprintf(stderr, "orvid-sim: option '%s' needs a value\n", argv[optind - 1]);
        return SIM_BAD_CONFIG;
      // With "--bogus" as the first word optind goes from 1 to 2 and argv[1] is printed; with
      // "-xy" it still is 1 after the x, so prev picks the same word.
      default:
        // The unknown word is the last one getopt_long stepped over, or the one
        // it stands on inside a cluster of short options.
        fprintf(stderr, "orvid-sim: unknown option '%s'\n",
                argv[optind > prev ? optind - 1 : prev]);
        return SIM_BAD_CONFIG;
    }
  }
  // What is left are words that are no option, including those after "--".
  if (optind < argc) {
    fprintf(stderr, "orvid-sim: unexpected argument '%s'\n", argv[optind]);
    return SIM_BAD_CONFIG;
  }
  // step_hello tests the reset first, so with both set the SSL 3.0 answer would never go out.
  if (settings.reset_in_handshake && settings.ssl3_only) {
    fprintf(stderr, "orvid-sim: --reset-in-handshake and --ssl3-only exclude each other\n");
    return SIM_BAD_CONFIG;
  }
  // True when exactly one of the two is set; an empty value counts as not given.
  if (settings.cert_file.empty() != settings.key_file.empty()) {
    fprintf(stderr, "orvid-sim: --cert and --key go together\n");
    return SIM_BAD_CONFIG;
  }
  return check_fleet();
}
