// The fleet's event loop. One thread waits on a signalfd for the children's
// ends and the interrupting signals, with a time-out for the progress line
// and the retries; nothing blocks anywhere else.
#include "loop.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "board_values.h"
#include "clock.h"
#include "engine.h"
#include "fleet.h"
#include "report.h"
#include "schedule.h"
#include "signals.h"

namespace {

// How often the progress line is redrawn.
constexpr long long kProgressEveryMs = 250;

// A running child: the board it plays, its place in the play and when it
// started.
struct running_child {
  int board = -1;
  int place = -1;
  long long started_ms = 0;
};

// A board whose connection could not be made, waiting for its next try; its
// last try's line stands if the run is interrupted before that.
struct waiting_board {
  long long due_ms = 0;
  int board = -1;
  int place = -1;
  result_line line;
};

// The loop's state, for one call of play_boards: the running children by
// the engine's run id, the boards still to start, those waiting for a retry.
std::unordered_map<long, running_child> running;
std::vector<int> queue;  // boards to start, in BOARDS order: a board's place in the play
size_t queue_next = 0;
// When the next board may start: the canaries, the failure limit, the rate.
start_schedule plan;
// Boards waiting for a retry; the delay is the same for all, so the earliest
// due is always in front.
std::deque<waiting_board> waiting;
std::string results;  // the private directory of the children's results
FILE* json_out = nullptr;
progress_counts counts;
bool show_progress = false;
long long started_ms = 0;
long long progress_drawn_ms = 0;

// How many more children may start now.
int free_jobs() {
  return fleet_jobs - static_cast<int>(running.size());
}

std::string result_path(int board) {
  return results + "/" + std::to_string(board);
}

void draw_progress(long long now) {
  if (!show_progress) return;
  show_progress_line(counts, now - started_ms);
  progress_drawn_ms = now;
}

void erase_progress() {
  if (show_progress) erase_progress_line();
}

// The board's outcome is known: count it, tell the schedule, and write its
// line.
void finish_board(int board, int place, const result_line& line) {
  counts.done++;
  outcome o = boards[static_cast<size_t>(board)].result;
  if (o == OUTCOME_OK) counts.ok++;
  schedule_ended(&plan, place, o);
  if (keyscan_mode) keyscan_board_done(board, line);
  if (json_out != nullptr) write_json_line(json_out, line);
}

// The values of each board, when the fleet hands them out; wiped once the
// board's child has its copy.
values_table board_values;

// Starts the next child for board; a child that cannot start leaves the
// board not run, with the system's reason. A board whose own values file is
// refused now (it was read before the run began) is refused.
void start_board(int board, int place, long long now) {
  fleet_board& b = boards[static_cast<size_t>(board)];
  const values_table* values = nullptr;
  if (fleet_hands_out_values()) {
    std::string err;
    if (!read_board_values(b, &board_values, &err)) {
      b.result = OUTCOME_REFUSED;
      b.message = err;
      finish_board(board, place, fleet_made_line(b));
      return;
    }
    values = &board_values;
  }
  b.tries++;
  schedule_started(&plan, now);
  int error = 0;
  long run = engine_start(board, result_path(board), values, &error);
  values_clear(&board_values);
  if (run < 0) {
    b.result = OUTCOME_NOT_RUN;
    b.message = std::string("veltrax could not be started: ") + strerror(error);
    finish_board(board, place, fleet_made_line(b));
    return;
  }
  running[run] = {board, place, now};
  counts.running = static_cast<int>(running.size());
}

// A limit stopped the run: the boards waiting for a retry keep the outcome
// of their last try, and those never started are not run, for its reason.
void stop_starting() {
  stop_reason = schedule_stop_reason(plan);
  while (!waiting.empty()) {
    finish_board(waiting.front().board, waiting.front().place, waiting.front().line);
    waiting.pop_front();
  }
  for (; queue_next < queue.size(); queue_next++) {
    boards[static_cast<size_t>(queue[queue_next])].message = stop_reason;
  }
}

// Whether the schedule lets the board at place start now; stops the run when
// it never will.
bool may_start(int place, long long now) {
  long long wake = -1;
  start_answer answer = schedule_ask(plan, place, now, &wake);
  if (answer == START_NEVER && stop_reason.empty()) stop_starting();
  return answer == START_NOW;
}

// Starts children while jobs are free and the schedule allows: retries that
// are due first, then the next boards.
void start_children(long long now) {
  if (interrupting_signal != 0) return;
  while (free_jobs() > 0 && !waiting.empty() && waiting.front().due_ms <= now &&
         may_start(waiting.front().place, now)) {
    int board = waiting.front().board;
    int place = waiting.front().place;
    waiting.pop_front();
    start_board(board, place, now);
  }
  while (free_jobs() > 0 && queue_next < queue.size() &&
         may_start(static_cast<int>(queue_next), now)) {
    int place = static_cast<int>(queue_next++);
    start_board(queue[static_cast<size_t>(place)], place, now);
  }
}

// A child has ended: read what it left, then retry the board or finish it.
void child_ended(const running_child& c, int wait_status, long long now) {
  fleet_board& b = boards[static_cast<size_t>(c.board)];
  std::string path = result_path(c.board);
  result_line line;
  take_child_end(&b, path.c_str(), wait_status, now - c.started_ms, &line);
  unlink(path.c_str());
  // Only a connection that could not be made is tried again: nothing of the
  // script reached the board, so it is never played twice.
  if (b.result == OUTCOME_CONNECTION_FAILED && b.tries <= fleet_retries &&
      interrupting_signal == 0) {
    waiting.push_back({now + retry_delay_ms, c.board, c.place, std::move(line)});
  } else {
    finish_board(c.board, c.place, line);
  }
}

// The runs that ended, as the engine tells them.
std::vector<run_end> ends;

void reap_children(long long now) {
  ends.clear();
  engine_take_ends(&ends);
  for (const run_end& end : ends) {
    auto child = running.find(end.run);
    if (child == running.end()) continue;
    running_child ended = child->second;
    running.erase(child);
    counts.running = static_cast<int>(running.size());
    child_ended(ended, end.wait_status, now);
  }
}

// The first interrupting signal stops the starting of boards; every signal
// is passed on to each running child, which stops cleanly after the first
// and at once after a second, as the tool does.
void interrupt(int sig) {
  if (interrupting_signal == 0) interrupting_signal = sig;
  for (const auto& [run, child] : running) engine_signal(run, sig);
  // A board waiting for a retry keeps the outcome of its last try.
  while (!waiting.empty()) {
    finish_board(waiting.front().board, waiting.front().place, waiting.front().line);
    waiting.pop_front();
  }
}

bool work_left() {
  if (!running.empty()) return true;
  if (interrupting_signal != 0 || !stop_reason.empty()) return false;
  return queue_next < queue.size() || !waiting.empty();
}

// How long the loop may sleep: until the progress line is due, or the next
// retry or start when a slot is free for it; -1 for as long as it takes (a
// child's end or a signal wakes it).
int sleep_ms(long long now) {
  long long until = -1;
  auto sooner = [&until](long long t) {
    if (t < 0) t = 0;
    if (until < 0 || t < until) until = t;
  };
  if (show_progress) sooner(progress_drawn_ms + kProgressEveryMs - now);
  if (free_jobs() <= 0 || interrupting_signal != 0 || !stop_reason.empty()) {
    return static_cast<int>(until);
  }
  long long wake = -1;
  if (!waiting.empty()) {
    long long due = waiting.front().due_ms;
    // A retry that is due may still wait for the start rate.
    if (due <= now && schedule_ask(plan, waiting.front().place, now, &wake) == START_LATER) {
      due = wake;
    }
    if (due >= 0) sooner(due - now);
  }
  if (queue_next < queue.size() &&
      schedule_ask(plan, static_cast<int>(queue_next), now, &wake) == START_LATER && wake >= 0) {
    sooner(wake - now);
  }
  return static_cast<int>(until);
}

// Takes every signal that is pending on the signalfd, then the runs that
// ended when a child's end was signalled or the engine's descriptor woke the
// loop.
void take_signals(int sfd, bool engine_woke, long long now) {
  signalfd_siginfo info;
  bool child_signal = false;
  while (read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    int sig = static_cast<int>(info.ssi_signo);
    if (sig == SIGCHLD)
      child_signal = true;
    else
      interrupt(sig);
  }
  // Ends are coalesced: one SIGCHLD may stand for many children.
  if (child_signal || engine_woke) reap_children(now);
}

void reset_loop(const char* result_dir, FILE* json) {
  running.clear();
  running.reserve(static_cast<size_t>(fleet_jobs));
  queue.clear();
  queue_next = 0;
  waiting.clear();
  results = result_dir;
  json_out = json;
  counts = progress_counts();
  counts.total = static_cast<int>(boards.size());
  for (size_t i = 0; i < boards.size(); i++) {
    if (boards[i].result == OUTCOME_SKIPPED) counts.skipped++;
    if (boards[i].result == OUTCOME_REFUSED || boards[i].result == OUTCOME_SKIPPED)
      counts.refused++;
    else
      queue.push_back(static_cast<int>(i));
  }
  counts.done = counts.refused;
  plan = schedule_for(static_cast<int>(queue.size()), static_cast<int>(boards.size()));
  stop_reason.clear();
  show_progress = progress == PROGRESS_ALWAYS || (progress == PROGRESS_AUTO && isatty(2));
}

}  // namespace

