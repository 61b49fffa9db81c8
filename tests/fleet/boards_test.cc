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
  // Compares the members in turn, which lets EXPECT_EQ compare whole vectors of boards, order
  // included.
  bool operator==(const Listed&) const = default;
};

// Copies the global boards list into comparable records. It shows what the last parse_boards left,
// so that call has to come first.
std::vector<Listed> listed() {
  std::vector<Listed> all;
  for (const fleet_board& b : boards) {
    // The result is reduced to refused or not; DuplicatesByKey is the test that pins the exact
    // value of a board still to be played, OUTCOME_NOT_RUN.
    all.push_back({b.name, b.line, b.result == OUTCOME_REFUSED, b.message});
  }
  return all;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Listed.
// PrintToString escapes the NUL and control characters of some names, which would otherwise garble
// a failure message.
void PrintTo(const Listed& l, std::ostream* os) {
  *os << "{" << testing::PrintToString(l.name) << ", " << l.line << ", " << l.refused << ", "
      << testing::PrintToString(l.message) << "}";
}

// Each case gives a whole BOARDS text and the full list expected from it. A refused line stays in
// the list with its reason and does not stop the lines after it from being read.
TEST(FleetBoards, Lines) {
  struct Case {
    const char* name;
    // A std::string and not a char pointer, because one text holds a NUL: built from a literal
    // with its length, 14, it keeps the bytes after the NUL.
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
      {"a line of ranges: one board a name, each on its line",
       "x\nbmc[1-2].dc1\n",
       {{"x", 1, false, ""}, {"bmc1.dc1", 2, false, ""}, {"bmc2.dc1", 2, false, ""}}},
      {"a line of ranges refused whole, as written, for a range or for a name",
       "bmc[3-1]\nok\nrack/[1-3]\nr[1-2]\x1b\n",
       {{"bmc[3-1]", 1, true, "descending range '3-1' in '[3-1]'"},
        {"ok", 2, false, ""},
        {"rack/[1-3]", 3, true, "cannot name a log file"},
        {"r[1-2]\x1b", 4, true, "holds a control character"}}},
      {"a refused name does not make a later line a duplicate",
       "a/b\na/b\n",
       {{"a/b", 1, true, "cannot name a log file"}, {"a/b", 2, true, "cannot name a log file"}}},
      {"comments and blanks only", "# none\n\n   \n", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // boards and duplicates are globals, so without this reset the boards of one case would still
    // be listed in the next.
    reset_fleet_state();
    parse_boards(c.text);
    EXPECT_EQ(listed(), c.want);
    // No accepted name is repeated in these texts. The case that lists a/b twice shows that a
    // refused name is not remembered: both lines are refused, and neither is skipped as a
    // duplicate.
    EXPECT_TRUE(duplicates.empty());
  }
}

// A board skipped as a later duplicate: its name and line, then the first.
struct Skipped {
  std::string name;
  int line;
  // The first board as its own line spells it, which may differ from name: BMC7.Example.Net. is
  // reported against bmc7.example.net.
  std::string first_name;
  int first_line;
  bool operator==(const Skipped&) const = default;
};

void PrintTo(const Skipped& s, std::ostream* os) {
  *os << "{" << s.name << ":" << s.line << " of " << s.first_name << ":" << s.first_line << "}";
}

// Boards are one board when the pin file knows them by one key, whatever the
// spelling; the first line plays, every later one is skipped.
TEST(FleetBoards, DuplicatesByKey) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> played;
    // The boards left out, in the order they were met. They must not appear in played too.
    std::vector<Skipped> skipped;
  };
  const Case cases[] = {
      {"the port 443 written, left out, with a leading zero",
       "127.0.0.1:443\n127.0.0.1\n127.0.0.1:0443\n127.0.0.1:444\n",
       {"127.0.0.1:443", "127.0.0.1:444"},
       {{"127.0.0.1", 2, "127.0.0.1:443", 1}, {"127.0.0.1:0443", 3, "127.0.0.1:443", 1}}},
      {"a dotted address with leading zeros",
       "10.0.0.5:8443\n010.000.0.05:8443\n",
       {"10.0.0.5:8443"},
       {{"010.000.0.05:8443", 2, "10.0.0.5:8443", 1}}},
      {"a name in another case and with a trailing dot",
       "bmc7.example.net\nBMC7.Example.Net.\n",
       {"bmc7.example.net"},
       {{"BMC7.Example.Net.", 2, "bmc7.example.net", 1}}},
      {"an IPv6 address in another form",
       "[::1]:8443\n[0:0::1]:8443\n[::1]\n",
       {"[::1]:8443", "[::1]"},
       {{"[0:0::1]:8443", 2, "[::1]:8443", 1}}},
      {"a board of a range listed again, and within one line",
       "10.0.0.[1-3]\n10.0.0.2\nrack[1,2,1]\n",
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "rack1", "rack2"},
       {{"10.0.0.2", 2, "10.0.0.2", 1}, {"rack1", 3, "rack1", 3}}},
      {"a name that reaches no board is one board as written",
       "300.0.0.1\n300.0.0.1\n300.000.0.1\n",
       {"300.0.0.1", "300.000.0.1"},
       {{"300.0.0.1", 2, "300.0.0.1", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_fleet_state();
    parse_boards(c.text);
    std::vector<std::string> played;
    for (const fleet_board& b : boards) {
      EXPECT_EQ(b.result, OUTCOME_NOT_RUN) << b.name;
      played.push_back(b.name);
    }
    EXPECT_EQ(played, c.played);
    std::vector<Skipped> skipped;
    for (const fleet_duplicate& d : duplicates) {
      skipped.push_back({d.name, d.line, d.first_name, d.first_line});
    }
    EXPECT_EQ(skipped, c.skipped);
  }
}

// The names a line stands for: its ranges expanded in order, the last range
// fastest; brackets that hold anything but digits, commas and dashes kept.
TEST(FleetBoards, Ranges) {
  struct Case {
    const char* line;
    // The order matters: a list keeps the order written, so [5,1-2,09] gives 5, 1, 2, 09. Leading
    // zeros are kept, as in bmc08 from [08-11].
    std::vector<std::string> names;  // empty: refused
    // Empty for a line that expands. A refusal quotes the brackets at fault, not the whole line:
    // ok[1-2]bmc[3-1] is blamed on [3-1].
    const char* why;                 // why it is refused
  };
  const Case cases[] = {
      {"bmc[1-3].dc1", {"bmc1.dc1", "bmc2.dc1", "bmc3.dc1"}, ""},
      {"bmc[9-11]", {"bmc9", "bmc10", "bmc11"}, ""},
      {"bmc[08-11]", {"bmc08", "bmc09", "bmc10", "bmc11"}, ""},
      {"bmc[001-003].dc1", {"bmc001.dc1", "bmc002.dc1", "bmc003.dc1"}, ""},
      {"n[0-2]", {"n0", "n1", "n2"}, ""},
      {"n[007]", {"n007"}, ""},
      {"rack[1,3,5-7]-bmc", {"rack1-bmc", "rack3-bmc", "rack5-bmc", "rack6-bmc", "rack7-bmc"}, ""},
      {"[5,1-2,09]", {"5", "1", "2", "09"}, ""},
      {"10.0.[1-2].[1-3]",
       {"10.0.1.1", "10.0.1.2", "10.0.1.3", "10.0.2.1", "10.0.2.2", "10.0.2.3"},
       ""},
      {"a[1-2]b[01-02]c", {"a1b01c", "a1b02c", "a2b01c", "a2b02c"}, ""},
      {"bmc1.example:[8443-8444]", {"bmc1.example:8443", "bmc1.example:8444"}, ""},
      {"bmc1", {"bmc1"}, ""},
      {"a]b", {"a]b"}, ""},
      // Bracketed IPv6 literals are names, and a range may follow one.
      {"[2001:db8::5]", {"[2001:db8::5]"}, ""},
      {"[::1]:8443", {"[::1]:8443"}, ""},
      {"[fe80::1%eth0]", {"[fe80::1%eth0]"}, ""},
      {"[::ffff:10.0.0.1]", {"[::ffff:10.0.0.1]"}, ""},
      {"[::1]:[8443-8444]", {"[::1]:8443", "[::1]:8444"}, ""},
      // Malformed ranges.
      {"bmc[]", {}, "malformed range '[]'"},
      {"bmc[1,]", {}, "malformed range '[1,]'"},
      {"bmc[,1]", {}, "malformed range '[,1]'"},
      {"bmc[1,,2]", {}, "malformed range '[1,,2]'"},
      {"bmc[1-]", {}, "malformed range '[1-]'"},
      {"bmc[-3]", {}, "malformed range '[-3]'"},
      {"bmc[1-2-3]", {}, "malformed range '[1-2-3]'"},
      {"bmc[1234567890123456789]", {}, "malformed range '[1234567890123456789]'"},
      {"bmc[1-5", {}, "unclosed range '[1-5'"},
      {"bmc[1-5[6]", {}, "unclosed range '[1-5'"},
      {"bmc[", {}, "unclosed range '['"},
      {"ok[1-2]bmc[3-1]", {}, "descending range '3-1' in '[3-1]'"},
      {"bmc[1,5-4]", {}, "descending range '5-4' in '[1,5-4]'"},
      {"bmc[001-10]", {}, "the bounds of '001-10' differ in width in '[001-10]'"},
      {"bmc[1-010]", {}, "the bounds of '1-010' differ in width in '[1-010]'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> names;
    // Fresh for each case, so the comparison below also shows that a successful expansion leaves
    // no reason behind.
    std::string why;
    bool expanded = expand_board_line(c.line, &names, &why);
    EXPECT_EQ(expanded, !c.names.empty());
    // After a refusal the content of names is not examined: an empty list is compared in its
    // place, so the function may leave names partly filled.
    EXPECT_EQ(expanded ? names : std::vector<std::string>(), c.names);
    EXPECT_EQ(why, c.why);
  }
}

// A line expands to at most 100,000 boards, whether one range, a product of
// ranges or a list makes them.
TEST(FleetBoards, RangeLimit) {
  struct Case {
    const char* line;
    // Products multiply and lists add: [1-1000].[1-100] makes 1000 x 100 = 100000 and passes,
    // while [1-50000,1-50001] makes 100001 and is refused.
    size_t count;  // 0: refused
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {"10.0.1.[1-254]", 254, "10.0.1.1", "10.0.1.254"},
      {"b[1-100000]", 100000, "b1", "b100000"},
      {"b[000001-100000]", 100000, "b000001", "b100000"},
      {"b[1-1000].[1-100]", 100000, "b1.1", "b1000.100"},
      {"b[1-100001]", 0, "", ""},
      {"b[1-1000].[1-101]", 0, "", ""},
      {"b[1-50000,1-50001]", 0, "", ""},
      {"b[1-2][1-2][0-999999999999999999]", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> names;
    std::string why;
    // The last case asks for far more names than memory could hold, so the limit has to be applied
    // from the sizes of the ranges, before the names are built.
    bool expanded = expand_board_line(c.line, &names, &why);
    EXPECT_EQ(expanded, c.count > 0);
    if (!expanded) {
      EXPECT_EQ(why, "expands to more than 100000 boards");
      // A refused case has no first or last name to compare.
      continue;
    }
    // ASSERT and not EXPECT, because front and back on an empty vector are undefined. A failure
    // here ends the whole test, later cases included.
    ASSERT_EQ(names.size(), c.count);
    EXPECT_EQ(names.front(), c.first);
    // The two ends stand for the whole list: with the last range fastest, b[1-1000].[1-100] runs
    // from b1.1 to b1000.100.
    EXPECT_EQ(names.back(), c.last);
  }
}

}  // namespace
