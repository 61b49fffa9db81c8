// The per-run result: the real binary's result file for each outcome a run
// can have, its rename into place, a path that cannot be written; and, in the
// process, the outcome of every error code.
#include "result.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "certs.h"
#include "errors.h"
#include "files.h"
#include "globals.h"
#include "loopback.h"
#include "process.h"
#include "sim_process.h"
#include "sim_run_fixture.h"

namespace {

using json = nlohmann::ordered_json;

const json kTls = {{"version", "TLSv1.3"}, {"cipher", "TLS_AES_256_GCM_SHA384"}};

class ResultTest : public SimRunTest {
 protected:
  // The test of the directory's files counts every file a run leaves.
  ResultTest() { with_transcript = false; }

  // Runs the tool with args, the result asked for at result_path.
  RunResult run(const std::vector<std::string>& args, Env env = {},
                const std::string& result_path = "r.json") {
    env.push_back({"VELTRAX_KNOWN_BOARDS", dir.file("known_boards")});
    if (!result_path.empty()) env.push_back({"VELTRAX_RESULT", result_path});
    return run_tool(args, env);
  }

  RunResult play(const std::string& script, Env env = {}) {
    write_file(dir.file("cmds.xml"), script);
    return run({"-s", board, "-f", "cmds.xml", "-l", "log"}, std::move(env));
  }

