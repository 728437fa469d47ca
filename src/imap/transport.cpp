#include "imap/transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "imap/errors.h"

namespace kvr::imap {
namespace {

using Clock = Transport::Clock;

int MillisLeft(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

std::string SslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool IsIpAddress(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

void EnableKeepalive(int fd) {
  int on = 1, idle = 60, interval = 10, count = 6;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// OpenSSL writes to the socket with write(), which raises SIGPIPE when the
// peer has gone. Block it on this thread while TLS runs and swallow a
// SIGPIPE that arose meanwhile, so a dropped connection is an error value.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        sigtimedwait(&set_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t set_, old_;
  bool was_pending_ = false;
};

}  // namespace

Result<std::unique_ptr<Transport>> Transport::Dial(const std::string& host, const std::string& port,
                                                   std::chrono::milliseconds timeout) {
  const std::string where = host + ":" + port;
  auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return kvr::Fail("cannot resolve " + where + ": " + gai_strerror(rc), kErrConnection);
  }
  std::string last = "no address";
  int last_code = kErrConnection;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = std::strerror(errno);
      close(fd);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = poll(&p, 1, MillisLeft(deadline));
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      close(fd);
      last = "connection timed out";
      last_code = kErrTimeout;
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (n < 0 || err != 0) {
      last = std::strerror(n < 0 ? errno : err);
      close(fd);
      continue;
    }
    freeaddrinfo(res);
    EnableKeepalive(fd);
    return std::unique_ptr<Transport>(new Transport(fd));
  }
  freeaddrinfo(res);
  return kvr::Fail("cannot connect to " + where + ": " + last, last_code);
}

Transport::~Transport() { Close(); }

void Transport::Close() {
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (ctx_) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

Result<void> Transport::Wait(bool for_write, std::optional<Clock::time_point> deadline,
                             const char* what) {
  pollfd p{fd_, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  while (true) {
    int n = poll(&p, 1, MillisLeft(deadline));
    if (n > 0) return {};
    if (n == 0) return kvr::Fail(std::string("timed out waiting for ") + what, kErrTimeout);
    if (errno != EINTR) return kvr::Fail(std::string("poll: ") + std::strerror(errno), kErrConnection);
  }
}

Result<void> Transport::StartTls(const std::string& host, std::optional<Clock::time_point> deadline) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) return kvr::Fail("TLS setup failed: " + SslErrorText(), kErrTls);
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx_) != 1) {
    return kvr::Fail("TLS setup failed: " + SslErrorText(), kErrTls);
  }
  ssl_ = SSL_new(ctx_);
  if (!ssl_) return kvr::Fail("TLS setup failed: " + SslErrorText(), kErrTls);
  SSL_set_fd(ssl_, fd_);
  // Without these the chain would be verified but not the name in it:
  // a failure to set them up refuses the connection.
  bool named;
  if (IsIpAddress(host)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1;
  } else {
    named = SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1 && SSL_set1_host(ssl_, host.c_str()) == 1;
  }
  if (!named) return kvr::Fail("TLS setup failed: cannot verify the name " + host + ": " + SslErrorText(), kErrTls);
  SigpipeGuard guard;
  while (true) {
    ERR_clear_error();
    int rc = SSL_connect(ssl_);
    if (rc == 1) return {};
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto w = Wait(err == SSL_ERROR_WANT_WRITE, deadline, "the TLS handshake"); !w) return w;
      continue;
    }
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
    return kvr::Fail(text, kErrTls);
  }
}

Result<std::size_t> Transport::Read(char* buf, std::size_t n, std::optional<Clock::time_point> deadline) {
  if (fd_ < 0) return kvr::Fail("connection is closed", kErrConnection);
  std::optional<SigpipeGuard> guard;
  if (ssl_) guard.emplace();
  while (true) {
    if (ssl_) {
      ERR_clear_error();
      int rc = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      if (rc > 0) return static_cast<std::size_t>(rc);
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto w = Wait(err == SSL_ERROR_WANT_WRITE, deadline, "the server"); !w) return std::unexpected(w.error());
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL) {
        ERR_clear_error();
        return kvr::Fail("connection closed by the server", kErrConnection);
      }
      return kvr::Fail("TLS read failed: " + SslErrorText(), kErrConnection);
    }
    ssize_t rc = recv(fd_, buf, n, 0);
    if (rc > 0) return static_cast<std::size_t>(rc);
    if (rc == 0) return kvr::Fail("connection closed by the server", kErrConnection);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = Wait(false, deadline, "the server"); !w) return std::unexpected(w.error());
      continue;
    }
    if (errno == EINTR) continue;
    return kvr::Fail(std::string("read failed: ") + std::strerror(errno), kErrConnection);
  }
}

Result<void> Transport::Write(std::string_view bytes, std::optional<std::chrono::milliseconds> idle) {
  if (fd_ < 0) return kvr::Fail("connection is closed", kErrConnection);
  auto wait_for_room = [&](bool for_write) -> Result<void> {
    std::optional<Clock::time_point> deadline;
    if (idle) deadline = Clock::now() + *idle;
    auto w = Wait(for_write, deadline, "the server");
    if (!w && w.error().code == kErrTimeout) {
      return kvr::Fail("the server took no data for " + std::to_string(idle->count() / 1000) + " s",
                       kErrTimeout);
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
        if (auto w = wait_for_room(err == SSL_ERROR_WANT_WRITE); !w) return w;
        continue;
      }
      ERR_clear_error();
      return kvr::Fail("TLS write failed", kErrConnection);
    }
    ssize_t rc = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (rc > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(rc));
      continue;
    }
    if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto w = wait_for_room(true); !w) return w;
      continue;
    }
    if (rc < 0 && errno == EINTR) continue;
    return kvr::Fail(std::string("write failed: ") + std::strerror(errno), kErrConnection);
  }
  return {};
}

}  // namespace kvr::imap
