// veltrax-fleet's command line: GNU-style options, the two operands, and the
// time-outs that each child is handed.
#include "args.h"

#include <getopt.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fleet.h"
#include "numbers.h"
#include "report.h"

// Printed with fputs, not as a printf format, so a per cent sign stands single here while the
// messages of bad_usage double it. The defaults quoted for the time-outs repeat
// kDefaultConnectTimeout and kDefaultReplyTimeout, and the option names repeat kOptions: a change
// to one must be made in both places.
const char fleet_usage_text[] =
    "Usage: veltrax-fleet [OPTIONS] BOARDS SCRIPT\n"
    "   or: veltrax-fleet --keyscan [--record] [OPTIONS] BOARDS\n"
    "Play SCRIPT on every board that BOARDS lists, one veltrax run per board.\n"
    "\n"
    "BOARDS holds one board a line, as veltrax -s takes it; blank lines and\n"
    "comments (from a '#') are ignored; \"-\" reads the list from standard input.\n"
    "\n"
    "  -j, --jobs=N             play at most N boards at once (default 64)\n"
    "      --logs=DIR           write each board's log and the run's records\n"
    "                           into DIR (default: a new directory of its own,\n"
    "                           ./veltrax-runs/YYYYMMDD-HHMMSS)\n"
    "      --json=FILE          write a copy of the JSON lines to FILE\n"
    "      --failed=FILE        write a copy of the list of the boards that did\n"
    "                           not succeed to FILE, in the BOARDS format\n"
    "      --connect-timeout=S  seconds to make each connection (default\n"
    "                           VELTRAX_CONNECT_TIMEOUT, else 10; 0: no limit)\n"
    "      --reply-timeout=S    seconds for each reply (default\n"
    "                           VELTRAX_REPLY_TIMEOUT, else 120; 0: no limit)\n"
    "      --retries=N          try a board again, up to N times, when its\n"
    "                           connection could not be made (default 0)\n"
    "      --retry-delay=S      seconds before such a try (default 5)\n"
    "      --progress=WHEN      a progress line on standard error: auto (on a\n"
    "                           terminal), always or never (default auto)\n"
    "      --values=FILE        the values of the script's ${NAME} places, for\n"
    "                           every board (over those of VELTRAX_VALUES)\n"
    "      --values-dir=DIR     a board's own values in DIR/BOARD, when present,\n"
    "                           over the common ones name by name\n"
    "      --engine=ENGINE      how each board is played: fork (from a helper\n"
    "                           process that has made ready what every run\n"
    "                           shares) or exec (a veltrax started per board);\n"
    "                           default fork\n"
    "      --check              play nothing: check the script, and that every\n"
    "                           ${NAME} has a value for every board; print\n"
    "                           each problem\n"
    "      --canary=N           play the first N boards first; start the rest\n"
    "                           only when every one of them ended ok\n"
    "      --max-failures=N     start no further board once N boards (or P%\n"
    "      --max-failures=P%    of the listed boards) did not succeed\n"
    "      --rate=R             start at most R boards a second (0.5: one\n"
    "                           every 2 s), under --jobs as well\n"
    "      --unreached=FILE     write the boards to which no command was\n"
    "                           written to FILE, in the BOARDS format: the\n"
    "                           list that is safe to play again\n"
    "      --resume=FILE        skip each board whose last line in FILE (the\n"
    "                           --json of an earlier run) says ok or skipped\n"
    "      --list-all           list every board that did not succeed in the\n"
    "                           summary, instead of at most 10 of each reason\n"
    "      --keyscan            play nothing: complete the TLS handshake with every\n"
    "                           board, send it nothing, and print its key as a\n"
    "                           line of the known-boards file; changed keys and\n"
    "                           the summary go to standard error\n"
    "      --record             with --keyscan, add the keys of boards recorded\n"
    "                           nowhere to the known-boards file, and print none\n"
    "  -h, --help               show this text\n"
    "  -V, --version            show the version\n"
    "\n"
    "Every run first checks the script as --check does, and plays no board\n"
    "when it finds a problem.\n"
    "\n"
    "Examples:\n"
    "  veltrax-fleet --canary=3 --max-failures=5% --rate=10 rack.txt update.xml\n"
    "  veltrax-fleet --json=run.json --unreached=again.txt rack.txt update.xml\n"
    "  veltrax-fleet --resume=run.json --json=run2.json rack.txt update.xml\n"
    "  veltrax-fleet --keyscan rack.txt >known_boards\n"
    "\n"
    "Exit status: 0 when every board succeeded (or was skipped by --resume), 3\n"
    "when any did not, 2 for a bad command line; an interrupted run ends by the\n"
    "signal that interrupted it.\n"
    "With --check: 0 when no problem was found, 3 when any was. With --keyscan:\n"
    "0 when every board was reached and no key changed, 3 otherwise.\n";

