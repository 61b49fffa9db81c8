// A fleet run from start to end: the checks that come before any board is
// played, the play, then the files, the summary and the way the process ends.
#include "fleet.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "args.h"
#include "board_values.h"
#include "boards.h"
#include "check.h"
#include "children.h"
#include "engine.h"
#include "html_report.h"
#include "loop.h"
#include "plan.h"
#include "report.h"
#include "run_dir.h"

namespace {

// The records of the run in its directory, besides each board's log.
constexpr char kResultsFile[] = "results.jsonl";
constexpr char kSummaryFile[] = "summary.txt";
constexpr char kFailedFile[] = "failed";
constexpr char kUnreachedFile[] = "unreached";
constexpr char kReportFile[] = "report.html";

// Every child reads SCRIPT itself; one that cannot be read is found here,
// once, instead of failing every board.
bool check_script() {
  int fd = open(script_path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  int reason = 0;
  if (fd < 0)
    reason = errno;
  else if (fstat(fd, &st) != 0)
    reason = errno;
  else if (S_ISDIR(st.st_mode))
    reason = EISDIR;
  if (fd >= 0) close(fd);
  if (reason == 0) return true;
  fleet_say("cannot read the script '%s': %s", script_path, strerror(reason));
  return false;
}

bool read_board_list() {
  std::string err;
  if (!read_boards_file(boards_path, &err)) {
    fleet_say("cannot read the boards file '%s': %s", boards_file_label(), err.c_str());
    return false;
  }
  if (!boards.empty()) return true;
  fleet_say("the boards file '%s' lists no board", boards_file_label());
  return false;
}

// The path of the running program, so that the veltrax beside it is found.
std::string own_path() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  return std::string(path, static_cast<size_t>(n));
}

// The run's directory, checked and made before any board is played; its
// results.jsonl is opened now, as every board's line goes there as it ends.
bool make_run_records(FILE** results) {
  std::string err;
  std::string warning;
  if (!check_logs_root(&err) || !make_run_dir(&err, &warning)) {
    fleet_say("%s", err.c_str());
    return false;
  }
  if (!warning.empty()) fleet_say("%s", warning.c_str());
  *results = open_run_file(kResultsFile, &err);
  if (*results != nullptr) return true;
  fleet_say("cannot write '%s': %s", run_file_path(kResultsFile).c_str(), err.c_str());
  return false;
}

// Opens a file the fleet writes at the end, now, so that a path that cannot
// be written stops the fleet before any board is played.
bool open_output(const char* path, FILE** out) {
  if (path == nullptr) return true;
  *out = fopen(path, "we");
  if (*out != nullptr) return true;
  fleet_say("cannot write '%s': %s", path, strerror(errno));
  return false;
}

// A private directory for the children's results, removed at the end.
bool make_result_dir(std::string* dir) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/veltrax-fleet-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    fleet_say("cannot make a directory for the results in '%s': %s",
              pattern.substr(0, pattern.rfind('/')).c_str(), strerror(errno));
    return false;
  }
  *dir = pattern;
  return true;
}

void remove_result_dir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The boards that no child played: refused and skipped ones up front, the
// rest when a limit stopped the run or a signal interrupted it before they
// started.
void write_unplayed_lines(FILE* json, outcome which) {
  for (fleet_board& b : boards) {
    if (b.result != which || b.tries > 0) continue;
    if (which == OUTCOME_NOT_RUN && b.message.empty() && !stop_reason.empty()) {
      b.message = stop_reason;
    } else if (which == OUTCOME_NOT_RUN && b.message.empty()) {
      b.message = "not started: the run was interrupted";
    }
    if (json != nullptr) write_json_line(json, fleet_made_line(b));
  }
}

// The files the fleet writes: the run's JSON lines as it goes (and the copy
// --json asks for, json_copy), the copies of the two lists at the end.
struct run_outputs {
  FILE* json = nullptr;
  FILE* failed = nullptr;
  FILE* unreached = nullptr;
};

