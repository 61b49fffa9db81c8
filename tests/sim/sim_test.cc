// orvid-sim run as a process on loopback, spoken to by a small TLS client.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "files.h"
#include "key_pins.h"
#include "sim_process.h"
#include "tls_client.h"

namespace {

// A per-test folder, removed at the end even when the test fails.
class SimTest : public testing::Test {
 protected:
  // Writes text to a file of the folder; its path.
  std::string file(const std::string& name, const std::string& text) {
    // write_file gets the same path that is returned, so the result can go straight into the
    // simulator's arguments.
    write_file(dir_.file(name), text);
    return dir_.file(name);
  }
  // Only builds a name and creates nothing, which is how tests name files that the simulator is to
  // write or that must not exist.
  std::string path(const std::string& name) { return dir_.file(name); }

  ScopedTempDir dir_;
};

// Compares the pin in the readiness line with one worked out from the certificate that a client
// receives, for generated keys and for a key from files.
TEST_F(SimTest, ReadinessLineCarriesThePinOfTheKeyServed) {
  // A certificate and key of the test's own, for --cert and --key.
  EVP_PKEY* own_key = EVP_EC_gen("P-384");
  // P-384 sets this key apart from the generated ones in the table, which have 256 or 2048 bits,
  // so the bits check shows that the files were used.
  X509* own_cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(own_cert), 7);
  // The offsets 0 and 3600 are seconds from now, giving one hour of validity.
  X509_gmtime_adj(X509_getm_notBefore(own_cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(own_cert), 3600);
  X509_set_pubkey(own_cert, own_key);
  // Has to follow the setters above, since the signature covers the fields they fill.
  X509_sign(own_cert, own_key, EVP_sha256());
  FILE* f = fopen(path("cert.pem").c_str(), "w");
  PEM_write_X509(f, own_cert);
  fclose(f);
  f = fopen(path("key.pem").c_str(), "w");
  // Written without encryption, so the simulator can load it without a passphrase.
  PEM_write_PrivateKey(f, own_key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  // Must be taken while own_key is still alive, as the key is freed two lines on.
  const std::string own_pin = pin_worked_out(own_key);
  X509_free(own_cert);
  EVP_PKEY_free(own_key);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int family;
    const char* address;
    // The key's kind and size are read from the certificate received, not from the options.
    int key_type;
    int bits;
  };
  // The checks after the loop use positions in this table: pins[0] is the default key and pins[2]
  // the one from files. A case put in before them shifts both.
  const Case kCases[] = {
      {"fresh ECDSA P-256 by default", {}, AF_INET, "127.0.0.1", EVP_PKEY_EC, 256},
      {"fresh RSA 2048", {"--key-type", "rsa"}, AF_INET, "127.0.0.1", EVP_PKEY_RSA, 2048},
      {"files",
       {"--cert", path("cert.pem"), "--key", path("key.pem")},
       AF_INET,
       "127.0.0.1",
       EVP_PKEY_EC,
       384},
      {"IPv6 loopback", {"--address", "::1"}, AF_INET6, "::1", EVP_PKEY_EC, 256},
  };
  std::vector<std::string> pins;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SimProcess sim;
    std::string err;
    ASSERT_TRUE(start_sim(&sim, ORVID_SIM_BIN, c.args, &err)) << err;
    // The whole line is rebuilt from the port and the pin, so any extra word in it fails the test.
    EXPECT_EQ(sim.ready_line, std::string("orvid-sim ready address=") + c.address +
                                  " port=" + std::to_string(sim.port) + " pin=" + sim.pin);
    Client client;
    // The 0 stands where ProtocolRangeLimitsTheVersions passes a TLS version; the family has to
    // fit the address of the case.
    ASSERT_TRUE(tls_connect(&client, sim.port, 0, c.family));
    // This call hands over a reference that the test must release, done by X509_free at the end of
    // the pass.
    X509* seen = SSL_get1_peer_certificate(client.ssl);
    ASSERT_NE(seen, nullptr);
    // Borrowed from the certificate: it must not be freed here and is valid only until seen is.
    EVP_PKEY* key = X509_get0_pubkey(seen);
    EXPECT_EQ(pin_worked_out(key), sim.pin);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), c.key_type);
    EXPECT_EQ(EVP_PKEY_get_bits(key), c.bits);
    X509_free(seen);
    pins.push_back(sim.pin);
  }
  EXPECT_EQ(pins[2], own_pin);
  // Every start makes a fresh key.
  SimProcess again;
  std::string err;
  ASSERT_TRUE(start_sim(&again, ORVID_SIM_BIN, {}, &err)) << err;
  // Compared with the first case, which was started with the same empty options, so only a newly
  // made key can differ.
  EXPECT_NE(again.pin, pins[0]);
}

