// veltrax-fleet --check, the real binary: the script read as the tool reads
// it, every ${NAME} checked against every board's values, each problem with
// its board and place, the count, the status; and no board ever played.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "process.h"

namespace {

// Places start at 1:14 for ${USER}, and at 1:33 and 2:17 for ${PW}; the expected messages depend
// on these columns. The doubled dollar in $${PW} marks text that is no place, so it is never
// reported as undefined.
const char kLogin[] =
    "<LOGIN USER=\"${USER}\" PASSWORD=\"${PW}\"/>\n"
    "<SET_NAME NAME=\"${PW}\" TEXT=\"$${PW}\"/>\n"
    "<END_QUARN/>\n";

class FleetCheckTest : public testing::Test {
 protected:
  // Runs before each test, in a temporary directory of that test's own, so files added by one test
  // are not seen by another.
  void SetUp() override {
    std::filesystem::create_directories(dir.file("bin"));
    std::filesystem::create_directories(dir.file("calls"));
    std::filesystem::copy_file(VELTRAX_FLEET_BIN, dir.file("bin/veltrax-fleet"));
    std::filesystem::copy_file(STAND_IN_VELTRAX, dir.file("bin/veltrax"));
    write_file(dir.file("boards"), "ok-1\nok-2\nok-3\n");
    // Gives USER to all three boards but no PW, so a script that names ${PW} needs another source
    // for it.
    write_values("common", "USER=admin\n");
    std::filesystem::create_directories(dir.file("own"));
    // PW for ok-2 alone: with common and own together, ok-2 is complete while ok-1 and ok-3 each
    // miss both uses of ${PW}, which makes the 4 problems expected.
    write_values("own/ok-2", "PW=pw2\n");
    // A value 40 bytes long, and a short one for ok-1 alone.
    write_values("long", "LONG=" + std::string(40, 'y') + "\n");
    std::filesystem::create_directories(dir.file("long-own"));
    write_values("long-own/ok-1", "LONG=short\n");
  }

  // The mode is set explicitly, whatever the umask, because a values file that group or others can
  // read is refused.
  void write_values(const std::string& name, const std::string& text) {
    write_file(dir.file(name), text);
    chmod(dir.file(name).c_str(), 0600);
  }

  // Writes the script, then runs the check from inside the directory, so that messages carry short
  // relative names such as script.xml and own/ok-3. The script is overwritten on each call.
  RunResult check(const std::string& script, std::vector<std::string> args,
                  const std::vector<std::pair<std::string, std::string>>& env = {},
                  const std::string& boards = "boards") {
    write_file(dir.file("script.xml"), script);
    RunOptions opts;
    opts.cwd = dir.path();
    opts.env = {{"TMPDIR", dir.path()},
                {"FLEET_TEST_CALLS", dir.file("calls")},
                {"VELTRAX_FORK_STAND_IN", "1"}};
    // The case's own variables are added after the fixed ones; VELTRAX_VALUES, for example, is set
    // only where a case asks for it.
    opts.env.insert(opts.env.end(), env.begin(), env.end());
    args.insert(args.begin(), "--check");
    // The two operands go last, after the options: --check --values=common boards script.xml.
    args.insert(args.end(), {boards, "script.xml"});
    return run_binary(dir.file("bin/veltrax-fleet"), args, opts);
  }