  // The result file, parsed; its time checked and then left out.
  json result() {
    json r = json::parse(read_file(dir.file("r.json")), nullptr, false);
    EXPECT_TRUE(r.is_object()) << read_file(dir.file("r.json"));
    if (!r.is_object()) return r;
    EXPECT_TRUE(r["seconds"].is_number());
    EXPECT_GE(r["seconds"].get<double>(), 0.0);
    r["seconds"] = 0;
    return r;
  }
};

// A result with the fields in their order; seconds are left out as 0.
json result_of(const std::string& board, int status, const char* outcome, json error, int commands,
               int sent, json tls, json pin, json trust, json log = "log", json where = nullptr,
               json reply = nullptr) {
  return {{"board", board}, {"status", status}, {"outcome", outcome},   {"error", error},
          {"reply", reply}, {"where", where},   {"commands", commands}, {"sent", sent},
          {"seconds", 0},   {"tls", tls},       {"pin", pin},           {"trust", trust},
          {"log", log}};
}

json tool_error(int code) {
  return {{"code", code}, {"message", error_table[code]}};
}

TEST_F(ResultTest, RunsAgainstABoard) {
  struct Case {
    const char* name;
    const char* rules;
    std::vector<std::string> sim_args;
    bool known;  // the board's key recorded beforehand
    std::vector<std::pair<std::string, std::string>> env;
    std::string script;
    int status;
    const char* outcome;
    json error;
    int commands;  // answered with status 0, the terminator included
    int sent;      // written to the board, the script's terminator included, the tool's not
    bool session;  // the handshake completed
    json trust;
    json where = nullptr;  // the place of a syntax error, or the command whose reply failed
    json reply = nullptr;  // the board's own words
  };
  const std::string two = "<AB/>\n<CD/>\n<END_QUARN/>\n";
  const Case cases[] = {
      {"ok, the recorded pin", "", {}, true, {}, two, 0, "ok", nullptr, 3, 3, true, "pin"},
      {"ok, on first use", "", {}, false, {}, two, 0, "ok", nullptr, 3, 3, true, "recorded"},
      {"ok, nothing checked",
       "",
       {},
       false,
       {{"VELTRAX_TRUST", "none"}},
       two,
       0,
       "ok",
       nullptr,
       3,
       3,
       true,
       "none"},
      {"a board error",
       "name CD status 0023",
       {},
       true,
       {},
       two,
       3,
       "board error",
       tool_error(ERR_BOARD_ERROR),
       1,
       2,
       true,
       "pin",
       json{{"line", 2}, {"command", "CD"}},
       json{{"status", "0x0023"}, {"message", "Command failed"}}},
      {"a reply without a status",
       "name CD no-status",
       {},
       true,
       {},
       two,
       3,
       "board error",
       tool_error(ERR_CORRUPT_RESPONSE),
       1,
       2,
       true,
       "pin",
       json{{"line", 2}, {"command", "CD"}}},
      {"the board closes instead of replying",
       "name CD close",
       {},
       true,
       {},
       two,
       3,
       "board error",
       tool_error(ERR_RECEIVE_FAILED),
       1,
       2,
       true,
       "pin",
       json{{"line", 2}, {"command", "CD"}}},
      {"a script error after a command",
       "",
       {},
       true,
       {},
       "<AB/>\n<CD",
       3,
       "script error",
       tool_error(ERR_EOF_IN_COMMAND),
       1,
       1,
       true,
       "pin",
       json{{"line", 2}, {"column", 4}}},
      {"a script error before any command: the first error stands",
       "",
       {},
       true,
       {},
       "x",
       3,
       "script error",
       tool_error(ERR_UNKNOWN_SYMBOL),
       0,
       0,
       true,
       "pin",
       json{{"line", 1}, {"column", 1}}},
      {"a value that is not defined",
       "",
       {},
       true,
       {{"VELTRAX_VALUES", "env"}},
       "<AB/>\n<CD PW=\"${PW}\"/>\n<END_QUARN/>\n",
       3,
       "value missing",
       tool_error(ERR_UNDEFINED_VALUE),
       1,
       1,
       true,
       "pin",
       json{{"line", 2}, {"column", 9}}},
      {"a board that stops answering: the command was sent",
       "name CD silent",
       {},
       true,
       {{"VELTRAX_REPLY_TIMEOUT", "0.3"}},
       two,
       3,
       "timed out",
       tool_error(ERR_REPLY_TIMEOUT),
       1,
       2,
       true,
       "pin"},
      {"a handshake that fails",
       "",
       {"--close-on-accept"},
       true,
       {},
       two,
       3,
       "handshake failed",
       tool_error(ERR_SEND_FAILED),
       0,
       0,
       false,
       nullptr},
      {"an untrusted board",
       "",
       {},
       false,
       {{"VELTRAX_TRUST", "strict"}},
       two,
       3,
       "untrusted",
       tool_error(ERR_UNTRUSTED_BOARD),
       0,
       0,
       false,
       "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.rules, c.sim_args, c.known);
    RunResult r = play(c.script, c.env);
    EXPECT_EQ(r.status, c.status);
    // The key's pin is known whenever the board presented its certificate.
    json pin = c.session || c.trust == "refused" ? json(sim.pin) : json();
    EXPECT_EQ(result(),
              result_of(board, c.status, c.outcome, c.error, c.commands, c.sent,
                        c.session ? kTls : json(), pin, c.trust, "log", c.where, c.reply));
    stop_sim(&sim);
  }
}

// A board that answers the first command, then asks for a new handshake in
// place of the second reply, and closes once the tool refuses it. Listens on
// a free port of 127.0.0.1 for one connection, for at most ten seconds.
class RenegotiatingBoard {
 public:
  RenegotiatingBoard() {
    make_board_creds(new_ec_key(), CertOptions{}, &creds);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~RenegotiatingBoard() {
    thread_.join();
    close(fd_);
  }

  BoardCreds creds;
  int port = 0;
  std::string cipher;   // the session's suite, as the board saw it
  std::string refusal;  // the reason the tool gave for refusing the new handshake

 private:
  void serve() {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return;
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    timeval limit = {10, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // Renegotiation is TLS 1.2's.
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_use_certificate(ctx, creds.cert.get());
    SSL_CTX_use_PrivateKey(ctx, creds.key.get());
    SSL* s = SSL_new(ctx);
    SSL_set_fd(s, c);
    char data[2048];
    const char ok[] = "<RESPONSE STATUS=\"0x0000\" MESSAGE=\"No error\"/>\n";
    // The declaration, the first command and its reply, the second command.
    if (SSL_accept(s) == 1 && SSL_read(s, data, sizeof data) > 0 &&
        SSL_read(s, data, sizeof data) > 0 &&
        SSL_write(s, ok, static_cast<int>(sizeof ok - 1)) > 0 &&
        SSL_read(s, data, sizeof data) > 0) {
      cipher = SSL_get_cipher_name(s);
      SSL_renegotiate(s);
      SSL_do_handshake(s);
      ERR_clear_error();
      if (SSL_read(s, data, sizeof data) <= 0) {
        const char* reason = ERR_reason_error_string(ERR_peek_error());
        refusal = reason != nullptr ? reason : "";
      }
    }
    SSL_free(s);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    close(c);
  }

  int fd_ = -1;
  std::thread thread_;
};

// A board that renegotiates after its handshake is refused, and the result
// says what happened: the handshake completed (its facts, the key recorded
// on first use), the first command was answered and the second sent, and the
// first error is the reply that never came.
TEST_F(ResultTest, AfterARefusedRenegotiation) {
  RenegotiatingBoard b;
  ASSERT_NE(b.port, 0);
  board = "127.0.0.1:" + std::to_string(b.port);
  RunResult r = play("<AB/>\n<CD/>\n<END_QUARN/>\n");
  EXPECT_EQ(r.status, 3);
  json tls = {{"version", "TLSv1.2"}, {"cipher", b.cipher}};
  EXPECT_EQ(result(),
            result_of(board, 3, "board error", tool_error(ERR_RECEIVE_FAILED), 1, 2, tls,
                      b.creds.pin, "recorded", "log", json{{"line", 2}, {"command", "CD"}}));
  EXPECT_EQ(b.refusal, "no renegotiation");
  // The report names the write that failed after it.
  EXPECT_EQ(r.out,
            "veltrax: ERROR: Cannot send command.  Are you using the correct encription "
            "strength?\nveltrax: writing the terminator command failed after the error "
            "\"Data receive failed\": the board sent the alert \"handshake failure\"\n");
}

// The board's own words in the result of a board error: the refusing reply's
// STATUS as written and its MESSAGE, masked as the records are, control
// bytes escaped, each cut at 200 bytes.
TEST_F(ResultTest, TheBoardsOwnWords) {
  struct Case {
    const char* name;
    std::string rules;
    std::string script;
    json reply;
  };
  const std::string two = "<AB/>\n<CD/>\n<END_QUARN/>\n";
  const Case cases[] = {
      {"a status and a message",
       "name CD status 0023 message \"Power control is locked\"",
       two,
       {{"status", "0x0023"}, {"message", "Power control is locked"}}},
      {"a status as written, lower case",
       "name CD status 00ff",
       two,
       {{"status", "0x00ff"}, {"message", "Command failed"}}},
      {"no MESSAGE",
       "name CD raw \"<RESPONSE STATUS=\\\"0x0023\\\"/>\\n\"",
       two,
       {{"status", "0x0023"}, {"message", nullptr}}},
      {"a secret sent, quoted by the board",
       "name CD status 005f message \"wrong password s3cr3t!x here\"",
       "<AB/>\n<CD PASSWORD=\"s3cr3t!x\"/>\n<END_QUARN/>\n",
       {{"status", "0x005f"}, {"message", "wrong password ******** here"}}},
      {"control bytes",
       "name CD status 0023 message \"a\\x1b[2Jb\\tc\\x7f\"",
       two,
       {{"status", "0x0023"}, {"message", "a\\x1b[2Jb\\x09c\\x7f"}}},
      {"cut at 200 bytes",
       "name CD status 0023 message " + std::string(300, 'm'),
       two,
       {{"status", "0x0023"}, {"message", std::string(200, 'm')}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.rules, {}, true);
    RunResult r = play(c.script);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(result()["reply"], c.reply);
    stop_sim(&sim);
  }
}

TEST_F(ResultTest, RunsThatNeverReachABoard) {
  std::string port = std::to_string(closed_loopback_port());
  write_file(dir.file("cmds.xml"), "<AB/>\n");
  // A loopback port where nothing listens, and a run of the script against it.
  const std::string closed = "127.0.0.1:" + port;
  const std::vector<std::string> to_closed_port = {"-s", closed, "-f", "cmds.xml", "-l", "log"};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    const char* outcome;
    std::string message;
    json log;
  };
  const Case cases[] = {
      {"no connection", to_closed_port, {}, "connection failed", "Connection refused", "log"},
      {"a bad trust setting",
       to_closed_port,
       {{"VELTRAX_TRUST", "always"}},
       "refused",
       "VELTRAX_TRUST has an unknown value 'always' (use tofu, strict or none)",
       "log"},
      {"a values file that cannot be read",
       to_closed_port,
       {{"VELTRAX_VALUES", "missing.values"}},
       "refused",
       "Cannot read values file 'missing.values': No such file or directory",
       "log"},
      {"a log that cannot be opened",
       {"-s", closed, "-f", "cmds.xml", "-l", "no/such/log"},
       {},
       "refused",
       "Cannot open output file",
       "no/such/log"},
      {"a log named after a board that names no file here",
       {"-s", "a/b", "-f", "cmds.xml"},
       {},
       "refused",
       "Cannot open output file",
       "a/b"},
      {"a script that cannot be opened",
       {"-s", closed, "-f", "missing.xml", "-l", "log"},
       {},
       "script error",
       "Cannot open input file",
       "log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.file("r.json"));
    RunResult r = run(c.args, c.env);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(result(),
              result_of(c.args[1], 255, c.outcome, {{"code", nullptr}, {"message", c.message}}, 0,
                        0, nullptr, nullptr, nullptr, c.log));
  }
}

// A certificate that an authority signed for the board's address.
TEST_F(ResultTest, TrustedByAnAuthority) {
  make_authority();
  make_signed_board("IP:127.0.0.1");
  start("", {"--cert", dir.file("board.pem"), "--key", dir.file("board.key")}, false);
  RunResult r = play("<AB/>\n<END_QUARN/>\n",
                     {{"VELTRAX_TRUST", "strict"}, {"VELTRAX_CA_FILE", dir.file("ca.pem")}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(result(), result_of(board, 0, "ok", nullptr, 2, 2, kTls, sim.pin, "ca"));
}

// The result replaces what stood at its path whole, through a temporary file
// beside it that does not stay.
TEST_F(ResultTest, WrittenBesideThenRenamed) {
  start("", {}, true);
  write_file(dir.file("r.json"), "an older result\n");
  RunResult r = play("<AB/>\n<END_QUARN/>\n");
  EXPECT_EQ(r.status, 0);
  std::string text = read_file(dir.file("r.json"));
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_EQ(result(), result_of(board, 0, "ok", nullptr, 2, 2, kTls, sim.pin, "pin"));
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"cmds.xml", "known_boards", "log", "r.json", "rules"}));
  EXPECT_EQ(mode_of(dir.file("r.json")), 0600);
}

// A result that cannot be written is reported on standard error, naming its
// path; the run is otherwise the same as one that asked for none.
TEST_F(ResultTest, PathThatCannotBeWritten) {
  start("name CD status 0023", {}, true);
  write_file(dir.file("cmds.xml"), "<AB/>\n<CD/>\n<END_QUARN/>\n");
  std::vector<std::string> args = {"-s", board, "-f", "cmds.xml", "-l", "log", "-v"};
  RunResult plain = run(args, {}, "");
  std::string plain_log = read_file(dir.file("log"));
  std::string path = dir.file("no-such-dir/r.json");
  RunResult r = run(args, {}, path);
  EXPECT_EQ(r.status, plain.status);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, plain.out);
  EXPECT_EQ(r.err, "Cannot write the result file " + path + ": No such file or directory\n");
  EXPECT_EQ(read_file(dir.file("log")), plain_log);
}

// Every command answered, but the log could not be written: the run failed,
// and its result says why.
TEST_F(ResultTest, LogThatCannotBeWritten) {
  start("", {}, true);
  write_file(dir.file("cmds.xml"), "<AB/>\n<END_QUARN/>\n");
  RunResult r = run({"-s", board, "-f", "cmds.xml", "-l", "/dev/full"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(result(), result_of(board, 3, "crashed",
                                {{"code", nullptr},
                                 {"message", "Cannot write output file: No space left on device"}},
                                2, 2, kTls, sim.pin, "pin", "/dev/full"));
}

// A run that ends on its command line writes no result.
TEST_F(ResultTest, NoneBeforeTheCommandLineIsRead) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"-h"}, {"-f", "cmds.xml", "-q"}, {"-f", "cmds.xml"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    run(args);
    EXPECT_FALSE(file_exists(dir.file("r.json")));
  }
}

// The outcome of each error code, those of the parts still to come included,
// and the place an error is reported at.
TEST(ResultObject, OutcomeOfEachError) {
  struct Case {
    int code;
    const char* outcome;
  };
  const Case cases[] = {
      {ERR_EOF, "script error"},
      {ERR_BUFFER_OVERFLOW, "script error"},
      {ERR_TEXT_PAST_END, "script error"},
      {ERR_RECEIVE_FAILED, "board error"},
      {ERR_CORRUPT_RESPONSE, "board error"},
      {ERR_BOARD_ERROR, "board error"},
      {ERR_SEND_FAILED, "handshake failed"},  // no session: the declaration's write
      {ERR_UNTRUSTED_BOARD, "untrusted"},
      {ERR_INTERRUPTED, "interrupted"},
      {ERR_REPLY_TIMEOUT, "timed out"},
      {ERR_UNDEFINED_VALUE, "value missing"},
      {ERR_SCRIPT_UNREADABLE, "script error"},
      {ERR_COUNT, "crashed"},
  };
  unsetenv("VELTRAX_RESULT");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    reset_run_state();
    server_name = "b";
    result_start();
    result_note_error(c.code);
    result_note_error(ERR_NO_COMMANDS);
    json r = result_object(3);
    EXPECT_EQ(r["outcome"], c.outcome);
    EXPECT_EQ(r["error"], (json{{"code", c.code}, {"message", error_message(c.code)}}));
  }

  reset_run_state();
  result_start();
  result_note_place(4, 7);
  result_note_command(9, "SET_POWER");
  EXPECT_EQ(result_object(3)["where"], (json{{"line", 4}, {"column", 7}}));
  reset_run_state();
  result_start();
  result_note_command(9, "SET_POWER");
  EXPECT_EQ(result_object(3)["where"], (json{{"line", 9}, {"command", "SET_POWER"}}));
  reset_run_state();
}

}  // namespace
