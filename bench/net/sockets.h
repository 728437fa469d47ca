// The TCP pieces both proxies and the echo server are made of: IPv4 only,
// blocking sockets with close-on-exec.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace kvr::bench {

// "what: <strerror(errno)>".
std::string Errno(const char* what);

// Turns Nagle's algorithm off on `fd`, so small writes go out at once.
void NoDelay(int fd);

// A listening socket on `host` (an IPv4 address) and `port` (0: any free
// one), with the port bound in `bound`.
Result<int> Listen(const std::string& host, std::uint16_t port, std::uint16_t& bound);

// A connected socket to `host`:`port`, with NoDelay.
Result<int> Connect(const std::string& host, std::uint16_t port);

}  // namespace kvr::bench
