// The rules file, the replies it calls for and the transcript's escaping.
#include "rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transcript.h"

namespace {

// A rule as text, for comparing whole rules at once.
std::string describe(const sim_rule& r) {
  // Indexed by the rule's match value, so the words must stay in the order of those values; the
  // same holds for kClose and close below.
  static const char* const kMatch[] = {"any", "name", "contains"};
  static const char* const kClose[] = {"-", "close", "drop"};
  // escape_bytes puts quotes around the text, so the empty pattern of an "any" rule still shows,
  // as "".
  std::string s = std::string(kMatch[r.match]) + " " + escape_bytes(r.pattern);
  // The flag decides and not the text, so a value that was never given differs from one given as
  // empty.
  if (r.has_status) s += " status=" + escape_bytes(r.status);
  if (r.has_message) s += " message=" + escape_bytes(r.message);
  if (r.has_raw) s += " raw=" + escape_bytes(r.raw);
  s += r.no_status ? " no-status" : "";
  s += r.nul_first ? " nul-first" : "";
  s += r.silent ? " silent" : "";
  // Always written, even at their defaults of split=1, pad=0 and delay=0, so a value that a rule
  // sets by mistake shows up in the comparison.
  s += " split=" + std::to_string(r.split) + " pad=" + std::to_string(r.pad) +
       " delay=" + std::to_string(r.delay_ms) + " close=" + kClose[r.close];
  // The rule's line number is not part of the text; tests that care about it compare it apart.
  return s;
}

// The rules of text for a run of boards boards; a text that does not parse
// fails the test.
std::vector<sim_rule> rules_of(const std::string& text, long boards = 1) {
  std::vector<sim_rule> rules;
  std::string err;
  // A function that returns a value cannot use the ASSERT_ macros, so a text that fails to parse
  // is reported here and the test runs on with whatever rules holds.
  EXPECT_TRUE(parse_rules(text, boards, &rules, &err)) << err;
  return rules;
}

// A text the rules file must refuse, and the whole message it is refused with.
struct RefusalCase {
  const char* name;
  const char* text;
  // The board-list test leaves off the ending that its messages share and adds it when comparing.
  const char* err;
};

// What parse_rules says of a text it must refuse, for a run of boards boards.
std::string refusal_of(const char* text, long boards) {
  // Needed for the call only; what it holds after a refusal is not looked at.
  std::vector<sim_rule> got;
  std::string err;
  EXPECT_FALSE(parse_rules(text, boards, &got, &err));
  return err;
}

// Covers each word of the rule language in a valid use, together with comments, blank lines,
// leading blanks and a CRLF line end.
TEST(SimRules, ParsesEveryWord) {
  const std::string text =
      "# comment line\n"
      "\n"
      "name SET_POWER status 0001 message \"Power is locked\"   # trailing comment\n"
      "contains \"PASS\\\"WORD\" close\r\n"
      "  any delay 250 drop\n"
      "name RAW raw \"a\\r\\n\\t\\0\\\\\\x7f\" split 3 pad 100\n"
      "name NS no-status nul-first delay 0\n"
      "name QUIET silent\n";
  std::vector<sim_rule> got = rules_of(text);
  std::vector<std::string> described;
  // Kept beside the descriptions because describe() leaves the line number out.
  std::vector<int> lines;
  for (const sim_rule& r : got) {
    described.push_back(describe(r));
    lines.push_back(r.line);
  }
  // The RAW rule goes through both directions: the parser turns the escapes into bytes and
  // escape_bytes turns the bytes back, so the text must come out as it was written in the rule.
  EXPECT_EQ(described,
            (std::vector<std::string>{
                "name \"SET_POWER\" status=\"0001\" message=\"Power is locked\" split=1 pad=0 "
                "delay=0 close=-",
                "contains \"PASS\\\"WORD\" split=1 pad=0 delay=0 close=close",
                "any \"\" split=1 pad=0 delay=250 close=drop",
                "name \"RAW\" raw=\"a\\r\\n\\t\\0\\\\\\x7f\" split=3 pad=100 delay=0 close=-",
                "name \"NS\" no-status nul-first split=1 pad=0 delay=0 close=-",
                "name \"QUIET\" silent split=1 pad=0 delay=0 close=-"}));
  EXPECT_EQ(lines, (std::vector<int>{3, 4, 5, 6, 7, 8}));
}

TEST(SimRules, RefusesMalformedLines) {
  static const RefusalCase kCases[] = {
      {"unknown pattern word", "ok status 0001\n",
       "line 1: a rule starts with 'any', 'name' or "
       "'contains', not 'ok'"},
      {"unknown action word", "any\n\nname A frob\n", "line 1: the rule says nothing to do"},
      {"unknown word after a good line", "name A status 0001\nname B frob\n",
       "line 2: unknown word 'frob'"},
      {"quoted keyword is no keyword", "any \"close\"\n", "line 1: unknown word 'close'"},
      {"name without text", "name\n", "line 1: 'name' needs a text"},
      {"value missing", "any status\n", "line 1: 'status' needs a value"},
      {"split zero", "any split 0\n", "line 1: bad number '0' for 'split' (1 to 1000)"},
      {"pad too big", "any pad 65537\n", "line 1: bad number '65537' for 'pad' (1 to 65536)"},
      {"delay not a number", "any delay 5ms\n",
       "line 1: bad number '5ms' for 'delay' (0 to 600000)"},
      {"negative delay", "any delay -1\n", "line 1: bad number '-1' for 'delay' (0 to 600000)"},
      {"twice", "any split 2 split 3\n", "line 1: 'split' given twice"},
      {"raw and status", "any raw \"x\" status 0001\n",
       "line 1: 'raw' cannot go with 'status', 'message' or 'no-status'"},
      {"status and no-status", "any status 0001 no-status\n",
       "line 1: 'status' cannot go with 'no-status'"},
      {"close with a reply", "any close split 2\n",
       "line 1: 'close' sends no reply, so it goes only with 'delay'"},
      {"drop with a reply", "any status 0001 drop\n",
       "line 1: 'drop' sends no reply, so it goes only with 'delay'"},
      {"close and drop", "any close drop\n", "line 1: 'close' cannot go with 'drop'"},
      {"silent with a delay", "any silent delay 5\n",
       "line 1: 'silent' sends no reply, so it goes with nothing else"},
      {"silent with a status", "any status 0001 silent\n",
       "line 1: 'silent' sends no reply, so it goes with nothing else"},
      {"silent and close", "any silent close\n",
       "line 1: 'silent' sends no reply, so it goes with nothing else"},
      {"empty raw", "any raw \"\"\n", "line 1: 'raw' needs a text of one byte or more"},
      {"open quote", "any raw \"abc\n", "line 1: quoted text has no closing '\"'"},
      {"bad escape", "any raw \"a\\qb\"\n", "line 1: bad escape '\\q'"},
      {"short hex escape", "any raw \"\\x4\"\n",
       "line 1: bad escape '\\x' (two hexadecimal digits must follow)"},
      {"quote glued to a word", "any raw \"a\"b\n",
       "line 1: quoted text must be followed by a "
       "blank"},
  };
  for (const RefusalCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of(c.text, 1), c.err);
  }
}

