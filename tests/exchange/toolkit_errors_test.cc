// Tests of the toolkit's error lines: the layout of each entry, the order of the tool's
// entries among the library's, the queue's length and its emptying.
#include "toolkit_errors.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>
#include <thread>

#include "connection.h"
#include "mem_log.h"

namespace {

// Fixture that raises error entries on the toolkit's queue and on OpenSSL's, prints both through
// one memory BIO and compares the text exactly. Table-driven tests cover the layout of an entry;
// the others cover order, capacity, clearing and thread ownership. Printing drains the queues, so
// one test can raise and print again and again without old entries showing up. The queues belong
// to the calling thread and outlive a single test, which is why they are cleared both before and
// after each one.
class ToolkitErrorsTest : public testing::Test {
 protected:
  void SetUp() override {
    clear_toolkit_errors();
    out = BIO_new(BIO_s_mem());
  }
  void TearDown() override {
    BIO_free(out);
    clear_toolkit_errors();
  }

  // Prints the queue and returns what was printed.
  std::string printed() {
    print_toolkit_errors(out);
    // The text is copied into a string before the reset below discards the BIO's contents; without
    // that reset the next call would return this output again.
    std::string s = mem_bio_text(out);
    (void)BIO_reset(out);
    return s;
  }

  // The expected line: "TID" at its start stands for the calling thread's id.
  static std::string line(const std::string& text) {
    // Only the three characters "TID" are dropped, so the expected text must begin with them. The
    // id is that of the thread calling this function, which makes it unusable for output printed
    // by another thread.
    return std::to_string((unsigned long)CRYPTO_THREAD_get_current_id()) + text.substr(3);
  }

  BIO* out = nullptr;
};

struct ToolEntryCase {
  const char* name;
  // The printed code packs these as lib << 24 | func << 12 | reason, so func and reason have 12
  // bits each and 4095 is the largest reason that fits.
  int lib, func, reason;
  const char* file;
  int line;
  // Null and the empty string print alike: nothing between the last colon and the line feed.
  const char* text;
  const char* printed;
};

// Worked example: library 16 is 0x10, function 103 is 0x067 and reason 107 is 0x06B, giving
// 1006706B. A function or reason without a name falls back to its decimal number, as 999 and 4095
// do in 103E7FFF. The system cases use Linux errno numbers and texts, such as 111 for a refused
// connection.
const ToolEntryCase kToolEntries[] = {
    {"invalid address", TOOL_LIB_SIO, TOOL_SIO_F_GET_HOST_IP, TOOL_SIO_R_INVALID_IP_ADDRESS,
     "connect.cc", 42, "host=3host",
     "TID:error:1006706B::lib(16) :SIO_GET_HOST_IP:invalid ip address:connect.cc:42:host=3host\n"},
    {"bad lookup", TOOL_LIB_SIO, TOOL_SIO_F_GET_HOST_IP, TOOL_SIO_R_BAD_HOSTNAME_LOOKUP, "c.cc", 1,
     "host=board",
     "TID:error:10067066::lib(16) :SIO_GET_HOST_IP:bad hostname lookup:c.cc:1:host=board\n"},
    {"answer not IPv4", TOOL_LIB_SIO, TOOL_SIO_F_GHBN_DEFAULT,
     TOOL_SIO_R_GETHOSTBYNAME_ADDR_IS_NOT_AF_INET, "c.cc", 2, "host=board",
     "TID:error:1006B06A::lib(16) :SIO_GHBN_DEFAULT:gethostbyname addr is not af inet:c.cc:2:"
     "host=board\n"},
    {"no port", TOOL_LIB_SIO, TOOL_SIO_F_CONNECT, TOOL_SIO_R_NO_PORT_SPECIFIED, "c.cc", 3,
     "host=board/x:443",
     "TID:error:1006506E::lib(16) :SIO_CONNECT:no port specified:c.cc:3:host=board/x:443\n"},
    {"no socket, no text", TOOL_LIB_SIO, TOOL_SIO_F_CONNECT, TOOL_SIO_R_UNABLE_TO_CREATE_SOCKET,
     "c.cc", 4, nullptr,
     "TID:error:10065070::lib(16) :SIO_CONNECT:unable to create socket:c.cc:4:\n"},
    {"connect error", TOOL_LIB_SIO, TOOL_SIO_F_CONNECT, TOOL_SIO_R_CONNECT_ERROR, "c.cc", 5, "",
     "TID:error:10065068::lib(16) :SIO_CONNECT:connect error:c.cc:5:\n"},
    {"connect refused", TOOL_LIB_SYS, TOOL_SYS_F_CONNECT, 111, "c.cc", 6, "host=10.0.0.5:443",
     "TID:error:0200206F:system library:connect:Connection refused:c.cc:6:host=10.0.0.5:443\n"},
    {"socket: errno 24", TOOL_LIB_SYS, TOOL_SYS_F_SOCKET, 24, "c.cc", 7, "host=h:1",
     "TID:error:02004018:system library:socket:Too many open files:c.cc:7:host=h:1\n"},
    {"getservbyname: errno 0 has no text", TOOL_LIB_SYS, TOOL_SYS_F_GETSERVBYNAME, 0, "c.cc", 8,
     "service='https:443'",
     "TID:error:02003000:system library:getservbyname:reason(0):c.cc:8:service='https:443'\n"},
    {"system error 127 has its text", TOOL_LIB_SYS, TOOL_SYS_F_CONNECT, 127, "c.cc", 9, nullptr,
     "TID:error:0200207F:system library:connect:Key has expired:c.cc:9:\n"},
    {"system error 128 has none", TOOL_LIB_SYS, TOOL_SYS_F_CONNECT, 128, "c.cc", 9, nullptr,
     "TID:error:02002080:system library:connect:reason(128):c.cc:9:\n"},
    {"unknown function and reason", TOOL_LIB_SIO, 999, 4095, "c.cc", 10, nullptr,
     "TID:error:103E7FFF::lib(16) :func(999) :reason(4095):c.cc:10:\n"},
    {"unknown library", 40, TOOL_SIO_F_CONNECT, TOOL_SIO_R_CONNECT_ERROR, "c.cc", 11, nullptr,
     "TID:error:28065068::lib(40) :func(101) :reason(104):c.cc:11:\n"},
    {"no source file: NA and line 0", TOOL_LIB_SIO, TOOL_SIO_F_CONNECT, TOOL_SIO_R_CONNECT_ERROR,
     nullptr, 99, "x", "TID:error:10065068::lib(16) :SIO_CONNECT:connect error:NA:0:x\n"},
    {"text with a percent sign", TOOL_LIB_SIO, TOOL_SIO_F_GET_HOST_IP,
     TOOL_SIO_R_INVALID_IP_ADDRESS, "c.cc", 12, "host=1%s%n",
     "TID:error:1006706B::lib(16) :SIO_GET_HOST_IP:invalid ip address:c.cc:12:host=1%s%n\n"},
};

TEST_F(ToolkitErrorsTest, ToolEntryLayout) {
  for (const ToolEntryCase& c : kToolEntries) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty queue because printed() in the case before drained it.
    queue_tool_error(c.lib, c.func, c.reason, c.file, c.line, c.text);
    EXPECT_EQ(printed(), line(c.printed));
  }
}

