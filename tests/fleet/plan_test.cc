// The plan of a run before any board is played: the JSON lines of an earlier
// run read for --resume (the last line of a board decides, a bad line is
// refused with its number), and the boards that they mark as skipped.
#include "plan.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "files.h"
#include "fleet.h"

namespace {

// The list of boards and the resume path are globals shared by the whole test program, so the
// state is reset on both sides of each test: before, to drop what another test left, and after, to
// leave nothing behind.
class FleetPlanTest : public testing::Test {
 protected:
  void SetUp() override { reset_fleet_state(); }
  void TearDown() override { reset_fleet_state(); }

  static void add_board(const std::string& name, outcome o = OUTCOME_NOT_RUN) {
    fleet_board b;
    b.name = name;
    b.line = static_cast<int>(boards.size()) + 1;
    b.result = o;
    boards.push_back(b);
  }

  ScopedTempDir dir;
};

// Has no line feed, so that each row can choose what follows: nothing, "\n" or "\r\n".
const char kOk[] = R"({"board":"a","status":0,"outcome":"ok","error":null,"sent":3})";

TEST_F(FleetPlanTest, ReadsTheLinesOfAnEarlierRun) {
  struct Case {
    const char* name;
    std::string text;
    // True for a board that need not be played again (ok or skipped), false for one that must be,
    // including one with an outcome name that is not known.
    std::map<std::string, bool> done;  // of a text that reads
    int bad_line;                      // 0: the text reads
  };
  const Case cases[] = {
      {"nothing", "", {}, 0},
      {"one board ok, without a last line feed", kOk, {{"a", true}}, 0},
      {"every outcome other than ok or skipped is to be played",
       std::string(kOk) + "\n" + R"({"board":"b","outcome":"board error"})" + "\n" +
           R"({"board":"c","outcome":"skipped"})" + "\n" + R"({"board":"d","outcome":"not run"})" +
           "\n" + R"({"board":"e","outcome":"no such outcome"})" + "\n",
       {{"a", true}, {"b", false}, {"c", true}, {"d", false}, {"e", false}},
       0},
      {"the last line of a board decides",
       std::string(R"({"board":"a","outcome":"connection failed"})") + "\n" + kOk + "\n" +
           R"({"board":"b","outcome":"ok"})" + "\n" + R"({"board":"b","outcome":"timed out"})" +
           "\n",
       {{"a", true}, {"b", false}},
       0},
      {"blank lines, CR LF ends and blanks are ignored",
       "\n  \t\r\n" + std::string(kOk) + "\r\n\n",
       {{"a", true}},
       0},
      {"a line that is no JSON", std::string(kOk) + "\n\n{\"board\":\"b\",\n", {}, 3},
      {"a half-written last line", std::string(kOk) + "\n" + R"({"board":"b","outc)", {}, 2},
      {"JSON but no object", "[\"a\",\"ok\"]\n", {}, 1},
      {"no board", R"({"outcome":"ok"})", {}, 1},
      {"no outcome", R"({"board":"a"})", {}, 1},
      {"a board that is no string", R"({"board":7,"outcome":"ok"})", {}, 1},
      {"an outcome that is no string", R"({"board":"a","outcome":null})", {}, 1},
      {"a NUL byte in a line",
       std::string(kOk) + "\n" + std::string("{\"board\":\"b\0\"}", 13),
       {},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resume_table done;
    int bad_line = 0;
    EXPECT_EQ(parse_resume_text(c.text, &done, &bad_line), c.bad_line == 0);
    EXPECT_EQ(bad_line, c.bad_line);
    // Copied into a sorted map so that it compares with the expected one as a whole: a board too
    // many fails as well as one missing.
    std::map<std::string, bool> read(done.begin(), done.end());
    // After a bad line the contents of the table are left open, so callers must not use them.
    if (c.bad_line == 0) {
      EXPECT_EQ(read, c.done);
    }
  }
}

// The boards done in the file are skipped; refused ones stay refused; a file
// that cannot be read, or a bad line, is one message naming the file.
TEST_F(FleetPlanTest, MarksTheBoardsDoneAsSkipped) {
  std::string path = dir.file("run.json");
  // Board e has no line here and so must stay to be played. Board c/d is ok in the file but
  // refused in this run, and the refusal wins.
  write_file(path, std::string(kOk) + "\n" + R"({"board":"b","outcome":"board error"})" + "\n" +
                       R"({"board":"c/d","outcome":"ok"})" + "\n");
  add_board("a");
  add_board("b");
  add_board("c/d", OUTCOME_REFUSED);
  add_board("e");
  // Only a pointer is stored, so the string must outlive the call to apply_resume.
  resume_path = path.c_str();
  EXPECT_TRUE(apply_resume());
  EXPECT_EQ(boards[0].result, OUTCOME_SKIPPED);
  EXPECT_EQ(boards[1].result, OUTCOME_NOT_RUN);
  EXPECT_EQ(boards[2].result, OUTCOME_REFUSED);
  EXPECT_EQ(boards[3].result, OUTCOME_NOT_RUN);

  struct Case {
    const char* name;
    std::string path;
    const char* text;  // null: no file written
    std::string err;
  };
  const Case cases[] = {
      {"no such file", dir.file("none.json"), nullptr,
       "veltrax-fleet: cannot read the resume file '" + dir.file("none.json") +
           "': No such file or directory\n"},
      {"a directory", dir.path(), nullptr,
       "veltrax-fleet: cannot read the resume file '" + dir.path() + "': Is a directory\n"},
      {"a bad line", dir.file("bad.json"), "\n{\"board\":\"a\",\"outcome\":\"ok\"}\nok\n",
       "veltrax-fleet: " + dir.file("bad.json") +
           ":3: not a JSON object with the board and outcome fields\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.text != nullptr) write_file(c.path, c.text);
    // The first half of the test left this board skipped; without the reset the last check of the
    // loop could not tell whether a refused file had marked it.
    boards[0].result = OUTCOME_NOT_RUN;
    resume_path = c.path.c_str();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(apply_resume());
    // The whole of stderr is compared, so a second message would fail too.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(boards[0].result, OUTCOME_NOT_RUN);
  }
}

}  // namespace
