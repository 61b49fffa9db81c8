// Tests of the trust in the board's certificate: real handshakes over a
// socket pair against a small TLS server thread, with certificates made here.
#include "trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_address.h"
#include "certs.h"
#include "files.h"
#include "globals.h"
#include "key_pin.h"
#include "key_pins.h"
#include "key_strength.h"
#include "mem_log.h"
#include "pin_file.h"

namespace {

// The environment that the settings read; saved and restored around each test.
const char* const kTrustEnv[] = {"VELTRAX_TRUST",   "VELTRAX_CA_FILE", "VELTRAX_KNOWN_BOARDS",
                                 "VELTRAX_TLS_MIN", "XDG_CONFIG_HOME", "HOME",
                                 "SSL_CERT_DIR"};

void set_env(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

// Replaces every "{KEY}" of text by its value.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& vars) {
  for (const auto& [key, value] : vars) {
    std::string mark = "{" + key + "}";
    for (size_t pos; (pos = text.find(mark)) != std::string::npos;) {
      text.replace(pos, mark.size(), value);
    }
  }
  return text;
}

// The boards' certificates of the tests.
enum board_cert {
  CA_IP,         // signed by the test authority for 127.0.0.1
  CA_IP_2,       // signed by the test authority for 127.0.0.1, another key
  CA_OTHER,      // signed by the test authority for other.example
  CA_WILDCARD,   // signed for *.lab.example
  CA_PARTIAL,    // signed for b*.lab.example
  CA_CN_ONLY,    // signed, naming board.lab.example in its common name only
  CA_MD5,        // signed for 127.0.0.1 with MD5
  CA_SHA1,       // signed for 127.0.0.1 with SHA-1
  SELF_A,        // self-signed, key A
  SELF_B,        // self-signed, key B
  SELF_RSA512,   // self-signed, a 512-bit RSA key
  SELF_RSA1024,  // self-signed, a 1024-bit RSA key
  SELF_RSA2048,  // self-signed, a 2048-bit RSA key
  SELF_P192,     // self-signed, an EC key on P-192
  SELF_P224,     // self-signed, an EC key on P-224
  BOARD_CERT_COUNT
};

struct Credentials {
  owned_key ca_key;
  owned_cert ca;
  BoardCreds board[BOARD_CERT_COUNT];
};

Credentials* creds = nullptr;

void make_credentials() {
  creds = new Credentials;
  // An RSA authority, so that it can sign with MD5 as well.
  creds->ca_key = new_rsa_key(2048);
  creds->ca = new_cert(creds->ca_key.get(), {.cn = "Test Authority", .is_ca = true});
  struct Board {
    board_cert which;
    owned_key key;
    CertOptions options;
  };
  EVP_PKEY* ca_key = creds->ca_key.get();
  X509* ca = creds->ca.get();
  Board boards[] = {
      {CA_IP, new_ec_key(), {.san = "IP:127.0.0.1", .issuer = ca, .issuer_key = ca_key}},
      {CA_IP_2, new_ec_key(), {.san = "IP:127.0.0.1", .issuer = ca, .issuer_key = ca_key}},
      {CA_OTHER,
       new_ec_key(),
       {.cn = "other.example", .san = "DNS:other.example", .issuer = ca, .issuer_key = ca_key}},
      {CA_WILDCARD, new_ec_key(), {.san = "DNS:*.lab.example", .issuer = ca, .issuer_key = ca_key}},
      {CA_PARTIAL, new_ec_key(), {.san = "DNS:b*.lab.example", .issuer = ca, .issuer_key = ca_key}},
      {CA_CN_ONLY, new_ec_key(), {.cn = "board.lab.example", .issuer = ca, .issuer_key = ca_key}},
      {CA_MD5,
       new_ec_key(),
       {.san = "IP:127.0.0.1", .issuer = ca, .issuer_key = ca_key, .digest = EVP_md5()}},
      {CA_SHA1,
       new_ec_key(),
       {.san = "IP:127.0.0.1", .issuer = ca, .issuer_key = ca_key, .digest = EVP_sha1()}},
      {SELF_A, new_ec_key(), {.san = "IP:127.0.0.1"}},
      {SELF_B, new_ec_key(), {.san = "IP:127.0.0.1"}},
      {SELF_RSA512, new_rsa_key(512), {}},
      {SELF_RSA1024, new_rsa_key(1024), {}},
      {SELF_RSA2048, new_rsa_key(2048), {}},
      {SELF_P192, new_ec_key("P-192"), {}},
      {SELF_P224, new_ec_key("P-224"), {}},
  };
  for (Board& b : boards) {
    ASSERT_TRUE(make_board_creds(std::move(b.key), b.options, &creds->board[b.which])) << b.which;
  }
}

void free_credentials() {
  delete creds;
  creds = nullptr;
}

// What one handshake gave.
struct Handshake {
  bool written = false;  // the client's first write succeeded
  std::string received;  // what the board read of it
  std::string refusal;   // why the client refused the board's renegotiation, as the board saw it
  std::string err;       // what the check wrote on standard error
};

// How the board behaves, beyond its certificate.
struct BoardOptions {
  int max_version = 0;                  // the newest protocol the board speaks; 0: any
  bool demand_client_cert = false;      // the board wants a certificate the client does not have
  int renegotiate_to = -1;              // after the first record, renegotiate with this certificate
  const char* client_groups = nullptr;  // the client's key exchange groups; null: the default
};

const char kDeclaration[] = "<?xml version=\"1.0\"?>\r\n";

int accept_any_client(int, X509_STORE_CTX*) {
  return 1;
}

// What the board made of the session.
struct BoardSide {
  std::string received;  // the first record it read
  std::string refusal;   // the reason the client gave for refusing its renegotiation
};

// The board's side: accepts one TLS connection and reads one record.
void serve_one(int fd, board_cert which, BoardOptions options, BoardSide* side) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // Boards of every age and key size.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_max_proto_version(ctx, options.max_version);
  if (options.client_groups != nullptr) SSL_CTX_set1_groups_list(ctx, options.client_groups);
  SSL_CTX_use_certificate(ctx, creds->board[which].cert.get());
  SSL_CTX_use_PrivateKey(ctx, creds->board[which].key.get());
  if (options.demand_client_cert) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_client);
  }
  SSL* s = SSL_new(ctx);
  SSL_set_fd(s, fd);
  if (SSL_accept(s) == 1) {
    char data[256];
    int n = SSL_read(s, data, sizeof data);
    if (n > 0 && SSL_get_error(s, n) == SSL_ERROR_NONE)
      side->received.assign(data, static_cast<size_t>(n));
    if (options.renegotiate_to >= 0) {
      // A new handshake with another key: the request goes out, and the
      // client's answer, a new hello or a refusal, comes in the next read.
      SSL_use_certificate(s, creds->board[options.renegotiate_to].cert.get());
      SSL_use_PrivateKey(s, creds->board[options.renegotiate_to].key.get());
      SSL_renegotiate(s);
      SSL_do_handshake(s);
      ERR_clear_error();
      if (SSL_read(s, data, sizeof data) <= 0) {
        const char* reason = ERR_reason_error_string(ERR_peek_error());
        side->refusal = reason != nullptr ? reason : "";
      }
    }
  }
  SSL_free(s);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  close(fd);
}

// One handshake of a client with the check attached, against a board that
// presents cert; the client writes the XML declaration.
Handshake handshake(board_cert which, const BoardOptions& options = {}) {
  Handshake result;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair";
    return result;
  }
  // Neither side waits for long, whatever goes wrong.
  timeval limit = {10, 0};
  for (int fd : fds) {
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  BoardSide side;
  std::thread board(serve_one, fds[1], which, options, &side);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // As the tool's context: boards of every age.
  SSL_CTX_set_security_level(ctx, 0);
  if (options.client_groups != nullptr) SSL_CTX_set1_groups_list(ctx, options.client_groups);
  SSL* s = SSL_new(ctx);
  trust_attach(ctx, s, server_name);
  SSL_set_fd(s, fds[0]);
  SSL_set_connect_state(s);
  testing::internal::CaptureStderr();
  int n = SSL_write(s, kDeclaration, static_cast<int>(strlen(kDeclaration)));
  result.err = testing::internal::GetCapturedStderr();
  int kind = SSL_get_error(s, n);
  result.written = n > 0 && kind == SSL_ERROR_NONE;
  // A client that took up the board's renegotiation would go through the new
  // handshake in this read.
  if (result.written && options.renegotiate_to >= 0) {
    char data[64];
    (void)SSL_read(s, data, sizeof data);
  }
  shutdown(fds[0], SHUT_WR);
  board.join();
  result.received = side.received;
  result.refusal = side.refusal;
  SSL_free(s);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  close(fds[0]);
  return result;
}

class TrustTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { make_credentials(); }
  static void TearDownTestSuite() { free_credentials(); }

  void SetUp() override {
    // A board cut off after its handshake makes the client's write fail, as
    // the tool, which ignores the signal, sees it.
    old_sigpipe_ = signal(SIGPIPE, SIG_IGN);
    for (const char* name : kTrustEnv) {
      const char* value = getenv(name);
      saved_.emplace_back(name, value != nullptr ? value : "");
      saved_set_.push_back(value != nullptr);
      unsetenv(name);
    }
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    reset_run_state();
    trust_reset();
    log_ = BIO_new(BIO_s_mem());
    bio_out = log_;
    server_name = "127.0.0.1";
    ca_file_ = dir_ + "/ca.pem";
    ASSERT_TRUE(write_cert_pem(ca_file_, creds->ca.get()));
    pin_file_ = dir_ + "/config/veltrax/known_boards";
    // The system's authorities stay out of the tests: an empty hashed directory.
    std::string no_certs = dir_ + "/no-certs";
    ASSERT_EQ(mkdir(no_certs.c_str(), 0700), 0);
    set_env("SSL_CERT_DIR", no_certs.c_str());
  }

  void TearDown() override {
    bio_out = nullptr;
    BIO_free(log_);
    reset_run_state();
    trust_reset();
    for (size_t i = 0; i < saved_.size(); i++) {
      set_env(saved_[i].first.c_str(), saved_set_[i] ? saved_[i].second.c_str() : nullptr);
    }
    signal(SIGPIPE, old_sigpipe_);
  }

  // Reads the settings from the environment as it stands; they must be good.
  void read_settings() {
    std::string err;
    ASSERT_TRUE(trust_read_settings(&err)) << err;
  }

  // Starts a table case afresh: no settings, an empty log.
  void start_case() {
    trust_reset();
    (void)BIO_reset(log_);
  }

  // Makes the pin file's directories and writes text (expanded) into it.
  void write_pins(const std::string& text) {
    std::filesystem::create_directories(dir_ + "/config/veltrax");
    write_file(pin_file_, expand(text));
  }

  // Everything written to the log so far.
  std::string log_text() { return mem_bio_text(log_); }

  // Expects the board of key A to be refused, and the log to give reason
  // (expanded) after the key it presented.
  void expect_a_refused(const std::string& reason) {
    EXPECT_FALSE(handshake(SELF_A).written);
    EXPECT_TRUE(trust_rejected());
    trust_report_rejection();
    EXPECT_EQ(log_text(), expand("The board 127.0.0.1 presented the key {A}; " + reason + "\n"));
  }

  // The placeholders of the expected texts.
  std::string expand(const std::string& text) {
    return fill(text, {{"CA_IP", creds->board[CA_IP].pin},
                       {"CA_IP_2", creds->board[CA_IP_2].pin},
                       {"CA_OTHER", creds->board[CA_OTHER].pin},
                       {"A", creds->board[SELF_A].pin},
                       {"B", creds->board[SELF_B].pin},
                       {"FILE", pin_file_},
                       {"CA_FILE", ca_file_},
                       {"DIR", dir_}});
  }

  ScopedTempDir tmp_;
  std::string dir_;  // tmp_'s path
  std::string ca_file_;
  std::string pin_file_;
  BIO* log_ = nullptr;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
  std::vector<bool> saved_set_;
  void (*old_sigpipe_)(int) = SIG_DFL;
};

const char kNotChecked[] =
    "The certificate of the board 127.0.0.1 was not checked (VELTRAX_TRUST is none)\n";

// The log lines of the check for the board 127.0.0.1, before expand(); the
// keys are named by their placeholders ("A", "CA_IP").

// A board accepted on first use.
std::string first_use(const std::string& key) {
  return "Accepted the board 127.0.0.1 on first use and recorded its key {" + key + "} in {FILE}\n";
}

// A board refused for presenting another key than the one recorded.
std::string other_key(const std::string& presented, const std::string& recorded, bool vouched) {
  return "The board 127.0.0.1 presented the key {" + presented + "}; the key recorded for it in " +
         "{FILE} is {" + recorded + "}; " + (vouched ? "an" : "no") +
         " authority vouches for the new key\n";
}

// A board refused in strict mode: no authority vouches for it, no key is recorded.
std::string strictly_unknown(const std::string& key) {
  return "The board 127.0.0.1 presented the key {" + key + "}; no authority vouches for it and " +
         "no key is recorded for it in {FILE} (VELTRAX_TRUST is strict)\n";
}

struct StepCase {
  const char* name;
  const char* trust;       // VELTRAX_TRUST
  board_cert board;        // what the board presents
  const char* pins;        // the pin file before, or null for none
  bool accepted;           // the first write went through
  std::string log;         // the whole log, the detail line of a refusal included
  const char* pins_after;  // the pin file after, or null for none
  int authority_checks;
  bool on_stderr;  // the log's lines are on standard error too
};

const StepCase kStepCases[] = {
    // none accepts anything, looks nothing up and records nothing.
    {"none, vouched", "none", CA_IP, nullptr, true, kNotChecked, nullptr, 0, true},
    {"none, vouched for another host", "none", CA_OTHER, nullptr, true, kNotChecked, nullptr, 0,
     true},
    {"none, pin matches", "none", SELF_A, "127.0.0.1 {A}\n", true, kNotChecked, "127.0.0.1 {A}\n",
     0, true},
    {"none, pin differs", "none", SELF_B, "127.0.0.1 {A}\n", true, kNotChecked, "127.0.0.1 {A}\n",
     0, true},
    {"none, no pin", "none", SELF_A, nullptr, true, kNotChecked, nullptr, 0, true},

    // A board vouched for the first time is pinned without a word.
    {"tofu, vouched", "tofu", CA_IP, nullptr, true, "", "127.0.0.1 {CA_IP}\n", 1, false},
    {"tofu, vouched, its pin recorded", "tofu", CA_IP, "127.0.0.1 {CA_IP}\n", true, "",
     "127.0.0.1 {CA_IP}\n", 0, false},
    // A recorded pin binds, whatever an authority says of the new key.
    {"tofu, vouched, another pin recorded", "tofu", CA_IP, "127.0.0.1 {A}\n", false,
     other_key("CA_IP", "A", true), "127.0.0.1 {A}\n", 1, false},
    {"tofu, another key vouched for the board", "tofu", CA_IP_2, "127.0.0.1 {CA_IP}\n", false,
     other_key("CA_IP_2", "CA_IP", true), "127.0.0.1 {CA_IP}\n", 1, false},
    // First use is said on standard error as well.
    {"tofu, vouched for another host", "tofu", CA_OTHER, nullptr, true, first_use("CA_OTHER"),
     "127.0.0.1 {CA_OTHER}\n", 1, true},
    {"tofu, pin matches", "tofu", SELF_A, "127.0.0.1 {A}\n", true, "", "127.0.0.1 {A}\n", 0, false},
    {"tofu, pin differs", "tofu", SELF_B, "127.0.0.1 {A}\n", false, other_key("B", "A", false),
     "127.0.0.1 {A}\n", 1, false},
    {"tofu, no pin", "tofu", SELF_A, nullptr, true, first_use("A"), "127.0.0.1 {A}\n", 1, true},
    {"tofu, pins of other boards only", "tofu", SELF_A, "10.0.0.5 {B}\n", true, first_use("A"),
     "10.0.0.5 {B}\n127.0.0.1 {A}\n", 1, true},

    {"strict, vouched", "strict", CA_IP, nullptr, true, "", "127.0.0.1 {CA_IP}\n", 1, false},
    {"strict, vouched, another pin recorded", "strict", CA_IP, "127.0.0.1 {A}\n", false,
     other_key("CA_IP", "A", true), "127.0.0.1 {A}\n", 1, false},
    {"strict, another key vouched for the board", "strict", CA_IP_2, "127.0.0.1 {CA_IP}\n", false,
     other_key("CA_IP_2", "CA_IP", true), "127.0.0.1 {CA_IP}\n", 1, false},
    {"strict, vouched for another host", "strict", CA_OTHER, nullptr, false,
     strictly_unknown("CA_OTHER"), nullptr, 1, false},
    {"strict, pin matches", "strict", SELF_A, "127.0.0.1 {A}\n", true, "", "127.0.0.1 {A}\n", 0,
     false},
    {"strict, pin differs", "strict", SELF_B, "127.0.0.1 {A}\n", false, other_key("B", "A", false),
     "127.0.0.1 {A}\n", 1, false},
    {"strict, no pin", "strict", SELF_A, nullptr, false, strictly_unknown("A"), nullptr, 1, false},
};