// Makes the run's directory and opens every file the run writes; false, with
// those opened closed, when one cannot be written.
bool open_outputs(run_outputs* out) {
  if (make_run_records(&out->json) && open_output(json_path, &json_copy) &&
      open_output(failed_path, &out->failed) && open_output(unreached_path, &out->unreached)) {
    return true;
  }
  for (FILE* f : {out->json, out->failed, out->unreached, json_copy}) {
    if (f != nullptr) fclose(f);
  }
  json_copy = nullptr;
  *out = run_outputs();
  return false;
}

// Flushes and closes a file the run wrote; false, with the message on
// standard error, when it could not be written whole.
bool close_written(FILE* out, const std::string& path) {
  if (out == nullptr) return true;
  bool whole = fflush(out) == 0 && ferror(out) == 0;
  int reason = errno;
  if (fclose(out) != 0 && whole) {
    whole = false;
    reason = errno;
  }
  if (!whole) fleet_say("cannot write '%s': %s", path.c_str(), strerror(reason));
  return whole;
}

// Writes one list of the run's directory; false when it could not be
// written.
bool write_run_list(const char* name, bool (*write_list)(FILE*)) {
  std::string err;
  FILE* out = open_run_file(name, &err);
  if (out == nullptr) {
    fleet_say("cannot write '%s': %s", run_file_path(name).c_str(), err.c_str());
    return false;
  }
  write_list(out);
  return close_written(out, run_file_path(name));
}

// Writes the summary into the run's directory, as it is printed.
bool write_run_summary(const std::string& summary) {
  std::string err;
  FILE* out = open_run_file(kSummaryFile, &err);
  if (out == nullptr) {
    fleet_say("cannot write '%s': %s", run_file_path(kSummaryFile).c_str(), err.c_str());
    return false;
  }
  fwrite(summary.data(), 1, summary.size(), out);
  return close_written(out, run_file_path(kSummaryFile));
}

// Writes report.html into the run's directory from its results.jsonl, read
// back once that is closed; false when it could not be written.
bool write_run_report(time_t start, long long elapsed_ms) {
  std::string err;
  if (write_report_file(run_file_path(kResultsFile), run_file_path(kReportFile),
                        run_report_facts(start, elapsed_ms), &err)) {
    return true;
  }
  fleet_say("%s", err.c_str());
  return false;
}

// Closes the JSON lines (the run's own, and the copy --json asked for) and
// writes the lists: the run's own, and the copies asked for; false when any
// could not be written.
bool close_outputs(const run_outputs& out) {
  bool written = close_written(out.json, run_file_path(kResultsFile));
  written = close_written(json_copy, json_path != nullptr ? json_path : "") && written;
  json_copy = nullptr;
  if (out.failed != nullptr && !write_failed_list(out.failed)) {
    fleet_say("cannot write '%s': %s", failed_path, strerror(errno));
    written = false;
  }
  if (out.unreached != nullptr && !write_unreached_list(out.unreached)) {
    fleet_say("cannot write '%s': %s", unreached_path, strerror(errno));
    written = false;
  }
  for (FILE* f : {out.failed, out.unreached}) {
    if (f != nullptr) fclose(f);
  }
  written = write_run_list(kFailedFile, write_failed_list) && written;
  written = write_run_list(kUnreachedFile, write_unreached_list) && written;
  return written;
}

// The fleet holds the common values, and hands each board its own, for the
// whole run: it makes no core dump, and no other process of its user may
// read its memory, as the tool keeps each run.
void forbid_core_dumps() {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

// Ends the process by the signal that interrupted the run, as the tool does,
// so that a shell or a service manager sees what stopped it.
[[noreturn]] void end_by_signal(int sig) {
  fflush(stdout);
  fflush(stderr);
  signal(sig, SIG_DFL);
  raise(sig);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + sig);
}

}  // namespace

// The values the fleet reads itself, checked before any board is played:
// a common file refused stops the fleet, a board's own file refused refuses
// that board.
bool read_values() {
  // The check before a play reads the values of VELTRAX_VALUES too, which the
  // children then read for themselves.
  if (!check_has_values()) return true;
  std::string err;
  if (!read_common_values(&err)) {
    fleet_say("%s", err.c_str());
    clear_common_values();
    return false;
  }
  // The check reads every board's values itself, and refuses as it reads.
  if (!check_only) refuse_bad_board_values();
  return true;
}