TEST(SimRules, FirstMatchingRuleWins) {
  // The patterns overlap on purpose: a SET command with POWER in it fits both the second and the
  // third rule.
  std::vector<sim_rule> list = rules_of(
      "name GET_FW status 0001\n"
      "contains \"POWER\" status 0002\n"
      "name SET status 0003\n");
  // Fatal, because the line numbers expected below mean nothing unless all three rules were read.
  ASSERT_EQ(list.size(), 3u);
  struct Case {
    const char* record;
    int line;  // of the rule chosen; 0 for the default reply
  };
  static const Case kCases[] = {
      {"<GET_FW/>\n", 1},
      {"<GET_FW_VERSION/>\n", 0},             // a name matches whole, not as a prefix
      {"  <GET_FW\r\n  X=\"POWER\"/>\n", 1},  // the first name decides before any substring
      {"<SET POWER=\"1\"/>\n", 2},            // the earlier rule wins
      {"<SET/>\n", 3},
      {"<SET>\n", 3},
      {"<set/>\n", 0},  // names are case-sensitive
      {"no command at all", 0},
      {"<GET_POWER/>\n", 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.record);
    const sim_rule* r = find_rule(list, 1, c.record);
    EXPECT_EQ(r == nullptr ? 0 : r->line, c.line);
  }
  // The length 6 is given because the text has a NUL inside; without it the string would end after
  // "<A". The name stops at the NUL, so "A" comes back and not "AB".
  EXPECT_EQ(command_name(std::string("<A\0B/>", 6)), "A");
}

