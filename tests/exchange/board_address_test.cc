// Tests of the one rule for reading a board's name: where its host part ends,
// and a bracketed host read as an IPv6 address with its zone.
#include "board_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <string>

namespace {

struct NameCase {
  const char* name;
  bool bracketed;
  const char* host;
  size_t end;
  const char* ipv6;  // the address scan_ipv6 reads, or null when it reads none
  bool zoned;        // the address has the zone of the loopback interface
};

const NameCase kNames[] = {
    {"10.0.0.5", false, "10.0.0.5", 8, nullptr},
    {"10.0.0.5:8443", false, "10.0.0.5", 8, nullptr},
    {"board/x:1", false, "board", 5, nullptr},
    {"[::1]", true, "::1", 5, "::1"},
    {"[::1]:8443", true, "::1", 5, "::1"},
    {"[2001:db8::5]", true, "2001:db8::5", 13, "2001:db8::5"},
    {"[2001:DB8:0:0:0:0:0:5]:443", true, "2001:DB8:0:0:0:0:0:5", 22, "2001:db8::5"},
    {"[::ffff:10.0.0.5]", true, "::ffff:10.0.0.5", 17, "::ffff:10.0.0.5"},
    {"[fe80::1%lo]:443", true, "fe80::1%lo", 12, "fe80::1", true},
    // The rest after the ']' is the port rule's to read.
    {"[::1]x", true, "::1", 5, "::1"},
    // Not IPv6 literals: read by no name server.
    {"[::1", true, "::1", 4, nullptr},
    {"[::1:443", true, "::1:443", 8, nullptr},
    {"[]", true, "", 2, nullptr},
    {"[10.0.0.5]", true, "10.0.0.5", 10, nullptr},
    {"[localhost]", true, "localhost", 11, nullptr},
    {"[::1x]", true, "::1x", 6, nullptr},
    {"[fe80::1%no-such-interface]", true, "fe80::1%no-such-interface", 27, nullptr},
    {"[1:2:3:4:5:6:7:8:9]", true, "1:2:3:4:5:6:7:8:9", 19, nullptr},
};

TEST(BoardAddressTest, HostPartAndIpv6Literal) {
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(board_host_bracketed(c.name), c.bracketed);
    EXPECT_EQ(board_host(c.name), c.host);
    EXPECT_EQ(board_host_end(c.name), c.end);
    sockaddr_in6 address;
    memset(&address, 0x55, sizeof address);
    bool read = scan_ipv6(c.name, &address);
    ASSERT_EQ(read, c.ipv6 != nullptr);
    if (!read) continue;
    char text[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, &address.sin6_addr, text, sizeof text), nullptr);
    EXPECT_EQ(std::string(text), c.ipv6);
    EXPECT_EQ(address.sin6_family, AF_INET6);
    EXPECT_EQ(address.sin6_port, 0);
    EXPECT_EQ(address.sin6_scope_id, c.zoned ? if_nametoindex("lo") : 0u);
  }
}

}  // namespace
