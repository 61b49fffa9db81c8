// How a child's end is read: from the result it wrote, else from how it
// ended.
#include "outcome.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>

#include "fleet.h"

namespace {

// A result is one small object; anything larger is not one.
constexpr size_t kMaxResultSize = 64 * 1024;

// The bytes of a result file; false when there is none or it is too large.
bool read_result_file(const char* path, std::string* text) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[4096];
  bool whole = true;
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0)
      text->append(chunk, static_cast<size_t>(n));
    else if (n == 0)
      break;
    else if (errno != EINTR)
      whole = false;
    if (!whole || text->size() > kMaxResultSize) {
      whole = false;
      break;
    }
  }
  close(fd);
  return whole;
}

// Where the run stopped, as the summary shows it after the message.
std::string position_text(const result_line& where) {
  if (!where.is_object()) return "";
  auto line = where.find("line");
  if (line == where.end() || !line->is_number_integer()) return "";
  std::string text = " (line " + std::to_string(line->get<long long>());
  auto column = where.find("column");
  auto command = where.find("command");
  if (column != where.end() && column->is_number_integer()) {
    text += ", column " + std::to_string(column->get<long long>());
  } else if (command != where.end() && command->is_string()) {
    text += ", command " + command->get<std::string>();
  }
  return text + ")";
}

// The board's own words as the summary shows them: the refusing reply's
// status, then its message when it has one; empty when the result has none.
std::string reply_text(const result_line& result) {
  auto reply = result.find("reply");
  if (reply == result.end() || !reply->is_object()) return "";
  auto status = reply->find("status");
  if (status == reply->end() || !status->is_string()) return "";
  std::string text = status->get<std::string>();
  auto message = reply->find("message");
  if (message != reply->end() && message->is_string()) text += " " + message->get<std::string>();
  return text;
}

// Takes the outcome, the message and the time from a child's result; false
// when it is not a result (no object, or no outcome that the fleet knows).
bool apply_result(fleet_board* b, const result_line& result) {
  if (!result.is_object()) return false;
  auto named = result.find("outcome");
  if (named == result.end() || !named->is_string()) return false;
  outcome o = outcome_named(named->get<std::string>());
  if (o == OUTCOME_COUNT) return false;
  b->result = o;
  b->message.clear();
  auto error = result.find("error");
  if (error != result.end() && error->is_object()) {
    auto message = error->find("message");
    if (message != error->end() && message->is_string()) b->message = message->get<std::string>();
  }
  // A board that refused a command is told by its own words, not the tool's.
  std::string words = reply_text(result);
  if (!words.empty()) b->message = words;
  auto where = result.find("where");
  if (where != result.end()) b->message += position_text(*where);
  auto seconds = result.find("seconds");
  if (seconds != result.end() && seconds->is_number()) b->seconds = seconds->get<double>();
  // A result without the count, or with one that is no count, says nothing
  // of what reached the board: it may have been reached.
  auto sent = result.find("sent");
  b->sent = -1;
  if (sent != result.end() && sent->is_number_integer() && sent->get<long long>() >= 0) {
    b->sent = static_cast<int>(std::min<long long>(sent->get<long long>(), INT_MAX));
  }
  return true;
}

// The outcome of a child that left no result, from how it ended alone. A
// run ends by an interrupting signal only after its clean stop; any other
// signal, or a status the tool gives for no run of its own, is a crash.
outcome outcome_of_end(int wait_status, std::string* message) {
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    *message = "ended by " + signal_name(sig);
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) return OUTCOME_INTERRUPTED;
    return OUTCOME_CRASHED;
  }
  int status = WEXITSTATUS(wait_status);
  if (status == 0) {
    message->clear();
    return OUTCOME_OK;
  }
  // The child ends with 127 when veltrax could not be run in it at all.
  if (status == 127) {
    *message = "veltrax could not be started";
    return OUTCOME_NOT_RUN;
  }
  *message = "veltrax ended with status " + std::to_string(status) + " and left no result";
  // 255: nothing reached the board (a start-up failure or no connection);
  // 3: the run reported an error, the board's or the script's.
  if (status == 255) return OUTCOME_CONNECTION_FAILED;
  if (status == 3) return OUTCOME_BOARD_ERROR;
  return OUTCOME_CRASHED;
}

}  // namespace

std::string signal_name(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  if (abbrev == nullptr) return "signal " + std::to_string(sig);
  return std::string("SIG") + abbrev;
}

void take_child_end(fleet_board* b, const char* result_path, int wait_status, long long millis,
                    result_line* line) {
  if (WIFEXITED(wait_status))
    b->status = WEXITSTATUS(wait_status);
  else if (WIFSIGNALED(wait_status))
    b->status = 128 + WTERMSIG(wait_status);
  b->seconds = static_cast<double>(millis) / 1000.0;
  std::string text;
  if (read_result_file(result_path, &text)) {
    *line = result_line::parse(text, nullptr, false);
    if (apply_result(b, *line)) return;
  }
  b->result = outcome_of_end(wait_status, &b->message);
  // A child in which veltrax never ran played nothing, in no time; of any
  // other child that left no result, what reached the board is not known.
  b->sent = b->result == OUTCOME_NOT_RUN ? 0 : -1;
  if (b->result == OUTCOME_NOT_RUN) b->seconds = -1;
  *line = fleet_made_line(*b);
}

result_line fleet_made_line(const fleet_board& b) {
  if (keyscan_mode) return keyscan_made_line(b);
  bool ran =
      b.result != OUTCOME_REFUSED && b.result != OUTCOME_NOT_RUN && b.result != OUTCOME_SKIPPED;
  result_line line;
  line["board"] = b.name;
  line["status"] = b.status < 0 ? result_line() : result_line(b.status);
  line["outcome"] = outcome_name(b.result);
  if (b.result == OUTCOME_OK || b.result == OUTCOME_SKIPPED)
    line["error"] = nullptr;
  else
    line["error"] = {{"code", nullptr}, {"message", b.message}};
  line["reply"] = nullptr;
  line["where"] = nullptr;
  // A board that never ran completed no command; of one whose child left no
  // result, the count is not known.
  line["commands"] = ran ? result_line() : result_line(0);
  line["sent"] = ran ? result_line() : result_line(0);
  line["seconds"] =
      b.seconds < 0 ? result_line() : result_line(std::round(b.seconds * 1000) / 1000);
  line["tls"] = nullptr;
  line["pin"] = nullptr;
  line["trust"] = nullptr;
  line["log"] = ran ? result_line(log_dir + "/" + b.name) : result_line();
  return line;
}
