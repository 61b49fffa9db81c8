// The simulated boards: each with its listening socket, its port, its key and
// the pin of that key, and the files that tell a client where they are.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "owned.h"

// One board of the simulator.
struct sim_board {
  long no = 0;         // from 1: its line in the boards file
  owned_fd listen_fd;  // closed once --max-connections are accepted on it
  int port = 0;        // the port it listens on
  pkey_ptr key;        // its own key; null when every board serves --cert
  x509_ptr cert;       // the self-signed certificate of key
  std::string pin;     // the pin of the key it presents
  long accepted = 0;   // connections accepted on it, which number them
};

// The boards of this run, in the order of the boards file; made once at start
// and never moved, so that a session may point at its board.
extern std::vector<sim_board> boards;

// The address every board listens on, as the system shows it once bound.
extern std::string board_host;

// Makes the boards that the settings ask for, each with a fresh key unless ctx
// serves the certificate of --cert; false with *err.
bool make_boards(SSL_CTX* ctx, std::string* err);

// The TLS object of a new session on board b, with the board's key and
// certificate; null when the TLS library fails, its reason on the error queue.
ssl_ptr new_board_ssl(const sim_board& b, SSL_CTX* ctx);

// The board as a client names it: "ADDRESS:PORT", "[ADDRESS]:PORT" for IPv6.
std::string board_address(const sim_board& b);

// Writes the boards file and the known-boards file that the settings name;
// false with *err naming the one that cannot be written.
bool write_board_files(std::string* err);
