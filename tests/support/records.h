// The texts the tool writes on the console and in its log, as the tests expect
// them byte for byte.
#pragma once

#include <regex>
#include <string>

// The traffic record of a text sent to the board.
inline std::string sending(const std::string& text) {
  return "Sending (" + std::to_string(text.size()) + "):\n" + text + "\n";
}

// The traffic record of a reply: its count takes in the line feed the tool
// appends to the reply.
inline std::string receiving(const std::string& reply) {
  return "Receiving (" + std::to_string(reply.size() + 1) + "):\n" + reply + "\n\n";
}

// The record of a text sent as it shows masked or filled: its count is that of
// the bytes sent, not of the text shown.
inline std::string sending_as(const std::string& sent, const std::string& shown) {
  return "Sending (" + std::to_string(sent.size()) + "):\n" + shown + "\n";
}

// The record of a reply as it shows masked: its count is that of the bytes
// received, the line feed the tool appends included.
inline std::string receiving_as(const std::string& reply, const std::string& shown) {
  return "Receiving (" + std::to_string(reply.size() + 1) + "):\n" + shown + "\n\n";
}

// An error line of a run invoked as "veltrax".
inline std::string error_line(const std::string& message) {
  return "veltrax: ERROR: " + message + "\n";
}

// The terminator command, as written after an error.
inline const std::string kTerminator = "<END_QUARN/>\n";

// A log with the toolkit's error lines made neutral: their thread number reads
// TID and the source line of connect.cc reads N, as neither stays the same
// from one run or one version to the next.
inline std::string neutral_toolkit_lines(const std::string& log) {
  static const std::regex thread_id("(^|\n)[0-9]+:error:");
  static const std::regex source_line(":connect\\.cc:[0-9]+:");
  std::string s = std::regex_replace(log, thread_id, "$1TID:error:");
  return std::regex_replace(s, source_line, ":connect.cc:N:");
}

// The line that follows the report of an error found in the script cmds.xml.
inline std::string position_line(int line, int column) {
  return "veltrax: at line " + std::to_string(line) + ", column " + std::to_string(column) +
         " of cmds.xml\n";
}

// The line that follows the report of a failed reply to a command of cmds.xml.
inline std::string command_line(int line, const std::string& text) {
  return "veltrax: in reply to the command at line " + std::to_string(line) +
         " of cmds.xml: " + text + "\n";
}

// The line that follows the report of a failed write or handshake.
inline std::string cause_line(const std::string& cause) {
  return "veltrax: " + cause + "\n";
}