bool play_boards(const char* result_dir, FILE* json, long long* elapsed_ms) {
  reset_loop(result_dir, json);
  // The signals are taken from a signalfd; blocked before the first child
  // starts, so that no end and no interruption is missed. They stay blocked
  // after the loop, so that the summary and the files are written whatever
  // comes then.
  sigset_t watched;
  watched_signals(&watched);
  sigprocmask(SIG_BLOCK, &watched, nullptr);
  int sfd = signalfd(-1, &watched, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sfd < 0) return false;

  started_ms = monotonic_ms();
  draw_progress(started_ms);
  for (;;) {
    long long now = monotonic_ms();
    start_children(now);
    if (!work_left()) break;
    if (show_progress && now - progress_drawn_ms >= kProgressEveryMs) draw_progress(now);
    pollfd p[2] = {{sfd, POLLIN, 0}, {engine_descriptor(), POLLIN, 0}};
    int n = poll(p, p[1].fd < 0 ? 1 : 2, sleep_ms(monotonic_ms()));
    if (n < 0 && errno != EINTR) break;
    take_signals(sfd, n > 0 && p[1].fd >= 0 && p[1].revents != 0, monotonic_ms());
  }
  erase_progress();
  close(sfd);
  *elapsed_ms = monotonic_ms() - started_ms;
  return true;
}
