// The simulator's command line: the settings it fills and the exit statuses.
#pragma once

#include <openssl/ssl.h>

#include <cstdio>
#include <string>

// Exit statuses of the simulator.
enum sim_status {
  SIM_OK = 0,            // stopped by SIGINT or SIGTERM, or served its last connection
  SIM_START_FAILED = 1,  // the listening socket or the certificate could not be made
  SIM_BAD_CONFIG = 2     // a bad option or a malformed rules file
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
  bool reset_in_handshake = false;  // reset every connection once the client's hello is in
  bool ssl3_only = false;           // answer every hello as a board of SSL 3.0 only
  int max_connections = 0;        // on each board; 0: no limit
  long boards = 0;                // --boards N: a fleet of N boards; 0: one board, as without it
  std::string boards_file;        // where the boards' addresses go, one a line
  std::string known_boards_file;  // where their pins go, in the tool's pin file format
  std::string stats_file;         // where the count of open sessions goes
};

// The settings of this run; parse_sim_args fills them, the rest only reads them.
extern sim_settings settings;

// The number of boards served: that of --boards, else one.
inline long board_count() {
  return settings.boards > 0 ? settings.boards : 1;
}

// Reads the command line into settings. Returns -1 to go on, or an exit status
// after the usage text (0) or a message naming the bad option (2) on stderr.
int parse_sim_args(int argc, char** argv);

// Writes the usage text to out.
void print_sim_usage(FILE* out);