// Each case opens a session, sends one command and checks the records that come back, how the
// session goes on or ends, and the shortest time it may take.
TEST_F(SimTest, RulesAndFaultsShapeTheReply) {
  // Each command name below meets one rule. The rule for "SECRET" looks at the whole record
  // instead, so it catches a SET command that no name rule covers.
  const std::string rules = file("rules.txt",
                                 "# one rule per command name\n"
                                 "name STATUS status 0001 message \"Power is locked\"\n"
                                 "contains \"SECRET\" status 0002\n"
                                 "name RAW raw \"<A>\\r\\nSTATUS=\\\"0x0000\\\"\\r\\n</A>\\n\"\n"
                                 "name NOSTATUS no-status\n"
                                 "name NUL nul-first\n"
                                 "name SPLIT split 3\n"
                                 "name PAD pad 2046\n"
                                 "name BIGPAD pad 20000\n"
                                 "name CLOSE close\n"
                                 "name DROP drop\n"
                                 "name SLOW delay 300\n"
                                 "name SLOWCLOSE delay 100 close\n");
  struct Case {
    const char* name;
    std::string command;
    // One entry for each TLS record, as a split reply must arrive in separate records and not just
    // with the right bytes.
    std::vector<std::string> records;  // each one read, in order
    read_result end;  // READ_DATA: the session goes on and answers the next command
    int at_least_ms;  // the reply came no sooner
  };
  // The default reply without its line feed, since padding goes between the two.
  const std::string body = kOk.substr(0, kOk.size() - 1);
  // PAD adds 1999 blanks to the 47 bytes. BIGPAD passes the 16384 bytes that one TLS record can
  // carry: the first record holds the 46 bytes of body and 16338 blanks, the second 3615 blanks
  // and the line feed, 20000 in all.
  const Case kCases[] = {
      {"default reply", "<GET_FW/>\n", {kOk}, READ_DATA, 0},
      {"status and message by name",
       "<STATUS X=\"1\"/>\n",
       {"<RESPONSE STATUS=\"0x0001\" MESSAGE=\"Power is locked\"/>\n"},
       READ_DATA,
       0},
      {"status by substring",
       "<SET PW=\"SECRET\"/>\n",
       {"<RESPONSE STATUS=\"0x0002\" MESSAGE=\"Command failed\"/>\n"},
       READ_DATA,
       0},
      {"raw text", "<RAW/>\n", {"<A>\r\nSTATUS=\"0x0000\"\r\n</A>\n"}, READ_DATA, 0},
      {"no status", "<NOSTATUS/>\n", {"<RESPONSE MESSAGE=\"No error\"/>\n"}, READ_DATA, 0},
      {"NUL first", "<NUL/>\n", {std::string("\0", 1) + kOk}, READ_DATA, 0},
      {"split over three records",
       "<SPLIT/>\n",
       {"<RESPONSE STATUS", "=\"0x0000\" MESSAG", "E=\"No error\"/>\n"},
       READ_DATA,
       0},
      {"padded to 2046 bytes",
       "<PAD/>\n",
       {body + std::string(2046 - kOk.size(), ' ') + "\n"},
       READ_DATA,
       0},
      {"padded past one record",
       "<BIGPAD/>\n",
       {body + std::string(16384 - body.size(), ' '), std::string(20000 - 16384 - 1, ' ') + "\n"},
       READ_DATA,
       0},
      {"close instead of a reply", "<CLOSE/>\n", {}, READ_CLOSED, 0},
      {"drop without close_notify", "<DROP/>\n", {}, READ_EOF, 0},
      {"delayed reply", "<SLOW/>\n", {kOk}, READ_DATA, 300},
      {"delayed close", "<SLOWCLOSE/>\n", {}, READ_CLOSED, 100},
  };
  SimProcess sim;
  std::string err;
  // One simulator serves all cases, so a case that ends its session must leave the next ones
  // unharmed.
  ASSERT_TRUE(start_sim(&sim, ORVID_SIM_BIN, {"--rules", rules}, &err)) << err;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Client client;
    // A new session for each case, because some rules end the one they are met in.
    ASSERT_TRUE(open_session(&client, sim.port));
    // Taken before the command goes out, so the time measured covers the whole delay and cannot
    // come out short.
    long long sent = monotonic_ms();
    ASSERT_TRUE(send_text(&client, c.command));
    std::vector<std::string> got;
    std::string rec;
    // The count is checked first, so no read waits for a record that the case does not expect. A
    // session that ends early stops the loop and shows as missing records.
    for (size_t i = 0; i < c.records.size() && read_record(&client, &rec) == READ_DATA; i++) {
      got.push_back(rec);
    }
    EXPECT_EQ(got, c.records);
    if (c.end == READ_DATA) {
      // A second command proves that the session goes on. It also catches a surplus record, which
      // would be read here before the answer.
      ASSERT_TRUE(send_text(&client, "<NEXT/>\n"));
      EXPECT_EQ(read_record(&client, &rec), READ_DATA);
      EXPECT_EQ(rec, kOk);
    } else {
      // READ_CLOSED means that the peer said close_notify, READ_EOF that the connection ended
      // without it; this is what tells close from drop.
      EXPECT_EQ(read_record(&client, &rec), c.end);
    }
    // Only a lower bound, so a slow machine cannot fail the case.
    EXPECT_GE(monotonic_ms() - sent, c.at_least_ms);
  }
}

