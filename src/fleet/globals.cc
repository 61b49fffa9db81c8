// The one definition of each program-wide variable of veltrax-fleet.
#include "fleet.h"

const char* boards_path = nullptr;
const char* script_path = nullptr;
int fleet_jobs = 64;
std::string log_dir;
bool logs_named = false;
const char* json_path = nullptr;
FILE* json_copy = nullptr;
const char* failed_path = nullptr;
std::string connect_timeout;
std::string reply_timeout;
int fleet_retries = 0;
long long retry_delay_ms = 5000;
progress_mode progress = PROGRESS_AUTO;
const char* values_path = nullptr;
std::string values_dir;
bool check_only = false;
bool list_all = false;
int canary_count = 0;
int max_failures = 0;
int max_failures_percent = 0;
// The rate is held in thousandths of a start per second, so 2500 stands for 2.5 a second;
// run_report_facts divides by 1000 to show it.
long long start_rate_milli = 0;
const char* unreached_path = nullptr;
const char* resume_path = nullptr;
std::string stop_reason;
engine_kind fleet_engine = ENGINE_FORK;
std::string tool_path;
bool fork_runs_stand_in = false;
std::vector<fleet_board> boards;
std::vector<fleet_duplicate> duplicates;
// A sigset_t has no portable initial value, so it is emptied with sigemptyset before signals are
// added to it, as reset_fleet_state does.
sigset_t signals_ignored_at_start;
int interrupting_signal = 0;

// Repeats the initial value of each definition above, so a new variable or a changed default has
// to be entered in both places. Setting json_copy to null only drops the pointer: a stream that is
// still open has to be closed by its owner before this call.
void reset_fleet_state() {
  boards_path = nullptr;
  script_path = nullptr;
  fleet_jobs = 64;
  log_dir.clear();
  logs_named = false;
  json_path = nullptr;
  json_copy = nullptr;
  failed_path = nullptr;
  connect_timeout.clear();
  reply_timeout.clear();
  fleet_retries = 0;
  retry_delay_ms = 5000;
  progress = PROGRESS_AUTO;
  values_path = nullptr;
  values_dir.clear();
  check_only = false;
  list_all = false;
  canary_count = 0;
  max_failures = 0;
  max_failures_percent = 0;
  start_rate_milli = 0;
  unreached_path = nullptr;
  resume_path = nullptr;
  stop_reason.clear();
  fleet_engine = ENGINE_FORK;
  tool_path.clear();
  fork_runs_stand_in = false;
  boards.clear();
  duplicates.clear();
  sigemptyset(&signals_ignored_at_start);
  interrupting_signal = 0;
}