// Every step of the check in every mode: whether the board gets the
// declaration, the log, the pin file and the authorities consulted.
TEST_F(TrustTest, EachStepInEachMode) {
  for (const StepCase& c : kStepCases) {
    SCOPED_TRACE(c.name);
    start_case();
    std::filesystem::remove_all(dir_ + "/config");
    if (c.pins != nullptr) write_pins(c.pins);
    set_env("VELTRAX_TRUST", c.trust);
    set_env("VELTRAX_CA_FILE", ca_file_.c_str());
    set_env("VELTRAX_KNOWN_BOARDS", pin_file_.c_str());
    read_settings();

    Handshake h = handshake(c.board);
    EXPECT_EQ(h.written, c.accepted);
    EXPECT_EQ(h.received, c.accepted ? kDeclaration : "");
    EXPECT_EQ(h.err, c.on_stderr ? expand(c.log) : "");
    EXPECT_EQ(trust_rejected(), !c.accepted);
    trust_report_rejection();
    EXPECT_EQ(log_text(), expand(c.log));
    if (c.pins_after == nullptr) {
      EXPECT_FALSE(file_exists(pin_file_));
    } else {
      EXPECT_EQ(read_file(pin_file_), expand(c.pins_after));
    }
    EXPECT_EQ(trust_authority_checks(), c.authority_checks);
  }
}

// A board first accepted on an authority's word is pinned: an impostor with a
// self-signed key is no first use later, in either mode.
TEST_F(TrustTest, AuthorityFirstUsePinsTheBoard) {
  for (const char* mode : {"tofu", "strict"}) {
    SCOPED_TRACE(mode);
    start_case();
    std::filesystem::remove_all(dir_ + "/config");
    set_env("VELTRAX_TRUST", mode);
    set_env("VELTRAX_CA_FILE", ca_file_.c_str());
    set_env("VELTRAX_KNOWN_BOARDS", pin_file_.c_str());
    read_settings();
    EXPECT_TRUE(handshake(CA_IP).written);
    EXPECT_EQ(log_text(), "");
    EXPECT_FALSE(handshake(SELF_B).written);
    trust_report_rejection();
    EXPECT_EQ(log_text(), expand(other_key("B", "CA_IP", false)));
    EXPECT_EQ(read_file(pin_file_), expand("127.0.0.1 {CA_IP}\n"));
  }
}

// A matching pin needs no authority: an authority file with no certificate
// does not matter then. With no pin matching, it refuses the board, which is
// never taken for first use.
TEST_F(TrustTest, AuthorityFileWithoutCertificates) {
  struct Case {
    const char* name;
    const char* ca_file_text;
  };
  static const Case kCases[] = {
      {"empty authority file", ""},
      {"corrupt authority file", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n"},
      {"a key, no certificate", "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n"},
  };
  std::string bad = dir_ + "/bad.pem";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char* mode : {"tofu", "strict"}) {
      SCOPED_TRACE(mode);
      start_case();
      write_file(bad, c.ca_file_text);
      write_pins("127.0.0.1 {A}\n");
      set_env("VELTRAX_TRUST", mode);
      set_env("VELTRAX_CA_FILE", bad.c_str());
      set_env("VELTRAX_KNOWN_BOARDS", pin_file_.c_str());
      read_settings();

      EXPECT_TRUE(handshake(SELF_A).written);
      EXPECT_EQ(trust_authority_checks(), 0);
      EXPECT_EQ(log_text(), "");

      // Another key: the file is asked, and cannot answer.
      EXPECT_FALSE(handshake(CA_IP).written);
      EXPECT_EQ(trust_authority_checks(), 1);
      trust_report_rejection();
      EXPECT_EQ(log_text(), expand("The board 127.0.0.1 presented the key {CA_IP}; the key "
                                   "recorded for it in {FILE} is {A}; no authority vouches for the "
                                   "new key (the authority file " +
                                   bad + " holds no certificate that can be read)\n"));

      // No key recorded: no first use either.
      (void)BIO_reset(log_);
      std::filesystem::remove(pin_file_);
      expect_a_refused("no key is recorded for it in {FILE}, and the authority file " + bad +
                       " holds no certificate that can be read");
      EXPECT_FALSE(file_exists(pin_file_));
    }
  }
}

// Without VELTRAX_CA_FILE the authorities come from the hashed certificate
// directory (SSL_CERT_DIR here, in place of the system's).
TEST_F(TrustTest, SystemStoreThroughHashedDirectory) {
  std::string certs = dir_ + "/certs";
  ASSERT_EQ(mkdir(certs.c_str(), 0700), 0);
  set_env("SSL_CERT_DIR", certs.c_str());
  set_env("VELTRAX_TRUST", "strict");
  set_env("VELTRAX_KNOWN_BOARDS", (dir_ + "/pins").c_str());
  read_settings();
  EXPECT_FALSE(handshake(CA_IP).written);

  char hashed[32];
  snprintf(hashed, sizeof hashed, "/%08lx.0", X509_subject_name_hash(creds->ca.get()));
  ASSERT_EQ(symlink(ca_file_.c_str(), (certs + hashed).c_str()), 0);
  EXPECT_TRUE(handshake(CA_IP).written);
  EXPECT_EQ(trust_authority_checks(), 2);
  EXPECT_EQ(read_file(dir_ + "/pins"), expand("127.0.0.1 {CA_IP}\n"));
}

// The host part of server_name is what the certificate must name, by its
// subjectAltName alone, a wildcard only as a whole label, and signed with a
// digest that still holds.
TEST_F(TrustTest, AuthoritiesMatchTheHost) {
  struct Case {
    const char* server_name;
    board_cert board;
    bool accepted;
  };
  static const Case kCases[] = {
      {"127.0.0.1", CA_IP, true},
      {"127.0.0.1:8443", CA_IP, true},
      {"127.0.0.1/x", CA_IP, true},
      {"other.example", CA_OTHER, true},
      {"other.example:443", CA_OTHER, true},
      {"OTHER.example.", CA_OTHER, true},
      {"127.0.0.2", CA_IP, false},
      {"other.example", CA_IP, false},
      {"127.0.0.1", CA_OTHER, false},
      {"sub.other.example", CA_OTHER, false},
      {":443", CA_IP, false},
      // The host is read as the connection reads it: a dotted address with
      // text after it, or with leading zeros, is that address.
      {"127.0.0.1x", CA_IP, true},
      {"127.0.0.1.9", CA_IP, true},
      {"0127.0.0.01", CA_IP, true},
      {"127.0.0.1x", CA_OTHER, false},
      {"10..0.1", CA_IP, false},
      // A whole left-most wildcard names one label; a partial one names nothing.
      {"board.lab.example", CA_WILDCARD, true},
      {"a.board.lab.example", CA_WILDCARD, false},
      {"board.lab.example", CA_PARTIAL, false},
      // The common name is no name of the host.
      {"board.lab.example", CA_CN_ONLY, false},
      // MD5 and SHA-1 signatures can be forged.
      {"127.0.0.1", CA_MD5, false},
      {"127.0.0.1", CA_SHA1, false},
  };
  set_env("VELTRAX_TRUST", "strict");
  set_env("VELTRAX_CA_FILE", ca_file_.c_str());
  set_env("VELTRAX_KNOWN_BOARDS", pin_file_.c_str());
  read_settings();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.server_name);
    std::filesystem::remove(pin_file_);
    server_name = c.server_name;
    EXPECT_EQ(handshake(c.board).written, c.accepted);
  }
}