// Runs three sessions one after another, one with commands, one that is not TLS and one that the
// client closes, and compares the complete transcript with a fixed text.
TEST_F(SimTest, TranscriptHoldsEveryEventByteForByte) {
  const std::string rules =
      file("rules.txt", "name SPLIT split 2\nname CLOSE close\nname QUIET silent\n");
  const std::string transcript = path("transcript.txt");
  SimProcess sim;
  std::string err;
  // One TLS version and one cipher are set so that the "tls" lines are known in advance.
  ASSERT_TRUE(start_sim(&sim, ORVID_SIM_BIN,
                        {"--rules", rules, "--transcript", transcript, "--tls", "1.2", "--ciphers",
                         "ECDHE-ECDSA-AES128-GCM-SHA256"},
                        &err))
      << err;
  std::string rec;
  {
    Client client;
    ASSERT_TRUE(open_session(&client, sim.port));
    // The 14 bytes include a NUL, a quote and a backslash, which the transcript has to escape; the
    // explicit length keeps the text from ending at the NUL.
    ASSERT_TRUE(send_text(&client, std::string("<A X=\"1\0\\\"/>\r\n", 14)));
    EXPECT_EQ(read_record(&client, &rec), READ_DATA);
    // A silent rule takes the record, answers nothing and reads on.
    ASSERT_TRUE(send_text(&client, "<QUIET/>\n"));
    // Sent without a read after <QUIET/>. Had that been answered, its reply would be taken for the
    // first part of this one and the reads below would be off by one.
    ASSERT_TRUE(send_text(&client, "<SPLIT/>\n"));
    // The 47 bytes of the default reply come in two records of 24 and 23 bytes, hence two reads.
    EXPECT_EQ(read_record(&client, &rec), READ_DATA);
    EXPECT_EQ(read_record(&client, &rec), READ_DATA);
    ASSERT_TRUE(send_text(&client, "<CLOSE/>\n"));
    EXPECT_EQ(read_record(&client, &rec), READ_CLOSED);
  }
  // The next connection is made only after this line is written, which keeps the lines of the
  // sessions from mixing; the same is done after the second session.
  wait_transcript_line(transcript, "1 close rule");
  {
    int fd = tcp_connect(sim.port);
    const char http[] = "GET / HTTP/1.0\r\n\r\n";
    // Minus 1 leaves off the NUL that ends the literal, so only the request itself is sent.
    ASSERT_EQ(write(fd, http, sizeof http - 1), static_cast<ssize_t>(sizeof http - 1));
    char buf[256];
    // Reads until the simulator ends the connection, so that the test does not close first and
    // change the reason recorded.
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
  }
  // The quoted reason is OpenSSL's text for an HTTP request that arrives where a TLS handshake
  // should begin.
  wait_transcript_line(transcript, "2 close handshake \"http request\"");
  {
    Client client;
    ASSERT_TRUE(open_session(&client, sim.port));
    // Sends close_notify, which the third session's last line records as "close peer".
    SSL_shutdown(client.ssl);
  }
  const std::string text = wait_transcript_line(transcript, "3 close peer");
  // The numbers count the bytes on the wire and not the escaped characters: the first command
  // shows as 14 although its escaped text is longer.
  EXPECT_EQ(text,
            "1 accept\n"
            "1 tls TLSv1.2 ECDHE-ECDSA-AES128-GCM-SHA256\n"
            "1 recv 23 \"<?xml version=\\\"1.0\\\"?>\\r\\n\"\n"
            "1 recv 14 \"<A X=\\\"1\\0\\\\\\\"/>\\r\\n\"\n"
            "1 send 47 \"<RESPONSE STATUS=\\\"0x0000\\\" MESSAGE=\\\"No error\\\"/>\\n\"\n"
            "1 recv 9 \"<QUIET/>\\n\"\n"
            "1 recv 9 \"<SPLIT/>\\n\"\n"
            "1 send 24 \"<RESPONSE STATUS=\\\"0x0000\"\n"
            "1 send 23 \"\\\" MESSAGE=\\\"No error\\\"/>\\n\"\n"
            "1 recv 9 \"<CLOSE/>\\n\"\n"
            "1 close rule\n"
            "2 accept\n"
            "2 close handshake \"http request\"\n"
            "3 accept\n"
            "3 tls TLSv1.2 ECDHE-ECDSA-AES128-GCM-SHA256\n"
            "3 recv 23 \"<?xml version=\\\"1.0\\\"?>\\r\\n\"\n"
            "3 close peer\n");
  // One reply to the first command and two parts for <SPLIT/>; the silent and the closing rule
  // send none.
  EXPECT_EQ(transcript_lines(text, 1, "send").size(), 3u);
  // An empty event name selects every line of the session.
  EXPECT_EQ(transcript_lines(text, 3, ""),
            (std::vector<std::string>{"3 accept", "3 tls TLSv1.2 ECDHE-ECDSA-AES128-GCM-SHA256",
                                      "3 recv 23 \"<?xml version=\\\"1.0\\\"?>\\r\\n\"",
                                      "3 close peer"}));
}

