// The one definition of each program-wide variable of the tool.
#include "globals.h"

#include <cstring>
#include <vector>

#include "mask.h"

char app_name[256];
const char* inputfilename = nullptr;
const char* log_file = nullptr;
int log_seen = 0;
const char* server_name = nullptr;
int verbose = 0;
FILE* outfile = nullptr;
FILE* infile = nullptr;
char script_buffer[SCRIPT_BUFFER_SIZE];
BIO* bio_out = nullptr;
SSL_CTX* ssl_ctx = nullptr;
bool ssl_ctx_handed = false;
SSL* ssl = nullptr;
char buffer[BUFFER_SIZE];
int error_num = 0;
int num_commands = 0;
int commands_answered = 0;
int commands_sent = 0;
int command_flag = 0;
int flags = 0;
int errors_reported = 0;
text_mark scan_mark = {nullptr, 0};
bool values_enabled = false;
values_table run_values;
char send_text[BUFFER_SIZE];
size_t send_text_len = 0;
long long connect_timeout_ms = 0;
long long reply_timeout_ms = 0;
bool session_open = false;
bool terminator_written = false;
bool board_grace = false;
int log_write_errno = 0;
// The signal handler may run between any two instructions of the run, so what it shares with the
// run is volatile sig_atomic_t, which is read and written whole. Descriptor 0 is a valid one, so
// -1 stands for none.
volatile sig_atomic_t interrupt_signal = 0;
volatile sig_atomic_t board_socket_fd = -1;
volatile sig_atomic_t script_fd = -1;
int interrupt_wake_fd = -1;
int interrupt_wake_write_fd = -1;
script_position error_position = {0, 0};
command_excerpt last_command = {{0, 0}, {}};
char send_failure[SEND_FAILURE_SIZE];

namespace {

// The resets of the modules above, in the order they were added.
std::vector<void (*)()> run_state_resets;

}  // namespace

// Adding the same function again changes nothing, so a module may call this on every run. The list
// outlives reset_run_state: one registration serves all later runs.
void add_run_state_reset(void (*reset)()) {
  for (void (*added)() : run_state_resets) {
    if (added == reset) return;
  }
  run_state_resets.push_back(reset);
}

// Pointers are only forgotten here: no stream is closed and no TLS object freed, so whatever owns
// them must release them first.
void reset_run_state() {
  memset(app_name, 0, sizeof app_name);
  inputfilename = nullptr;
  log_file = nullptr;
  log_seen = 0;
  server_name = nullptr;
  verbose = 0;
  outfile = nullptr;
  infile = nullptr;
  bio_out = nullptr;
  ssl_ctx = nullptr;
  ssl_ctx_handed = false;
  ssl = nullptr;
  memset(buffer, 0, sizeof buffer);
  error_num = 0;
  num_commands = 0;
  commands_answered = 0;
  commands_sent = 0;
  command_flag = 0;
  flags = 0;
  errors_reported = 0;
  scan_mark = {nullptr, 0};
  values_enabled = false;
  values_clear(&run_values);
  // Unlike memset, explicit_bzero is not dropped by the optimizer, so the text of the last command
  // does not linger in memory.
  explicit_bzero(send_text, sizeof send_text);
  send_text_len = 0;
  mask_forget_values();
  // A null setting just empties the list of extra words.
  mask_read_words(nullptr);
  connect_timeout_ms = 0;
  reply_timeout_ms = 0;
  session_open = false;
  terminator_written = false;
  board_grace = false;
  log_write_errno = 0;
  interrupt_signal = 0;
  board_socket_fd = -1;
  script_fd = -1;
  // The wake pipe is made once for the process and stays; a byte left in it
  // by an earlier run counts for nothing while interrupt_signal is 0.
  error_position = {0, 0};
  last_command = {{0, 0}, {}};
  memset(send_failure, 0, sizeof send_failure);
  // A reset must not register a new function: push_back could move the vector under this loop.
  for (void (*reset)() : run_state_resets) reset();
}
