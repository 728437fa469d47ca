/*
 * Opens listening and connected TCP sockets; the caller owns the returned descriptor and must
 * close it. Listen and Connect both parse the address first, so a bad host fails before a
 * descriptor exists, and after a later failure they close it themselves.
 */
#include "net/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvr::bench {
namespace {

Result<sockaddr_in> Address(const std::string& host, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return Fail("not an IPv4 address: " + host);
  return sa;
}

}  // namespace

// Reads errno when called, so call it right after the failure.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void NoDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Result<int> Listen(const std::string& host, std::uint16_t port, std::uint16_t& bound) {
  auto sa = Address(host, port);
  if (!sa) return std::unexpected(sa.error());
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errno("socket"));
  int on = 1;
  // Must precede bind, so that a restart can reuse a port with old connections in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&*sa), sizeof *sa) != 0 || listen(fd, 256) != 0) {
    // Built before close, which may change errno.
    std::string e = Errno("bind/listen");
    close(fd);
    return Fail(e);
  }
  socklen_t len = sizeof *sa;
  // Overwrites `sa` with the actual address, so port 0 becomes the port the kernel picked.
  getsockname(fd, reinterpret_cast<sockaddr*>(&*sa), &len);
  bound = ntohs(sa->sin_port);
  return fd;
}

Result<int> Connect(const std::string& host, std::uint16_t port) {
  auto sa = Address(host, port);
  if (!sa) return std::unexpected(sa.error());
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errno("socket"));
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&*sa), sizeof *sa);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    std::string e = Errno("connect");
    close(fd);
    return Fail(e);
  }
  NoDelay(fd);
  return fd;
}

}  // namespace kvr::bench
