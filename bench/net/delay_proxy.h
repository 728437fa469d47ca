// A TCP forwarder that adds a fixed delay to each direction of every
// connection, so that programs talking over loopback see a link with a given
// round trip (round trip = 2 x one_way). Each chunk of bytes read from one
// side is written to the other side `one_way` after it was read; chunks keep
// their order, and reading goes on while earlier chunks wait, so the delay
// does not limit the bandwidth. End of stream is passed on the same way
// (a half close after the bytes before it).
//
// Threads: one acceptor per proxy and one thread per connection, which
// serves both directions with ppoll (one wake-up per event, timers to the
// nanosecond, minimal timer slack) and, where the process may, at the lowest
// real-time priority, so that the delay stays what was asked for on a busy
// machine. Finished connections are reaped by the acceptor.
//
// Also here: an echo server and a ping-pong client, used to check that a
// proxy adds the round trip it was asked for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

namespace kvr::bench {

struct DelayProxyOptions {
  std::string listen = "127.0.0.1";
  std::uint16_t listen_port = 0;          // 0 = pick a free port
  std::string target_host = "127.0.0.1";  // an IPv4 address
  std::uint16_t target_port = 0;
  std::chrono::microseconds one_way{0};  // added to each direction
  // Bytes waiting for their release time, per direction, beyond which the
  // reader pauses. A bound on memory, far above what a delay of up to a few
  // hundred milliseconds holds at loopback rates in the benchmarks; not a
  // rate limit.
  std::size_t max_queued = std::size_t{256} << 20;
  // Run the connection threads at real-time priority (SCHED_FIFO 1) when
  // the process is allowed to; otherwise at normal priority.
  bool realtime = true;
  // When not 0, the send buffer (SO_SNDBUF) of each accepted connection:
  // what the proxy has passed on then waits little in the kernel before the
  // client takes it, so BytesToClient follows the client's reading.
  std::size_t client_send_buffer = 0;
};

class DelayProxy {
 public:
  // Binds and listens, then accepts in the background. Each accepted
  // connection is connected to the target at once; when that fails the
  // accepted connection is closed.
  static Result<std::unique_ptr<DelayProxy>> Start(DelayProxyOptions options);
  ~DelayProxy();  // Stop()
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  std::uint16_t port() const;
  // Connections accepted so far.
  std::size_t Connections() const;
  // Whether the connection threads run at real-time priority.
  bool Realtime() const;
  // Bytes passed on so far, over every connection: to the target, and back
  // to the clients.
  std::uint64_t BytesToTarget() const;
  std::uint64_t BytesToClient() const;
  // Closes the listener and every connection (bytes still waiting are
  // dropped) and joins every thread. Idempotent.
  void Stop();

  struct Impl;

 private:
  DelayProxy() = default;
  std::unique_ptr<Impl> impl_;
};

// Answers every byte it receives with the same byte, on any number of
// connections, until stopped.
class EchoServer {
 public:
  static Result<std::unique_ptr<EchoServer>> Start();
  ~EchoServer();  // Stop()
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  std::uint16_t port() const;
  void Stop();

  struct Impl;

 private:
  EchoServer() = default;
  std::unique_ptr<Impl> impl_;
};

struct RoundTrips {
  int samples = 0;
  double median_ms = 0;
  double min_ms = 0;
  double max_ms = 0;
};

// Connects to 127.0.0.1:`port` (an echo server, or a proxy in front of
// one), sends `size` bytes and waits until they are all back, `samples`
// times after one unmeasured exchange; returns the times of the exchanges.
Result<RoundTrips> PingPong(std::uint16_t port, int samples, std::size_t size = 64);

// The ping-pong check of a delay: an echo server, a proxy with `one_way` in
// front of it, PingPong directly and through the proxy.
struct DelayCheck {
  double requested_ms = 0;  // 2 x one_way
  RoundTrips direct;        // the echo server without the proxy
  RoundTrips proxied;       // through the proxy
  bool realtime = false;    // the proxy's threads ran at real-time priority
  // |proxied median - requested| <= tolerance_ms
  double tolerance_ms = 0;
  bool ok = false;
};
Result<DelayCheck> CheckDelay(std::chrono::microseconds one_way, int samples = 20);

// "requested 5.000 ms, measured 5.081 ms (median of 20, 5.034..5.420), direct
// 0.041 ms, real-time: ok (+-0.550 ms)" (or "...: OUT OF TOLERANCE ...").
std::string Describe(const DelayCheck& check);

}  // namespace kvr::bench