// The board as the pin file knows it: as the connection reaches it.
TEST_F(TrustTest, BoardPinKeys) {
  const std::string kAnyPin = "sha256//" + std::string(43, 'A') + "=";
  struct Case {
    const char* name;
    const char* key;  // null: no board
  };
  static const Case kCases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"10.0.0.5:443", "10.0.0.5"},
      {"10.0.0.5:0443", "10.0.0.5"},
      {"10.0.0.5:https", nullptr},  // the port text is "https:443"
      {"10.0.0.5:8443", "10.0.0.5:8443"},
      {"10.0.0.5:+8443", "10.0.0.5:8443"},
      {"10.0.0.5: 8443", "10.0.0.5:8443"},
      {"10.0.0.5:8443/", "10.0.0.5:8443"},
      {"10.0.0.5:8443/x:9", "10.0.0.5:8443"},
      {"10.0.0.5:8443:443", "10.0.0.5:8443"},
      {"10.0.0.5:8443x", "10.0.0.5:8443"},
      {"10.0.0.5:8443\r", "10.0.0.5:8443"},
      {"10.0.0.5\n", "10.0.0.5"},
      {"010.000.0.05", "10.0.0.5"},
      {"10.0.0.5.7", "10.0.0.5"},
      {"10.0.0.5x:8443", "10.0.0.5:8443"},
      {"10.0.0.5:65535", "10.0.0.5:65535"},
      {"10.0.0.5:65536", nullptr},
      {"10.0.0.5:110537", nullptr},
      {"10.0.0.5:-1", nullptr},
      {"10.0.0.5:0", nullptr},
      {"10..0.5", nullptr},
      {"256.0.0.1", nullptr},
      {"board/x", nullptr},
      {":443", nullptr},
      {".", nullptr},
      {"Board7.Lab.Example", "board7.lab.example"},
      {"board7.lab.example.", "board7.lab.example"},
      {"board7..", "board7"},
      // Names that would read as an address, or as none, keep their dots.
      {"10.0.0.5.", "10.0.0.5."},
      {"10.0.0.05.", "10.0.0.05."},
      {"10.0.", "10.0."},
      {"LOCALHOST:8443", "localhost:8443"},
      {"localhost", "localhost"},  // never looked up: not 127.0.0.1
      {"[::1]", "[::1]"},
      {"[::1]:443", "[::1]"},
      {"[0:0:0::1]:8443/", "[::1]:8443"},
      // An IPv4 address in IPv6 form is the IPv4 board it names.
      {"[::FFFF:10.0.0.5]", "10.0.0.5"},
      {"[::ffff:a00:5]:8443", "10.0.0.5:8443"},
      {"[0:0:0:0:0:ffff:10.0.0.5]:443", "10.0.0.5"},
      {"[::10.0.0.5]", "[::10.0.0.5]"},  // IPv4-compatible form: an IPv6 address
      {"[::fffe:10.0.0.5]", "[::fffe:a00:5]"},
      {"[::1x]", nullptr},
      {"[::1", nullptr},
      {"[::1]:99999", nullptr},
      {"bmc-7_a.lab:8443", "bmc-7_a.lab:8443"},
      {"board7:443", "board7"},
      {"a.:8443", "a:8443"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string key = "left over";
    EXPECT_EQ(board_pin_key(c.name, &key), c.key != nullptr);
    EXPECT_EQ(key, c.key != nullptr ? c.key : "");
    // A pin file's line keys its board the same way, whatever its spelling.
    if (strpbrk(c.name, " \t\r\n") == nullptr) {
      pin_line line = read_pin_line(std::string(c.name) + " " + kAnyPin, false);
      EXPECT_EQ(line.board_key, key);
      EXPECT_EQ(line.kind, c.key != nullptr ? PIN_LINE_ENTRY : PIN_LINE_MALFORMED);
    }
  }
}

// Every spelling of a board reaches its recorded pin: an impostor gets no
// first use under a spelling of its own, and the pin file keeps its line.
TEST_F(TrustTest, EverySpellingIsOneBoard) {
  struct Case {
    const char* recorded;  // the pin file's spelling
    const char* given;     // the board as given
  };
  static const Case kCases[] = {
      {"127.0.0.1:8443", "127.0.0.1:+8443"},
      {"127.0.0.1:8443", "127.0.0.1:08443/"},
      {"127.0.0.1:8443", "127.0.0.1:8443\r"},
      {"127.0.0.1:8443", "127.00.0.1x:8443"},
      {"127.0.0.1:+8443", "127.0.0.1:8443"},
      {"127.0.0.1", "127.0.0.1:443"},
      {"127.0.0.1:443", "127.0.0.1"},
      {"LOCALHOST:8443", "localhost:8443"},
      {"localhost:8443", "LocalHost.:8443"},
      {"board.example.", "BOARD.EXAMPLE:443"},
      {"127.0.0.1:8443", "[::ffff:127.0.0.1]:8443"},
      {"127.0.0.1:8443", "[::FFFF:7f00:1]:8443"},
      {"[::ffff:127.0.0.1]:8443", "127.0.0.1:8443"},
  };
  set_env("VELTRAX_CA_FILE", ca_file_.c_str());
  set_env("VELTRAX_KNOWN_BOARDS", pin_file_.c_str());
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.recorded) + " / " + c.given);
    start_case();
    std::string pins = std::string(c.recorded) + " {A}\n";
    write_pins(pins);
    read_settings();
    server_name = c.given;
    EXPECT_FALSE(handshake(SELF_B).written);
    EXPECT_TRUE(trust_rejected());
    EXPECT_EQ(read_file(pin_file_), expand(pins));
    EXPECT_TRUE(handshake(SELF_A).written);
  }

  // Names are not looked up: localhost is a board of its own.
  start_case();
  write_pins("127.0.0.1:8443 {A}\n");
  read_settings();
  server_name = "localhost:8443";
  EXPECT_TRUE(handshake(SELF_B).written);
  EXPECT_EQ(read_file(pin_file_), expand("127.0.0.1:8443 {A}\nlocalhost:8443 {B}\n"));
}

// The pin file's lines: what each one holds, and whether it binds the board
// 127.0.0.1 with key A.
TEST_F(TrustTest, PinLines) {
  struct Case {
    const char* name;
    std::string line;     // {A} and {B} stand for pins
    pin_lookup found;     // looked up alone in a file
    const char* problem;  // a malformed line's problem, or null
  };
  const std::string long_line = "127.0.0.1 {A} " + std::string(4096, 'x');
  const std::string longest = "127.0.0.1 {A}" + std::string(4096 - 8 - 44 - 10, ' ');
  const char kBadPin[] = "its pin is not sha256// and the base64 of a SHA-256 digest";
  const Case kCases[] = {
      {"the board's line", "127.0.0.1 {A}", PIN_MATCHES, nullptr},
      {"another key", "127.0.0.1 {B}", PIN_DIFFERS, nullptr},
      {"another board", "10.0.0.5 {B}", PIN_NOT_RECORDED, nullptr},
      {"leading blanks and tabs", " \t 127.0.0.1 {A}", PIN_MATCHES, nullptr},
      {"a tab between", "127.0.0.1\t{A}", PIN_MATCHES, nullptr},
      {"two blanks between", "127.0.0.1  {A}", PIN_MATCHES, nullptr},
      {"a trailing blank", "127.0.0.1 {A} ", PIN_MATCHES, nullptr},
      {"a trailing tab", "127.0.0.1 {A}\t", PIN_MATCHES, nullptr},
      {"a carriage return", "127.0.0.1 {A}\r", PIN_MATCHES, nullptr},
      {"a trailing comment", "127.0.0.1 {A} # lab rack 3", PIN_MATCHES, nullptr},
      {"a comment right after a tab", "127.0.0.1 {A}\t#x y", PIN_MATCHES, nullptr},
      {"another spelling", "127.0.0.1:443 {A}", PIN_MATCHES, nullptr},
      {"4096 bytes", longest, PIN_MATCHES, nullptr},
      {"a comment", "# 127.0.0.1 {B}", PIN_NOT_RECORDED, nullptr},
      {"an indented comment", "\t# 127.0.0.1 {B}", PIN_NOT_RECORDED, nullptr},
      {"blanks only", " \t ", PIN_NOT_RECORDED, nullptr},
      {"empty", "", PIN_NOT_RECORDED, nullptr},
      {"a board alone", "127.0.0.1", PIN_MALFORMED, "it holds a board but no pin"},
      {"a board and a comment", "127.0.0.1 #{A}", PIN_MALFORMED, "it holds a board but no pin"},
      {"three fields", "127.0.0.1 {A} x", PIN_MALFORMED, "it holds more than a board and its pin"},
      {"a name with a blank", "127.0.0.1 board {A}", PIN_MALFORMED,
       "it holds more than a board and its pin"},
      {"a '#' inside the pin", "127.0.0.1 {A}#", PIN_MALFORMED, kBadPin},
      {"a short pin", "127.0.0.1 sha256//AAAA", PIN_MALFORMED, kBadPin},
      {"no prefix", "127.0.0.1 sha1//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", PIN_MALFORMED,
       kBadPin},
      {"a digit that no digest ends in",
       "127.0.0.1 sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=", PIN_MALFORMED, kBadPin},
      {"no padding", "127.0.0.1 sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
       PIN_MALFORMED, kBadPin},
      {"a carriage return inside", "127.0.0.1 {A}\r\r", PIN_MALFORMED, kBadPin},
      {"too long", long_line, PIN_MALFORMED, "it is longer than 4096 bytes"},
      {"a board that is none", "127.0.0.1:99999 {A}", PIN_NOT_RECORDED,
       "its board names no host and port that can be connected to"},
  };
  std::string path = dir_ + "/pins";
  std::string pin_a = creds->board[SELF_A].pin;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string line = expand(c.line);
    write_file(path, "# first\n" + line + "\n");
    pin_file_result r = pin_file_lookup(path, "127.0.0.1", pin_a);
    EXPECT_EQ(r.found, c.found);
    EXPECT_EQ(r.recorded, c.found == PIN_DIFFERS ? creds->board[SELF_B].pin : "");
    EXPECT_EQ(r.board_line, c.found == PIN_MALFORMED ? 2 : 0);
    ASSERT_EQ(r.faults.size(), c.problem != nullptr ? 1u : 0u);
    if (c.problem != nullptr) {
      EXPECT_EQ(r.faults[0].line, 2);
      EXPECT_STREQ(r.faults[0].problem, c.problem);
    }
    // A malformed line of another board does not bind this one.
    r = pin_file_lookup(path, "10.0.0.9", pin_a);
    EXPECT_EQ(r.found, PIN_NOT_RECORDED);
  }
}

