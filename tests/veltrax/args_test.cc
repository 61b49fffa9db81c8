// The command line: arguments and environment in, settings or the usage text
// and the exit status out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli.h"
#include "exit_status.h"
#include "globals.h"

namespace {

// Runs checkArgs over small command lines and checks what it leaves in the program's globals, or
// how it ends the process. SetUp brings the globals and DEVICEIPADDRESS0 to a known start, check
// builds the argument vector, and two tables supply the rows. Accepted rows are read back from the
// globals; refused rows run in a child process, because checkArgs exits there.
class ArgsTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_run_state();
    snprintf(app_name, sizeof app_name, "veltrax");
    unsetenv("DEVICEIPADDRESS0");
    // The threadsafe style starts the test program afresh for each EXPECT_EXIT, so the child goes
    // through SetUp itself before the checked call.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  void TearDown() override { unsetenv("DEVICEIPADDRESS0"); }

  // Runs checkArgs over "veltrax" and args; the texts live as long as the test.
  void check(const std::vector<std::string>& args) {
    args_ = args;
    args_.insert(args_.begin(), "veltrax");
    argv_.clear();
    // Pointers are taken only once args_ is complete: the insert at the front may move the strings
    // and leave earlier pointers dangling.
    for (auto& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    checkArgs(static_cast<int>(args_.size()), argv_.data());
  }

  std::vector<std::string> args_;
  std::vector<char*> argv_;
};

struct Parsed {
  const char* name;
  std::vector<std::string> args;
  const char* env;  // DEVICEIPADDRESS0, or null for unset
  const char* server;
  const char* script;
  const char* log;
  int verbose;
};

// An option goes by its first letter: -fscript.xml followed by x is -f with the script x.
const Parsed kParsed[] = {
    {"dash options", {"-s", "b", "-f", "x", "-l", "l"}, nullptr, "b", "x", "l", 0},
    {"slash options in capitals", {"/S", "board", "/F", "cmds.xml"}, nullptr, "board", "cmds.xml", nullptr, 0},
    {"-verbose", {"-s", "b", "-verbose"}, nullptr, "b", nullptr, nullptr, 1},
    {"-V", {"-V", "-s", "b"}, nullptr, "b", nullptr, nullptr, 1},
    {"value in the same argument is ignored", {"-fscript.xml", "x", "-s", "b"}, nullptr, "b", "x", nullptr, 0},
    {"the last -f wins", {"-f", "a", "-f", "b", "-s", "s"}, nullptr, "s", "b", nullptr, 0},
    {"the last -s wins", {"-s", "one", "-s", "two"}, nullptr, "two", nullptr, nullptr, 0},
    {"a value is taken whatever it holds", {"-s", "b", "-f", "-v"}, nullptr, "b", "-v", nullptr, 0},
    {"board from the environment", {"-f", "x"}, "10.0.0.5", "10.0.0.5", "x", nullptr, 0},
    {"an empty environment value is a name", {"-f", "x"}, "", "", "x", nullptr, 0},
    {"-s wins over the environment", {"-s", "b"}, "10.0.0.5", "b", nullptr, nullptr, 0},
};

TEST_F(ArgsTest, Settings) {
  for (const Parsed& c : kParsed) {
    SCOPED_TRACE(c.name);
    // gtest calls SetUp once per test, not per row; without this call verbose could still be 1
    // from the -V row when the next row expects 0.
    SetUp();
    if (c.env != nullptr) setenv("DEVICEIPADDRESS0", c.env, 1);
    check(c.args);
    EXPECT_STREQ(server_name, c.server);
    EXPECT_STREQ(inputfilename, c.script);
    EXPECT_STREQ(log_file, c.log);
    EXPECT_EQ(log_seen, c.log != nullptr ? 1 : 0);
    EXPECT_EQ(verbose, c.verbose);
  }
}

struct Refused {
  const char* name;
  std::vector<std::string> args;
  int status;
};

const Refused kRefused[] = {
    {"no arguments", {}, STATUS_USAGE},
    {"unknown letter", {"-s", "b", "-x"}, STATUS_USAGE},
    {"dash alone", {"-"}, STATUS_USAGE},
    {"slash alone", {"/"}, STATUS_USAGE},
    {"a script name alone", {"cmds.xml"}, STATUS_USAGE},
    {"an argument without a dash", {"-f", "x", "y"}, STATUS_USAGE},
    {"-f without its value", {"-s", "b", "-f"}, STATUS_USAGE},
    {"-l without its value", {"-s", "b", "-l"}, STATUS_USAGE},
    {"-s without its value", {"-s"}, STATUS_USAGE},
    {"-h", {"-h"}, STATUS_OK},
    {"-help after good options", {"-s", "b", "-help"}, STATUS_OK},
    {"/?", {"/?"}, STATUS_OK},
};

TEST_F(ArgsTest, UsageAndItsStatus) {
  for (const Refused& c : kRefused) {
    SCOPED_TRACE(c.name);
    // Matched against the child's standard error; the pattern is open at its end, so the text
    // after "-s " is not checked.
    EXPECT_EXIT(check(c.args), testing::ExitedWithCode(c.status),
                "^VELTRAX v\\.1\\.0\\.a\\.128\nUsage\nveltrax -s ");
  }
}

TEST_F(ArgsTest, NoBoardAddress) {
  // The empty pattern demands silence on standard error.
  EXPECT_EXIT(check({"-f", "x"}), testing::ExitedWithCode(STATUS_START_FAILED), "^$");
}

}  // namespace
