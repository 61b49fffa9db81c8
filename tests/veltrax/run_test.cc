// The real binary's start-up: the usage text, and every failure before a
// connection is attempted, with its streams, its files and its exit status;
// and the script's stream, in the process.
#include "run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "driver.h"
#include "files.h"
#include "globals.h"
#include "loopback.h"
#include "process.h"
#include "scanner.h"
#include "states.h"

namespace {

const std::string kUsageAfterName =
    " -s [servername|ipaddress] -l [logfilename] -f [input filename] -v\n"
    "Where:\n\tservername is the DNS name of target server.\n"
    "\tipaddress is the IP Address of the target server.\n"
    "\t\tDO NOT USE this switch if launching from DELVANE.\n\n"
    "\tlogfilename is the name of the file to log all output to.\n"
    "\t\tDO NOT USE this switch if launching from DELVANE.\n\n"
    "\tinput filename is the filename conatining the TORV Commands\n\n"
    "\t-v Enables verbose message logging. By default, only errors are logged.\n";

std::string usage_text(const std::string& name) {
  return "VELTRAX v.1.0.a.128\nUsage\n" + name + kUsageAfterName;
}

// The names of the entries of a directory, sorted.
std::string listing(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  std::string all;
  for (auto& n : names) all += n + "\n";
  return all;
}

class RunTest : public testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args, RunOptions opts = {}) {
    if (opts.cwd.empty()) opts.cwd = dir.path();
    return run_binary(VELTRAX_BIN, args, opts);
  }
  ScopedTempDir dir;
};

