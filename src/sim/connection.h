// One session of the simulator, from the TLS handshake to its close: the state
// machine that takes each record and writes the reply its rule calls for.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "boards.h"
#include "owned.h"
#include "rules.h"

// Where a session stands.
enum conn_state {
  ST_HANDSHAKE,  // SSL_accept has not completed
  ST_READ,       // waiting for the next record
  ST_WAIT,       // a "delay" rule holds the reply back until wake_conn
  ST_WRITE,      // the records of a reply are going out
  ST_CLOSE,      // a "close" or "drop" rule ends the connection
  ST_HELLO,      // a handshake fault waits for the client's hello, outside the TLS library
  ST_DRAIN       // the fault has answered the hello; the client's bytes are read until it closes
};

// One accepted connection and the reply under way on it.
struct sim_conn {
  sim_board* board = nullptr;  // the board it was accepted on
  long no = 0;                 // its number in the transcript: 1 for the board's first
  long serial = 0;             // 1 for the simulator's first connection, over every board
  owned_fd fd;
  ssl_ptr ssl;  // freed before fd is closed (members go in reverse order)
  conn_state state = ST_HANDSHAKE;
  long records = 0;                // records received; the first is the declaration
  const sim_rule* rule = nullptr;  // the rule of the reply under way
  std::vector<std::string> parts;  // the records of that reply
  size_t next_part = 0;            // the next of them to write
};

// What a session waits for when drive_conn returns.
enum conn_wait {
  WAIT_READ,   // its socket to become readable
  WAIT_WRITE,  // its socket to become writable
  WAIT_TIMER,  // the delay of its rule (rule->delay_ms), then wake_conn
  WAIT_TURN,   // nothing: it has had its turn and goes again after the others
  WAIT_CLOSED  // it has closed (its close line is written); its owner frees it
};

// Makes the session of a socket accepted on board, in the server role. Null
// when the TLS library cannot make one: the close line is written and the
// socket closed.
std::unique_ptr<sim_conn> open_conn(sim_board* board, SSL_CTX* ctx, owned_fd fd, long no,
                                    long serial);

// Runs a session until it must wait for its socket or a timer, has used up its
// turn, or has closed.
conn_wait drive_conn(sim_conn* c);

// The delay of its rule is over: the reply (or the close) goes next.
void wake_conn(sim_conn* c);

// Ends a session: its close line with why, then close_notify when send_notify
// is set. The socket and the TLS object go with the session itself.
void close_conn(sim_conn* c, const std::string& why, bool send_notify);
