// The run's report.html: its escaping, the links to the logs, the failure
// groups, what the page holds of a board's name, its size at 10,000 boards,
// and the reading back of the JSON lines it is made from.
#include "html_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "files.h"
#include "fleet.h"

namespace {

// These tests feed hand-built result lines to the report's functions and compare the escaped
// strings, links, groups, pages and files that come back. Small JSON texts become values through
// line_of, where malformed text gives a discarded value instead of an exception, and board_line
// wraps such values into a full line for the grouping and page tests. The last test goes through
// the disk instead, from a results file to a written report. The fixture resets the fleet state
// around each test, so the tests can run in any order.
result_line line_of(const std::string& json) {
  return result_line::parse(json, nullptr, false);
}

// A board's line as a child writes it; reply and where as JSON text.
result_line board_line(const std::string& board, const char* outcome, const char* message,
                       const char* reply = "null", const char* where = "null",
                       double seconds = 0.5) {
  result_line line;
  line["board"] = board;
  line["outcome"] = outcome;
  // A null message makes the whole error JSON null, as for a board that is ok or skipped;
  // otherwise it is an object whose code is the same for every board, so expected groups can
  // differ only by the other fields.
  line["error"] =
      message == nullptr ? result_line() : result_line{{"code", 12}, {"message", message}};
  // Parsing turns the default text "null" into a JSON null, not into a string of four letters.
  line["reply"] = line_of(reply);
  line["where"] = line_of(where);
  line["commands"] = 1;
  line["sent"] = 2;
  line["seconds"] = seconds;
  line["tls"] = {{"version", "TLSv1.3"}, {"cipher", "TLS_AES_256_GCM_SHA384"}};
  line["trust"] = "pin";
  // The board's name is the last part of the path, so the link expected in a page is "./" and that
  // name percent-encoded.
  line["log"] = "./veltrax-runs/20261218-192605/" + board;
  return line;
}

class HtmlReportTest : public testing::Test {
 protected:
  void SetUp() override { reset_fleet_state(); }
  void TearDown() override { reset_fleet_state(); }
};

TEST_F(HtmlReportTest, EscapesTextAndAttributes) {
  // The input is a std::string because some cases hold a NUL or need an explicit length. The
  // control character literal is split after \x01, since a following b would be read as part of
  // the hex escape. The two expected columns differ only for quotes, which stay as they are in
  // text but become references in an attribute. Bytes that are not valid UTF-8 give one U+FFFD
  // each, so the three-byte surrogate gives three, while the valid but invisible U+0085 is spelled
  // out.
  struct {
    const char* what;
    std::string in;
    const char* text;
    const char* attribute;
  } cases[] = {
      {"plain", "rack7-bmc.example.net", "rack7-bmc.example.net", "rack7-bmc.example.net"},
      {"markup", "<script>x</script>", "&lt;script&gt;x&lt;/script&gt;",
       "&lt;script&gt;x&lt;/script&gt;"},
      {"ampersand, not a reference", "a&amp;b", "a&amp;amp;b", "a&amp;amp;b"},
      {"quotes", "say \"hi\" it's", "say \"hi\" it's", "say &quot;hi&quot; it&#39;s"},
      {"control characters",
       std::string("a\x01"
                   "b\x1b[0m\x7f\r",
                   9),
       "a\\x01b\\x1b[0m\\x7f\\x0d", "a\\x01b\\x1b[0m\\x7f\\x0d"},
      {"tab and line feed kept", "a\tb\nc", "a\tb\nc", "a\tb\nc"},
      {"a NUL", std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
      {"UTF-8 kept", "Stromversorgung gesperrt \xc3\xa4 \xe2\x82\xac \xf0\x9f\x94\x92",
       "Stromversorgung gesperrt \xc3\xa4 \xe2\x82\xac \xf0\x9f\x94\x92",
       "Stromversorgung gesperrt \xc3\xa4 \xe2\x82\xac \xf0\x9f\x94\x92"},
      {"C1 control", "a\xc2\x85z", "a\\u0085z", "a\\u0085z"},
      {"stray continuation byte", "a\x80z", "a&#xFFFD;z", "a&#xFFFD;z"},
      {"lead byte cut short at the end", "a\xe2\x82", "a&#xFFFD;&#xFFFD;", "a&#xFFFD;&#xFFFD;"},
      {"overlong '<'", "\xc0\xbc", "&#xFFFD;&#xFFFD;", "&#xFFFD;&#xFFFD;"},
      {"surrogate", "\xed\xa0\x80", "&#xFFFD;&#xFFFD;&#xFFFD;", "&#xFFFD;&#xFFFD;&#xFFFD;"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;",
       "&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;"},
      {"bad byte before markup", "\xff<", "&#xFFFD;&lt;", "&#xFFFD;&lt;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(html_text(c.in), c.text);
    EXPECT_EQ(html_attribute(c.in), c.attribute);
  }
}

TEST_F(HtmlReportTest, LinksToTheLogBesideTheReport) {
  struct {
    const char* log;
    const char* link;
  } cases[] = {
      {"\"./veltrax-runs/20261218-192605/10.0.0.5\"", "./10.0.0.5"},
      // Without "./" a name with a colon would read as an address's scheme.
      {"\"logs/fe80::1%eth0\"", "./fe80%3A%3A1%25eth0"},
      {"\"logs/[::1]:8443\"", "./%5B%3A%3A1%5D%3A8443"},
      {"\"logs/a b#c?d\"", "./a%20b%23c%3Fd"},
      {"\"logs/<script>\"", "./%3Cscript%3E"},
      {"\"rack7-bmc\"", "./rack7-bmc"},
      {"\"bmc-\\u00e4\"", "./bmc-%C3%A4"},
      {"null", ""},
      {"\"logs/\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    result_line line;
    line["log"] = line_of(c.log);
    EXPECT_EQ(log_link(line), c.link);
  }
}

// Boards of several outcomes and reasons: the groups by outcome in the
// outcomes' order, by reason line largest first, members in their order.
TEST_F(HtmlReportTest, GroupsFailuresByOutcomeAndReason) {
  // The order matters, because the expected members are indexes into this vector: b1 is 1 and b3
  // is 4. The ok and skipped boards, 0 and 7, belong to no group.
  std::vector<result_line> lines = {
      board_line("ok-1", "ok", nullptr),
      board_line("b1", "board error", "The ORVID board has returned an error",
                 R"({"status":"0x0023","message":"Power control is locked"})",
                 R"({"line":4,"command":"SET_POWER"})"),
      board_line("c1", "connection failed", "Connection refused"),
      board_line("b2", "board error", "The ORVID board has returned an error",
                 R"({"status":"0x0031","message":null})", R"({"line":6,"command":"SET_BOOT"})"),
      board_line("b3", "board error", "The ORVID board has returned an error",
                 R"({"status":"0x0023","message":"Power control is locked"})",
                 R"({"line":4,"command":"SET_POWER"})"),
      board_line("t1", "timed out", "No reply within 30 s"),
      board_line("c2", "connection failed", "Connection refused"),
      board_line("s1", "skipped", nullptr),
      board_line("n1", "not run", "not started: the run was interrupted"),
      board_line("x1", "script error", "Unknown command", "null",
                 R"({"line":2,"column":7,"command":"FOO"})"),
  };
  struct want {
    const char* outcome;
    const char* reason;
    std::vector<size_t> members;
  };
  // A board's reply gives the reason in place of the general error message, and a null reply
  // message leaves the status alone. The place follows in brackets, with the column where there is
  // one and the command otherwise. The script error comes last in the input but ahead of the
  // connection failures here, which shows that the outcome's rank decides before size does.
  std::vector<want> wanted = {
      {"board error", "0x0023 Power control is locked (line 4, command SET_POWER)", {1, 4}},
      {"board error", "0x0031 (line 6, command SET_BOOT)", {3}},
      {"script error", "Unknown command (line 2, column 7)", {9}},
      {"connection failed", "Connection refused", {2, 6}},
      {"timed out", "No reply within 30 s", {5}},
      {"not run", "not started: the run was interrupted", {8}},
  };
  std::vector<failure_group> groups = failure_groups(lines);
  // A wrong count stops the test here, since the loop below indexes both vectors.
  ASSERT_EQ(groups.size(), wanted.size());
  for (size_t i = 0; i < wanted.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(groups[i].outcome, wanted[i].outcome);
    EXPECT_EQ(groups[i].reason, wanted[i].reason);
    EXPECT_EQ(groups[i].members, wanted[i].members);
  }
  EXPECT_TRUE(failure_groups({board_line("ok-1", "ok", nullptr)}).empty());
}

// A name or a reply that holds markup shows as text in every part of the
// page: escaped in the static HTML, "<" as \u003c in the rows' JSON; the page
// names no address outside itself.
TEST_F(HtmlReportTest, PageHoldsNamesAsTextAndNothingFromOutside) {
  // A log is named after its board, so no name holds '/'.
  const std::string evil = "<script>alert(1)";
  // The name has an opening tag and the reply a closing one, which would end the script element
  // that holds the rows if it reached the page unescaped.
  std::vector<result_line> lines = {
      board_line(evil, "board error", "The ORVID board has returned an error",
                 R"({"status":"0x0023","message":"</script><img src=x onerror=alert(2)>"})"),
      board_line("ok-1", "ok", nullptr),
  };
  report_facts facts;
  facts.script = "power-on.quarn<b>";
  facts.start = 0;
  facts.elapsed_ms = 2500;
  facts.options = {{"jobs", "64"}};
  std::string page = report_html(lines, facts);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_NE(page.find("<li>&lt;script&gt;alert(1)</li>"), std::string::npos);
  // A row holds name, outcome, seconds, commands, sent, TLS version, trust, link and reason, in
  // that order. Escaping "<" alone is enough to keep a closing tag out of the JSON, so ">" stays;
  // the link encodes the brackets too.
  EXPECT_NE(page.find(R"j(["\u003cscript>alert(1)","board error",0.5,1,2,)j"
                      R"j("TLSv1.3","pin","./%3Cscript%3Ealert%281%29",)j"
                      R"j("0x0023 \u003c/script>\u003cimg src=x onerror=alert(2)>"])j"),
            std::string::npos);
  EXPECT_NE(page.find("<dd id=\"script\">power-on.quarn&lt;b&gt;</dd>"), std::string::npos);
  EXPECT_NE(page.find("<dd id=\"length\">2.5 s</dd>"), std::string::npos);
  EXPECT_NE(page.find("<dt>jobs</dt><dd>64</dd>"), std::string::npos);
  // The reply's own src=x has no quote after the equals sign, so it does not match the src="
  // searched for here.
  for (const char* outside : {"http:", "https:", "//cdn", "src=\"", "@import", "url("}) {
    SCOPED_TRACE(outside);
    EXPECT_EQ(page.find(outside), std::string::npos);
  }
  EXPECT_EQ(page.find("<!--veltrax:page-->"), std::string::npos);
  // The closing tag and its line feed are 8 characters, so nothing may follow them.
  EXPECT_EQ(page.rfind("</html>\n"), page.size() - 8);
}

// At 10,000 boards, every one failing with a long reason, the page stays
// under 5 MB, and a group lists 10 of its boards and counts the rest.
TEST_F(HtmlReportTest, TenThousandBoardsFitInFiveMegabytes) {
  std::vector<result_line> lines;
  // Every third board fails, from 0 to 9999, which makes 3334. They share one status, message and
  // place, so they fall into a single group.
  for (int i = 0; i < 10000; i++) {
    char name[64];
    snprintf(name, sizeof name, "bmc-%05d.rack%03d.dc-frankfurt-2.example.net", i, i / 40);
    const char* reply = i % 3 == 0
                            ? R"({"status":"0x0023","message":"Power control is locked by the )"
                              R"(administrator of this chassis; unlock it in the board's setup"})"
                            : "null";
    lines.push_back(board_line(name, i % 3 == 0 ? "board error" : "ok",
                               i % 3 == 0 ? "The ORVID board has returned an error" : nullptr,
                               reply, i % 3 == 0 ? R"({"line":14,"command":"SET_POWER"})" : "null",
                               12.345 + i % 100));
  }
  std::string page = report_html(lines, report_facts());
  // This allows 500 bytes a board on average, with the page's fixed parts included.
  EXPECT_LT(page.size(), 5000000u);
  EXPECT_NE(page.find("<div class=\"group\" data-outcome=\"board error\" data-count=\"3334\">"),
            std::string::npos);
  // 3334 members less the 10 listed leave 3324.
  EXPECT_NE(page.find("<p class=\"more\">and 3324 more: the table below finds them all</p>"),
            std::string::npos);
}

TEST_F(HtmlReportTest, ReadsTheLinesBackAndWritesTheReport) {
  ScopedTempDir dir;
  std::string results = dir.path() + "/results.jsonl";
  FILE* f = fopen(results.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // Text that is not JSON and JSON that is not an object are both passed over without failing the
  // read. The last line has no line feed and must still count, so two lines remain.
  fputs(R"({"board":"a","outcome":"ok","seconds":1.0})"
        "\n"
        "not json\n"
        "[1,2]\n"
        R"({"board":"b","outcome":"timed out","seconds":30.0,"error":{"message":"No reply"}})",
        f);
  // Closing flushes the buffered text, which must be on disk before it is read back.
  fclose(f);
  std::vector<result_line> lines;
  std::string err;
  ASSERT_TRUE(read_result_lines(results, &lines, &err)) << err;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["board"], "b");

  std::string report = dir.path() + "/report.html";
  ASSERT_TRUE(write_report_file(results, report, report_facts(), &err)) << err;
  struct stat st;
  ASSERT_EQ(stat(report.c_str(), &st), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The same lines and default facts give the same page in memory, so equal sizes show that the
  // file was written whole.
  EXPECT_EQ(static_cast<size_t>(st.st_size), report_html(lines, report_facts()).size());

  // Never through a link planted in its place; a missing results file is told.
  std::string planted = dir.path() + "/planted.html";
  // The link's target does not exist, and creating the link does not need it to. The write must
  // fail on the link itself, with the system's text for ELOOP.
  ASSERT_EQ(symlink("elsewhere", planted.c_str()), 0);
  EXPECT_FALSE(write_report_file(results, planted, report_facts(), &err));
  EXPECT_EQ(err, "cannot write '" + planted + "': Too many levels of symbolic links");
  // The report's path is writable here, so the failure comes from the results file, and the
  // message must name that one.
  EXPECT_FALSE(write_report_file(dir.path() + "/none", report, report_facts(), &err));
  EXPECT_EQ(err, "cannot read '" + dir.path() + "/none': No such file or directory");
}

}  // namespace
