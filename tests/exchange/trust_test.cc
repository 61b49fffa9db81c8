// Tests of the trust in the board's certificate: real handshakes over a
// socket pair against a small TLS server thread, with certificates made here.
#include "trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "globals.h"
#include "key_pin.h"
#include "key_pins.h"
#include "mem_log.h"
#include "pin_file.h"

namespace {

// The environment that the settings read; saved and restored around each test.
const char* const kTrustEnv[] = {
    "VELTRAX_TRUST", "VELTRAX_CA_FILE", "VELTRAX_KNOWN_BOARDS", "XDG_CONFIG_HOME",
    "HOME",          "SSL_CERT_DIR"};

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

EVP_PKEY* new_key() {
  return EVP_EC_gen("P-256");
}

void add_extension(X509* cert, X509V3_CTX* v3, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, v3, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key named cn with the given subjectAltName (or none),
// signed by issuer, or self-signed when issuer is null.
X509* new_cert(EVP_PKEY* key, const char* cn, const char* san, X509* issuer, EVP_PKEY* issuer_key,
               bool is_ca) {
  static long serial = 1;
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  if (is_ca) {
    add_extension(cert, &v3, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, &v3, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert, &v3, NID_basic_constraints, "CA:FALSE");
    add_extension(cert, &v3, NID_ext_key_usage, "serverAuth");
  }
  if (san != nullptr) add_extension(cert, &v3, NID_subject_alt_name, san);
  X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

// The boards' certificates of the tests.
enum board_cert {
  CA_IP,     // signed by the test authority for 127.0.0.1
  CA_OTHER,  // signed by the test authority for other.example
  SELF_A,    // self-signed, key A
  SELF_B,    // self-signed, key B
  BOARD_CERT_COUNT
};

struct Credentials {
  EVP_PKEY* ca_key = nullptr;
  X509* ca = nullptr;
  EVP_PKEY* key[BOARD_CERT_COUNT] = {};
  X509* cert[BOARD_CERT_COUNT] = {};
  std::string pin[BOARD_CERT_COUNT];
};

Credentials* creds = nullptr;

void make_credentials() {
  creds = new Credentials;
  creds->ca_key = new_key();
  creds->ca = new_cert(creds->ca_key, "Test Authority", nullptr, nullptr, nullptr, true);
  for (int i = 0; i < BOARD_CERT_COUNT; i++) creds->key[i] = new_key();
  creds->cert[CA_IP] =
      new_cert(creds->key[CA_IP], "board", "IP:127.0.0.1", creds->ca, creds->ca_key, false);
  creds->cert[CA_OTHER] = new_cert(creds->key[CA_OTHER], "other.example", "DNS:other.example",
                                   creds->ca, creds->ca_key, false);
  creds->cert[SELF_A] =
      new_cert(creds->key[SELF_A], "board", "IP:127.0.0.1", nullptr, nullptr, false);
  creds->cert[SELF_B] =
      new_cert(creds->key[SELF_B], "board", "IP:127.0.0.1", nullptr, nullptr, false);
  for (int i = 0; i < BOARD_CERT_COUNT; i++) {
    creds->pin[i] = spki_pin(creds->cert[i]);
    EXPECT_FALSE(creds->pin[i].empty());
  }
}

void free_credentials() {
  for (int i = 0; i < BOARD_CERT_COUNT; i++) {
    X509_free(creds->cert[i]);
    EVP_PKEY_free(creds->key[i]);
  }
  X509_free(creds->ca);
  EVP_PKEY_free(creds->ca_key);
  delete creds;
  creds = nullptr;
}

// What one handshake gave.
struct Handshake {
  bool written = false;  // the client's first write succeeded
  std::string received;  // what the board read of it
};

const char kDeclaration[] = "<?xml version=\"1.0\"?>\r\n";

// The board's side: accepts one TLS connection and reads one record.
void serve_one(int fd, X509* cert, EVP_PKEY* key, std::string* received) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  SSL* s = SSL_new(ctx);
  SSL_set_fd(s, fd);
  if (SSL_accept(s) == 1) {
    char data[256];
    int n = SSL_read(s, data, sizeof data);
    if (n > 0 && SSL_get_error(s, n) == SSL_ERROR_NONE)
      received->assign(data, static_cast<size_t>(n));
  }
  SSL_free(s);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  close(fd);
}

// One handshake of a client with the check attached, against a board that
// presents cert; the client writes the XML declaration.
Handshake handshake(board_cert which) {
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
  std::thread board(serve_one, fds[1], creds->cert[which], creds->key[which], &result.received);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* s = SSL_new(ctx);
  trust_attach(ctx, s, server_name);
  SSL_set_fd(s, fds[0]);
  SSL_set_connect_state(s);
  int n = SSL_write(s, kDeclaration, static_cast<int>(strlen(kDeclaration)));
  int kind = SSL_get_error(s, n);
  result.written = n > 0 && kind == SSL_ERROR_NONE;
  if (!result.written) {
    EXPECT_EQ(kind, SSL_ERROR_SSL);
  }
  shutdown(fds[0], SHUT_WR);
  board.join();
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
    FILE* f = fopen(ca_file_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, creds->ca);
    fclose(f);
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
  }

  // Reads the settings from the environment as it stands; they must be good.
  void read_settings() {
    std::string err;
    ASSERT_TRUE(trust_read_settings(&err)) << err;
  }

  // Everything written to the log so far.
  std::string log_text() { return mem_bio_text(log_); }

  // The placeholders of the expected texts.
  std::string expand(const std::string& text) {
    return fill(text, {{"CA_IP", creds->pin[CA_IP]},
                       {"CA_OTHER", creds->pin[CA_OTHER]},
                       {"A", creds->pin[SELF_A]},
                       {"B", creds->pin[SELF_B]},
                       {"FILE", pin_file_},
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
};

const char kNotChecked[] =
    "The certificate of the board 127.0.0.1 was not checked (VELTRAX_TRUST is none)\n";

struct StepCase {
  const char* name;
  const char* trust;       // VELTRAX_TRUST
  board_cert board;        // what the board presents
  const char* pins;        // the pin file before, or null for none
  bool accepted;           // the first write went through
  const char* log;         // the whole log, the detail line of a refusal included
  const char* pins_after;  // the pin file after, or null for none
  int authority_checks;
};

const StepCase kStepCases[] = {
    // none accepts anything, looks nothing up and records nothing.
    {"none, vouched", "none", CA_IP, nullptr, true, kNotChecked, nullptr, 0},
    {"none, vouched for another host", "none", CA_OTHER, nullptr, true, kNotChecked, nullptr, 0},
    {"none, pin matches", "none", SELF_A, "127.0.0.1 {A}\n", true, kNotChecked, "127.0.0.1 {A}\n",
     0},
    {"none, pin differs", "none", SELF_B, "127.0.0.1 {A}\n", true, kNotChecked, "127.0.0.1 {A}\n",
     0},
    {"none, no pin", "none", SELF_A, nullptr, true, kNotChecked, nullptr, 0},

    {"tofu, vouched", "tofu", CA_IP, nullptr, true, "", nullptr, 1},
    {"tofu, vouched, another pin recorded", "tofu", CA_IP, "127.0.0.1 {A}\n", true, "",
     "127.0.0.1 {A}\n", 1},
    {"tofu, vouched for another host", "tofu", CA_OTHER, nullptr, true,
     "Accepted the board 127.0.0.1 on first use and recorded its key {CA_OTHER} in {FILE}\n",
     "127.0.0.1 {CA_OTHER}\n", 1},
    {"tofu, pin matches", "tofu", SELF_A, "127.0.0.1 {A}\n", true, "", "127.0.0.1 {A}\n", 0},
    {"tofu, pin differs", "tofu", SELF_B, "127.0.0.1 {A}\n", false,
     "The board 127.0.0.1 presented the key {B}; the key recorded for it in {FILE} is {A}\n",
     "127.0.0.1 {A}\n", 1},
    {"tofu, no pin", "tofu", SELF_A, nullptr, true,
     "Accepted the board 127.0.0.1 on first use and recorded its key {A} in {FILE}\n",
     "127.0.0.1 {A}\n", 1},
    {"tofu, pins of other boards only", "tofu", SELF_A, "10.0.0.5 {B}\n", true,
     "Accepted the board 127.0.0.1 on first use and recorded its key {A} in {FILE}\n",
     "10.0.0.5 {B}\n127.0.0.1 {A}\n", 1},

    {"strict, vouched", "strict", CA_IP, nullptr, true, "", nullptr, 1},
    {"strict, vouched, another pin recorded", "strict", CA_IP, "127.0.0.1 {A}\n", true, "",
     "127.0.0.1 {A}\n", 1},
    {"strict, vouched for another host", "strict", CA_OTHER, nullptr, false,
     "The board 127.0.0.1 presented the key {CA_OTHER}; no authority vouches for it and no key is "
     "recorded for it in {FILE} (VELTRAX_TRUST is strict)\n",
     nullptr, 1},
    {"strict, pin matches", "strict", SELF_A, "127.0.0.1 {A}\n", true, "", "127.0.0.1 {A}\n", 0},
    {"strict, pin differs", "strict", SELF_B, "127.0.0.1 {A}\n", false,
     "The board 127.0.0.1 presented the key {B}; the key recorded for it in {FILE} is {A}\n",
     "127.0.0.1 {A}\n", 1},
    {"strict, no pin", "strict", SELF_A, nullptr, false,
     "The board 127.0.0.1 presented the key {A}; no authority vouches for it and no key is "
     "recorded for it in {FILE} (VELTRAX_TRUST is strict)\n",
     nullptr, 1},
};

// Every step of the check in every mode: whether the board gets the
// declaration, the log, the pin file and the authorities consulted.
TEST_F(TrustTest, EachStepInEachMode) {
  for (const StepCase& c : kStepCases) {
    SCOPED_TRACE(c.name);
    trust_reset();
    (void)BIO_reset(log_);
    std::filesystem::remove_all(dir_ + "/config");
    if (c.pins != nullptr) {
      ASSERT_EQ(mkdir((dir_ + "/config").c_str(), 0700), 0);
      ASSERT_EQ(mkdir((dir_ + "/config/veltrax").c_str(), 0700), 0);
      write_file(pin_file_, expand(c.pins));
    }
    set_env("VELTRAX_TRUST", c.trust);
    set_env("VELTRAX_CA_FILE", ca_file_.c_str());
    set_env("VELTRAX_KNOWN_BOARDS", pin_file_.c_str());
    read_settings();

    Handshake h = handshake(c.board);
    EXPECT_EQ(h.written, c.accepted);
    EXPECT_EQ(h.received, c.accepted ? kDeclaration : "");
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

// A matching pin needs no authority: an unusable VELTRAX_CA_FILE does not
// matter then, while it does when the authorities are asked.
TEST_F(TrustTest, PinMatchConsultsNoAuthority) {
  struct Case {
    const char* name;
    const char* ca_file_text;  // null: the file does not exist
  };
  static const Case kCases[] = {
      {"missing authority file", nullptr},
      {"corrupt authority file", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    trust_reset();
    (void)BIO_reset(log_);
    std::string bad = dir_ + "/bad.pem";
    remove(bad.c_str());
    if (c.ca_file_text != nullptr) write_file(bad, c.ca_file_text);
    std::string pins = dir_ + "/pins";
    write_file(pins, expand("127.0.0.1 {A}\n"));
    set_env("VELTRAX_TRUST", "strict");
    set_env("VELTRAX_CA_FILE", bad.c_str());
    set_env("VELTRAX_KNOWN_BOARDS", pins.c_str());
    read_settings();

    Handshake h = handshake(SELF_A);
    EXPECT_TRUE(h.written);
    EXPECT_EQ(trust_authority_checks(), 0);
    EXPECT_EQ(log_text(), "");

    // The board the authority file would vouch for is refused: it was asked.
    Handshake vouched = handshake(CA_IP);
    EXPECT_FALSE(vouched.written);
    EXPECT_EQ(trust_authority_checks(), 1);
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
  snprintf(hashed, sizeof hashed, "/%08lx.0", X509_subject_name_hash(creds->ca));
  ASSERT_EQ(symlink(ca_file_.c_str(), (certs + hashed).c_str()), 0);
  EXPECT_TRUE(handshake(CA_IP).written);
  EXPECT_EQ(trust_authority_checks(), 2);
}

// The host part of server_name is what the certificate must name.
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
  };
  set_env("VELTRAX_TRUST", "strict");
  set_env("VELTRAX_CA_FILE", ca_file_.c_str());
  set_env("VELTRAX_KNOWN_BOARDS", pin_file_.c_str());
  read_settings();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.server_name);
    server_name = c.server_name;
    EXPECT_EQ(handshake(c.board).written, c.accepted);
  }
  EXPECT_FALSE(file_exists(pin_file_));
}

// The pin line holds the board's whole name; an existing file keeps its
// comments, blank lines and other boards, and a last line without its line
// feed gets one before the new line.
TEST_F(TrustTest, PinFileFormat) {
  const std::string before = expand(
      "# known boards\n"
      "\n"
      "127.0.0.1 {B}\n"
      "#127.0.0.1:8443 {B}\n"
      "127.0.0.1:8443x {B}\n"
      "board two {B}");
  ASSERT_EQ(mkdir((dir_ + "/config").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir_ + "/config/veltrax").c_str(), 0700), 0);
  write_file(pin_file_, before);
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
                               "for it in {FILE} is {A}\n"));
}

// The pin is the SHA-256 of the key's SubjectPublicKeyInfo, in base64.
TEST_F(TrustTest, PinOfTheKey) {
  ASSERT_NE(pin_worked_out(creds->key[SELF_A]), "");
  EXPECT_EQ(creds->pin[SELF_A], pin_worked_out(creds->key[SELF_A]));
  EXPECT_EQ(creds->pin[SELF_A].size(), 8u + 44u);
  EXPECT_NE(creds->pin[SELF_A], creds->pin[SELF_B]);

  X509* keyless = X509_new();
  EXPECT_EQ(spki_pin(keyless), "");
  X509_free(keyless);
}

// Reading the pin file: which lines are a board's.
TEST_F(TrustTest, LookupReadsOnlyTheBoardsLines) {
  struct Case {
    const char* name;
    const char* text;  // null: no file
    pin_lookup found;
    const char* recorded;  // when found is PIN_DIFFERS
  };
  static const Case kCases[] = {
      {"the line of the board", "10.0.0.1 Q\n127.0.0.1 P\n", PIN_MATCHES, ""},
      {"any line of the board", "127.0.0.1 Q\n127.0.0.1 P\n", PIN_MATCHES, ""},
      {"other pins: the first one", "127.0.0.1 Q\n127.0.0.1 R\n", PIN_DIFFERS, "Q"},
      {"carriage return before the line feed", "127.0.0.1 P\r\n", PIN_MATCHES, ""},
      {"no final line feed", "127.0.0.1 P", PIN_MATCHES, ""},
      {"a name with a blank", "my board P\n", PIN_NOT_RECORDED, ""},
      {"comment", "# 127.0.0.1 P\n#127.0.0.1 P\n", PIN_NOT_RECORDED, ""},
      {"the name with a port", "127.0.0.1:443 P\n", PIN_NOT_RECORDED, ""},
      {"a leading blank", " 127.0.0.1 P\n", PIN_NOT_RECORDED, ""},
      {"two blanks", "127.0.0.1  P\n", PIN_NOT_RECORDED, ""},
      {"a name alone", "127.0.0.1\n", PIN_NOT_RECORDED, ""},
      {"blank lines", "\n\n\n", PIN_NOT_RECORDED, ""},
      {"empty file", "", PIN_NOT_RECORDED, ""},
      {"no file", nullptr, PIN_NOT_RECORDED, ""},
  };
  std::string path = dir_ + "/pins";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    remove(path.c_str());
    if (c.text != nullptr) write_file(path, c.text);
    std::string recorded;
    std::string err;
    EXPECT_EQ(pin_file_lookup(path, "127.0.0.1", "P", &recorded, &err), c.found);
    EXPECT_EQ(recorded, c.recorded);
  }
  std::string recorded;
  std::string err;
  write_file(path, "my board P\n");
  EXPECT_EQ(pin_file_lookup(path, "my board", "P", &recorded, &err), PIN_MATCHES);
  EXPECT_EQ(pin_file_lookup(dir_, "127.0.0.1", "P", &recorded, &err), PIN_UNREADABLE);
}

