// ${NAME} values in whole runs of the real binary against orvid-sim on
// loopback: the values files' rules as an operator meets them, the bytes the
// board receives, and a value that never reaches anything the tool writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "process.h"
#include "records.h"
#include "sim_process.h"
#include "sim_run_fixture.h"

namespace {

const std::string kTooOpen = "' are too open: it must not be accessible by group or others\n";

// A transcript line of a record the board received on the first connection.
std::string recv_line(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '"' || c == '\\')
      escaped += std::string("\\") + c;
    else if (c == '\n')
      escaped += "\\n";
    else if (c == '\r')
      escaped += "\\r";
    else
      escaped += c;
  }
  return "1 recv " + std::to_string(text.size()) + " \"" + escaped + "\"";
}

const std::string kDecl = recv_line("<?xml version=\"1.0\"?>\r\n");
const std::string kTerm = recv_line(kTerminator);

class ValuesRunTest : public SimRunTest {
 protected:
  // A values file in the test's directory, by the name the script's run gives.
  void values_file(const std::string& name, mode_t mode, const std::string& text) {
    write_file(dir.file(name), text);
    chmod(dir.file(name).c_str(), mode);
  }

  // Plays a script with env on top of the trust setting.
  RunResult play(const std::string& script, const Env& env, bool verbose = false) {
    return SimRunTest::play(script, verbose, env);
  }
};

// The sources and the values files' rules: what the board receives for one
// login, or the one line on standard error that stops the run before any
// connection and before the log is touched.
TEST_F(ValuesRunTest, SourcesAndFileRules) {
  struct SourceCase {
    const char* name;
    std::string sources;  // VELTRAX_VALUES
    Env env;
    std::string sent;  // the login the board receives; empty: the run is refused
    std::string err;   // standard error of a refused run
  };
  start();
  values_file("ok", 0600, "# the board's login\nPW=s3cret\n");
  values_file("group", 0640, "PW=s3cret\n");
  values_file("others", 0604, "PW=s3cret\n");
  values_file("crlf", 0600, "PW=s3cret\r\n\r\n");
  values_file("twice", 0600, "PW=first\nPW=s3cret\n");
  values_file("bad", 0600, "PW=s3cret\nPW s3cret\n");
  values_file("env", 0600, "PW=from-the-file-named-env\n");
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink("ok", dir.file("link").c_str()), 0);
  const std::string login = "<LOGIN PASSWORD=\"${PW}\"/>";
  const SourceCase cases[] = {
      {"mode 0600", "ok", {}, "<LOGIN PASSWORD=\"s3cret\"/>\n", ""},
      {"mode 0640", "group", {}, "", "Permissions 0640 for values file 'group" + kTooOpen},
      {"mode 0604", "others", {}, "", "Permissions 0604 for values file 'others" + kTooOpen},
      {"a directory", "sub", {}, "", "Values file 'sub' is not a regular file\n"},
      {"a symlink to a 0600 file", "link", {}, "<LOGIN PASSWORD=\"s3cret\"/>\n", ""},
      {"a missing file",
       "nope",
       {},
       "",
       "Cannot read values file 'nope': No such file or directory\n"},
      {"a bad line",
       "bad",
       {},
       "",
       "Values file 'bad', line 2: not a line of the form NAME=value\n"},
      {"CRLF lines", "crlf", {}, "<LOGIN PASSWORD=\"s3cret\"/>\n", ""},
      {"a duplicate name: the later line wins", "twice", {}, "<LOGIN PASSWORD=\"s3cret\"/>\n", ""},
      {"env over a file",
       "ok:env",
       {{"VELTRAX_VALUE_PW", "from-env"}},
       "<LOGIN PASSWORD=\"from-env\"/>\n",
       ""},
      {"a file over env",
       "env:ok",
       {{"VELTRAX_VALUE_PW", "from-env"}},
       "<LOGIN PASSWORD=\"s3cret\"/>\n",
       ""},
      {"./env is a file",
       "./env",
       {{"VELTRAX_VALUE_PW", "from-env"}},
       "<LOGIN PASSWORD=\"from-the-file-named-env\"/>\n",
       ""},
      {"a line break in a variable",
       "env",
       {{"VELTRAX_VALUE_PW", "s3\ncret"}},
       "",
       "Environment variable VELTRAX_VALUE_PW: a value must not hold a NUL, CR or LF byte\n"},
      {"an empty source",
       "ok:",
       {},
       "",
       "VELTRAX_VALUES holds an empty source (list env or paths of values files, separated by "
       "':')\n"},
      {"empty VELTRAX_VALUES: sent as written",
       "",
       {{"VELTRAX_VALUE_PW", "from-env"}},
       login + "\n",
       ""},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    Env env = c.env;
    env.emplace_back("VELTRAX_VALUES", c.sources);
    RunResult r = play(login, env);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    if (c.sent.empty()) {
      EXPECT_EQ(r.status, 255);
      EXPECT_FALSE(file_exists(dir.file("log")));
      // The run ended before it connected: the board has seen nobody.
      EXPECT_EQ(read_file(dir.file("transcript")), "");
    } else {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(log(), "IP Address is: " + board + "\n");
      EXPECT_EQ(received(), (std::vector<std::string>{kDecl, recv_line(c.sent)}));
    }
  }
}