// Runs one command through the rules on each of ten boards and compares the line of the rule
// chosen, which checks board lists and rule order together.
TEST(SimRules, BoardListsNameTheBoardsARuleAppliesOn) {
  // A list need not be sorted and may name a board twice, as 10,1-2,10 does; only a range has to
  // rise or, as 5-5, name a single board.
  std::vector<sim_rule> list = rules_of(
      "board 3,7-9 name SET status 0023\n"
      "board 10,1-2,10 name SET close\n"
      "name SET status 0001\n"
      "board 5-5 any drop\n",
      10);
  ASSERT_EQ(list.size(), 4u);
  // The rule that <SET/> meets on each board, 1 to 10, and whether the last
  // rule (board 5 only) applies there.
  const std::vector<int> kSetRule = {2, 2, 1, 3, 3, 3, 1, 1, 1, 2};
  std::vector<int> set_rule;
  std::vector<bool> on_five;
  for (long board = 1; board <= 10; board++) {
    // On board 5 both the third and the fourth rule fit <SET/>; the earlier one wins, so the
    // result there is 3.
    const sim_rule* r = find_rule(list, board, "<SET/>\n");
    set_rule.push_back(r == nullptr ? 0 : r->line);
    // Asks about the board alone, not the command. It is true on board 5 although another rule
    // wins <SET/> there.
    on_five.push_back(rule_serves(list[3], board));
  }
  EXPECT_EQ(set_rule, kSetRule);
  EXPECT_EQ(on_five, (std::vector<bool>{false, false, false, false, true, false, false, false,
                                        false, false}));
  // Any other command: only the last rule, on board 5.
  EXPECT_EQ(find_rule(list, 4, "<GET/>\n"), nullptr);
  // Compares addresses: find_rule returns a pointer into the caller's list and not a copy, so the
  // pointer holds only as long as the list is left as it is.
  EXPECT_EQ(find_rule(list, 5, "<GET/>\n"), &list[3]);
  // The words after a board list are read as in a rule without one.
  EXPECT_EQ(list[0].pattern, "SET");
  EXPECT_EQ(list[0].has_status, true);
}

TEST(SimRules, RefusesBadBoardLists) {
  // The ending is the same for every bad list in a run of 10 boards, so the table leaves it out.
  const std::string bad = " (board numbers from 1 to 10 and rising ranges of them, as 3,7-9)";
  // A list is a single word without blanks: in "3, 4" it ends at the blank, so the message shows
  // '3,' and not the whole text.
  static const RefusalCase kCases[] = {
      {"no list", "board\n", "line 1: 'board' needs a list of boards, as 3,7-9"},
      {"board zero", "board 0 any close\n", "line 1: bad board list '0'"},
      {"past the last board", "board 2,11 any close\n", "line 1: bad board list '2,11'"},
      {"falling range", "board 9-7 any close\n", "line 1: bad board list '9-7'"},
      {"open range", "board 7- any close\n", "line 1: bad board list '7-'"},
      {"range of ranges", "board 1-3-5 any close\n", "line 1: bad board list '1-3-5'"},
      {"trailing comma", "board 3, any close\n", "line 1: bad board list '3,'"},
      {"empty item", "board 3,,4 any close\n", "line 1: bad board list '3,,4'"},
      {"negative", "board -3 any close\n", "line 1: bad board list '-3'"},
      {"plus sign", "board +3 any close\n", "line 1: bad board list '+3'"},
      {"not a number", "board x any close\n", "line 1: bad board list 'x'"},
      {"blank inside", "board 3, 4 any close\n", "line 1: bad board list '3,'"},
      {"on a later line", "name A status 0001\n\nboard 4-12 any\n",
       "line 3: bad board list '4-12'"},
      {"list without a pattern", "board 3\n",
       "line 1: a board list is followed by 'any', 'name' or 'contains'"},
      {"list twice", "board 3 board 4 any close\n",
       "line 1: a board list is followed by 'any', 'name' or 'contains', not 'board'"},
      {"list after the pattern", "any board 3 close\n", "line 1: unknown word 'board'"},
      {"list without a reply", "board 3 any\n", "line 1: the rule says nothing to do"},
  };
  for (const RefusalCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string want = c.err;
    // Only the "bad board list" messages have the shared ending; the others are compared as they
    // stand in the table.
    EXPECT_EQ(refusal_of(c.text, 10),
              want.find("bad board list") != std::string::npos ? want + bad : want);
  }
}

