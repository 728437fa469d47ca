/*
 * Moves bytes over one non-blocking socket, plain or through OpenSSL, and turns failures into
 * error values. Dial makes the object, StartTls may then put TLS on the same socket, and from
 * there ssl_ decides which branch reads and writes take. Read and Write add pacing around ReadSome
 * and WriteAll, which try the operation first and call Wait when it cannot go on. Close gives back
 * the reader slot, the TLS handles and the socket, and the destructor calls it too.
 */
#include "imap/transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "platform/signals.h"
#include "platform/socket.h"

namespace kvr::imap {
namespace {

using Clock = Transport::Clock;

std::string SslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// OpenSSL writes to the socket with write(), which raises SIGPIPE when the
// peer has gone: TLS runs with SIGPIPE blocked on the thread, so a dropped
// connection is an error value.
using SigpipeGuard = platform::SigpipeBlock;

}  // namespace

Result<std::unique_ptr<Transport>> Transport::Dial(const std::string& host, const std::string& port,
                                                   std::chrono::milliseconds timeout, Throttle* reads,
                                                   Throttle* writes) {
  // A paced reader keeps the server from sending far ahead of it: what the
  // kernel would buffer otherwise leaves the server in one burst.
  std::size_t receive_buffer = 0;
  if (reads) {
    // Joins before Window is asked, so the share already counts this reader: with two readers at
    // 8,000,000 bytes per second it is 200,000 bytes.
    reads->AddReader();
    if (reads->Limited()) receive_buffer = reads->Window();
  }
  auto fd = platform::DialTcp(host, port, Clock::now() + timeout, receive_buffer);
  if (!fd) {
    // No Transport exists yet whose Close would undo AddReader, so it is undone here.
    if (reads) reads->RemoveReader();
    // DialTcp's errors are kConnection or kTimeout already.
    return std::unexpected(fd.error());
  }
  std::unique_ptr<Transport> transport(new Transport(*fd));
  transport->reads_ = reads;
  transport->writes_ = writes;
  return transport;
}

Transport::~Transport() { Close(); }

// Each handle is reset once released, which makes a second call, such as the one from the
// destructor, do nothing. OpenSSL does not own a descriptor given through SSL_set_fd, so the
// socket is closed separately and last.
void Transport::Close() {
  if (reads_) {
    reads_->RemoveReader();
    reads_ = nullptr;
  }
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (ctx_) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  if (fd_ >= 0) {
    platform::CloseSocket(fd_);
    fd_ = -1;
  }
}

// A false result from WaitSocket is the deadline passing and gets its own error kind, since
// WriteAll tells a timeout from a broken connection by it.
Result<void> Transport::Wait(bool for_write, std::optional<Clock::time_point> deadline, const char* what) {
  auto ready = platform::WaitSocket(fd_, for_write, deadline);
  if (!ready) return kvr::Fail(ready.error().message, ErrorKind::kConnection);
  if (!*ready) return kvr::Fail(std::string("timed out waiting for ") + what, ErrorKind::kTimeout);
  return {};
}

Result<void> Transport::StartTls(const std::string& host, std::optional<Clock::time_point> deadline,
                                 const Trust& trust) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) return kvr::Fail("TLS setup failed: " + SslErrorText(), ErrorKind::kTls);
  // Set on the context before SSL_new, because the new SSL object takes its version limit and
  // verify mode from there.
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  // With `ca_only` and no `ca_file` neither store is loaded, so no chain can be verified.
  if (!trust.ca_only && SSL_CTX_set_default_verify_paths(ctx_) != 1) {
    return kvr::Fail("TLS setup failed: " + SslErrorText(), ErrorKind::kTls);
  }
  if (!trust.ca_file.empty() && SSL_CTX_load_verify_locations(ctx_, trust.ca_file.c_str(), nullptr) != 1) {
    return kvr::Fail("TLS setup failed: cannot read the CA file " + trust.ca_file + ": " + SslErrorText(),
                     ErrorKind::kTls);
  }
  ssl_ = SSL_new(ctx_);
  if (!ssl_) return kvr::Fail("TLS setup failed: " + SslErrorText(), ErrorKind::kTls);
  SSL_set_fd(ssl_, fd_);
  // Without these the chain would be verified but not the name in it:
  // a failure to set them up refuses the connection.
  bool named;
  if (platform::IsIpAddress(host)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1;
  } else {
    named = SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1 && SSL_set1_host(ssl_, host.c_str()) == 1;
  }
  if (!named)
    return kvr::Fail("TLS setup failed: cannot verify the name " + host + ": " + SslErrorText(),
                     ErrorKind::kTls);
  SigpipeGuard guard;
  while (true) {
    // SSL_get_error also looks at the thread's error queue, so an old entry would make a mere wait
    // look like a failure.
    ERR_clear_error();
    int rc = SSL_connect(ssl_);
    if (rc == 1) return {};
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // TLS may need to read while it is writing and the other way round, so the wait follows what
      // OpenSSL asked for.
      if (auto w = Wait(err == SSL_ERROR_WANT_WRITE, deadline, "the TLS handshake"); !w) return w;
      continue;
    }
    // A rejected certificate is named first, as it says more than the general handshake error.
    long verify = SSL_get_verify_result(ssl_);
    std::string text = "TLS handshake with " + host + " failed: ";
    if (verify != X509_V_OK) {
      text += std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    } else if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
      text += "connection closed";
      ERR_clear_error();
    } else {
      text += SslErrorText();
    }
    return kvr::Fail(text, ErrorKind::kTls);
  }
}

