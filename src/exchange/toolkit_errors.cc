// The toolkit's error lines: the calling thread's error queue printed one entry a line,
// oldest first, as "%lu:error:%08lX:<library><:function><:reason>:%s:%d:<text>\n".
//
// The queue holds two kinds of entries in the order they were raised:
// - the tool's own (queue_tool_error), packed as library << 24 | function << 12 | reason,
//   named from the tables below: library 2 is "system library" and its reasons are the
//   system's error texts; library 16 has no name and prints as ":lib(16) ";
// - the TLS library's, printed with the library's own packed code, its library name,
//   the function name it recorded (":func(0) " when it recorded none: the library has
//   no function numbers), and its reason text (for a failed system call, the system's
//   error text).
// The library keeps its entries on a queue of its own; before the tool queues an entry,
// and before the queue is printed, the library's entries are moved over here, so the
// order of raising is kept.
#include "toolkit_errors.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

namespace {

// As many entries as the toolkit's queue holds; when it is full the oldest gives way.
constexpr size_t kQueueLength = 16;

// One queued entry, its error text ("error:%08lX:" and the three parts) already built.
struct queued_error {
  std::string error_text;
  std::string reason;  // the reason's text alone; empty when it has none
  std::string file;    // empty when no source file was recorded
  int line;
  std::string text;  // the attached text, empty when none
};

// Each thread has its own queue, as the toolkit's error queue belongs to a thread.
thread_local std::deque<queued_error> error_queue;

struct function_name {
  int lib;
  int func;
  const char* name;
};

const function_name kFunctionNames[] = {
    {TOOL_LIB_SYS, TOOL_SYS_F_CONNECT, "connect"},
    {TOOL_LIB_SYS, TOOL_SYS_F_GETSERVBYNAME, "getservbyname"},
    {TOOL_LIB_SYS, TOOL_SYS_F_SOCKET, "socket"},
    {TOOL_LIB_SIO, TOOL_SIO_F_CONNECT, "SIO_CONNECT"},
    {TOOL_LIB_SIO, TOOL_SIO_F_GET_HOST_IP, "SIO_GET_HOST_IP"},
    {TOOL_LIB_SIO, TOOL_SIO_F_GHBN_DEFAULT, "SIO_GHBN_DEFAULT"},
};

struct reason_name {
  int reason;
  const char* text;
};

const reason_name kSocketReasons[] = {
    {TOOL_SIO_R_BAD_HOSTNAME_LOOKUP, "bad hostname lookup"},
    {TOOL_SIO_R_CONNECT_ERROR, "connect error"},
    {TOOL_SIO_R_GETHOSTBYNAME_ADDR_IS_NOT_AF_INET, "gethostbyname addr is not af inet"},
    {TOOL_SIO_R_INVALID_IP_ADDRESS, "invalid ip address"},
    {TOOL_SIO_R_NO_PORT_SPECIFIED, "no port specified"},
    {TOOL_SIO_R_UNABLE_TO_CREATE_SOCKET, "unable to create socket"},
};

// The system library names the error numbers 1 to 127 with the system's texts, as the
// toolkit's table of system reasons does; any other number prints as "reason(%lu)".
const char* system_reason_text(unsigned long reason) {
  if (reason < 1 || reason > 127) return nullptr;
  return strerror(static_cast<int>(reason));
}

const char* tool_library_name(int lib) {
  return lib == TOOL_LIB_SYS ? "system library" : nullptr;
}

const char* tool_function_name(int lib, int func) {
  for (const function_name& f : kFunctionNames) {
    if (f.lib == lib && f.func == func) return f.name;
  }
  return nullptr;
}

const char* tool_reason_text(int lib, int reason) {
  if (lib == TOOL_LIB_SYS) return system_reason_text(static_cast<unsigned long>(reason));
  if (lib != TOOL_LIB_SIO) return nullptr;
  for (const reason_name& r : kSocketReasons) {
    if (r.reason == reason) return r.text;
  }
  return nullptr;
}

// Appends one part of an error line: its name after lead, or, for a part
// without a name, ":kind(number)" and then tail.
void append_part(std::string* text, const char* lead, const char* name, const char* kind,
                 unsigned long number, const char* tail) {
  if (name != nullptr) {
    *text += lead;
    *text += name;
    return;
  }
  char part[64];
  snprintf(part, sizeof part, ":%s(%lu)%s", kind, number, tail);
  *text += part;
}

// "error:%08lX:" and the library, function and reason parts; a part without a name
// shows its number instead.
std::string build_error_text(unsigned long code, unsigned long lib, const char* lib_name,
                             unsigned long func, const char* func_name, unsigned long reason,
                             const char* reason_text) {
  char head[32];
  snprintf(head, sizeof head, "error:%08lX:", code);
  std::string s = head;
  append_part(&s, "", lib_name, "lib", lib, " ");
  append_part(&s, ":", func_name, "func", func, " ");
  append_part(&s, ":", reason_text, "reason", reason, "");
  return s;
}

void push_error(std::string error_text, const char* reason, const char* file, int line,
                const char* text) {
  if (error_queue.size() == kQueueLength) error_queue.pop_front();
  queued_error e;
  e.error_text = std::move(error_text);
  e.reason = reason != nullptr ? reason : "";
  e.file = file != nullptr ? file : "";
  e.line = e.file.empty() ? 0 : line;
  e.text = text != nullptr ? text : "";
  error_queue.push_back(std::move(e));
}

// Moves the TLS library's entries, oldest first, to the end of the tool's queue.
void take_library_errors() {
  const char* file = nullptr;
  int line = 0;
  const char* func = nullptr;
  const char* data = nullptr;
  int data_flags = 0;
  unsigned long code;
  while ((code = ERR_get_error_all(&file, &line, &func, &data, &data_flags)) != 0) {
    unsigned long lib = static_cast<unsigned long>(ERR_GET_LIB(code));
    unsigned long reason = static_cast<unsigned long>(ERR_GET_REASON(code));
    const char* reason_text =
        ERR_SYSTEM_ERROR(code) ? system_reason_text(reason) : ERR_reason_error_string(code);
    const char* func_name = func != nullptr && func[0] != '\0' ? func : nullptr;
    const char* text = data != nullptr && (data_flags & ERR_TXT_STRING) ? data : nullptr;
    push_error(
        build_error_text(code, lib, ERR_lib_error_string(code), 0, func_name, reason, reason_text),
        reason_text, file, line, text);
  }
}

}  // namespace

