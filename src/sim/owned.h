// Owners of the simulator's descriptors and TLS objects: each is released once,
// by whoever holds it last, on every path.
#pragma once

#include <openssl/ssl.h>
#include <unistd.h>

#include <memory>

// Frees a TLS connection object.
struct ssl_deleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
// Frees a TLS context.
struct ssl_ctx_deleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// A TLS connection object that is freed with its owner.
using ssl_ptr = std::unique_ptr<SSL, ssl_deleter>;
// A TLS context that is freed with its owner.
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, ssl_ctx_deleter>;

// A file descriptor that is closed with its owner; -1 when it holds none.
class owned_fd {
 public:
  owned_fd() = default;
  explicit owned_fd(int fd) : fd_(fd) {}
  owned_fd(owned_fd&& other) noexcept : fd_(other.release()) {}
  owned_fd& operator=(owned_fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  owned_fd(const owned_fd&) = delete;
  owned_fd& operator=(const owned_fd&) = delete;
  ~owned_fd() { reset(); }

  // The descriptor, still owned.
  int get() const { return fd_; }
  // True when a descriptor is held.
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the one held (if any) and takes fd.
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};