// Starts a simulator for each range and tries each version alone against it, collecting those that
// connect.
TEST_F(SimTest, ProtocolRangeLimitsTheVersions) {
  struct Case {
    const char* range;  // null: no --tls option
    // In the order of kVersions, since the versions are collected in that order and compared as a
    // list.
    std::vector<int> accepted;
  };
  static const int kVersions[] = {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION};
  const Case kCases[] = {
      {nullptr, {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION}},
      {"1.0", {TLS1_VERSION}},
      {"1.1", {TLS1_1_VERSION}},
      {"1.2", {TLS1_2_VERSION}},
      {"1.3", {TLS1_3_VERSION}},
      {"1.1-1.2", {TLS1_1_VERSION, TLS1_2_VERSION}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.range != nullptr ? c.range : "default");
    SimProcess sim;
    std::string err;
    std::vector<std::string> args;
    // Without a range the list stays empty, so the default is tested with no option at all.
    if (c.range != nullptr) args = {"--tls", c.range};
    ASSERT_TRUE(start_sim(&sim, ORVID_SIM_BIN, args, &err)) << err;
    std::vector<int> accepted;
    for (int v : kVersions) {
      Client client;
      // A refused version is an expected result here and not a failure, so it is only left out of
      // the list.
      if (!tls_connect(&client, sim.port, v)) continue;
      // Shows that the version asked for was really agreed on.
      EXPECT_EQ(SSL_version(client.ssl), v);
      std::string rec;
      // The session was made with tls_connect, so the test sends the declaration itself. The steps
      // are joined with && and stop at the first that fails, which keeps read_record from waiting
      // for an answer to a command that never went out.
      EXPECT_TRUE(send_text(&client, kDeclaration) && send_text(&client, "<X/>\n") &&
                  read_record(&client, &rec) == READ_DATA && rec == kOk);
      accepted.push_back(v);
    }
    EXPECT_EQ(accepted, c.accepted);
  }
}

