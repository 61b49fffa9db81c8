// Owners of the simulator's descriptors and TLS objects: each is released once,
// by whoever holds it last, on every path.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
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

// Frees a key.
struct pkey_deleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
// Frees a key generation context.
struct pkey_ctx_deleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
// Frees a certificate.
struct x509_deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};

// A TLS connection object that is freed with its owner.
using ssl_ptr = std::unique_ptr<SSL, ssl_deleter>;
// A TLS context that is freed with its owner.
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, ssl_ctx_deleter>;
// A key that is freed with its owner.
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_deleter>;
// A key generation context that is freed with its owner.
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_deleter>;
// A certificate that is freed with its owner.
using x509_ptr = std::unique_ptr<X509, x509_deleter>;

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