// Without VELTRAX_VALUES a script is sent exactly as written, places and all.
TEST_F(ValuesRunTest, WithoutTheSettingSentAsWritten) {
  start();
  RunResult r = play("<A V=\"${PW}\" W='$${X}'/>", {{"VELTRAX_VALUE_PW", "s3cret"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(received(),
            (std::vector<std::string>{kDecl, recv_line("<A V=\"${PW}\" W='$${X}'/>\n")}));
}

// env reaches only VELTRAX_VALUE_ variables: ${HOME} is a value the script
// names that no source defines. The commands before it were sent, it is not,
// and the terminator follows.
TEST_F(ValuesRunTest, HomeIsNotReachedByEnv) {
  struct HomeCase {
    const char* name;
    std::string script;
    std::vector<std::string> sent;
    std::string errors;
  };
  const HomeCase cases[] = {
      {"as the first command",
       "<A H=\"${HOME}\"/>\n<BC/>",
       {kDecl, kTerm},
       error_line("A value named in the script is not defined") + position_line(1, 7) +
           error_line("There were no commands executed from this script")},
      {"after a command",
       "<BC/>\n<A H=\"${HOME}\"/>",
       {kDecl, recv_line("<BC/>\n"), kTerm},
       error_line("A value named in the script is not defined") + position_line(2, 7)},
  };
  for (const HomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    RunResult r = play(c.script, {{"VELTRAX_VALUES", "env"}, {"HOME", dir.path()}});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, c.errors);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(log(), "IP Address is: " + board + "\n" + c.errors);
    EXPECT_EQ(received(), c.sent);
  }
}

// A board that echoes the password in its reply: the record shows the mask
// in its place; a value of a name that is no credential stays as it is.
TEST_F(ValuesRunTest, EchoedPasswordIsMasked) {
  const std::string echo = "<RESPONSE STATUS=\"0x0000\" MESSAGE=\"admin logged in with pw&word\"/>";
  start(
      "name LOGIN raw \"<RESPONSE STATUS=\\\"0x0000\\\" MESSAGE=\\\"admin logged in with "
      "pw&word\\\"/>\"\n");
  values_file("vals", 0600, "USER=admin\nADMIN_PW_SECRET=pw&word\n");
  std::string script = "<LOGIN USER_LOGIN=\"${USER}\" PASSWORD=\"${ADMIN_PW_SECRET}\"/>";
  RunResult r = play(script, {{"VELTRAX_VALUES", "vals"}}, true);
  std::string sent = "<LOGIN USER_LOGIN=\"admin\" PASSWORD=\"pw&amp;word\"/>\n";
  std::string records =
      sending("<?xml version=\"1.0\"?>\r\n") +
      sending_as(sent, "<LOGIN USER_LOGIN=\"${USER}\" PASSWORD=\"********\"/>\n") +
      receiving_as(echo, "<RESPONSE STATUS=\"0x0000\" MESSAGE=\"admin logged in with ********\"/>");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "IP Address is: " + board + "\n" + records);
  EXPECT_EQ(log(), "IP Address is: " + board + "\n" + records);
  EXPECT_EQ(received(), (std::vector<std::string>{kDecl, recv_line(sent)}));
}

// The whole path of a password: the board's transcript holds it, and nothing
// the tool wrote does, on a run that fails at a board error echoing it, with
// and without -v, and with the board met for the first time so that its key
// is recorded too.
TEST_F(ValuesRunTest, PasswordReachesOnlyTheBoard) {
  const std::string pw = "Zq7-unique-password-9Xv";
  start("contains \"" + pw + "\" status 005f message \"Login failed for " + pw + "\"\n");
  values_file("vals", 0600, "BOARD_PASSWORD=" + pw + "\n");
  const std::string script =
      "<!-- log in -->\n<LOGIN USER_LOGIN=\"admin\" PASSWORD='${BOARD_PASSWORD}'/>\n<END_QUARN/>\n";
  const std::string sent = "<LOGIN USER_LOGIN=\"admin\" PASSWORD='" + pw + "'/>\n";
  const std::string reply =
      "<RESPONSE STATUS=\"0x005f\" MESSAGE=\"Login failed for " + pw + "\"/>\n";
  const std::string failed =
      receiving_as(reply, "<RESPONSE STATUS=\"0x005f\" MESSAGE=\"Login failed for ********\"/>\n");
  const std::string end = sending(kTerminator) +
                          error_line("The ORVID board has returned an error") +
                          command_line(2, "<LOGIN USER_LOGIN=\"admin\" PASSWORD='********'/>");
  for (bool verbose : {true, false}) {
    SCOPED_TRACE(verbose ? "with -v" : "without -v");
    restart();
    unlink(dir.file("known_boards").c_str());
    RunResult r = play(script, {{"VELTRAX_VALUES", "vals"}}, verbose);
    std::string ip = "IP Address is: " + board + "\n";
    std::string accepted = "Accepted the board " + board + " on first use and recorded its key " +
                           sim.pin + " in " + dir.file("known_boards") + "\n";
    std::string records = sending("<?xml version=\"1.0\"?>\r\n") +
                          sending_as(sent, "<LOGIN USER_LOGIN=\"admin\" PASSWORD='********'/>\n");
    EXPECT_EQ(r.status, 3);
    // A first use is said on standard error as well.
    EXPECT_EQ(r.err, accepted);
    if (verbose) {
      EXPECT_EQ(r.out, ip + records + failed + end);
      EXPECT_EQ(log(), ip + accepted + records + failed + failed + end);
    } else {
      EXPECT_EQ(r.out, end);
      EXPECT_EQ(log(), ip + accepted + failed + end);
    }
    EXPECT_EQ(read_file(dir.file("known_boards")), board + " " + sim.pin + "\n");
    EXPECT_EQ(received(), (std::vector<std::string>{kDecl, recv_line(sent), kTerm}));
    // As an operator would search for it: only the board's side holds it.
    EXPECT_NE(read_file(dir.file("transcript")).find(pw), std::string::npos);
    for (const std::string& written : {r.out, r.err, log(), read_file(dir.file("known_boards"))}) {
      EXPECT_EQ(written.find(pw), std::string::npos) << written;
    }
  }
}

}  // namespace
