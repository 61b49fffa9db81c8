// The toolkit's error lines: the tool's own entries on the toolkit's error
// queue, their numbers and the calls that queue, print and empty them.
#pragma once

#include <openssl/bio.h>

#include <string>

// Libraries of the tool's own entries. The socket library has no name, so its
// lines show it by number.
enum tool_error_library {
  TOOL_LIB_SYS = 2,  // "system library": a failed system call, reason = its errno
  TOOL_LIB_SIO = 16  // the socket connect layer
};

// Functions: the system calls of library 2, the connect steps of library 16.
enum tool_error_function {
  TOOL_SYS_F_CONNECT = 2,
  TOOL_SYS_F_GETSERVBYNAME = 3,
  TOOL_SYS_F_SOCKET = 4,
  TOOL_SIO_F_CONNECT = 101,
  TOOL_SIO_F_GET_HOST_IP = 103,
  TOOL_SIO_F_GHBN_DEFAULT = 107
};

// Reasons of library 16 (library 2 uses the system's error numbers).
enum tool_error_reason {
  TOOL_SIO_R_BAD_HOSTNAME_LOOKUP = 102,
  TOOL_SIO_R_CONNECT_ERROR = 104,
  TOOL_SIO_R_GETHOSTBYNAME_ADDR_IS_NOT_AF_INET = 106,
  TOOL_SIO_R_INVALID_IP_ADDRESS = 107,
  TOOL_SIO_R_NO_PORT_SPECIFIED = 110,
  TOOL_SIO_R_UNABLE_TO_CREATE_SOCKET = 112
};

// Queues one entry on the calling thread's error queue, after whatever the TLS
// library has queued so far; file may be null (printed "NA", line 0), text may be null.
void queue_tool_error(int lib, int func, int reason, const char* file, int line, const char* text);

// The reason's text of the oldest entry on the calling thread's error queue
// (for a failed connect, the system's text: "Connection refused"); empty when
// the queue is empty or that entry names no reason. The queue is kept.
std::string first_toolkit_reason();

// Empties the calling thread's error queue, the tool's entries and the library's.
void clear_toolkit_errors();

// Writes every entry of the calling thread's error queue to out, oldest first,
// one line each, and empties the queue.
void print_toolkit_errors(BIO* out);