// The pin file read once into an index (strict trust under the fork engine)
// answers every lookup as the file does, refusals of the whole file
// included, and keeps the answers of the file as it was read.
TEST_F(TrustTest, PinIndexAnswersAsTheFile) {
  struct Case {
    const char* name;
    std::string text;  // {A} and {B} stand for pins; null mode: no file at all
    mode_t mode;       // the file's mode; 0: no file
  };
  const Case kCases[] = {
      {"the board's line", "127.0.0.1 {A}\n", 0600},
      {"two pins of the board", "127.0.0.1 {B}\n10.0.0.5 {A}\n127.0.0.1:443 {A}\n", 0600},
      {"a malformed line of the board after a good one", "127.0.0.1 {A}\n127.0.0.1\n", 0600},
      {"malformed lines of others", "# c\n10.0.0.5\n127.0.0.1 {A} x\n10.0.0.5 {B}\n", 0600},
      {"a last line without its line feed", "10.0.0.5 {B}\n127.0.0.1 {A}", 0600},
      {"boards out of order, the first of a board's pins recorded",
       "10.0.0.5 sha256//" + std::string(43, 'A') +
           "=\n127.0.0.1 {B}\n10.0.0.5 {B}\n192.0.2.1 {A}\n",
       0600},
      // The index orders its lines by a hash of their key: these two keys
      // hash alike, and each board must still be told from the other.
      {"two boards whose keys hash alike, their lines interleaved",
       "10.112.63.1:20003 {B}\n10.228.222.1:20000 {A}\n10.112.63.1:20003 {A}\n"
       "10.228.222.1:20000\n10.112.63.1:20003 {B}\n",
       0600},
      {"a board that is none", "127.0.0.1:99999 {A}\n", 0600},
      {"an empty file", "", 0600},
      {"no file", "", 0},
      {"a file that others can write", "127.0.0.1 {A}\n", 0620},
  };
  const std::string keys[] = {"127.0.0.1",         "10.0.0.5",           "192.0.2.1",
                              "10.112.63.1:20003", "10.228.222.1:20000", ""};
  const std::string pins[] = {creds->board[SELF_A].pin, creds->board[SELF_B].pin};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pin_file_);
    if (c.mode != 0) {
      write_pins(c.text);
      ASSERT_EQ(chmod(pin_file_.c_str(), c.mode), 0);
    }
    pin_file_drop_index();
    std::vector<pin_file_result> from_file;
    for (const std::string& key : keys) {
      for (const std::string& pin : pins) from_file.push_back(pin_file_lookup(pin_file_, key, pin));
    }
    pin_file_load_index(pin_file_);
    EXPECT_TRUE(pin_file_indexed(pin_file_));
    EXPECT_FALSE(pin_file_indexed(pin_file_ + ".other"));
    size_t i = 0;
    for (const std::string& key : keys) {
      for (const std::string& pin : pins) {
        SCOPED_TRACE("board '" + key + "'");
        pin_file_result indexed = pin_file_lookup(pin_file_, key, pin);
        const pin_file_result& want = from_file[i++];
        EXPECT_EQ(indexed.found, want.found);
        EXPECT_EQ(indexed.recorded, want.recorded);
        EXPECT_EQ(indexed.err, want.err);
        EXPECT_EQ(indexed.board_line, want.board_line);
        EXPECT_EQ(indexed.ends_in_line_feed, want.ends_in_line_feed);
        ASSERT_EQ(indexed.faults.size(), want.faults.size());
        for (size_t f = 0; f < want.faults.size(); f++) {
          EXPECT_EQ(indexed.faults[f].line, want.faults[f].line);
          EXPECT_STREQ(indexed.faults[f].problem, want.faults[f].problem);
        }
      }
    }
  }

  // The index is what the file held when it was read: a line written since
  // is seen once the index is dropped.
  write_pins("10.0.0.5 {B}\n");
  ASSERT_EQ(chmod(pin_file_.c_str(), 0600), 0);
  pin_file_load_index(pin_file_);
  write_pins("127.0.0.1 {A}\n");
  EXPECT_EQ(pin_file_lookup(pin_file_, "127.0.0.1", pins[0]).found, PIN_NOT_RECORDED);
  pin_file_drop_index();
  EXPECT_EQ(pin_file_lookup(pin_file_, "127.0.0.1", pins[0]).found, PIN_MATCHES);
}

// A malformed line of the board outweighs a good one; other boards' malformed
// lines are reported, numbered from 1, and bind nothing.
TEST_F(TrustTest, MalformedLineOfTheBoardRefusesIt) {
  set_env("VELTRAX_KNOWN_BOARDS", pin_file_.c_str());
  write_pins(
      "127.0.0.1 {A}\n"
      "10.0.0.5\n"
      "127.0.0.1:443 {A} extra\n");
  read_settings();
  EXPECT_FALSE(handshake(SELF_A).written);
  trust_report_rejection();
  EXPECT_EQ(log_text(), expand("Malformed line 2 in the pin file {FILE}: it holds a board but no "
                               "pin\n"
                               "Malformed line 3 in the pin file {FILE}: it holds more than a "
                               "board and its pin\n"
                               "The board 127.0.0.1 presented the key {A}; line 3 of the pin file "
                               "{FILE} names the board but is malformed\n"));

  start_case();
  write_pins("127.0.0.1 {A}\n10.0.0.5\n");
  read_settings();
  EXPECT_TRUE(handshake(SELF_A).written);
  EXPECT_EQ(log_text(), expand("Malformed line 2 in the pin file {FILE}: it holds a board but no "
                               "pin\n"));
}

// A recorded line joins the file as written: comments, blank lines and other
// boards kept, and a line feed before it when the last line had none.
TEST_F(TrustTest, RecordingKeepsTheFile) {
  const std::string before = expand(
      "# known boards\n"
      "\n"
      "  10.0.0.5\t{B}   # rack 2\n"
      "#127.0.0.1:8443 {B}\n"
      "127.0.0.1:8444 {B}");
  write_pins(before);
  set_env("VELTRAX_KNOWN_BOARDS", pin_file_.c_str());
  read_settings();
  server_name = "127.0.0.1:8443";

  EXPECT_TRUE(handshake(SELF_A).written);
  EXPECT_EQ(read_file(pin_file_), before + expand("\n127.0.0.1:8443 {A}\n"));
  EXPECT_EQ(log_text(),
            expand("Accepted the board 127.0.0.1:8443 on first use and recorded its key {A} "
                   "in {FILE}\n"));

  // Known from now on: the same key goes through, another one does not.
  (void)BIO_reset(log_);
  EXPECT_TRUE(handshake(SELF_A).written);
  EXPECT_FALSE(handshake(SELF_B).written);
  EXPECT_EQ(read_file(pin_file_), before + expand("\n127.0.0.1:8443 {A}\n"));
  trust_report_rejection();
  EXPECT_EQ(log_text(), expand("The board 127.0.0.1:8443 presented the key {B}; the key recorded "
                               "for it in {FILE} is {A}; no authority vouches for the new key\n"));

  // A board given in another spelling is recorded as it is reached.
  start_case();
  read_settings();
  server_name = "Board.Example.:+08443/";
  EXPECT_TRUE(handshake(SELF_B).written);
  EXPECT_EQ(read_file(pin_file_),
            before + expand("\n127.0.0.1:8443 {A}\nboard.example:8443 {B}\n"));
}

// The pin is the SHA-256 of the key's SubjectPublicKeyInfo, in base64.
TEST_F(TrustTest, PinOfTheKey) {
  EVP_PKEY* key = creds->board[SELF_A].key.get();
  ASSERT_NE(pin_worked_out(key), "");
  EXPECT_EQ(creds->board[SELF_A].pin, pin_worked_out(key));
  EXPECT_EQ(creds->board[SELF_A].pin.size(), 8u + 44u);
  EXPECT_TRUE(pin_has_form(creds->board[SELF_A].pin));
  EXPECT_NE(creds->board[SELF_A].pin, creds->board[SELF_B].pin);

  X509* keyless = X509_new();
  EXPECT_EQ(spki_pin(keyless), "");
  X509_free(keyless);
}

