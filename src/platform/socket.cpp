/*
 * Opens TCP connections and moves bytes over non-blocking descriptors, with poll doing the
 * waiting. DialTcp resolves the host and tries its addresses in turn against one shared deadline;
 * the caller then owns the returned descriptor and gives it up with CloseSocket. ReceiveSome and
 * SendSome each make one system call and classify its result, so a caller that gets kWouldBlock
 * can use WaitSocket before trying again.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kvr::platform {
namespace {

// Gives the timeout for poll: -1 waits without limit, 0 returns at once. Recomputed before each
// poll, so an interrupted wait does not start the full time again.
int MillisLeft(std::optional<SocketClock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SocketClock::now());
  if (left.count() <= 0) return 0;
  // The cap keeps a far deadline from overflowing int.
  return static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

void EnableKeepalive(int fd) {
  int on = 1, idle = 60, interval = 10, count = 6;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

Result<int> DialTcp(const std::string& host, const std::string& port, SocketClock::time_point deadline,
                    std::size_t receive_buffer) {
  const std::string where = host + ":" + port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return Fail("cannot resolve " + where + ": " + gai_strerror(rc), ErrorKind::kConnection);
  }
  std::string last = "no address";
  ErrorKind last_kind = ErrorKind::kConnection;
  // An address that fails leaves its error text in `last` and the next one is tried, so the final
  // message names the latest failure.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    if (receive_buffer != 0) {
      const int size = static_cast<int>(std::min<std::size_t>(receive_buffer, 1 << 30));
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    // A non-blocking connect normally reports EINPROGRESS; the poll below waits for its result.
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
    // The deadline covers all addresses together, so once it has passed there is no time left for
    // the remaining ones.
    if (n == 0) {
      close(fd);
      last = "connection timed out";
      last_kind = ErrorKind::kTimeout;
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // A refused connection also wakes the poll, so SO_ERROR is what tells success (0) from
    // failure.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (n < 0 || err != 0) {
      last = std::strerror(n < 0 ? errno : err);
      close(fd);
      continue;
    }
    freeaddrinfo(res);
    EnableKeepalive(fd);
    return fd;
  }
  freeaddrinfo(res);
  return Fail("cannot connect to " + where + ": " + last, last_kind);
}

void CloseSocket(int fd) { close(fd); }

Result<bool> WaitSocket(int fd, bool for_write, std::optional<SocketClock::time_point> deadline) {
  pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  while (true) {
    int n = poll(&p, 1, MillisLeft(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return Fail(std::string("poll: ") + std::strerror(errno));
  }
}

namespace {

// Reads errno, so it must run straight after the system call, with nothing in between that could
// change it.
SocketIo Outcome(ssize_t rc) {
  if (rc > 0) return SocketIo{SocketIo::Status::kDone, static_cast<std::size_t>(rc), {}};
  if (rc == 0) return SocketIo{SocketIo::Status::kClosed, 0, {}};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return SocketIo{SocketIo::Status::kWouldBlock, 0, {}};
  if (errno == EINTR) return SocketIo{SocketIo::Status::kInterrupted, 0, {}};
  return SocketIo{SocketIo::Status::kError, 0, std::strerror(errno)};
}

}  // namespace

SocketIo ReceiveSome(int fd, char* buf, std::size_t n) { return Outcome(recv(fd, buf, n, 0)); }

SocketIo SendSome(int fd, std::string_view bytes) {
  ssize_t rc = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // send() returns 0 only for an empty buffer; report it as the error the
  // caller would see from errno.
  if (rc == 0) return SocketIo{SocketIo::Status::kError, 0, std::strerror(errno)};
  return Outcome(rc);
}

bool IsIpAddress(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  // inet_pton returns 1 only for a well-formed address, so host names give false without any
  // lookup.
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace kvr::platform
