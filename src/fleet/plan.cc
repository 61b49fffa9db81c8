// The plan of a fleet run: the boards that --resume skips, and the check
// that a play starts with, so that a script that cannot be played whole
// reaches no board.
#include "plan.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "check.h"
#include "fleet.h"
#include "report.h"

namespace {

// Whether a line holds nothing but blanks (a CR of a CR LF end included).
bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// The text of a field of a result line that must be a string; null when it
// is missing or of another type.
const std::string* string_field(const nlohmann::json& line, const char* name) {
  auto field = line.find(name);
  if (field == line.end() || !field->is_string()) return nullptr;
  return field->get_ptr<const std::string*>();
}

// The whole of a file; false with errno set when it cannot be read.
bool read_whole_file(const char* path, std::string* text) {
  FILE* in = fopen(path, "re");
  if (in == nullptr) return false;
  char chunk[65536];
  size_t n = 0;
  while ((n = fread(chunk, 1, sizeof chunk, in)) > 0) text->append(chunk, n);
  // A directory opens, and fails at its first read.
  bool whole = ferror(in) == 0;
  int saved = errno;
  fclose(in);
  errno = saved;
  return whole;
}

}  // namespace

bool parse_resume_text(std::string_view text, resume_table* done, int* bad_line) {
  int number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    number++;
    if (is_blank(line)) continue;
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    const std::string* board = parsed.is_object() ? string_field(parsed, "board") : nullptr;
    const std::string* outcome = parsed.is_object() ? string_field(parsed, "outcome") : nullptr;
    if (board == nullptr || outcome == nullptr) {
      *bad_line = number;
      return false;
    }
    // The last line of a board decides: a board played again after its line
    // was written is as that later line says.
    (*done)[*board] =
        *outcome == outcome_name(OUTCOME_OK) || *outcome == outcome_name(OUTCOME_SKIPPED);
  }
  return true;
}

bool apply_resume() {
  if (resume_path == nullptr) return true;
  std::string text;
  if (!read_whole_file(resume_path, &text)) {
    fleet_say("cannot read the resume file '%s': %s", resume_path, strerror(errno));
    return false;
  }
  resume_table done;
  int bad_line = 0;
  if (!parse_resume_text(text, &done, &bad_line)) {
    fleet_say("%s:%d: not a JSON object with the board and outcome fields", resume_path, bad_line);
    return false;
  }
  for (fleet_board& b : boards) {
    if (b.result == OUTCOME_REFUSED) continue;
    auto found = done.find(b.name);
    if (found != done.end() && found->second) b.result = OUTCOME_SKIPPED;
  }
  return true;
}

int check_before_play() {
  return check_fleet(CHECK_BEFORE_PLAY) == FLEET_ALL_OK ? FLEET_CONTINUE : FLEET_NOT_ALL_OK;
}