// A pin file that cannot be read refuses the board (a recorded pin might be
// there). A key that cannot be recorded refuses a board that only first use
// would accept; a board an authority vouches for goes on, with a log line.
TEST_F(TrustTest, PinFileProblems) {
  struct Case {
    const char* name;
    const char* trust;
    const char* known_boards;  // under the test directory; null: neither it nor HOME
    board_cert board;
    bool accepted;
    std::string log;
  };
  // A board that only first use would accept, and one an authority vouches
  // for, when its key cannot be recorded.
  const std::string unrecordable =
      "The board 127.0.0.1 presented the key {A}, which no authority vouches for, and it cannot be "
      "recorded";
  const std::string unrecorded =
      "Accepted the board 127.0.0.1 on the word of an authority, but its key {CA_IP} could not be "
      "recorded";
  const Case kCases[] = {
      {"a directory, tofu", "tofu", "/no-certs", SELF_A, false,
       "The board 127.0.0.1 presented the key {A}; the pin file {DIR}/no-certs is refused: it is "
       "not a regular file\n"},
      {"a directory, strict", "strict", "/no-certs", CA_IP, false,
       "The board 127.0.0.1 presented the key {CA_IP}; the pin file {DIR}/no-certs is refused: it "
       "is not a regular file\n"},
      {"under a file, tofu", "tofu", "/ca.pem/known_boards", SELF_A, false,
       unrecordable + " in {DIR}/ca.pem/known_boards: Not a directory\n"},
      {"under a file, vouched", "tofu", "/ca.pem/known_boards", CA_IP, true,
       unrecorded + " in {DIR}/ca.pem/known_boards: Not a directory\n"},
      {"a dangling symlink, tofu", "tofu", "/dangling", SELF_A, false,
       unrecordable + " in {DIR}/dangling: No such file or directory\n"},
      {"a dangling symlink, vouched", "strict", "/dangling", CA_IP, true,
       unrecorded + " in {DIR}/dangling: No such file or directory\n"},
      {"no place known, tofu", "tofu", nullptr, SELF_A, false,
       unrecordable + ": no pin file is known (set VELTRAX_KNOWN_BOARDS or HOME)\n"},
      {"no place known, vouched", "tofu", nullptr, CA_IP, true,
       unrecorded + ": no pin file is known (set VELTRAX_KNOWN_BOARDS or HOME)\n"},
      {"no place known, strict", "strict", nullptr, SELF_A, false,
       "The board 127.0.0.1 presented the key {A}; no authority vouches for it and no key is "
       "recorded for it in any pin file (VELTRAX_TRUST is strict)\n"},
  };
  ASSERT_EQ(symlink((dir_ + "/nowhere/known_boards").c_str(), (dir_ + "/dangling").c_str()), 0);
  set_env("VELTRAX_CA_FILE", ca_file_.c_str());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_case();
    set_env("VELTRAX_TRUST", c.trust);
    std::string known = c.known_boards != nullptr ? dir_ + c.known_boards : "";
    set_env("VELTRAX_KNOWN_BOARDS", c.known_boards != nullptr ? known.c_str() : nullptr);
    read_settings();
    Handshake h = handshake(c.board);
    EXPECT_EQ(h.written, c.accepted);
    // A board cut off after its handshake received nothing either.
    EXPECT_EQ(h.received, c.accepted ? kDeclaration : "");
    EXPECT_EQ(trust_rejected(), !c.accepted);
    trust_report_rejection();
    EXPECT_EQ(log_text(), expand(c.log));
  }
  EXPECT_FALSE(file_exists(dir_ + "/nowhere"));
}

// A file that exists but cannot be read refuses the board.
TEST_F(TrustTest, PinFileThatCannotBeRead) {
  // Reading the process's own memory at offset 0 fails, whoever the user is.
  set_env("VELTRAX_KNOWN_BOARDS", "/proc/self/mem");
  read_settings();
  expect_a_refused("the pin file /proc/self/mem cannot be read: Input/output error");
}

// The pin file and its directory are refused when another user could change
// them: a symlink is followed and its target checked.
TEST_F(TrustTest, PinFileModesAndOwners) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  struct Case {
    const char* name;
    int file_mode;  // -1: no file
    int dir_mode;
    uid_t file_owner;  // 0 stands for the caller
    uid_t dir_owner;
    bool through_symlink;
    const char* refusal;  // null: the board's pin is read
  };
  const uid_t other = 65534;
  static const char kLooseFile[] = "the pin file {FILE} is refused: group or others can write it";
  static const char kLooseDir[] =
      "the directory {DIR}/config/veltrax of the pin file is refused: group or others can write it";
  static const Case kCases[] = {
      {"private", 0600, 0700, 0, 0, false, nullptr},
      {"readable by all", 0644, 0755, 0, 0, false, nullptr},
      {"group can write the file", 0620, 0700, 0, 0, false, kLooseFile},
      {"others can write the file", 0602, 0700, 0, 0, false, kLooseFile},
      {"group can write the directory", 0600, 0770, 0, 0, false, kLooseDir},
      {"others can write the directory", 0600, 01777, 0, 0, false, kLooseDir},
      {"group can write the directory, no file", -1, 0770, 0, 0, false, kLooseDir},
      {"the file is another user's", 0600, 0700, other, 0, false,
       "the pin file {FILE} is refused: it belongs to user 65534, neither you nor root"},
      {"the directory is another user's", 0600, 0700, 0, other, false,
       "the directory {DIR}/config/veltrax of the pin file is refused: it belongs to user 65534, "
       "neither you nor root"},
      {"a symlink to a loose file", 0666, 0700, 0, 0, true, kLooseFile},
      {"a symlink to a private file", 0600, 0700, 0, 0, true, nullptr},
  };
  std::string target = dir_ + "/target";
  set_env("VELTRAX_TRUST", "strict");
  set_env("VELTRAX_KNOWN_BOARDS", pin_file_.c_str());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_case();
    std::filesystem::remove_all(dir_ + "/config");
    std::filesystem::remove(target);
    std::filesystem::create_directories(dir_ + "/config/veltrax");
    std::string file = c.through_symlink ? target : pin_file_;
    if (c.file_mode >= 0) {
      write_file(file, expand("127.0.0.1 {A}\n"));
      ASSERT_EQ(chmod(file.c_str(), static_cast<mode_t>(c.file_mode)), 0);
      ASSERT_EQ(chown(file.c_str(), c.file_owner != 0 ? c.file_owner : getuid(), 0), 0);
    }
    if (c.through_symlink) {
      ASSERT_EQ(symlink(target.c_str(), pin_file_.c_str()), 0);
    }
    std::string dir = dir_ + "/config/veltrax";
    ASSERT_EQ(chmod(dir.c_str(), static_cast<mode_t>(c.dir_mode)), 0);
    ASSERT_EQ(chown(dir.c_str(), c.dir_owner != 0 ? c.dir_owner : getuid(), 0), 0);
    read_settings();
    if (c.refusal != nullptr) {
      expect_a_refused(c.refusal);
    } else {
      EXPECT_EQ(handshake(SELF_A).written, c.file_mode >= 0);
      trust_report_rejection();
      EXPECT_EQ(log_text(), "");
    }
  }

  // A pin file that is no regular file, such as a device, is never read.
  start_case();
  set_env("VELTRAX_KNOWN_BOARDS", "/dev/zero");
  read_settings();
  expect_a_refused("the pin file /dev/zero is refused: it is not a regular file");
}

// A pin file reached through a symbolic link is refused when the directory
// that holds the file it leads to could be changed by another user, who
// could delete the file and send every board back to its first use; the
// directory of the link and of its target are both checked.
TEST_F(TrustTest, PinFileThroughALinkIntoAnotherDirectory) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  struct Case {
    const char* name;
    int target_dir_mode;
    uid_t target_dir_owner;  // 0 stands for the caller
    bool relative_link;
    const char* refusal;  // null: the board's pin is read, and recorded on a first use
  };
  static const char kLooseTarget[] =
      "the directory {DIR}/shared of the pin file is refused: group or others can write it";
  static const Case kCases[] = {
      {"a private directory", 0700, 0, false, nullptr},
      {"a private directory, through a relative link", 0700, 0, true, nullptr},
      {"others can write it, sticky", 01777, 0, false, kLooseTarget},
      {"group can write it", 0770, 0, false, kLooseTarget},
      {"group can write it, through a relative link", 0770, 0, true, kLooseTarget},
      {"another user's", 0755, 65534, false,
       "the directory {DIR}/shared of the pin file is refused: it belongs to user 65534, "
       "neither you nor root"},
  };
  std::string shared = dir_ + "/shared";
  std::string target = shared + "/known_boards";
  set_env("VELTRAX_KNOWN_BOARDS", pin_file_.c_str());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_case();
    std::filesystem::remove_all(dir_ + "/config");
    std::filesystem::remove_all(shared);
    std::filesystem::create_directories(dir_ + "/config/veltrax");
    std::filesystem::create_directories(shared);
    write_file(target, expand("127.0.0.1 {A}\n"));
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(
        symlink(c.relative_link ? "../../shared/known_boards" : target.c_str(), pin_file_.c_str()),
        0);
    ASSERT_EQ(chmod(shared.c_str(), static_cast<mode_t>(c.target_dir_mode)), 0);
    ASSERT_EQ(chown(shared.c_str(), c.target_dir_owner != 0 ? c.target_dir_owner : getuid(), 0), 0);
    // Looked up: the recorded board, and a first use that would be recorded.
    server_name = "127.0.0.1";
    set_env("VELTRAX_TRUST", "strict");
    read_settings();
    if (c.refusal != nullptr) {
      expect_a_refused(c.refusal);
    } else {
      EXPECT_TRUE(handshake(SELF_A).written);
      trust_report_rejection();
      EXPECT_EQ(log_text(), "");
    }
    start_case();
    set_env("VELTRAX_TRUST", "tofu");
    read_settings();
    server_name = "127.0.0.1:8443";
    EXPECT_EQ(handshake(SELF_B).written, c.refusal == nullptr);
    EXPECT_EQ(read_file(target), expand(c.refusal == nullptr ? "127.0.0.1 {A}\n127.0.0.1:8443 {B}\n"
                                                             : "127.0.0.1 {A}\n"));
  }
}