TEST_F(RunTest, UsageText) {
  struct {
    const char* name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"no arguments", {}, 2},
      {"malformed", {"-s", "b", "-q"}, 2},
      {"value missing at the end", {"-s", "b", "-f"}, 2},
      {"asked for with -h", {"-h"}, 0},
      {"asked for with /?", {"/?"}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run(c.args, {.argv0 = "veltrax"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, usage_text("veltrax"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(listing(dir.path()), "");
  }
}

// A name of invocation is kept to its first 255 characters.
TEST_F(RunTest, LongInvocationNameIsCut) {
  for (size_t len : {255u, 256u, 400u}) {
    SCOPED_TRACE(len);
    std::string name(len, 'v');
    RunResult r = run({}, {.argv0 = name});
    EXPECT_EQ(r.err, usage_text(name.substr(0, 255)));
  }
}

TEST_F(RunTest, NoBoardAddress) {
  RunResult r = run({"-f", "cmds.xml", "-l", "log"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Server Address not in Environment or no server name included on command line!\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(listing(dir.path()), "");
}

TEST_F(RunTest, LogThatCannotBeOpened) {
  RunResult r = run({"-s", "b", "-l", "no-such-dir/log", "-f", "cmds.xml"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Cannot open output file\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(listing(dir.path()), "");
}

// A board's name, from the command line or the environment, never names a
// file outside the current directory, nor the directory itself.
TEST_F(RunTest, BoardNameThatCannotNameTheLog) {
  write_file(dir.file("cmds.xml"), "<AB/>");
  write_file(dir.file("victim"), "keep me");
  std::filesystem::create_directory(dir.file("sub"));
  std::string victim = dir.file("victim");
  const char* names[] = {"", ".", "..", "../victim", "sub/../victim", "sub/x", "/nowhere"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    for (bool from_env : {false, true}) {
      RunOptions opts;
      opts.cwd = dir.file("sub");
      std::vector<std::string> args = {"-f", "../cmds.xml"};
      if (from_env) opts.env = {{"DEVICEIPADDRESS0", name}};
      else args.insert(args.begin(), {"-s", name});
      RunResult r = run(args, opts);
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, "Cannot open output file\n");
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(listing(dir.path()), "cmds.xml\nsub\nvictim\n");
      EXPECT_EQ(listing(dir.file("sub")), "");
      EXPECT_EQ(read_file(victim), "keep me");
    }
  }
  // An absolute name is refused too, so an existing file elsewhere is never emptied.
  RunResult r = run({"-f", "cmds.xml"}, {.env = {{"DEVICEIPADDRESS0", victim}}});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(read_file(victim), "keep me");
}

// A log named after the board is a regular file of that name in the current
// directory: a symlink of that name is not followed and anything but a
// regular file is refused, so that no file elsewhere is emptied.
TEST_F(RunTest, LogNamedAfterTheBoardIsARegularFile) {
  write_file(dir.file("precious"), "keep me");
  ASSERT_EQ(symlink("precious", dir.file("10.0.0.5").c_str()), 0);
  ASSERT_EQ(symlink("missing", dir.file("10.0.0.6").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("10.0.0.7").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.file("10.0.0.8"));
  const std::string before = listing(dir.path());
  for (const char* name : {"10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8"}) {
    SCOPED_TRACE(name);
    RunResult r = run({"-s", name, "-f", "missing.xml"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Cannot open output file\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir.file("precious")), "keep me");
    EXPECT_EQ(listing(dir.path()), before);
  }
}

// The log that -l names is opened as given: through a symlink, or a stream.
TEST_F(RunTest, LogNamedWithLIsOpenedAsGiven) {
  write_file(dir.file("target.log"), "old");
  ASSERT_EQ(symlink("target.log", dir.file("link.log").c_str()), 0);
  RunResult r = run({"-s", "10.0.0.5", "-l", "link.log", "-f", "missing.xml"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(read_file(dir.file("target.log")), "Cannot open input file. Exiting.\n");

  r = run({"-s", "10.0.0.5", "-l", "/dev/stdout", "-f", "missing.xml"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Cannot open input file\n");
  EXPECT_EQ(r.out, "Cannot open input file. Exiting.\n");
}

// Asked by the fleet (VELTRAX_FLEET_LOG=1), the log that -l names is opened
// as a log named after the board is: a link, a named pipe, a device or a
// directory in its place is refused and touched not. Any other value leaves
// -l as it is.
TEST_F(RunTest, FleetLogIsARegularFile) {
  write_file(dir.file("precious"), "keep me");
  std::filesystem::create_directory(dir.file("logs"));
  ASSERT_EQ(symlink("../precious", dir.file("logs/link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("logs/fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.file("logs/dir"));
  RunOptions fleet_asks;
  fleet_asks.env = {{"VELTRAX_FLEET_LOG", "1"}};
  const std::string before = listing(dir.file("logs"));
  for (const char* log : {"logs/link", "logs/fifo", "logs/dir", "/dev/stdout"}) {
    SCOPED_TRACE(log);
    RunResult r = run({"-s", "10.0.0.5", "-l", log, "-f", "missing.xml"}, fleet_asks);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Cannot open output file\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir.file("precious")), "keep me");
    EXPECT_EQ(listing(dir.file("logs")), before);
  }
  RunResult r = run({"-s", "10.0.0.5", "-l", "logs/new", "-f", "missing.xml"}, fleet_asks);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(read_file(dir.file("logs/new")), "Cannot open input file. Exiting.\n");
  EXPECT_EQ(mode_of(dir.file("logs/new")), 0600);
  RunOptions other;
  other.env = {{"VELTRAX_FLEET_LOG", "0"}};
  r = run({"-s", "10.0.0.5", "-l", "logs/link", "-f", "missing.xml"}, other);
  EXPECT_EQ(read_file(dir.file("precious")), "Cannot open input file. Exiting.\n");
}

TEST_F(RunTest, ScriptThatCannotBeOpened) {
  std::filesystem::create_directory(dir.file("scripts"));
  struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"missing script", {"-s", "board", "-f", "missing.xml"}},
      {"no -f", {"-s", "board"}},
      // A directory reads as nothing, and would pass for an empty script.
      {"a directory", {"-s", "board", "-f", "scripts"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("board"), "an older log");
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Cannot open input file\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir.file("board")), "Cannot open input file. Exiting.\n");
  }
}

// A log the tool creates is its owner's alone; an existing one keeps its mode.
TEST_F(RunTest, LogFileModes) {
  RunResult r = run({"-s", "10.0.0.5", "-f", "missing.xml"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(mode_of(dir.file("10.0.0.5")), 0600);
  write_file(dir.file("kept.log"), "old");
  chmod(dir.file("kept.log").c_str(), 0644);
  r = run({"-s", "b", "-l", "kept.log", "-f", "missing.xml"});
  EXPECT_EQ(mode_of(dir.file("kept.log")), 0644);
  EXPECT_EQ(read_file(dir.file("kept.log")), "Cannot open input file. Exiting.\n");
}

// -l names the log as given, a directory part included.
TEST_F(RunTest, LogNamedWithL) {
  std::filesystem::create_directory(dir.file("logs"));
  RunResult r = run({"-s", "b", "-l", "logs/run.log", "-f", "missing.xml"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(read_file(dir.file("logs/run.log")), "Cannot open input file. Exiting.\n");
  EXPECT_FALSE(file_exists(dir.file("b")));
}

// A time limit that is not a number of seconds ends the run before any file
// is touched: one line that names the variable and its value.
TEST_F(RunTest, BadTimeLimits) {
  const char* values[] = {"", "abc", "-1", "1e999", "5s", "+1", " 2", "0x10", ".5", "1000000000"};
  for (const char* variable : {"VELTRAX_CONNECT_TIMEOUT", "VELTRAX_REPLY_TIMEOUT"}) {
    for (const char* value : values) {
      SCOPED_TRACE(std::string(variable) + "='" + value + "'");
      write_file(dir.file("cmds.xml"), "<AB/>");
      RunResult r =
          run({"-s", "10.0.0.5", "-f", "cmds.xml", "-l", "log"}, {.env = {{variable, value}}});
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, std::string(variable) + " has a bad value '" + value +
                           "' (use a number of seconds, such as 2.5, or 0 for no limit)\n");
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(listing(dir.path()), "cmds.xml\n");
    }
  }
}

// A log that is the script itself, under whatever name, is refused before
// anything is emptied.
TEST_F(RunTest, LogThatIsTheScript) {
  const std::string script = "<AB/>\n<END_QUARN/>\n";
  write_file(dir.file("cmds.xml"), script);
  ASSERT_EQ(link(dir.file("cmds.xml").c_str(), dir.file("hard.xml").c_str()), 0);
  std::filesystem::create_symlink("cmds.xml", dir.file("soft.xml"));
  const std::vector<std::string> cases[] = {
      {"-s", "b", "-f", "cmds.xml", "-l", "cmds.xml"},
      {"-s", "b", "-f", "cmds.xml", "-l", "./cmds.xml"},
      {"-s", "b", "-f", "cmds.xml", "-l", "hard.xml"},
      {"-s", "b", "-f", "cmds.xml", "-l", "soft.xml"},
      {"-s", "cmds.xml", "-f", "./cmds.xml"},  // the log named after the board
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args.back());
    RunResult r = run(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err,
              "Cannot open output file\n"
              "The log would overwrite the script: they are the same file\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir.file("cmds.xml")), script);
  }
  // A copy of the script is another file: it becomes the log.
  write_file(dir.file("copy.xml"), script);
  std::string board = "127.0.0.1:" + std::to_string(closed_loopback_port());
  RunResult r = run({"-s", board, "-f", "cmds.xml", "-l", "copy.xml"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(read_file(dir.file("copy.xml")).substr(0, 15), "IP Address is: ");
  EXPECT_EQ(read_file(dir.file("cmds.xml")), script);
}

// The script is read through the tool's own buffer, which holds its bytes
// while the run reads it and nothing once the script is closed: scripts carry
// the board's credentials. A script longer than the buffer is read in blocks,
// and its short last block leaves the bytes of the one before after it.
TEST_F(RunTest, ScriptBufferIsCleansedWhenClosed) {
  const std::string login = "<LOGIN USER_LOGIN=\"admin\" PASSWORD=\"pw-in-file\"/>\n";
  const std::string long_comment =
      "<!-- PASSWORD=\"pw-in-file\" " + std::string(SCRIPT_BUFFER_SIZE, 'x') + " -->\n" + login;
  struct {
    const char* name;
    std::string script;
    std::string block_at_the_end;  // what the buffer starts with once it is read
  } cases[] = {
      {"one block", login, login},
      {"two blocks", long_comment, long_comment.substr(SCRIPT_BUFFER_SIZE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_run_state();
    write_file(dir.file("cmds.xml"), c.script);
    std::string path = dir.file("cmds.xml");
    inputfilename = path.c_str();
    ASSERT_TRUE(open_script());
    // The scanner's states, until the command is ready to send.
    int state = START_STATE;
    while ((state >= START_STATE && state <= COMMAND_STATE) || state == END_STATE ||
           state == END_CMD_STATE) {
      state = fptr[state](infile, buffer, BUFFER_SIZE);
    }
    EXPECT_EQ(state, SEND_STATE);
    EXPECT_EQ(std::string(buffer), login);
    EXPECT_EQ(std::string(script_buffer, c.block_at_the_end.size()), c.block_at_the_end);
    close_script();
    EXPECT_EQ(infile, nullptr);
    EXPECT_EQ(std::string(script_buffer, sizeof script_buffer),
              std::string(sizeof script_buffer, '\0'));
  }
  reset_run_state();
}

}  // namespace
