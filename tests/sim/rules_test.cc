// The rules file, the replies it calls for and the transcript's escaping.
#include "rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transcript.h"

namespace {

// A rule as text, for comparing whole rules at once.
std::string describe(const sim_rule& r) {
  static const char* const kMatch[] = {"any", "name", "contains"};
  static const char* const kClose[] = {"-", "close", "drop"};
  std::string s = std::string(kMatch[r.match]) + " " + escape_bytes(r.pattern);
  if (r.has_status) s += " status=" + escape_bytes(r.status);
  if (r.has_message) s += " message=" + escape_bytes(r.message);
  if (r.has_raw) s += " raw=" + escape_bytes(r.raw);
  s += r.no_status ? " no-status" : "";
  s += r.nul_first ? " nul-first" : "";
  s += " split=" + std::to_string(r.split) + " pad=" + std::to_string(r.pad) +
       " delay=" + std::to_string(r.delay_ms) + " close=" + kClose[r.close];
  return s;
}

TEST(SimRules, ParsesEveryWord) {
  const std::string text =
      "# comment line\n"
      "\n"
      "name SET_POWER status 0001 message \"Power is locked\"   # trailing comment\n"
      "contains \"PASS\\\"WORD\" close\r\n"
      "  any delay 250 drop\n"
      "name RAW raw \"a\\r\\n\\t\\0\\\\\\x7f\" split 3 pad 100\n"
      "name NS no-status nul-first delay 0\n";
  std::vector<sim_rule> got;
  std::string err;
  ASSERT_TRUE(parse_rules(text, &got, &err)) << err;
  std::vector<std::string> described;
  std::vector<int> lines;
  for (const sim_rule& r : got) {
    described.push_back(describe(r));
    lines.push_back(r.line);
  }
  EXPECT_EQ(described,
            (std::vector<std::string>{
                "name \"SET_POWER\" status=\"0001\" message=\"Power is locked\" split=1 pad=0 "
                "delay=0 close=-",
                "contains \"PASS\\\"WORD\" split=1 pad=0 delay=0 close=close",
                "any \"\" split=1 pad=0 delay=250 close=drop",
                "name \"RAW\" raw=\"a\\r\\n\\t\\0\\\\\\x7f\" split=3 pad=100 delay=0 close=-",
                "name \"NS\" no-status nul-first split=1 pad=0 delay=0 close=-"}));
  EXPECT_EQ(lines, (std::vector<int>{3, 4, 5, 6, 7}));
}

TEST(SimRules, RefusesMalformedLines) {
  struct Case {
    const char* name;
    const char* text;
    const char* err;
  };
  static const Case kCases[] = {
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
      {"empty raw", "any raw \"\"\n", "line 1: 'raw' needs a text of one byte or more"},
      {"open quote", "any raw \"abc\n", "line 1: quoted text has no closing '\"'"},
      {"bad escape", "any raw \"a\\qb\"\n", "line 1: bad escape '\\q'"},
      {"short hex escape", "any raw \"\\x4\"\n",
       "line 1: bad escape '\\x' (two hexadecimal digits must follow)"},
      {"quote glued to a word", "any raw \"a\"b\n",
       "line 1: quoted text must be followed by a "
       "blank"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<sim_rule> got;
    std::string err;
    EXPECT_FALSE(parse_rules(c.text, &got, &err));
    EXPECT_EQ(err, c.err);
  }
}

TEST(SimRules, FirstMatchingRuleWins) {
  std::vector<sim_rule> list;
  std::string err;
  ASSERT_TRUE(
      parse_rules("name GET_FW status 0001\n"
                  "contains \"POWER\" status 0002\n"
                  "name SET status 0003\n",
                  &list, &err))
      << err;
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
    const sim_rule* r = find_rule(list, c.record);
    EXPECT_EQ(r == nullptr ? 0 : r->line, c.line);
  }
  EXPECT_EQ(command_name(std::string("<A\0B/>", 6)), "A");
}

TEST(SimRules, BuildsReplies) {
  struct Case {
    const char* name;
    const char* rule;  // empty: the default reply
    std::vector<std::string> parts;
  };
  const std::string ok = "<RESPONSE STATUS=\"0x0000\" MESSAGE=\"No error\"/>\n";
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
    std::vector<sim_rule> list;
    std::string err;
    ASSERT_TRUE(parse_rules(c.rule, &list, &err)) << err;
    EXPECT_EQ(build_reply(list.empty() ? nullptr : &list[0]), c.parts);
  }
  std::vector<sim_rule> list;
  std::string err;
  ASSERT_TRUE(parse_rules("any pad 2046 nul-first split 2\n", &list, &err));
  std::vector<std::string> parts = build_reply(&list[0]);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].size() + parts[1].size(), 2046u);
  EXPECT_EQ(parts[0][0], '\0');
  EXPECT_EQ(parts[1].back(), '\n');
}

TEST(SimTranscript, EscapesEveryByteVisibly) {
  EXPECT_EQ(escape_bytes(std::string("<A B=\"x\\y\"/>\r\n\t\0\x01\x7f\xff~ ", 21)),
            "\"<A B=\\\"x\\\\y\\\"/>\\r\\n\\t\\0\\x01\\x7f\\xff~ \"");
  EXPECT_EQ(escape_bytes(""), "\"\"");
}

}  // namespace
