// orvid-sim: a TLS server that plays an ORVID board. Its settings, its rules,
// its transcript and its event loop; main.cc only strings them together.
#pragma once

#include <openssl/ssl.h>

#include <cstdio>
#include <string>
#include <vector>

// Exit statuses of the simulator.
enum sim_status {
  SIM_OK = 0,            // stopped by SIGINT or SIGTERM, or served its last connection
  SIM_START_FAILED = 1,  // the listening socket or the certificate could not be made
  SIM_BAD_CONFIG = 2     // a bad option or a malformed rules file
};

// What a rule matches: every command, the command's first name, or a substring.
enum sim_match { MATCH_ANY, MATCH_NAME, MATCH_CONTAINS };

// How a rule ends the connection instead of replying.
enum sim_close { CLOSE_NONE, CLOSE_NOTIFY, CLOSE_DROP };

// One line of the rules file.
struct sim_rule {
  int line = 0;
  sim_match match = MATCH_ANY;
  std::string pattern;
  bool has_status = false;  // "status": the four digits after 0x
  std::string status;
  bool has_message = false;  // "message": the MESSAGE text
  std::string message;
  bool has_raw = false;  // "raw": the whole reply, as given
  std::string raw;
  bool no_status = false;        // "no-status": the reply lacks the STATUS field
  bool nul_first = false;        // "nul-first": a NUL byte goes before the reply
  int split = 1;                 // "split N": the reply goes out in N records
  int pad = 0;                   // "pad N": the reply is padded with spaces to N bytes
  int delay_ms = 0;              // "delay N": the reply waits N milliseconds
  sim_close close = CLOSE_NONE;  // "close" or "drop" instead of a reply
};

// The simulator's settings, from the command line.
struct sim_settings {
  std::string address = "127.0.0.1";
  int port = 0;
  std::string cert_file;
  std::string key_file;
  bool rsa_key = false;  // the self-signed certificate gets an RSA 2048 key, not ECDSA P-256
  int min_version = TLS1_VERSION;
  int max_version = TLS1_3_VERSION;
  std::string ciphers;       // TLS 1.2 and older; empty: the TLS library's default list
  std::string ciphersuites;  // TLS 1.3; empty: the TLS library's default list
  std::string rules_file;
  std::string transcript_file;
  bool close_on_accept = false;
  int max_connections = 0;  // 0: no limit
};

// The settings of this run, and the rules read from the rules file in file order.
extern sim_settings settings;
extern std::vector<sim_rule> rules;

// Reads the command line into settings. Returns -1 to go on, or an exit status
// after the usage text (0) or a message naming the bad option (2) on stderr.
int parse_sim_args(int argc, char** argv);

// Writes the usage text to out.
void print_sim_usage(FILE* out);

// Parses the text of a rules file into *out. On a malformed line, returns false
// and sets *err to "line N: what is wrong".
bool parse_rules(const std::string& text, std::vector<sim_rule>* out, std::string* err);

// The command's first name: the characters after its first '<' up to a blank,
// '/' or '>'; empty when the record holds no '<'.
std::string command_name(const std::string& record);

// The first rule that matches the record, or null for the default reply.
const sim_rule* find_rule(const std::vector<sim_rule>& list, const std::string& record);

// The reply a rule calls for (null: the default reply), cut into the records
// that carry it. Empty when the rule closes the connection instead.
std::vector<std::string> build_reply(const sim_rule* rule);

// The bytes of a record as one line of the transcript: between double quotes,
// with backslash, double quote, CR, LF, tab and NUL written \\ \" \r \n \t \0
// and every other byte outside 0x20..0x7E written \xHH.
std::string escape_bytes(const std::string& bytes);

// Opens the transcript named by the settings (if any); false with *err on failure.
bool open_transcript(std::string* err);
// Writes one line "<connection> <event>[ <rest>]\n" and flushes it.
void transcript_line(long conn, const char* event, const std::string& rest);
// Flushes and closes the transcript.
void close_transcript();

// Makes the server context from the settings: protocol range, cipher lists and
// the certificate (loaded or made). Returns null with *err on failure; *bad_config
// tells a bad option or file (status 2) from a failure of the TLS library (1).
SSL_CTX* make_server_context(std::string* err, bool* bad_config);

// The pin of the context's certificate: "sha256//" and the base64 of the
// SHA-256 of its SubjectPublicKeyInfo in DER.
std::string certificate_pin(SSL_CTX* ctx);

// Listens, prints the readiness line and serves until a signal or the last
// allowed connection; returns the exit status.
int run_server(SSL_CTX* ctx);