// The key is recorded only once the board has proved that it holds it: a
// handshake that fails after the certificate records nothing.
TEST_F(TrustTest, FailedHandshakeRecordsNothing) {
  set_env("VELTRAX_KNOWN_BOARDS", pin_file_.c_str());
  read_settings();
  BoardOptions wants_client_cert = {.max_version = TLS1_2_VERSION, .demand_client_cert = true};
  Handshake h = handshake(SELF_A, wants_client_cert);
  EXPECT_FALSE(h.written);
  EXPECT_EQ(h.received, "");
  // A failed handshake, not a refusal of the board.
  EXPECT_FALSE(trust_rejected());
  EXPECT_EQ(log_text(), "");
  EXPECT_FALSE(file_exists(pin_file_));
  EXPECT_FALSE(file_exists(dir_ + "/config"));
}

// A board accepted on an authority's word cannot renegotiate to another key in
// the session: the client refuses the new handshake, and the check runs once.
TEST_F(TrustTest, NoRenegotiationToAnotherKey) {
  set_env("VELTRAX_CA_FILE", ca_file_.c_str());
  set_env("VELTRAX_KNOWN_BOARDS", pin_file_.c_str());
  read_settings();
  BoardOptions switches_key = {.max_version = TLS1_2_VERSION, .renegotiate_to = SELF_B};
  Handshake h = handshake(CA_IP, switches_key);
  EXPECT_TRUE(h.written);
  EXPECT_EQ(h.received, kDeclaration);
  EXPECT_EQ(h.refusal, "no renegotiation");
  EXPECT_FALSE(trust_rejected());
  EXPECT_EQ(trust_authority_checks(), 1);
  EXPECT_EQ(log_text(), "");
  EXPECT_EQ(read_file(pin_file_), expand("127.0.0.1 {CA_IP}\n"));
}

// Keys too small to prove anything are refused, pinned or not; RSA keys under
// 2048 bits are accepted with a warning. Nothing is checked under none.
TEST_F(TrustTest, KeySizes) {
  struct Case {
    const char* name;
    const char* trust;
    board_cert board;
    bool pinned;
    bool accepted;
    std::string log;  // {PIN} stands for the board's pin
  };
  const std::string rsa_512 =
      "The board 127.0.0.1 presented a 512-bit RSA key {PIN}; keys of fewer than 1024 bits are "
      "refused\n";
  const std::string rsa_1024 =
      "The board 127.0.0.1 presented a 1024-bit RSA key {PIN}; keys of fewer than 2048 bits are "
      "weak\n";
  const Case kCases[] = {
      {"RSA 512", "tofu", SELF_RSA512, false, false, rsa_512},
      {"RSA 512, pinned", "tofu", SELF_RSA512, true, false, rsa_512},
      {"RSA 512, none", "none", SELF_RSA512, false, true, kNotChecked},
      {"RSA 1024", "tofu", SELF_RSA1024, false, true, rsa_1024 + first_use("PIN")},
      {"RSA 1024, pinned", "strict", SELF_RSA1024, true, true, rsa_1024},
      {"RSA 2048", "tofu", SELF_RSA2048, true, true, ""},
      {"EC P-192", "tofu", SELF_P192, false, false,
       "The board 127.0.0.1 presented a 192-bit EC key {PIN}; keys of fewer than 224 bits are "
       "refused\n"},
      {"EC P-224", "tofu", SELF_P224, true, true, ""},
  };
  set_env("VELTRAX_KNOWN_BOARDS", pin_file_.c_str());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_case();
    std::filesystem::remove_all(dir_ + "/config");
    const std::string& pin = creds->board[c.board].pin;
    if (c.pinned) write_pins("127.0.0.1 " + pin + "\n");
    set_env("VELTRAX_TRUST", c.trust);
    read_settings();
    // Small curves are only offered by a client that asks for them.
    BoardOptions options = {.max_version = TLS1_2_VERSION, .client_groups = "P-192:P-224:P-256"};
    EXPECT_EQ(handshake(c.board, options).written, c.accepted);
    trust_report_rejection();
    EXPECT_EQ(log_text(), fill(expand(c.log), {{"PIN", pin}}));
  }
}

// The floors by kind of key.
TEST_F(TrustTest, KeySizeFloors) {
  struct Case {
    const char* name;
    owned_key key;
    const char* kind;
    int bits;
    key_verdict verdict;
  };
  Case cases[] = {
      {"RSA 512", new_rsa_key(512), "RSA", 512, KEY_TOO_WEAK},
      {"RSA 1023", new_rsa_key(1023), "RSA", 1023, KEY_TOO_WEAK},
      {"RSA 1024", new_rsa_key(1024), "RSA", 1024, KEY_WEAK},
      {"RSA 2047", new_rsa_key(2047), "RSA", 2047, KEY_WEAK},
      {"RSA 2048", new_rsa_key(2048), "RSA", 2048, KEY_STRONG},
      {"DSA 512", new_dsa_key_of_size(512), "DSA", 512, KEY_TOO_WEAK},
      {"DSA 1024", new_dsa_key_of_size(1024), "DSA", 1024, KEY_STRONG},
      {"EC P-192", new_ec_key("P-192"), "EC", 192, KEY_TOO_WEAK},
      {"EC P-224", new_ec_key("P-224"), "EC", 224, KEY_STRONG},
      {"EC P-384", new_ec_key("P-384"), "EC", 384, KEY_STRONG},
      {"Ed25519", owned_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")), nullptr, 0,
       KEY_STRONG},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.key, nullptr);
    key_size size = judge_key_size(c.key.get());
    EXPECT_EQ(size.verdict, c.verdict);
    EXPECT_EQ(size.bits, c.bits);
    if (c.kind == nullptr) {
      EXPECT_EQ(size.kind, nullptr);
    } else {
      EXPECT_STREQ(size.kind, c.kind);
    }
  }
}

// A recording creates the missing directories 0700 and the file 0600,
// whatever the umask.
TEST_F(TrustTest, RecordingCreatesPrivateFiles) {
  std::string xdg = dir_ + "/x/y";
  set_env("XDG_CONFIG_HOME", xdg.c_str());
  set_env("HOME", "/nonexistent");
  read_settings();
  ASSERT_EQ(std::string(trust_pin_file()), xdg + "/veltrax/known_boards");
  mode_t old_umask = umask(0277);
  bool written = handshake(SELF_A).written;
  umask(old_umask);
  EXPECT_TRUE(written);
  EXPECT_EQ(mode_of(dir_ + "/x"), 0700);
  EXPECT_EQ(mode_of(dir_ + "/x/y"), 0700);
  EXPECT_EQ(mode_of(xdg + "/veltrax"), 0700);
  EXPECT_EQ(mode_of(xdg + "/veltrax/known_boards"), 0600);
  EXPECT_EQ(read_file(xdg + "/veltrax/known_boards"), expand("127.0.0.1 {A}\n"));
}

