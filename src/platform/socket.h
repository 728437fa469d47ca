// TCP stream sockets, non-blocking, with deadlines on every wait. The
// socket is a plain descriptor so that a TLS library can run on top of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kvr::platform {

using SocketClock = std::chrono::steady_clock;

// Resolves `host` and connects to the first of its addresses that answers
// before `deadline`; the socket is non-blocking and close-on-exec, with TCP
// keepalive (idle 60 s, 10 s interval, 6 probes) and TCP_NODELAY set.
// `receive_buffer`, when not 0, is the socket's receive buffer (SO_RCVBUF,
// set before connecting): how much the peer may send ahead of the reader.
// Errors: "cannot resolve HOST:PORT: <resolver text>", "cannot connect to
// HOST:PORT: <system text | no address>" (ErrorKind::kConnection), "cannot
// connect to HOST:PORT: connection timed out" (ErrorKind::kTimeout).
Result<int> DialTcp(const std::string& host, const std::string& port, SocketClock::time_point deadline,
                    std::size_t receive_buffer = 0);

// Closes the socket.
void CloseSocket(int fd);

// Waits until `fd` is readable (or writable) or `deadline` passes; no
// deadline waits for ever. Retries interrupted waits. False on timeout;
// the error is "poll: <system text>".
Result<bool> WaitSocket(int fd, bool for_write, std::optional<SocketClock::time_point> deadline);

// The outcome of one receive or send.
struct SocketIo {
  enum class Status { kDone, kClosed, kWouldBlock, kInterrupted, kError };
  Status status = Status::kDone;
  std::size_t bytes = 0;  // with kDone
  std::string error;      // the system's text, with kError
};

// One recv() into `buf`: kDone with at least one byte, kClosed at the end
// of the stream.
SocketIo ReceiveSome(int fd, char* buf, std::size_t n);
// One send() of a prefix of `bytes` without raising SIGPIPE.
SocketIo SendSome(int fd, std::string_view bytes);

// Whether `host` is a literal IPv4 or IPv6 address.
bool IsIpAddress(const std::string& host);

}  // namespace kvr::platform