// Sends one kind of broken client after another to the same simulator and checks the one close
// line that each leaves. A good client at the end shows that the service still works.
TEST_F(SimTest, BadClientsCostOnlyTheirConnection) {
  const std::string transcript = path("transcript.txt");
  SimProcess sim;
  std::string err;
  ASSERT_TRUE(start_sim(&sim, ORVID_SIM_BIN, {"--transcript", transcript}, &err)) << err;
  struct Case {
    const char* name;
    std::string raw_before;  // bytes written on the socket before any handshake
    bool handshake;
    std::string raw_after;  // bytes written on the socket after the declaration
    bool reset;             // end with a TCP reset instead of a close
    // The line without its session number, which is put in front when it is compared.
    const char* close_line;
  };
  // Strings that hold NUL bytes are given with their length, or they would be cut at the first
  // one. In the record cut short, a letter that is no hex digit has to follow \x00, since a hex
  // escape takes in all the hex digits after it.
  const Case kCases[] = {
      {"non-TLS bytes", "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b", false, "", false,
       "close handshake \"wrong version number\""},
      {"handshake cut short", std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11),
       false, "", false, "close handshake \"unexpected eof while reading\""},
      {"close right after connect", "", false, "", false,
       "close handshake \"unexpected eof while reading\""},
      {"disconnect mid-record", "", true, std::string("\x17\x03\x03\x01\x00garbage", 12), false,
       "close eof"},
      {"record too large", "", true, std::string("\x17\x03\x03\x7f\xff", 5) + std::string(64, 'x'),
       false, "close error \"packet length too long\""},
      {"reset after the handshake", "", true, "", true, "close reset"},
  };
  // Must keep step with the simulator's own numbering from 1, so each pass makes exactly one
  // connection.
  long conn = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    conn++;
    Client client;
    if (c.handshake) {
      ASSERT_TRUE(open_session(&client, sim.port));
    } else {
      // Only a TCP connection: the simulator waits for a handshake that does not come in a valid
      // form.
      client.fd = tcp_connect(sim.port);
      ASSERT_GE(client.fd, 0);
    }
    // Only one of the two applies, depending on whether the case does a handshake.
    const std::string& raw = c.handshake ? c.raw_after : c.raw_before;
    if (!raw.empty()) {
      // Written to the socket directly, past the TLS library, so the simulator receives these
      // bytes as they are and not as an encrypted record.
      ASSERT_EQ(write(client.fd, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
    }
    if (c.reset) {
      // Lingering switched on with a time of 0 makes close() send a reset in place of the normal
      // end of the connection.
      struct linger lg = {1, 0};
      setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    if (!c.reset && !raw.empty()) {
      // Lets the simulator see the bytes before the close.
      char buf[512];
      struct pollfd p = {client.fd, POLLIN, 0};
      // Reads what the simulator sends until it ends the connection or is silent for 200 ms. This
      // also empties the receive buffer: on Linux, closing a socket with unread data sends a
      // reset, which would change the reason recorded.
      while (poll(&p, 1, 200) > 0 && read(client.fd, buf, sizeof buf) > 0) {
      }
    }
    // Closes the socket without a TLS close_notify, which is why the cut record ends as "close
    // eof" and not as "close peer".
    close(client.fd);
    // The number may be given to another file once it is closed, so the client must not keep it.
    client.fd = -1;
    const std::string line = std::to_string(conn) + " " + c.close_line;
    const std::string text = wait_transcript_line(transcript, line);
    std::vector<std::string> closes = transcript_lines(text, conn, "close");
    // Comparing the whole list shows that the session was closed once and for one reason only.
    EXPECT_EQ(closes, std::vector<std::string>{line});
  }
  // A huge record within the limit is one command like any other.
  Client big;
  ASSERT_TRUE(open_session(&big, sim.port));
  // 16384 bytes is the most that one TLS record may carry.
  ASSERT_TRUE(send_text(&big, std::string(16384, 'A')));
  std::string rec;
  EXPECT_EQ(read_record(&big, &rec), READ_DATA);
  EXPECT_EQ(rec, kOk);
  // Two lines, the declaration and the large command: the command was taken as one record and not
  // in pieces.
  EXPECT_EQ(transcript_lines(read_file(transcript), conn + 1, "recv").size(), 2u);
}

// Keeps 200 sessions busy while another waits out its delay; a simulator that slept through the
// delay would hold up all the others.
TEST_F(SimTest, ServesManySessionsAtOnceWhileOneWaits) {
  // The 2 s have to outlast the two rounds below, because the test then checks that the delayed
  // reply is still to come.
  const std::string rules = file("rules.txt", "name SLOW delay 2000\n");
  SimProcess sim;
  std::string err;
  ASSERT_TRUE(start_sim(&sim, ORVID_SIM_BIN, {"--rules", rules}, &err)) << err;
  const int kSessions = 200;
  // Held by pointer, so a client stays at its address when the vector grows.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kSessions; i++) {
    clients.push_back(std::make_unique<Client>());
    ASSERT_TRUE(open_session(clients.back().get(), sim.port)) << i;
  }
  Client slow;
  ASSERT_TRUE(open_session(&slow, sim.port));
  // Sent only when all 201 sessions are open, so setting them up takes nothing from the 2 s.
  ASSERT_TRUE(send_text(&slow, "<SLOW/>\n"));
  // Every session's command goes out before any reply is read: the simulator
  // holds them all at once, and each reply goes to its own session.
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < kSessions; i++) {
      ASSERT_TRUE(
          send_text(clients[static_cast<size_t>(i)].get(), "<C" + std::to_string(i) + "/>\n"));
    }
    for (int i = 0; i < kSessions; i++) {
      std::string rec;
      // Fatal, since a lost reply would leave the later rounds out of step.
      ASSERT_EQ(read_record(clients[static_cast<size_t>(i)].get(), &rec), READ_DATA) << i;
      EXPECT_EQ(rec, kOk);
    }
  }
  // A timeout of 0 only looks and does not wait: at this moment nothing may be readable on the
  // slow session.
  struct pollfd p = {slow.fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the delayed reply came before the others";
  std::string rec;
  // Now waits for the delayed reply, which must still arrive after all the others.
  EXPECT_EQ(read_record(&slow, &rec), READ_DATA);
  EXPECT_EQ(rec, kOk);
}

