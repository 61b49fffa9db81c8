// Reading a BOARDS text: what is a board, what is ignored, and what is
// refused up front with which reason.
#include "boards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet.h"

namespace {

// A board as parse_boards leaves it: name, line, refused or not, and why.
struct Listed {
  std::string name;
  int line;
  bool refused;
  std::string message;
  bool operator==(const Listed&) const = default;
};

std::vector<Listed> listed() {
  std::vector<Listed> all;
  for (const fleet_board& b : boards) {
    all.push_back({b.name, b.line, b.result == OUTCOME_REFUSED, b.message});
  }
  return all;
}

void PrintTo(const Listed& l, std::ostream* os) {
  *os << "{" << testing::PrintToString(l.name) << ", " << l.line << ", " << l.refused << ", "
      << testing::PrintToString(l.message) << "}";
}

TEST(FleetBoards, Lines) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Listed> want;
  };
  const std::string long_name(255, 'a');
  const Case cases[] = {
      {"one a line, with and without a final line feed",
       "10.0.0.1\n10.0.0.2",
       {{"10.0.0.1", 1, false, ""}, {"10.0.0.2", 2, false, ""}}},
      {"blank lines, comments and blanks around a name",
       "\n# rack 3\n  \t\n\t10.0.0.1  \n   # indented comment\nb1 # after a blank\n",
       {{"10.0.0.1", 4, false, ""}, {"b1", 6, false, ""}}},
      {"CRLF lines", "a\r\nb:444\r\n", {{"a", 1, false, ""}, {"b:444", 2, false, ""}}},
      {"a # inside a name is kept", "a#1\n", {{"a#1", 1, false, ""}}},
      {"a name as -s takes it, port and all",
       "host.example:8443\n",
       {{"host.example:8443", 1, false, ""}}},
      {"names that cannot name a log file",
       ".\n..\na/b\n/abs\n" + long_name + "\n" + long_name + "b\n",
       {{".", 1, true, "cannot name a log file"},
        {"..", 2, true, "cannot name a log file"},
        {"a/b", 3, true, "cannot name a log file"},
        {"/abs", 4, true, "cannot name a log file"},
        {long_name, 5, false, ""},
        {long_name + "b", 6, true, "cannot name a log file"}}},
      {"a NUL and control characters",
       std::string("a\0b\nc\x1b[2Jd\ne\x7f\n", 14),
       {{std::string("a\0b", 3), 1, true, "cannot name a log file"},
        {"c\x1b[2Jd", 2, true, "holds a control character"},
        {"e\x7f", 3, true, "holds a control character"}}},
      {"the later line of a duplicate is refused",
       "a\nb\na\n a \nb\n",
       {{"a", 1, false, ""},
        {"b", 2, false, ""},
        {"a", 3, true, "listed already on line 1"},
        {"a", 4, true, "listed already on line 1"},
        {"b", 5, true, "listed already on line 2"}}},
      {"a refused name does not make a later line a duplicate",
       "a/b\na/b\n",
       {{"a/b", 1, true, "cannot name a log file"}, {"a/b", 2, true, "cannot name a log file"}}},
      {"comments and blanks only", "# none\n\n   \n", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_fleet_state();
    parse_boards(c.text);
    EXPECT_EQ(listed(), c.want);
  }
}

}  // namespace
