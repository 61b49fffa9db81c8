// The boards of the simulator, their keys and pins, and the files that list them.
#include "boards.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "args.h"
#include "key_pin.h"
#include "tls.h"

std::vector<sim_board> boards;
std::string board_host;

namespace {

// Writes one line per board, made by line_of, to path; false with *err naming
// what the file is for.
template <typename LineOf>
bool write_list(const std::string& path, const char* what, LineOf line_of, std::string* err) {
  if (path.empty()) return true;
  FILE* f = fopen(path.c_str(), "w");
  bool ok = f != nullptr;
  for (size_t i = 0; ok && i < boards.size(); i++) {
    const std::string line = line_of(boards[i]) + "\n";
    ok = fwrite(line.data(), 1, line.size(), f) == line.size();
  }
  if (f != nullptr && fclose(f) != 0) ok = false;
  if (!ok) *err = std::string("cannot write the ") + what + " '" + path + "': " + strerror(errno);
  return ok;
}

}  // namespace

bool make_boards(SSL_CTX* ctx, std::string* err) {
  boards.resize(static_cast<size_t>(board_count()));
  // With --cert every board serves the loaded certificate and shares its pin.
  const std::string shared_pin =
      settings.cert_file.empty() ? "" : spki_pin(SSL_CTX_get0_certificate(ctx));
  for (size_t i = 0; i < boards.size(); i++) {
    sim_board& b = boards[i];
    b.no = static_cast<long>(i) + 1;
    if (!settings.cert_file.empty()) {
      b.pin = shared_pin;
      continue;
    }
    b.key = make_fresh_key(err);
    if (b.key == nullptr) return false;
    b.cert = make_certificate(b.key.get(), err);
    if (b.cert == nullptr) return false;
    b.pin = spki_pin(b.cert.get());
  }
  return true;
}

ssl_ptr new_board_ssl(const sim_board& b, SSL_CTX* ctx) {
  ssl_ptr ssl(SSL_new(ctx));
  if (ssl == nullptr || b.key == nullptr) return ssl;
  if (SSL_use_cert_and_key(ssl.get(), b.cert.get(), b.key.get(), nullptr, 1) != 1) return nullptr;
  return ssl;
}

std::string board_address(const sim_board& b) {
  bool v6 = board_host.find(':') != std::string::npos;
  return (v6 ? "[" + board_host + "]" : board_host) + ":" + std::to_string(b.port);
}

bool write_board_files(std::string* err) {
  return write_list(
             settings.boards_file, "boards file",
             [](const sim_board& b) { return board_address(b); }, err) &&
         write_list(
             settings.known_boards_file, "known-boards file",
             [](const sim_board& b) { return board_address(b) + " " + b.pin; }, err);
}