// A pin file that cannot be read refuses the board (a recorded pin might be
// there); one that cannot be written lets tofu go on, with a log line.
TEST_F(TrustTest, PinFileProblems) {
  struct Case {
    const char* name;
    const char* trust;
    const char* known_boards;  // under the test directory; null: neither it nor HOME
    bool accepted;
    const char* log;
  };
  static const Case kCases[] = {
      {"unreadable, tofu", "tofu", "", false,
       "The board 127.0.0.1 presented the key {A}; the pin file {DIR} cannot be read: Is a "
       "directory\n"},
      {"unreadable, strict", "strict", "", false,
       "The board 127.0.0.1 presented the key {A}; the pin file {DIR} cannot be read: Is a "
       "directory\n"},
      {"unwritable", "tofu", "/ca.pem/known_boards", true,
       "Accepted the board 127.0.0.1 on first use, but its key {A} could not be recorded in "
       "{DIR}/ca.pem/known_boards: Not a directory\n"},
      {"no place known, tofu", "tofu", nullptr, true,
       "Accepted the board 127.0.0.1 on first use, but its key {A} could not be recorded: no pin "
       "file is known (set VELTRAX_KNOWN_BOARDS or HOME)\n"},
      {"no place known, strict", "strict", nullptr, false,
       "The board 127.0.0.1 presented the key {A}; no authority vouches for it and no key is "
       "recorded for it in any pin file (VELTRAX_TRUST is strict)\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    trust_reset();
    (void)BIO_reset(log_);
    set_env("VELTRAX_TRUST", c.trust);
    std::string known = c.known_boards != nullptr ? dir_ + c.known_boards : "";
    set_env("VELTRAX_KNOWN_BOARDS", c.known_boards != nullptr ? known.c_str() : nullptr);
    read_settings();
    EXPECT_EQ(handshake(SELF_A).written, c.accepted);
    trust_report_rejection();
    EXPECT_EQ(log_text(), expand(c.log));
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
      std::string recorded;
      std::string err;
      std::string board = board_of(i);
      std::string pin = pin_of(i);
      pin_lookup found = pin_file_record(path, board, pin, &recorded, &err);
      _exit(found == PIN_MATCHES ? 0 : 1);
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
      [](int i) { return creds->pin[i % BOARD_CERT_COUNT]; });
  std::vector<std::string> lines;
  std::stringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<std::string> expected;
  for (int i = 0; i < kBoards; i++) {
    expected.push_back("board-" + std::to_string(i) + " " + creds->pin[i % BOARD_CERT_COUNT]);
  }
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(read_file(path).back(), '\n');

  // The same board recorded by several runs at once: one line.
  std::string same = dir_ + "/same";
  record_at_once(
      same, 8, [](int) { return std::string("10.0.0.5"); }, [](int) { return creds->pin[SELF_A]; });
  EXPECT_EQ(read_file(same), "10.0.0.5 " + creds->pin[SELF_A] + "\n");
}

// VELTRAX_TRUST: the three modes, or one line naming the bad value.
TEST_F(TrustTest, Settings) {
  struct Case {
    const char* value;  // null: not set
    bool ok;
    trust_mode mode;
    const char* err;
  };
  static const Case kCases[] = {
      {nullptr, true, TRUST_TOFU, ""},
      {"tofu", true, TRUST_TOFU, ""},
      {"strict", true, TRUST_STRICT, ""},
      {"none", true, TRUST_NONE, ""},
      {"xyz", false, TRUST_TOFU,
       "VELTRAX_TRUST has an unknown value 'xyz' (use tofu, strict or none)\n"},
      {"", false, TRUST_TOFU, "VELTRAX_TRUST has an unknown value '' (use tofu, strict or none)\n"},
      {"TOFU", false, TRUST_TOFU,
       "VELTRAX_TRUST has an unknown value 'TOFU' (use tofu, strict or none)\n"},
      {"none ", false, TRUST_TOFU,
       "VELTRAX_TRUST has an unknown value 'none ' (use tofu, strict or none)\n"},
      {"%s%n", false, TRUST_TOFU,
       "VELTRAX_TRUST has an unknown value '%s%n' (use tofu, strict or none)\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(not set)");
    trust_reset();
    set_env("VELTRAX_TRUST", c.value);
    std::string err;
    EXPECT_EQ(trust_read_settings(&err), c.ok);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(trust_current_mode(), c.mode);
  }

  // A long value is named whole, the message still one line.
  std::string long_value(1000, 'v');
  set_env("VELTRAX_TRUST", long_value.c_str());
  std::string err;
  EXPECT_FALSE(trust_read_settings(&err));
  EXPECT_EQ(err,
            "VELTRAX_TRUST has an unknown value '" + long_value + "' (use tofu, strict or none)\n");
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