namespace {

// The most children at once, and the most retries of one board.
constexpr long long kMaxJobs = 65535;
// A long long like kMaxJobs, because parse_number works in that type and the messages print both
// limits with %lld.
constexpr long long kMaxRetries = 100;
// The most boards a count of boards (--canary, --max-failures) may name.
constexpr long long kMaxBoardCount = 1000000000;
// The fleet's own time-outs when neither an option nor the environment sets
// one: a fleet must never wait for ever on one dead board.
constexpr char kDefaultConnectTimeout[] = "10";
// Kept as text, like the settings it fills: an empty setting means that no option gave the
// time-out, and settle_timeout relies on that.
constexpr char kDefaultReplyTimeout[] = "120";

// The long options' codes beyond the short letters.
enum option_code {
  // Numbering starts above the range of a character, so no code here can collide with 'j', 'h' or
  // 'V', nor with the '?' and ':' that getopt_long returns for errors.
  OPT_LOGS = 256,
  OPT_JSON,
  OPT_FAILED,
  OPT_CONNECT_TIMEOUT,
  OPT_REPLY_TIMEOUT,
  OPT_RETRIES,
  OPT_RETRY_DELAY,
  OPT_PROGRESS,
  OPT_VALUES,
  OPT_VALUES_DIR,
  OPT_CHECK,
  OPT_LIST_ALL,
  OPT_CANARY,
  OPT_MAX_FAILURES,
  OPT_RATE,
  OPT_UNREACHED,
  OPT_RESUME,
  OPT_ENGINE,
  OPT_KEYSCAN,
  // A new code needs a row in kOptions and a case in take_option, whose default branch accepts a
  // code it does not know without a word.
  OPT_RECORD,
};

// A null third field makes getopt_long return the fourth, the code. The row of zeros ends the
// table and must stay last. GNU getopt also takes an unambiguous beginning of a name: --can is
// read as --canary, while --re fits several rows and is refused, so a new name can make an old
// abbreviation ambiguous.
const option kOptions[] = {
    {"jobs", required_argument, nullptr, 'j'},
    {"logs", required_argument, nullptr, OPT_LOGS},
    {"json", required_argument, nullptr, OPT_JSON},
    {"failed", required_argument, nullptr, OPT_FAILED},
    {"connect-timeout", required_argument, nullptr, OPT_CONNECT_TIMEOUT},
    {"reply-timeout", required_argument, nullptr, OPT_REPLY_TIMEOUT},
    {"retries", required_argument, nullptr, OPT_RETRIES},
    {"retry-delay", required_argument, nullptr, OPT_RETRY_DELAY},
    {"progress", required_argument, nullptr, OPT_PROGRESS},
    {"values", required_argument, nullptr, OPT_VALUES},
    {"values-dir", required_argument, nullptr, OPT_VALUES_DIR},
    {"check", no_argument, nullptr, OPT_CHECK},
    {"list-all", no_argument, nullptr, OPT_LIST_ALL},
    {"canary", required_argument, nullptr, OPT_CANARY},
    {"max-failures", required_argument, nullptr, OPT_MAX_FAILURES},
    {"rate", required_argument, nullptr, OPT_RATE},
    {"unreached", required_argument, nullptr, OPT_UNREACHED},
    {"resume", required_argument, nullptr, OPT_RESUME},
    {"engine", required_argument, nullptr, OPT_ENGINE},
    {"keyscan", no_argument, nullptr, OPT_KEYSCAN},
    {"record", no_argument, nullptr, OPT_RECORD},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Reports a bad command line on standard error, with the pointer to --help.
__attribute__((format(printf, 1, 2))) int bad_usage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fleet_vsay(format, args);
  va_end(args);
  fputs("Try 'veltrax-fleet --help' for more information.\n", stderr);
  // Returned for the caller to pass straight on, so that a check can report and leave in one
  // statement.
  return FLEET_USAGE;
}

// The option as the user wrote it, for a message: "--name" or "-c".
std::string option_written(int code) {
  // Lets options that share a case in take_option share one message as well: OPT_REPLY_TIMEOUT
  // gives "--reply-timeout". The null test keeps the closing row from being read as a name.
  for (const option& o : kOptions) {
    if (o.name != nullptr && o.val == code) return std::string("--") + o.name;
  }
  return "";
}

// --max-failures=N, or =P% with P from 1 to 100.
int take_max_failures(const char* value) {
  std::string_view text = value;
  long long number = 0;
  bool percent = text.ends_with('%');
  if (percent) text.remove_suffix(1);
  // The sign is already cut off, so only the upper limit depends on it: 101 is a valid count of
  // boards, while 101% is refused. A refusal leaves both settings as they were.
  if (!parse_number(text, 1, percent ? 100 : kMaxBoardCount, &number)) {
    return bad_usage(
        "--max-failures wants a whole number from 1, or a per cent from 1%% to 100%%, not '%s'",
        value);
  }
  // Both settings are written whichever form was given, so that a later option replaces an earlier
  // one whole: 5% gives 0 and 5, and a following 7 gives 7 and 0. The cast loses nothing, as
  // kMaxBoardCount fits in a 32-bit int.
  max_failures = percent ? 0 : static_cast<int>(number);
  max_failures_percent = percent ? static_cast<int>(number) : 0;
  return FLEET_CONTINUE;
}

// Reads one option's value into the settings; a status when it is bad.
int take_option(int code, const char* value) {
  // Numbers are read into a long long and narrowed only after their range has been checked, so the
  // casts below cannot cut a value short.
  long long number = 0;
  // The value is null for an option that takes none, so the cases of such options must not look at
  // it; for the others getopt_long has made sure that there is one.
  switch (code) {
    case 'j':
      if (!parse_number(value, 1, kMaxJobs, &number)) {
        return bad_usage("--jobs wants a whole number from 1 to %lld, not '%s'", kMaxJobs, value);
      }
      fleet_jobs = static_cast<int>(number);
      return FLEET_CONTINUE;
    case OPT_LOGS:
      if (value[0] == '\0') return bad_usage("--logs wants a directory, not ''");
      // The text is copied before its trailing slashes are dropped: runs// becomes runs, while the
      // size test leaves a lone / as the root directory.
      log_dir = value;
      logs_named = true;
      // DIR/ and DIR name the same place; the logs' paths get one '/'.
      while (log_dir.size() > 1 && log_dir.back() == '/') log_dir.pop_back();
      return FLEET_CONTINUE;
    case OPT_JSON:
      json_path = value;
      return FLEET_CONTINUE;
    case OPT_FAILED:
      failed_path = value;
      return FLEET_CONTINUE;
    case OPT_CONNECT_TIMEOUT:
    case OPT_REPLY_TIMEOUT:
      // Parsed only as a check: the number is dropped and the text is kept as the user wrote it.
      // Once the text is set, settle_timeout no longer looks at the environment for that time-out.
      if (!parse_seconds(value, &number)) {
        return bad_usage("%s wants a number of seconds (0: no limit), not '%s'",
                         option_written(code).c_str(), value);
      }
      (code == OPT_CONNECT_TIMEOUT ? connect_timeout : reply_timeout) = value;
      return FLEET_CONTINUE;
    case OPT_RETRIES:
      if (!parse_number(value, 0, kMaxRetries, &number)) {
        return bad_usage("--retries wants a whole number from 0 to %lld, not '%s'", kMaxRetries,
                         value);
      }
      fleet_retries = static_cast<int>(number);
      return FLEET_CONTINUE;
    case OPT_RETRY_DELAY:
      // Unlike the two time-outs, the delay is kept as a number, in milliseconds: 2.5 becomes
      // 2500.
      if (!parse_seconds(value, &retry_delay_ms)) {
        return bad_usage("--retry-delay wants a number of seconds, not '%s'", value);
      }
      return FLEET_CONTINUE;
    case OPT_PROGRESS:
      if (strcmp(value, "auto") == 0)
        progress = PROGRESS_AUTO;
      else if (strcmp(value, "always") == 0)
        progress = PROGRESS_ALWAYS;
      else if (strcmp(value, "never") == 0)
        progress = PROGRESS_NEVER;
      else
        return bad_usage("--progress wants auto, always or never, not '%s'", value);
      return FLEET_CONTINUE;
    case OPT_VALUES:
      if (value[0] == '\0') return bad_usage("--values wants a values file, not ''");
      // Points at the argument itself, not at a copy. Null means that the option was not given,
      // which check_keyscan_options tests; for values_dir an empty string says the same.
      values_path = value;
      return FLEET_CONTINUE;
    case OPT_VALUES_DIR:
      if (value[0] == '\0') return bad_usage("--values-dir wants a directory, not ''");
      values_dir = value;
      while (values_dir.size() > 1 && values_dir.back() == '/') values_dir.pop_back();
      return FLEET_CONTINUE;
    case OPT_CHECK:
      // Whether this goes with --keyscan is judged once all the options are read, so the order in
      // which the two are written does not matter.
      check_only = true;
      return FLEET_CONTINUE;
    case OPT_LIST_ALL:
      list_all = true;
      return FLEET_CONTINUE;
    case OPT_CANARY:
      // Zero is let through here, whereas --max-failures starts from 1.
      if (!parse_number(value, 0, kMaxBoardCount, &number)) {
        return bad_usage("--canary wants a whole number from 0, not '%s'", value);
      }
      canary_count = static_cast<int>(number);
      return FLEET_CONTINUE;
    case OPT_MAX_FAILURES:
      return take_max_failures(value);
    case OPT_RATE:
      // A rate is read as seconds are, in thousandths: decimals, no sign, no
      // exponent; 0 would start nothing.
      if (!parse_seconds(value, &start_rate_milli) || start_rate_milli == 0) {
        // Either half of the test may have failed, so the setting is put back to 0 instead of
        // keeping what the parse left there. A good rate of 0.5 is held as 500, one board every
        // two seconds.
        start_rate_milli = 0;
        return bad_usage("--rate wants a number of boards a second above 0, not '%s'", value);
      }
      return FLEET_CONTINUE;
    case OPT_UNREACHED:
      unreached_path = value;
      return FLEET_CONTINUE;
    case OPT_RESUME:
      if (value[0] == '\0') return bad_usage("--resume wants a JSON-lines file, not ''");
      resume_path = value;
      return FLEET_CONTINUE;
    case OPT_ENGINE:
      if (strcmp(value, "fork") == 0)
        fleet_engine = ENGINE_FORK;
      else if (strcmp(value, "exec") == 0)
        fleet_engine = ENGINE_EXEC;
      else
        return bad_usage("--engine wants fork or exec, not '%s'", value);
      return FLEET_CONTINUE;
    case OPT_KEYSCAN:
      keyscan_mode = true;
      return FLEET_CONTINUE;
    case OPT_RECORD:
      // Not refused here when --keyscan is absent, since that option may still follow;
      // check_keyscan_options decides.
      keyscan_record = true;
      return FLEET_CONTINUE;
    default:
      return FLEET_CONTINUE;
  }
}

// A time-out not given as an option comes from the environment, else it is
// the fleet's default. The variable is checked here, so that a bad one stops
// the fleet before any board is played instead of failing every board.
int settle_timeout(std::string* setting, const char* variable, const char* fallback) {
  // An option wins outright: the variable is then not even read, so a bad value in it does not
  // stop the run.
  if (!setting->empty()) return FLEET_CONTINUE;
  const char* from_env = getenv(variable);
  // Only an unset variable takes the fallback; one that is set, even to nothing, goes through the
  // parse below.
  if (from_env == nullptr) {
    *setting = fallback;
    return FLEET_CONTINUE;
  }
  long long ms = 0;
  if (!parse_seconds(from_env, &ms)) {
    // Said without the pointer to --help that bad_usage adds, because the fault lies in the
    // environment and not in the command line; the status is the same.
    fleet_say("%s wants a number of seconds (0: no limit), not '%s'", variable, from_env);
    return FLEET_USAGE;
  }
  *setting = from_env;
  return FLEET_CONTINUE;
}

// A keyscan plays no script: it takes no values and checks none.
int check_keyscan_options() {
  // Comes before the early return below, which would otherwise let --record through in a run that
  // is no keyscan.
  if (keyscan_record && !keyscan_mode) return bad_usage("--record goes with --keyscan only");
  if (!keyscan_mode) return FLEET_CONTINUE;
  if (check_only) return bad_usage("--keyscan and --check exclude each other");
  if (values_path != nullptr) return bad_usage("--keyscan takes no --values");
  if (!values_dir.empty()) return bad_usage("--keyscan takes no --values-dir");
  return FLEET_CONTINUE;
}

// The operands: BOARDS and SCRIPT, nothing more; BOARDS alone for a keyscan.
int take_operands(int count, char** operands) {
  // The number of operands allowed depends on this flag, so the operands can be counted only after
  // the last option has been read. A keyscan leaves script_path untouched.
  if (keyscan_mode) {
    if (count == 0) return bad_usage("missing BOARDS");
    if (count > 1)
      return bad_usage("unexpected argument '%s' (--keyscan takes no SCRIPT)", operands[1]);
    boards_path = operands[0];
    return FLEET_CONTINUE;
  }
  if (count == 0) return bad_usage("missing BOARDS and SCRIPT");
  if (count == 1) return bad_usage("missing SCRIPT");
  // Names the first operand too many, which is the third here and the second for a keyscan.
  if (count > 2) return bad_usage("unexpected argument '%s'", operands[2]);
  boards_path = operands[0];
  script_path = operands[1];
  return FLEET_CONTINUE;
}

}  // namespace