void queue_tool_error(int lib, int func, int reason, const char* file, int line, const char* text) {
  take_library_errors();
  unsigned long code = (static_cast<unsigned long>(lib) & 0xFFUL) << 24 |
                       (static_cast<unsigned long>(func) & 0xFFFUL) << 12 |
                       (static_cast<unsigned long>(reason) & 0xFFFUL);
  const char* reason_text = tool_reason_text(lib, reason);
  push_error(
      build_error_text(code, static_cast<unsigned long>(lib) & 0xFFUL, tool_library_name(lib),
                       static_cast<unsigned long>(func) & 0xFFFUL, tool_function_name(lib, func),
                       static_cast<unsigned long>(reason) & 0xFFFUL, reason_text),
      reason_text, file, line, text);
}

std::string first_toolkit_reason() {
  take_library_errors();
  return error_queue.empty() ? std::string() : error_queue.front().reason;
}

void clear_toolkit_errors() {
  error_queue.clear();
  ERR_clear_error();
}

void print_toolkit_errors(BIO* out) {
  take_library_errors();
  // The same thread id the TLS library puts in its own error lines.
  unsigned long thread_id = (unsigned long)CRYPTO_THREAD_get_current_id();
  for (const queued_error& e : error_queue) {
    BIO_printf(out, "%lu:%s:%s:%d:%s\n", thread_id, e.error_text.c_str(),
               e.file.empty() ? "NA" : e.file.c_str(), e.line, e.text.c_str());
  }
  error_queue.clear();
}