TEST_F(SimTest, WholeSessionFaults) {
  const std::string transcript = path("transcript.txt");
  {
    SimProcess sim;
    std::string err;
    ASSERT_TRUE(
        start_sim(&sim, ORVID_SIM_BIN, {"--close-on-accept", "--transcript", transcript}, &err))
        << err;
    Client client;
    EXPECT_FALSE(tls_connect(&client, sim.port));
    // Nothing stands between the two lines: the connection is closed before any handshake, so
    // there is no "tls" line. The later blocks reuse this path, and their whole-text comparisons
    // hold only if each start begins the file anew.
    EXPECT_EQ(wait_transcript_line(transcript, "1 close accept"), "1 accept\n1 close accept\n");
  }
  // The handshake faults answer the client's hello outside the TLS library.
  for (const char* fault : {"reset-in-handshake", "ssl3-only"}) {
    SCOPED_TRACE(fault);
    SimProcess sim;
    std::string err;
    // The name of the fault serves both as the option, with "--" in front, and as the reason in
    // the close line below.
    ASSERT_TRUE(start_sim(&sim, ORVID_SIM_BIN,
                          {std::string("--") + fault, "--transcript", transcript}, &err))
        << err;
    {
      // The SSL 3.0 answer waits for the client to give up and close.
      Client client;
      // The handshake must fail under either fault; the client goes at the end of this block,
      // before the transcript is awaited.
      EXPECT_FALSE(tls_connect(&client, sim.port));
    }
    std::string close = std::string("1 close ") + fault;
    EXPECT_EQ(wait_transcript_line(transcript, close), "1 accept\n" + close + "\n");
  }
  {
    SimProcess sim;
    std::string err;
    ASSERT_TRUE(start_sim(&sim, ORVID_SIM_BIN,
                          {"--max-connections", "2", "--transcript", transcript}, &err))
        << err;
    Client first;
    Client second;
    // Both sessions are open together, so the limit of 2 is reached while both still have to be
    // served.
    ASSERT_TRUE(open_session(&first, sim.port));
    ASSERT_TRUE(open_session(&second, sim.port));
    SSL_shutdown(first.ssl);
    std::string rec;
    // The second session must still be answered when the limit is reached and the first has been
    // told to close.
    ASSERT_TRUE(send_text(&second, "<X/>\n"));
    EXPECT_EQ(read_record(&second, &rec), READ_DATA);
    SSL_shutdown(second.ssl);
    // The simulator ends by itself with status 0 once its last session is over; no signal is sent.
    EXPECT_EQ(wait_sim_exit(&sim, 10000), 0);
    // Nothing listens on the port any more, so the connection is refused.
    EXPECT_EQ(tcp_connect(sim.port), -1);
    // Each session is closed by its peer; the sessions run side by side, so
    // their closes may be written in either order.
    std::vector<std::string> closes = transcript_lines(read_file(transcript), 0, "close");
    std::sort(closes.begin(), closes.end());
    EXPECT_EQ(closes, (std::vector<std::string>{"1 close peer", "2 close peer"}));
  }
}

