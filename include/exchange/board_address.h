// How a board's name reads: its host part, whether that host is a dotted
// address, a bracketed IPv6 address or a name, its port, and the one name the
// pin file knows it by. The one rule for the connection, the name sent in the
// handshake (SNI), the check of the board's certificate and the pin file.
#pragma once

#include <netinet/in.h>

#include <string>

// How a host reads as a dotted-decimal IPv4 address.
enum host_kind {
  HOST_ADDRESS,  // an address: the first four numbers
  HOST_INVALID,  // looks like an address but is not one; never looked up
  HOST_NAME      // not an address: a name to look up
};

// Whether the host part of a board's name is bracketed: the name begins with
// '[', as an IPv6 literal is written ("[::1]:8443", "[fe80::1%eth0]").
bool board_host_bracketed(const char* name);

// The host part of a board's name or connect target: the text between the
// '[' and the first ']' of a bracketed host (to the end when there is no ']'),
// else the text before its first ':' or '/'.
std::string board_host(const char* name);

// Where the host part of name ends, so that what follows is its port rule:
// just past the first ']' of a bracketed host (at the end when there is none),
// else at its first ':' or '/'.
size_t board_host_end(const char* name);

// Reads the name of a board with a bracketed host as an IPv6 address, with its
// zone (the interface after a '%') when it has one; the port stays 0. False when
// the host is not an IPv6 literal or lacks its ']'. Never asks a name server.
bool scan_ipv6(const char* name, sockaddr_in6* address);

// Whether an IPv6 address is an IPv4 address in IPv6 form (::ffff:a.b.c.d,
// ::ffff:7f00:1): such a board is the IPv4 board it names, keyed, checked and
// connected as that dotted address, whose four numbers go to dotted.
bool ipv6_names_ipv4(const sockaddr_in6& address, unsigned char dotted[4]);

// The dotted text of an IPv4 address's four numbers, without leading zeros.
std::string dotted_text(const unsigned char address[4]);

// Scans host character by character as a dotted-decimal address. A number
// above 255, or a '.' with no digit before it, makes it invalid; any other
// character or the end stops the scan: with no digit in the current number the
// host is a name, with fewer than three dots passed it is invalid, otherwise
// the first four numbers are the address (copied to address) and the rest is
// ignored: 10.0.0.5.7 and 10.0.0.5x are 10.0.0.5.
host_kind scan_dotted(const char* host, unsigned char address[4]);

// Splits a connect target where its host part ends (board_host_end): past the
// ']' of a bracketed host, else at its first ':' or '/'; the host is board_host.
// After a ':' there the port text runs up to the next '/', which is dropped with
// what follows it. After a '/', or anything else, or at the end, the port text
// is default_port; false when there is none.
bool split_target(const char* target, const char* default_port, std::string* host,
                  std::string* port);

// The name the pin file knows the board `name` by: the board as the connection
// reaches it, so that every spelling of one board is one board. The host is the
// dotted address as the connection reads it (127.000.0.1x is 127.0.0.1), a
// bracketed IPv6 address in its shortest form with its zone's interface
// ([0:0::1] is [::1]) unless it names an IPv4 address ([::ffff:127.0.0.1]
// is 127.0.0.1), or the name in lower case without its trailing dots
// (unless the name would then read as an address, as 10.0.0.5. would); names
// are never looked up, so
// localhost and 127.0.0.1 are two boards. ":" and the port number follow unless
// the port is 443. False, with *key emptied, when the name reaches no board: an
// invalid address, an empty host, no port or a port text that names none.
bool board_pin_key(const char* name, std::string* key);
