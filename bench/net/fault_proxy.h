// A TCP forwarder on loopback that breaks connections the way a bad network
// does, for chaos runs of the migration: it listens on 127.0.0.1 and passes
// every accepted connection on to 127.0.0.1:target_port, and decides per
// connection, from a seed and the connection's number, what goes wrong:
//
//   drop   after `at` bytes (both ways together) both sides are closed
//   stall  after `at` bytes one way (chosen at random) forwards nothing more
//          and the connection is held open, until a side closes it or the
//          proxy stops; the other way keeps forwarding
//   slow   every chunk is held back by a delay (one way), so that the
//          connection sees a longer round trip
//   none   every byte passes unchanged
//
// The plan of connection n depends only on the seed and n (PlanConnection),
// so the same seed gives the same decisions; which client gets connection n
// depends on the order in which clients connect. Fault points land anywhere:
// in the greeting, the login, a FETCH, an APPEND or between two commands.
//
// Threads: one acceptor per proxy and one thread per connection, which
// serves both ways with poll on non-blocking sockets (a peer that does not
// read never keeps the other way from moving). Finished connections are
// reaped by the acceptor; Stop ends every connection, stalled ones too.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

namespace kvr::bench {

enum class Fault { kNone, kDrop, kStall, kSlow };
enum class Way { kToTarget, kToClient };

// Both ends included.
struct ByteRange {
  std::uint64_t min = 0;
  std::uint64_t max = 64 * 1024;
};

struct FaultProxyOptions {
  std::uint16_t listen_port = 0;  // on 127.0.0.1; 0 = pick a free port
  std::uint16_t target_port = 0;  // on 127.0.0.1
  std::uint64_t seed = 1;
  // Chances per connection; each connection gets at most one fault, so the
  // three together are at most 1.
  double p_drop = 0;
  double p_stall = 0;
  double p_slow = 0;
  ByteRange drop_at;                         // where a drop falls, in bytes passed both ways together
  ByteRange stall_at;                        // where a stall falls, likewise
  std::chrono::microseconds slow_min{1000};  // the delay of a slow connection,
  std::chrono::microseconds slow_max{4000};  // uniformly in between (one way)
};

// What happens to one connection.
struct ConnectionPlan {
  Fault fault = Fault::kNone;
  std::uint64_t at = 0;                // kDrop, kStall: bytes passed (both ways) before it
  Way stalled = Way::kToTarget;        // kStall: the way that stops
  std::chrono::microseconds delay{0};  // kSlow: added to every chunk
  friend bool operator==(const ConnectionPlan&, const ConnectionPlan&) = default;
};

// Probabilities in 0..1 that add up to at most 1, ranges with min <= max.
Result<void> Validate(const FaultProxyOptions& options);

// The plan of connection `connection` (0 for the first one accepted): a pure
// function of the seed, the probabilities and ranges, and the number.
ConnectionPlan PlanConnection(const FaultProxyOptions& options, std::uint64_t connection);

// "drop after 1234 bytes", "stall to-client after 80 bytes", "slow 2.500 ms", "none".
std::string Describe(const ConnectionPlan& plan);

struct FaultCounters {
  std::uint64_t connections = 0;  // accepted
  std::uint64_t drops = 0;        // connections planned to be dropped,
  std::uint64_t stalls = 0;       // stalled,
  std::uint64_t slows = 0;        // slowed
  std::uint64_t dropped = 0;      // drops whose point was reached (the others ended before)
  std::uint64_t stalled = 0;      // stalls whose point was reached
  std::uint64_t bytes = 0;        // forwarded, both ways
  std::uint64_t open = 0;         // connections not ended yet (stalled ones included)
};

// "412 connections: 61 drops planned, 37 done; 40 stalls planned, 22 done;
// 19 slowed; 9876543 bytes".
std::string Describe(const FaultCounters& counters);

class FaultProxy {
 public:
  // Validates the options, binds and listens, then accepts in the
  // background. Each accepted connection is connected to the target at
  // once; when that fails the accepted connection is closed.
  static Result<std::unique_ptr<FaultProxy>> Start(FaultProxyOptions options);
  ~FaultProxy();  // Stop()
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::uint16_t port() const;
  const FaultProxyOptions& options() const;
  // A snapshot; safe to call from any thread at any time.
  FaultCounters Counters() const;
  // Closes the listener and every connection and joins every thread.
  // Idempotent.
  void Stop();

  struct Impl;

 private:
  FaultProxy() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvr::bench
