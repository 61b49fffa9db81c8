// How a board's name reads: its host part, and whether that host is a dotted
// address or a name. The one rule for the connection, the name sent in the
// handshake (SNI) and the check of the board's certificate.
#pragma once

#include <string>

// How a host reads as a dotted-decimal IPv4 address.
enum host_kind {
  HOST_ADDRESS,  // an address: the first four numbers
  HOST_INVALID,  // looks like an address but is not one; never looked up
  HOST_NAME      // not an address: a name to look up
};

// The host part of a board's name or connect target: the text before its
// first ':' or '/'.
std::string board_host(const char* name);

// Scans host character by character as a dotted-decimal address. A number
// above 255, or a '.' with no digit before it, makes it invalid; any other
// character or the end stops the scan: with no digit in the current number the
// host is a name, with fewer than three dots passed it is invalid, otherwise
// the first four numbers are the address (copied to address) and the rest is
// ignored: 10.0.0.5.7 and 10.0.0.5x are 10.0.0.5.
host_kind scan_dotted(const char* host, unsigned char address[4]);