// Calls build_reply directly and compares the reply part by part, as its split into parts matters
// as much as its bytes.
TEST(SimRules, BuildsReplies) {
  struct Case {
    const char* name;
    const char* rule;  // empty: the default reply
    // Empty when the rule sends nothing, as for close and drop.
    std::vector<std::string> parts;
  };
  // 47 bytes with the line feed; the split and pad cases below are measured against this length.
  const std::string ok = "<RESPONSE STATUS=\"0x0000\" MESSAGE=\"No error\"/>\n";
  // Split in three, 47 bytes give parts of 16, 16 and 15. A split into 5 of a two-byte text gives
  // two parts, never empty ones. Pad 50 puts three blanks before the line feed, and a pad below
  // the length changes nothing.
  const Case kCases[] = {
      {"default", "", {ok}},
      {"status alone",
       "any status 00ff",
       {"<RESPONSE STATUS=\"0x00ff\" MESSAGE=\"Command failed\"/>\n"}},
      {"status and message",
       "any status 0001 message \"Locked\"",
       {"<RESPONSE STATUS=\"0x0001\" MESSAGE=\"Locked\"/>\n"}},
      {"message alone", "any message \"Hi\"", {"<RESPONSE STATUS=\"0x0000\" MESSAGE=\"Hi\"/>\n"}},
      {"no status", "any no-status", {"<RESPONSE MESSAGE=\"No error\"/>\n"}},
      {"raw", "any raw \"STATUS=\\\"0x\"", {"STATUS=\"0x"}},
      {"nul first", "any nul-first", {std::string("\0", 1) + ok}},
      {"split in three, first parts longer",
       "any split 3",
       {"<RESPONSE STATUS", "=\"0x0000\" MESSAG", "E=\"No error\"/>\n"}},
      {"split beyond the length", "any raw \"ab\" split 5", {"a", "b"}},
      {"pad before the line feed",
       "any pad 50",
       {"<RESPONSE STATUS=\"0x0000\" MESSAGE=\"No error\"/>   \n"}},
      {"pad a raw reply without line feed", "any raw \"ab\" pad 4", {"ab  "}},
      {"pad shorter than the reply", "any pad 10", {ok}},
      {"delay keeps the reply", "any delay 10", {ok}},
      {"close", "any close", {}},
      {"drop after a delay", "any delay 5 drop", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // An empty text parses to an empty list, which leads to the null rule and so to the default
    // reply.
    std::vector<sim_rule> list = rules_of(c.rule);
    EXPECT_EQ(build_reply(list.empty() ? nullptr : &list[0]), c.parts);
  }
  // Takes the three options together to show how they combine.
  std::vector<sim_rule> list = rules_of("any pad 2046 nul-first split 2\n");
  ASSERT_EQ(list.size(), 1u);
  std::vector<std::string> parts = build_reply(&list[0]);
  ASSERT_EQ(parts.size(), 2u);
  // The pad length includes the leading NUL, so the total is 2046 and not 2047.
  EXPECT_EQ(parts[0].size() + parts[1].size(), 2046u);
  // The NUL opens the first part and the line feed closes the last one: the split comes after the
  // whole reply is put together.
  EXPECT_EQ(parts[0][0], '\0');
  EXPECT_EQ(parts[1].back(), '\n');
}

TEST(SimTranscript, EscapesEveryByteVisibly) {
  // The length 21 is needed because the text holds a NUL. Carriage return, line feed, tab and NUL
  // have short escapes, other unprintable bytes become two hex digits, and "~" and the blank stay
  // as they are.
  EXPECT_EQ(escape_bytes(std::string("<A B=\"x\\y\"/>\r\n\t\0\x01\x7f\xff~ ", 21)),
            "\"<A B=\\\"x\\\\y\\\"/>\\r\\n\\t\\0\\x01\\x7f\\xff~ \"");
  // Even an empty text keeps its quotes, so it cannot be taken for a missing one.
  EXPECT_EQ(escape_bytes(""), "\"\"");
}

}  // namespace