int fleet_main(int argc, char** argv) {
  forbid_core_dumps();
  int status = fleet_args(argc, argv);
  if (status != FLEET_CONTINUE) return status;
  // A keyscan has no script.
  if ((!keyscan_mode && !check_script()) || !read_board_list() || !read_values()) {
    return FLEET_USAGE;
  }
  if (check_only) {
    report_duplicates();
    status = check_fleet(CHECK_ONLY);
    clear_common_values();
    return status;
  }
  if (!apply_resume()) {
    clear_common_values();
    return FLEET_USAGE;
  }
  // A script that cannot be played whole, or a value missing for a board,
  // stops the run before any board is contacted: played, it would stop
  // halfway on every board.
  // A keyscan plays no script: there is none to check.
  status = keyscan_mode ? FLEET_CONTINUE : check_before_play();
  if (status != FLEET_CONTINUE) {
    clear_common_values();
    return status;
  }
  // The fork engine plays each board with the tool's run linked into the
  // fleet; only the exec engine, or the stand-in seam, runs a veltrax.
  const char* stand_in = getenv("VELTRAX_FORK_STAND_IN");
  fork_runs_stand_in = stand_in != nullptr && stand_in[0] != '\0';
  bool runs_tool = fleet_engine == ENGINE_EXEC || fork_runs_stand_in;
  if (runs_tool) tool_path = find_tool(own_path(), getenv("PATH"));
  if (runs_tool && tool_path.empty()) {
    fleet_say("cannot find veltrax beside veltrax-fleet or on PATH");
    return FLEET_SETUP_FAILED;
  }
  std::string err;
  if (keyscan_mode && !keyscan_prepare(&err)) {
    fleet_say("%s", err.c_str());
    return FLEET_USAGE;
  }
  run_outputs out;
  time_t started = time(nullptr);
  if (!open_outputs(&out)) return FLEET_USAGE;
  FILE* json = out.json;
  report_refused();
  write_unplayed_lines(json, OUTCOME_REFUSED);
  write_unplayed_lines(json, OUTCOME_SKIPPED);

  std::string result_dir;
  long long elapsed_ms = 0;
  bool played = make_result_dir(&result_dir);
  if (played && !engine_prepare(&err)) {
    fleet_say("cannot prepare the children: %s", err.c_str());
    played = false;
  }
  if (played && !play_boards(result_dir.c_str(), json, &elapsed_ms)) {
    fleet_say("cannot wait for the children: %s", strerror(errno));
    played = false;
  }
  engine_release();
  clear_common_values();
  if (!result_dir.empty()) remove_result_dir(result_dir);
  if (!played) {
    close_outputs(out);
    return FLEET_SETUP_FAILED;
  }

  write_unplayed_lines(json, OUTCOME_NOT_RUN);
  bool written = close_outputs(out);
  // A keyscan's standard output is a pin file: its summary goes to standard
  // error, and to the run's directory as a play's does.
  std::string summary = keyscan_mode ? keyscan_summary(elapsed_ms) : summary_text(elapsed_ms);
  written = write_run_summary(summary) && written;
  written = write_run_report(started, elapsed_ms) && written;
  if (keyscan_mode) {
    fflush(stdout);
    fputs(summary.c_str(), stderr);
  } else {
    fputs(summary.c_str(), stdout);
  }
  fflush(stdout);
  if (interrupting_signal != 0) end_by_signal(interrupting_signal);
  if (keyscan_mode) return written ? keyscan_status() : FLEET_NOT_ALL_OK;
  bool all_ok = true;
  for (const fleet_board& b : boards) {
    all_ok = all_ok && (b.result == OUTCOME_OK || b.result == OUTCOME_SKIPPED);
  }
  return all_ok && written ? FLEET_ALL_OK : FLEET_NOT_ALL_OK;
}