// FLEET_CONTINUE means that the settings are complete and the run may go on; any other value is a
// status to end with. Options act in the order written: --help before a bad --jobs prints the help
// and succeeds, while a bad --jobs before --help is reported. Settings taken before an error stay
// set.
int fleet_args(int argc, char** argv) {
  // Messages of our own, not getopt's: the same text whatever the name the
  // program was started by.
  opterr = 0;
  // Zero, not one, makes GNU getopt start afresh, forgetting any place it had reached within an
  // earlier argument list.
  optind = 0;
  for (;;) {
    // The leading colon in the short options makes a missing value come back as ':' instead of
    // '?', which is how the two errors get messages of their own.
    int code = getopt_long(argc, argv, ":j:hV", kOptions, nullptr);
    // By now GNU getopt has normally moved the operands behind the options, so BOARDS may be
    // written before an option; optind is the index of the first operand.
    if (code == -1) break;
    switch (code) {
      case 'h':
        fputs(fleet_usage_text, stdout);
        return FLEET_ALL_OK;
      case 'V':
        printf("veltrax-fleet %s\n", VELTRAX_VERSION);
        return FLEET_ALL_OK;
      case '?': {
        // A long option is shown as written, up to its '='; optopt then
        // names a known option given a value it does not take.
        std::string_view written = argv[optind - 1];
        if (!written.starts_with("--")) return bad_usage("unknown option '-%c'", optopt);
        // For a long option, optopt is 0 when the name is unknown or an ambiguous abbreviation.
        if (optopt == 0) return bad_usage("unknown option '%s'", argv[optind - 1]);
        // Cuts --check=1 down to --check. The copy into a string is needed because a view has no
        // ending null for the message's %s.
        std::string name(written.substr(0, written.find('=')));
        return bad_usage("option '%s' takes no value", name.c_str());
      }
      case ':':
        // The option as written, short or long, is the argument just passed.
        return bad_usage("option '%s' needs a value", argv[optind - 1]);
      default: {
        int status = take_option(code, optarg);
        if (status != FLEET_CONTINUE) return status;
      }
    }
  }
  // Before the operands, so that --keyscan with --check is reported as a conflict even when BOARDS
  // is missing too.
  int status = check_keyscan_options();
  if (status != FLEET_CONTINUE) return status;
  // When no operand was given, optind equals argc and the count is 0.
  status = take_operands(argc - optind, argv + optind);
  if (status != FLEET_CONTINUE) return status;
  // The environment comes last, so a bad variable is reported only for a command line that is
  // otherwise good. With --connect-timeout=5 and only VELTRAX_REPLY_TIMEOUT=30 set, the time-outs
  // end as 5 and 30; without that variable, as 5 and 120.
  status = settle_timeout(&connect_timeout, "VELTRAX_CONNECT_TIMEOUT", kDefaultConnectTimeout);
  if (status != FLEET_CONTINUE) return status;
  return settle_timeout(&reply_timeout, "VELTRAX_REPLY_TIMEOUT", kDefaultReplyTimeout);
}