// For each signal, checks three things: exit status 0, a close line in the transcript and a proper
// TLS close for the client.
TEST_F(SimTest, SignalsStopItAndCloseTheTranscript) {
  static const int kSignals[] = {SIGINT, SIGTERM};
  for (int sig : kSignals) {
    SCOPED_TRACE(sig);
    // The signal's number in the name gives each pass a transcript of its own.
    const std::string transcript = path("transcript" + std::to_string(sig) + ".txt");
    SimProcess sim;
    std::string err;
    ASSERT_TRUE(start_sim(&sim, ORVID_SIM_BIN, {"--transcript", transcript, "--tls", "1.3"}, &err))
        << err;
    Client client;
    ASSERT_TRUE(open_session(&client, sim.port));
    // Waits until the session is fully up and its first record is written, so that the signal
    // meets an open session and not a handshake under way.
    wait_transcript_line(transcript, "1 recv 23 \"<?xml version=\\\"1.0\\\"?>\\r\\n\"");
    kill(sim.pid, sig);
    EXPECT_EQ(wait_sim_exit(&sim, 10000), 0);
    // Read without waiting, as the process has ended and its transcript must be complete by then.
    EXPECT_EQ(transcript_lines(read_file(transcript), 1, "close"),
              std::vector<std::string>{"1 close stop"});
    std::string rec;
    // The close_notify was sent before the process ended and waits in the client's socket, so it
    // can still be read here.
    EXPECT_EQ(read_record(&client, &rec), READ_CLOSED);
  }
}