// Runs count processes at once, each recording board_of(i) with pin_of(i)
// into path; waits for each by its process id.
template <typename Board, typename Pin>
void record_at_once(const std::string& path, int count, Board board_of, Pin pin_of) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < count; i++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      char start;
      // Every child waits here until the parent lets them all go.
      if (read(go[0], &start, 1) < 0) _exit(2);
      std::string board = board_of(i);
      std::string pin = pin_of(i);
      pin_file_result done = pin_file_record(path, board, pin);
      _exit(done.found == PIN_MATCHES ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);  // end of input: every child's read returns at once
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// Runs recording at once leave a file of whole lines, each board once.
TEST_F(TrustTest, ConcurrentRecordings) {
  std::string path = dir_ + "/a/b/known_boards";
  const int kBoards = 12;
  record_at_once(
      path, kBoards, [](int i) { return "board-" + std::to_string(i); },
      [](int i) { return creds->board[i % BOARD_CERT_COUNT].pin; });
  std::vector<std::string> lines;
  std::stringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<std::string> expected;
  for (int i = 0; i < kBoards; i++) {
    expected.push_back("board-" + std::to_string(i) + " " + creds->board[i % BOARD_CERT_COUNT].pin);
  }
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(read_file(path).back(), '\n');

  // The same board recorded by several runs at once: one line.
  std::string same = dir_ + "/same";
  record_at_once(
      same, 8, [](int) { return std::string("10.0.0.5"); },
      [](int) { return creds->board[SELF_A].pin; });
  EXPECT_EQ(read_file(same), "10.0.0.5 " + creds->board[SELF_A].pin + "\n");
}

// The settings: the three modes, the protocol floor and the authority file, or
// one line naming the bad value.
TEST_F(TrustTest, Settings) {
  std::string missing = dir_ + "/missing.pem";
  struct Case {
    const char* name;
    const char* trust;  // null: not set
    const char* tls_min;
    const char* ca_file;
    bool ok;
    trust_mode mode;
    std::string err;
  };
  const Case kCases[] = {
      {"nothing set", nullptr, nullptr, nullptr, true, TRUST_TOFU, ""},
      {"tofu", "tofu", nullptr, nullptr, true, TRUST_TOFU, ""},
      {"strict", "strict", nullptr, nullptr, true, TRUST_STRICT, ""},
      {"none", "none", nullptr, nullptr, true, TRUST_NONE, ""},
      {"xyz", "xyz", nullptr, nullptr, false, TRUST_TOFU,
       "VELTRAX_TRUST has an unknown value 'xyz' (use tofu, strict or none)\n"},
      {"empty mode", "", nullptr, nullptr, false, TRUST_TOFU,
       "VELTRAX_TRUST has an unknown value '' (use tofu, strict or none)\n"},
      {"TOFU", "TOFU", nullptr, nullptr, false, TRUST_TOFU,
       "VELTRAX_TRUST has an unknown value 'TOFU' (use tofu, strict or none)\n"},
      {"none and a blank", "none ", nullptr, nullptr, false, TRUST_TOFU,
       "VELTRAX_TRUST has an unknown value 'none ' (use tofu, strict or none)\n"},
      {"a format", "%s%n", nullptr, nullptr, false, TRUST_TOFU,
       "VELTRAX_TRUST has an unknown value '%s%n' (use tofu, strict or none)\n"},
      {"floor 1.0", nullptr, "1.0", nullptr, true, TRUST_TOFU, ""},
      {"floor 1.3", "strict", "1.3", nullptr, true, TRUST_STRICT, ""},
      {"empty floor", nullptr, "", nullptr, true, TRUST_TOFU, ""},
      {"floor 1.4", nullptr, "1.4", nullptr, false, TRUST_TOFU,
       "VELTRAX_TLS_MIN has an unknown value '1.4' (use 1.0, 1.1, 1.2 or 1.3)\n"},
      {"floor 1", nullptr, "1", nullptr, false, TRUST_TOFU,
       "VELTRAX_TLS_MIN has an unknown value '1' (use 1.0, 1.1, 1.2 or 1.3)\n"},
      {"floor TLSv1.2", nullptr, "TLSv1.2", nullptr, false, TRUST_TOFU,
       "VELTRAX_TLS_MIN has an unknown value 'TLSv1.2' (use 1.0, 1.1, 1.2 or 1.3)\n"},
      {"floor and a blank", nullptr, "1.2 ", nullptr, false, TRUST_TOFU,
       "VELTRAX_TLS_MIN has an unknown value '1.2 ' (use 1.0, 1.1, 1.2 or 1.3)\n"},
      {"authority file", nullptr, nullptr, "{CA_FILE}", true, TRUST_TOFU, ""},
      {"empty authority file name", nullptr, nullptr, "", true, TRUST_TOFU, ""},
      {"missing authority file", nullptr, nullptr, "{DIR}/missing.pem", false, TRUST_TOFU,
       "VELTRAX_CA_FILE {DIR}/missing.pem cannot be read: No such file or directory\n"},
      {"authority file is a directory", nullptr, nullptr, "{DIR}", false, TRUST_TOFU,
       "VELTRAX_CA_FILE {DIR} cannot be read: Is a directory\n"},
      {"authority file under a file", nullptr, nullptr, "{CA_FILE}/x", false, TRUST_TOFU,
       "VELTRAX_CA_FILE {CA_FILE}/x cannot be read: Not a directory\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    trust_reset();
    set_env("VELTRAX_TRUST", c.trust);
    set_env("VELTRAX_TLS_MIN", c.tls_min);
    std::string ca = c.ca_file != nullptr ? expand(c.ca_file) : "";
    set_env("VELTRAX_CA_FILE", c.ca_file != nullptr ? ca.c_str() : nullptr);
    std::string err;
    EXPECT_EQ(trust_read_settings(&err), c.ok);
    EXPECT_EQ(err, expand(c.err));
    EXPECT_EQ(trust_current_mode(), c.mode);
  }

  // A long value is named whole, the message still one line.
  set_env("VELTRAX_TLS_MIN", nullptr);
  set_env("VELTRAX_CA_FILE", nullptr);
  std::string long_value(1000, 'v');
  set_env("VELTRAX_TRUST", long_value.c_str());
  std::string err;
  EXPECT_FALSE(trust_read_settings(&err));
  EXPECT_EQ(err,
            "VELTRAX_TRUST has an unknown value '" + long_value + "' (use tofu, strict or none)\n");
}

// The protocol floor is the oldest version the connection offers.
TEST_F(TrustTest, ProtocolFloor) {
  struct Case {
    const char* floor;
    int board_speaks;  // the newest version the board speaks
    bool accepted;
  };
  static const Case kCases[] = {
      {nullptr, TLS1_VERSION, true}, {"1.0", TLS1_VERSION, true},    {"1.1", TLS1_VERSION, false},
      {"1.1", TLS1_1_VERSION, true}, {"1.2", TLS1_1_VERSION, false}, {"1.3", TLS1_2_VERSION, false},
      {"1.3", TLS1_3_VERSION, true},
  };
  set_env("VELTRAX_KNOWN_BOARDS", pin_file_.c_str());
  write_pins("127.0.0.1 {A}\n");
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.floor != nullptr ? c.floor : "(not set)") + " against " +
                 std::to_string(c.board_speaks));
    start_case();
    set_env("VELTRAX_TLS_MIN", c.floor);
    read_settings();
    Handshake h = handshake(SELF_A, {.max_version = c.board_speaks});
    EXPECT_EQ(h.written, c.accepted);
    EXPECT_FALSE(trust_rejected());
  }
}

// The run's state reset puts the check back as well: settings, board and
// the last refusal.
TEST_F(TrustTest, ResetRunStateResetsTheCheck) {
  set_env("VELTRAX_TRUST", "strict");
  set_env("VELTRAX_KNOWN_BOARDS", pin_file_.c_str());
  read_settings();
  EXPECT_FALSE(handshake(SELF_A).written);
  ASSERT_TRUE(trust_rejected());
  ASSERT_EQ(trust_current_mode(), TRUST_STRICT);

  reset_run_state();
  EXPECT_FALSE(trust_rejected());
  EXPECT_EQ(trust_current_mode(), TRUST_TOFU);
  EXPECT_EQ(std::string(trust_pin_file()), "");
  EXPECT_EQ(trust_authority_checks(), 0);
  bio_out = log_;
}

// Where the pin file is.
TEST_F(TrustTest, PinFilePlace) {
  struct Case {
    const char* known_boards;
    const char* xdg_config_home;
    const char* home;
    const char* pin_file;
  };
  static const Case kCases[] = {
      {"/p/known", "/x", "/h", "/p/known"},
      {"", "/x", "/h", "/x/veltrax/known_boards"},
      {nullptr, "/x", "/h", "/x/veltrax/known_boards"},
      {nullptr, "", "/h", "/h/.config/veltrax/known_boards"},
      {nullptr, "relative", "/h", "/h/.config/veltrax/known_boards"},
      {nullptr, nullptr, "/h", "/h/.config/veltrax/known_boards"},
      {nullptr, nullptr, nullptr, ""},
      {nullptr, nullptr, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pin_file);
    trust_reset();
    set_env("VELTRAX_KNOWN_BOARDS", c.known_boards);
    set_env("XDG_CONFIG_HOME", c.xdg_config_home);
    set_env("HOME", c.home);
    read_settings();
    EXPECT_EQ(std::string(trust_pin_file()), c.pin_file);
  }
}

}  // namespace