// Raises an entry on the library's own queue the way the library does.
void raise_library_error(const char* file, int line, const char* func, int lib, int reason,
                         const char* text) {
  // The three calls build one entry and must keep this order: ERR_new opens a fresh record,
  // ERR_set_debug fills in its origin, and ERR_set_error completes it with the code and text.
  ERR_new();
  ERR_set_debug(file, line, func);
  if (text != nullptr) {
    // The text goes through "%s" so that a percent sign in it is not read as a format directive.
    ERR_set_error(lib, reason, "%s", text);
  } else {
    // A null format attaches no text, which leaves the last field of the printed line empty.
    ERR_set_error(lib, reason, nullptr);
  }
}

struct LibraryEntryCase {
  const char* name;
  const char* file;
  int line;
  // Unlike a tool entry, the function is a name and not a number, and it takes no part in the
  // code; null prints as "func(0) ".
  const char* func;
  int lib, reason;
  const char* text;
  const char* printed;
};

// These codes use OpenSSL 3's packing, lib << 23 | reason: library 20 with reason 185 gives
// 0A0000B9. System errors instead set the top bit over the errno, so 111 becomes 8000006F, while
// the same error raised by the tool prints as 0200206F.
const LibraryEntryCase kLibraryEntries[] = {
    {"TLS library entry with its function name", "ssl/ssl_lib.c", 2760, "SSL_CTX_set_cipher_list",
     ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH, nullptr,
     "TID:error:0A0000B9:SSL routines:SSL_CTX_set_cipher_list:no cipher "
     "match:ssl/ssl_lib.c:2760:\n"},
    {"with attached text", "x.c", 5, "f", ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH, "rule=NONE",
     "TID:error:0A0000B9:SSL routines:f:no cipher match:x.c:5:rule=NONE\n"},
    {"no function name, no file", nullptr, 0, nullptr, ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH, nullptr,
     "TID:error:0A0000B9:SSL routines:func(0) :no cipher match:NA:0:\n"},
    {"system error", "b.c", 3, "connect", ERR_LIB_SYS, 111, nullptr,
     "TID:error:8000006F:system library:connect:Connection refused:b.c:3:\n"},
    {"unknown reason", "x.c", 6, "f", ERR_LIB_SSL, 4000, nullptr,
     "TID:error:0A000FA0:SSL routines:f:reason(4000):x.c:6:\n"},
};

TEST_F(ToolkitErrorsTest, LibraryEntryLayout) {
  // Loads the library's reason texts; without them the lines would show reason numbers in place of
  // "no cipher match". Repeating the call in another test is harmless.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  for (const LibraryEntryCase& c : kLibraryEntries) {
    SCOPED_TRACE(c.name);
    raise_library_error(c.file, c.line, c.func, c.lib, c.reason, c.text);
    EXPECT_EQ(printed(), line(c.printed));
  }
}