// Every bad start must give status 2, one exact message on standard error and nothing on standard
// output.
TEST_F(SimTest, RefusesBadOptionsAndRulesWithStatusTwo) {
  const std::string bad_rules = file("bad.txt", "name A status 0001\n\nname B split x\n");
  // The file can be read but holds no PEM block, so the load fails on its content and not on
  // opening it.
  const std::string not_pem = file("not.pem", "not a certificate\n");
  const std::string missing = path("missing.txt");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  // Given with --cert alone, the bad certificate file draws the message about the missing key, so
  // the pairing is checked before the file is read. The endings "no start line" and "no cipher
  // match" are OpenSSL's own reason texts.
  const Case kCases[] = {
      {"malformed rules file",
       {"--rules", bad_rules},
       "orvid-sim: " + bad_rules + ": line 3: bad number 'x' for 'split' (1 to 1000)\n"},
      {"missing rules file",
       {"--rules", missing},
       "orvid-sim: cannot read the rules file '" + missing + "': No such file or directory\n"},
      {"unknown option", {"--frob"}, "orvid-sim: unknown option '--frob'\n"},
      {"unknown short option", {"-x"}, "orvid-sim: unknown option '-x'\n"},
      {"option without its value", {"--rules"}, "orvid-sim: option '--rules' needs a value\n"},
      {"stray argument", {"board"}, "orvid-sim: unexpected argument 'board'\n"},
      {"port too big",
       {"--port", "65536"},
       "orvid-sim: bad value '65536' for --port: not 0 to 65535\n"},
      {"port not a number",
       {"--port", "x1"},
       "orvid-sim: bad value 'x1' for --port: not 0 to 65535\n"},
      {"unknown version",
       {"--tls", "1.4"},
       "orvid-sim: bad value '1.4' for --tls: not 1.0, 1.1, 1.2, 1.3 or a rising range of them\n"},
      {"reversed range",
       {"--tls", "1.3-1.0"},
       "orvid-sim: bad value '1.3-1.0' for --tls: not 1.0, 1.1, 1.2, 1.3 or a rising range of "
       "them\n"},
      {"unknown key type",
       {"--key-type", "dsa"},
       "orvid-sim: bad value 'dsa' for --key-type: not ec or rsa\n"},
      {"no connections",
       {"--max-connections", "0"},
       "orvid-sim: bad value '0' for --max-connections: not a number from 1\n"},
      {"certificate without key", {"--cert", not_pem}, "orvid-sim: --cert and --key go together\n"},
      {"two handshake faults",
       {"--reset-in-handshake", "--ssl3-only"},
       "orvid-sim: --reset-in-handshake and --ssl3-only exclude each other\n"},
      {"certificate not PEM",
       {"--cert", not_pem, "--key", not_pem},
       "orvid-sim: cannot load the certificate '" + not_pem + "': no start line\n"},
      {"unknown cipher",
       {"--ciphers", "NOPE"},
       "orvid-sim: bad value 'NOPE' for --ciphers: no cipher match\n"},
      {"unknown TLS 1.3 suite",
       {"--ciphersuites", "NOPE"},
       "orvid-sim: bad value 'NOPE' for --ciphersuites: no cipher match\n"},
      {"address not numeric",
       {"--address", "localhost"},
       "orvid-sim: bad value 'localhost' for --address: not an IPv4 or IPv6 address\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SimRun run = run_sim(ORVID_SIM_BIN, c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  // Help was asked for and is no error, so it goes to standard output with status 0.
  SimRun help = run_sim(ORVID_SIM_BIN, {"--help"});
  EXPECT_EQ(help.status, 0);
  // Only the first line is fixed, so options can be added to the help without a change here.
  EXPECT_EQ(help.out.substr(0, help.out.find('\n')), "usage: orvid-sim [options]");
  EXPECT_EQ(help.err, "");
  // The version is the project's, as the package and veltrax-fleet give it.
  SimRun version = run_sim(ORVID_SIM_BIN, {"--version"});
  EXPECT_EQ(version.status, 0);
  // The literals are joined by the compiler, so PROJECT_VERSION has to be defined as a quoted
  // string.
  EXPECT_EQ(version.out, "orvid-sim " PROJECT_VERSION "\n");
  EXPECT_EQ(version.err, "");
}

}  // namespace