Result<std::size_t> Transport::Read(char* buf, std::size_t n, std::optional<Clock::time_point> deadline,
                                    const std::function<void()>& before_wait) {
  if (!reads_ || !reads_->Limited()) return ReadSome(buf, n, deadline, before_wait);
  // Bytes are counted once they are read: the next read waits until the
  // stream has room for them again.
  auto got = ReadSome(buf, std::min(n, reads_->Piece()), deadline, before_wait);
  // The slot is booked for the bytes that really came, not for the size asked for, and a failed
  // read books nothing.
  if (got) reads_->Pace(*got);
  return got;
}

Result<std::size_t> Transport::ReadSome(char* buf, std::size_t n, std::optional<Clock::time_point> deadline,
                                        const std::function<void()>& before_wait) {
  if (fd_ < 0) return kvr::Fail("connection is closed", ErrorKind::kConnection);
  std::optional<SigpipeGuard> guard;
  // SSL_read can write too, for instance to send an alert, so reads need the guard as well.
  if (ssl_) guard.emplace();
  bool waited = false;
  auto wait = [&](bool for_write) {
    if (!waited && before_wait) before_wait();
    waited = true;
    return Wait(for_write, deadline, "the server");
  };
  while (true) {
    if (ssl_) {
      ERR_clear_error();
      // Tried before waiting, because OpenSSL may already hold decrypted bytes that the socket no
      // longer shows as readable. The cap keeps the length within an int.
      int rc = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      if (rc > 0) return static_cast<std::size_t>(rc);
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto w = wait(err == SSL_ERROR_WANT_WRITE); !w) return std::unexpected(w.error());
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL) {
        ERR_clear_error();
        return kvr::Fail("connection closed by the server", ErrorKind::kConnection);
      }
      return kvr::Fail("TLS read failed: " + SslErrorText(), ErrorKind::kConnection);
    }
    platform::SocketIo io = platform::ReceiveSome(fd_, buf, n);
    using Status = platform::SocketIo::Status;
    if (io.status == Status::kDone) return io.bytes;
    if (io.status == Status::kClosed)
      return kvr::Fail("connection closed by the server", ErrorKind::kConnection);
    if (io.status == Status::kWouldBlock) {
      if (auto w = wait(false); !w) return std::unexpected(w.error());
      continue;
    }
    if (io.status == Status::kInterrupted) continue;
    return kvr::Fail("read failed: " + io.error, ErrorKind::kConnection);
  }
}

Result<void> Transport::Write(std::string_view bytes, std::optional<std::chrono::milliseconds> idle) {
  if (!writes_ || !writes_->Limited()) return WriteAll(bytes, idle);
  while (!bytes.empty()) {
    // Piece is asked again each round, so a new rate takes effect within a long write. At 100,000
    // bytes per second, 5,000 bytes leave as 2,000, 2,000 and 1,000, with slots 20 ms apart.
    const std::string_view piece = bytes.substr(0, writes_->Piece());
    writes_->Pace(piece.size());
    if (auto w = WriteAll(piece, idle); !w) return w;
    bytes.remove_prefix(piece.size());
  }
  return {};
}

Result<void> Transport::WriteAll(std::string_view bytes, std::optional<std::chrono::milliseconds> idle) {
  if (fd_ < 0) return kvr::Fail("connection is closed", ErrorKind::kConnection);
  auto wait_for_room = [&](bool for_write) -> Result<void> {
    std::optional<Clock::time_point> deadline;
    // Counted from this wait and not from the start of the call, so a slow peer that keeps taking
    // data does not time out.
    if (idle) deadline = Clock::now() + *idle;
    auto w = Wait(for_write, deadline, "the server");
    if (!w && w.error().kind == ErrorKind::kTimeout) {
      return kvr::Fail("the server took no data for " + std::to_string(idle->count() / 1000) + " s",
                       ErrorKind::kTimeout);
    }
    return w;
  };
  std::optional<SigpipeGuard> guard;
  if (ssl_) guard.emplace();
  while (!bytes.empty()) {
    if (ssl_) {
      ERR_clear_error();
      int rc = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)));
      if (rc > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(rc));
        continue;
      }
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        // After the wait SSL_write must be called with the same data again; `bytes` is unchanged
        // here, so the loop does that.
        if (auto w = wait_for_room(err == SSL_ERROR_WANT_WRITE); !w) return w;
        continue;
      }
      ERR_clear_error();
      return kvr::Fail("TLS write failed", ErrorKind::kConnection);
    }
    platform::SocketIo io = platform::SendSome(fd_, bytes);
    using Status = platform::SocketIo::Status;
    if (io.status == Status::kDone) {
      bytes.remove_prefix(io.bytes);
      continue;
    }
    if (io.status == Status::kWouldBlock) {
      if (auto w = wait_for_room(true); !w) return w;
      continue;
    }
    if (io.status == Status::kInterrupted) continue;
    return kvr::Fail("write failed: " + io.error, ErrorKind::kConnection);
  }
  return {};
}

}  // namespace kvr::imap
