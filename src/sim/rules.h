// The rules file: which reply, or which fault, each command gets.
#pragma once

#include <string>
#include <vector>

// What a rule matches: every command, the command's first name, or a substring.
enum sim_match { MATCH_ANY, MATCH_NAME, MATCH_CONTAINS };

// How a rule ends the connection instead of replying.
enum sim_close { CLOSE_NONE, CLOSE_NOTIFY, CLOSE_DROP };

// Boards first to last, numbered from 1 as the lines of the boards file.
struct board_range {
  long first = 0;
  long last = 0;
};

// One line of the rules file.
struct sim_rule {
  int line = 0;                     // its line number in the file, from 1
  std::vector<board_range> boards;  // "board LIST": the boards it applies on; empty: all
  sim_match match = MATCH_ANY;
  std::string pattern;      // the NAME or TEXT that it matches
  bool has_status = false;  // "status": the four digits after 0x
  std::string status;
  bool has_message = false;  // "message": the MESSAGE text
  std::string message;
  bool has_raw = false;  // "raw": the whole reply, as given
  std::string raw;
  bool no_status = false;        // "no-status": the reply lacks the STATUS field
  bool nul_first = false;        // "nul-first": a NUL byte goes before the reply
  int split = 1;                 // "split N": the reply goes out in N records
  int pad = 0;                   // "pad N": the reply is padded with spaces to N bytes
  int delay_ms = 0;              // "delay N": the reply waits N milliseconds
  sim_close close = CLOSE_NONE;  // "close" or "drop" instead of a reply
  bool silent = false;           // "silent": no reply; the session reads on
};

// The rules of this run, in file order; load_rules fills them at start.
extern std::vector<sim_rule> rules;

// Reads the rules file at path into rules. False after one message on stderr
// that names the file (and the line, for a malformed one).
bool load_rules(const std::string& path);

// Parses the text of a rules file for board_count boards into *out. On a
// malformed line, returns false and sets *err to "line N: what is wrong".
bool parse_rules(const std::string& text, long board_count, std::vector<sim_rule>* out,
                 std::string* err);

// The command's first name: the characters after its first '<' up to a blank,
// '/' or '>'; empty when the record holds no '<'.
std::string command_name(const std::string& record);

// Whether a rule applies on board (numbered from 1): it has no board list, or
// its list names the board.
bool rule_serves(const sim_rule& rule, long board);

// The first rule that applies on board and matches the record, or null for the
// default reply.
const sim_rule* find_rule(const std::vector<sim_rule>& list, long board, const std::string& record);

// The reply a rule calls for (null: the default reply), cut into the records
// that carry it. Empty when the rule closes the connection instead.
std::vector<std::string> build_reply(const sim_rule* rule);
