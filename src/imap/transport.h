// A TCP connection with optional TLS, non-blocking underneath so every wait
// can carry a deadline. Used by the IMAP client; one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "imap/throttle.h"

// OpenSSL handle types, declared the way <openssl/types.h> does.
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kvr::imap {

// Which certificates a TLS connection trusts: the system's store (the
// default paths, SSL_CERT_FILE / SSL_CERT_DIR) and, when given, the PEM
// certificates of `ca_file` in addition; with `ca_only` those alone.
struct Trust {
  std::string ca_file;
  bool ca_only = false;
};

class Transport {
 public:
  using Clock = std::chrono::steady_clock;

  // Resolves host and connects to the first address that answers, all
  // within `timeout`. Enables TCP keepalive (idle 60 s, 10 s interval,
  // 6 probes) so a vanished peer ends in an error.
  //
  // What Read returns is paced by `reads`, which counts the transport among
  // its readers until it is closed and sizes its receive buffer (see
  // Throttle::Window); what Write sends is paced by `writes`. Either may be
  // null (no limit); both must outlive the transport.
  static Result<std::unique_ptr<Transport>> Dial(const std::string& host, const std::string& port,
                                                 std::chrono::milliseconds timeout, Throttle* reads = nullptr,
                                                 Throttle* writes = nullptr);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // TLS client handshake: TLS 1.2 or later, chain verified against what
  // `trust` names (by default the system's store), the certificate must
  // match `host` (DNS name, or IP address when host is one); SNI is sent for
  // names. Fails when the deadline passes.
  Result<void> StartTls(const std::string& host, std::optional<Clock::time_point> deadline,
                        const Trust& trust = {});

  // Reads what is available (at least one byte), waiting until `deadline`
  // when given, else without limit. The peer closing is an error.
  // `before_wait`, when set, runs once before the first wait: only when no
  // byte is there to be read yet.
  Result<std::size_t> Read(char* buf, std::size_t n, std::optional<Clock::time_point> deadline,
                           const std::function<void()>& before_wait = {});
  // Writes all of `bytes`. With `idle`, fails with ErrorKind::kTimeout when the
  // peer takes no byte for that long (each byte taken restarts the wait).
  Result<void> Write(std::string_view bytes, std::optional<std::chrono::milliseconds> idle = std::nullopt);
  bool IsTls() const { return ssl_ != nullptr; }
  void Close();

 private:
  explicit Transport(int fd) : fd_(fd) {}
  Result<std::size_t> ReadSome(char* buf, std::size_t n, std::optional<Clock::time_point> deadline,
                               const std::function<void()>& before_wait);
  Result<void> WriteAll(std::string_view bytes, std::optional<std::chrono::milliseconds> idle);
  Result<void> Wait(bool for_write, std::optional<Clock::time_point> deadline, const char* what);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  Throttle* reads_ = nullptr;
  Throttle* writes_ = nullptr;
};

}  // namespace kvr::imap