TEST_F(ToolkitErrorsTest, EntriesPrintInTheOrderRaisedThenTheQueueIsEmpty) {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  // The six entries alternate between the two queues, with third and fourth adjacent on the
  // library's, so the expected order comes out only if printing merges the queues by when entries
  // were raised. Printing one queue after the other would fail. The source line numbers 1 to 6
  // give the order raised.
  raise_library_error("a.c", 1, "first", ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH, nullptr);
  queue_tool_error(TOOL_LIB_SIO, TOOL_SIO_F_CONNECT, TOOL_SIO_R_CONNECT_ERROR, "t.cc", 2, "second");
  raise_library_error("a.c", 3, "third", ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH, nullptr);
  raise_library_error("a.c", 4, "fourth", ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH, nullptr);
  queue_tool_error(TOOL_LIB_SIO, TOOL_SIO_F_CONNECT, TOOL_SIO_R_CONNECT_ERROR, "t.cc", 5, "fifth");
  raise_library_error("a.c", 6, "sixth", ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH, nullptr);
  EXPECT_EQ(printed(), line("TID:error:0A0000B9:SSL routines:first:no cipher match:a.c:1:\n") +
                           line("TID:error:10065068::lib(16) :SIO_CONNECT:connect error:t.cc:2:"
                                "second\n") +
                           line("TID:error:0A0000B9:SSL routines:third:no cipher match:a.c:3:\n") +
                           line("TID:error:0A0000B9:SSL routines:fourth:no cipher match:a.c:4:\n") +
                           line("TID:error:10065068::lib(16) :SIO_CONNECT:connect error:t.cc:5:"
                                "fifth\n") +
                           line("TID:error:0A0000B9:SSL routines:sixth:no cipher match:a.c:6:\n"));
  // Checks the library's queue directly; the second print below then shows that the tool's queue
  // is empty as well.
  EXPECT_EQ(ERR_peek_error(), 0UL);
  EXPECT_EQ(printed(), "");
}

// The queue keeps the newest 16 entries; a 17th pushes out the oldest.
TEST_F(ToolkitErrorsTest, QueueHoldsSixteenEntries) {
  for (int count : {16, 17}) {
    SCOPED_TRACE(count);
    std::string expected;
    for (int i = 1; i <= count; i++) {
      // The loop index serves as the source line number, so the output shows which entries
      // survived.
      queue_tool_error(TOOL_LIB_SIO, TOOL_SIO_F_CONNECT, TOOL_SIO_R_CONNECT_ERROR, "t.cc", i,
                       nullptr);
      // With 16 entries the bound is 0 and all are expected; with 17 it is 1, so entry 1 is left
      // out and 2 to 17 remain.
      if (i > count - 16) {
        expected += line("TID:error:10065068::lib(16) :SIO_CONNECT:connect error:t.cc:" +
                         std::to_string(i) + ":\n");
      }
    }
    EXPECT_EQ(printed(), expected);
  }
}

TEST_F(ToolkitErrorsTest, ClearEmptiesBothQueues) {
  // Library entries are raised on both sides of the tool's entry, so a clear that stopped at the
  // first tool entry, or emptied one queue only, would leave something to print.
  raise_library_error("a.c", 1, "f", ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH, nullptr);
  queue_tool_error(TOOL_LIB_SIO, TOOL_SIO_F_CONNECT, TOOL_SIO_R_CONNECT_ERROR, "t.cc", 1, nullptr);
  raise_library_error("a.c", 2, "f", ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH, nullptr);
  clear_toolkit_errors();
  EXPECT_EQ(printed(), "");
}

// Each thread prints only what it raised itself.
TEST_F(ToolkitErrorsTest, QueueBelongsToTheThread) {
  // Queued before the thread starts and printed after it ends, so a queue shared between threads
  // would lose this entry to the other thread's print or show it there.
  queue_tool_error(TOOL_LIB_SIO, TOOL_SIO_F_CONNECT, TOOL_SIO_R_CONNECT_ERROR, "main.cc", 1,
                   nullptr);
  std::string other;
  std::thread t([&other] {
    queue_tool_error(TOOL_LIB_SIO, TOOL_SIO_F_CONNECT, TOOL_SIO_R_NO_PORT_SPECIFIED, "other.cc", 2,
                     nullptr);
    // The thread prints into a BIO of its own, and its text is copied out before the BIO is freed.
    BIO* b = BIO_new(BIO_s_mem());
    print_toolkit_errors(b);
    other = mem_bio_text(b);
    BIO_free(b);
  });
  // The join must come before other is read, since the thread writes it through a reference.
  t.join();
  EXPECT_EQ(printed(), line("TID:error:10065068::lib(16) :SIO_CONNECT:connect error:main.cc:1:\n"));
  // Compares from the first colon on, because the id before it is the finished thread's, which
  // line() cannot supply here.
  EXPECT_EQ(other.substr(other.find(':')),
            ":error:1006506E::lib(16) :SIO_CONNECT:no port specified:other.cc:2:\n");
}

}  // namespace
