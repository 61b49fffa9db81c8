// The run's report.html: one page that opens from disk, made from the run's
// records alone (its results.jsonl read back, and the facts of the run), with
// its styles, script and drawings inline and no address outside the file.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "outcome.h"

// The facts of a run that its JSON lines do not hold.
struct report_facts {
  std::string script;                                        // SCRIPT as given
  time_t start = 0;                                          // when the run started
  long long elapsed_ms = 0;                                  // the run's wall time
  std::vector<std::pair<std::string, std::string>> options;  // name and value, as shown
};

// A text as HTML element content: '<', '>' and '&' written as references,
// a control character (but tab and line feed) as \xNN, a byte that is no part
// of a UTF-8 character as U+FFFD.
std::string html_text(std::string_view text);
// html_text, with '"' and '\'' written as references too: an attribute's
// value between either quotes.
std::string html_attribute(std::string_view text);

// The relative link from the report to a board's log, which lies beside it
// in the run's directory: "./" and the log's file name, every byte but
// letters, digits and "-._~" percent-encoded; empty when the line has no log.
std::string log_link(const result_line& line);

// The reason line of a board that did not succeed, as the summary groups it:
// the board's own words when it refused a command, else the error's message,
// then where the script stopped.
std::string reason_line(const result_line& line);

// The failure groups: the boards of one outcome with the same reason line.
struct failure_group {
  std::string outcome;
  std::string reason;
  std::vector<size_t> members;  // indexes into the lines, in their order
};

// The groups of the lines that did not succeed (neither ok nor skipped): by
// outcome in the outcomes' order, then by reason line, the largest first and
// equal sizes in the order of their first boards.
std::vector<failure_group> failure_groups(const std::vector<result_line>& lines);

// The whole page for these lines and facts.
std::string report_html(const std::vector<result_line>& lines, const report_facts& facts);

// Reads a run's JSON lines back, one object a line; a line that is no JSON
// object is left out. False with the system's reason in *err when the file
// cannot be read.
bool read_result_lines(const std::string& path, std::vector<result_line>* lines, std::string* err);

// Reads results_path and writes its report to report_path (mode 0600, never
// through a link); false with the message in *err.
bool write_report_file(const std::string& results_path, const std::string& report_path,
                       const report_facts& facts, std::string* err);

// The facts of the run now playing: SCRIPT, the start, the wall time and the
// options that shape a run, as set (a default shown as such).
report_facts run_report_facts(time_t start, long long elapsed_ms);