  ScopedTempDir dir;
};

// Builds the closing line on stderr. The number of boards is fixed at 3, so it fits only lists of
// three boards; found brings its own noun, as in "1 problem" or "no problem".
std::string counted(const std::string& found) {
  return "veltrax-fleet: checked 'script.xml' for 3 boards: " + found + " found\n";
}

TEST_F(FleetCheckTest, EveryProblemWithItsBoardAndPlace) {
  // The place begins at column 2034: 13 characters of opening, then 2020 of filler. With the
  // 40-byte value the command is 13 + 2020 + 40 + 3 = 2076 characters and overflows; with "short"
  // it is 2041 and fits, so ok-1 has no problem.
  const std::string long_command = "<SET_LONG A=\"" + std::string(2020, 'x') + "${LONG}\"/>\n";
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    // The whole of stdout, one line a problem: those of the script itself, marked "every board",
    // come before those of single boards, which follow the order of the list.
    std::string out;
    std::string found;
  };
  const Case cases[] = {
      {"every value given",
       kLogin,
       {"--values=common"},
       {{"VELTRAX_VALUES", "env"}, {"VELTRAX_VALUE_PW", "p"}},
       "",
       "no problem"},
      {"a board's own file over the common one",
       kLogin,
       {"--values=common", "--values-dir=own"},
       {},
       "board 'ok-1': script.xml:1:33: A value named in the script is not defined: ${PW}\n"
       "board 'ok-1': script.xml:2:17: A value named in the script is not defined: ${PW}\n"
       "board 'ok-3': script.xml:1:33: A value named in the script is not defined: ${PW}\n"
       "board 'ok-3': script.xml:2:17: A value named in the script is not defined: ${PW}\n",
       "4 problems"},
      {"the environment's values, without a values option",
       kLogin,
       {},
       {{"VELTRAX_VALUES", "env"}, {"VELTRAX_VALUE_PW", "p"}},
       "board 'ok-1': script.xml:1:14: A value named in the script is not defined: ${USER}\n"
       "board 'ok-2': script.xml:1:14: A value named in the script is not defined: ${USER}\n"
       "board 'ok-3': script.xml:1:14: A value named in the script is not defined: ${USER}\n",
       "3 problems"},
      // Without values the places are sent as written, as the tool sends them.
      {"no values at all", kLogin, {}, {}, "", "no problem"},
      {"a place of another form stops every board",
       "<LOGIN/>\n<SET_NAME NAME=\"${PW\"/>\n<END_QUARN/>\n",
       {"--values=common"},
       {},
       "every board: script.xml:2:17: Unknown symbol or invalid character groupings in input\n",
       "1 problem"},
      {"a command too long once its values are in",
       long_command + "<END_QUARN/>\n",
       {"--values=long", "--values-dir=long-own"},
       {},
       "board 'ok-2': script.xml:1:2034: Internal buffer overflow\n"
       "board 'ok-3': script.xml:1:2034: Internal buffer overflow\n",
       "2 problems"},
      {"a syntax error ends the scan",
       "<LOGIN/>\n<SET_NAME NAME=\"a\"/>\n  <!- x -->\n<SET_NAME NAME=\"${PW}\"/>\n",
       {"--values=common"},
       {},
       "every board: script.xml:3:6: Malformed comment found\n",
       "1 problem"},
      {"the script's problems first, then each board's",
       "<SET_NAME NAME=\"${PW}\"/>\n<END_QUARN/>\njunk\n",
       {"--values=common", "--values-dir=own"},
       {},
       "every board: script.xml:3:1: There was text in the file that was past the "
       "\"END_QUARN\" command\n"
       "board 'ok-1': script.xml:1:17: A value named in the script is not defined: ${PW}\n"
       "board 'ok-3': script.xml:1:17: A value named in the script is not defined: ${PW}\n",
       "3 problems"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = check(c.script, c.args, c.env);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, counted(c.found));
    // The status follows from the output: 0 when no problem was printed, 3 when at least one was.
    EXPECT_EQ(r.status, c.out.empty() ? 0 : 3);
  }
  // The check played no board and wrote nothing.
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("calls")));
  // Looked at once, after the loop: the cases share one directory, so a trace left by any of them
  // would still be there.
  EXPECT_FALSE(file_exists(dir.file("veltrax-runs")));
}

// The boards that a run would refuse are problems of the check too; a board
// listed again is skipped as a run skips it.
TEST_F(FleetCheckTest, RefusedBoards) {
  // This file does define PW, so its mode is the one thing wrong with ok-3. The refusal is then
  // reported alone, without a line for each undefined place.
  write_file(dir.file("own/ok-3"), "PW=open\n");
  chmod(dir.file("own/ok-3").c_str(), 0644);
  // Four lines but three boards: OK-2:443 is ok-2 again, by case and default port. The refused
  // bad/name still counts as a board.
  write_file(dir.file("listed"), "ok-2\nbad/name\nok-3\nOK-2:443\n");
  RunResult r = check(kLogin, {"--values=common", "--values-dir=own"}, {}, "listed");
  EXPECT_EQ(r.out,
            "board 'bad/name': listed:2: refused: cannot name a log file\n"
            "board 'ok-3': listed:3: refused: Permissions 0644 for values file 'own/ok-3' are "
            "too open: it must not be accessible by group or others\n");
  // The skipped line is a notice on stderr and not a problem: the 2 counted are the refusals of
  // bad/name and ok-3.
  EXPECT_EQ(r.err,
            "veltrax-fleet: listed:4: skipped 'OK-2:443': the same board as 'ok-2' on line 1\n"
            "veltrax-fleet: checked 'script.xml' for 3 boards: 2 problems found\n");
  EXPECT_EQ(r.status, 3);
}

// What stops a run before it starts stops the check the same way.
TEST_F(FleetCheckTest, BadStart) {
  // The same mode that in a board's own file is a problem of that one board stops the whole check
  // when the file is the common one.
  write_file(dir.file("open"), "PW=x\n");
  chmod(dir.file("open").c_str(), 0644);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    // The whole of stderr: the reason alone, without the line that counts boards and problems,
    // since no board was checked.
    std::string err;
  };
  const Case cases[] = {
      {"a values file that others may read",
       {"--values=open"},
       {},
       "veltrax-fleet: Permissions 0644 for values file 'open' are too open: it must not be "
       "accessible by group or others\n"},
      {"a source of VELTRAX_VALUES that is not there",
       {},
       {{"VELTRAX_VALUES", "env:missing"}},
       "veltrax-fleet: Cannot read values file 'missing': No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = check(kLogin, c.args, c.env);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // Status 2 sets a check that could not start apart from one that ran and found problems, which
    // ends with 3.
    EXPECT_EQ(r.status, 2);
  }
}

}  // namespace
