// The fault proxy decides each connection's fate from the seed and the
// connection's number alone, and then does exactly that: a drop closes the
// connection once its byte count has passed, a stall forwards nothing more
// one way but keeps the connection open (until the client closes it or the
// proxy stops), a slow or
// an untouched connection passes every byte unchanged. Driven by an echo
// server one byte at a time, so that the bytes passed both ways are known
// at every moment. No timing is asserted: a short wait only stands for
// "nothing more arrives" where nothing may.
#include "net/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/delay_proxy.h"

namespace kvr::bench {
namespace {

using namespace std::chrono_literals;

int ConnectTo(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

FaultProxyOptions Chaotic(std::uint64_t seed) {
  FaultProxyOptions o;
  o.target_port = 1;
  o.seed = seed;
  o.p_drop = 0.15;
  o.p_stall = 0.10;
  o.p_slow = 0.05;
  o.drop_at = {100, 5000};
  o.stall_at = {0, 70000};
  o.slow_min = 500us;
  o.slow_max = 3000us;
  return o;
}

TEST(FaultProxy, PlansDependOnlyOnTheSeedAndTheConnectionNumber) {
  const FaultProxyOptions o = Chaotic(7);
  constexpr int kConnections = 20000;
  std::map<Fault, int> kinds;
  std::map<Way, int> ways;
  for (int n = 0; n < kConnections; ++n) {
    const ConnectionPlan plan = PlanConnection(o, n);
    ASSERT_TRUE(plan == PlanConnection(Chaotic(7), n)) << n << ": " << Describe(plan);
    ++kinds[plan.fault];
    if (plan.fault == Fault::kDrop) {
      EXPECT_GE(plan.at, o.drop_at.min);
      EXPECT_LE(plan.at, o.drop_at.max);
    }
    if (plan.fault == Fault::kStall) {
      EXPECT_LE(plan.at, o.stall_at.max);
      ++ways[plan.stalled];
    }
    if (plan.fault == Fault::kSlow) {
      EXPECT_GE(plan.delay.count(), o.slow_min.count());
      EXPECT_LE(plan.delay.count(), o.slow_max.count());
    }
  }
  // The shares follow the probabilities (a fixed seed: this cannot flake).
  const std::map<Fault, double> expected = {
      {Fault::kDrop, 0.15}, {Fault::kStall, 0.10}, {Fault::kSlow, 0.05}, {Fault::kNone, 0.70}};
  for (const auto& [fault, share] : expected) {
    EXPECT_NEAR(kinds[fault] / double(kConnections), share, 0.01) << Describe(ConnectionPlan{fault});
  }
  EXPECT_NEAR(ways[Way::kToClient], ways[Way::kToTarget], 0.1 * kinds[Fault::kStall]);

  // Another seed is another run.
  int differ = 0;
  for (int n = 0; n < 100; ++n) differ += PlanConnection(Chaotic(8), n) == PlanConnection(o, n) ? 0 : 1;
  EXPECT_GT(differ, 10);
  // A fault kind turned off leaves the points of the others where they were.
  FaultProxyOptions no_stalls = o;
  no_stalls.p_stall = 0;
  for (int n = 0; n < 1000; ++n) {
    const ConnectionPlan plan = PlanConnection(o, n);
    if (plan.fault == Fault::kDrop) {
      EXPECT_EQ(Describe(PlanConnection(no_stalls, n)), Describe(plan)) << n;
    }
  }
}

TEST(FaultProxy, RefusesOptionsThatMakeNoSense) {
  struct Case {
    const char* name;
    void (*change)(FaultProxyOptions&);
  };
  const Case cases[] = {
      {"probability above 1", [](FaultProxyOptions& o) { o.p_drop = 1.5; }},
      {"negative probability", [](FaultProxyOptions& o) { o.p_slow = -0.1; }},
      {"probabilities above 1 together", [](FaultProxyOptions& o) { o.p_drop = o.p_stall = o.p_slow = 0.4; }},
      {"drop range backwards",
       [](FaultProxyOptions& o) {
         o.drop_at = {10, 9};
       }},
      {"stall range backwards",
       [](FaultProxyOptions& o) {
         o.stall_at = {10, 9};
       }},
      {"delay range backwards", [](FaultProxyOptions& o) { o.slow_min = 5ms; }},
      {"no target", [](FaultProxyOptions& o) { o.target_port = 0; }},
  };
  EXPECT_TRUE(Validate(Chaotic(1)).has_value());
  for (const Case& c : cases) {
    FaultProxyOptions o = Chaotic(1);
    c.change(o);
    EXPECT_FALSE(Validate(o).has_value()) << c.name;
    EXPECT_FALSE(FaultProxy::Start(o).has_value()) << c.name;
  }
}

struct Link {
  std::unique_ptr<EchoServer> echo;
  std::unique_ptr<FaultProxy> proxy;
};

Link Start(FaultProxyOptions o) {
  Link s;
  auto echo = EchoServer::Start();
  EXPECT_TRUE(echo.has_value());
  s.echo = std::move(*echo);
  o.target_port = s.echo->port();
  auto proxy = FaultProxy::Start(o);
  EXPECT_TRUE(proxy.has_value()) << proxy.error().message;
  s.proxy = std::move(*proxy);
  return s;
}

enum class End { kComplete, kClosed, kSilent };

const char* Name(End e) {
  switch (e) {
    case End::kComplete:
      return "complete";
    case End::kClosed:
      return "closed";
    case End::kSilent:
      return "silent, still open";
  }
  return "?";
}

struct Exchange {
  std::string back;
  End end = End::kComplete;
};

// Sends `data` one byte at a time, each after the echo of the one before,
// so that the proxy has passed exactly 2k bytes when the k-th echo is back.
// Waits long for an echo, except, when the connection should stall, for the
// one after `expected` bytes: there a short silence is taken as the end of
// the exchange, and a byte arriving anyway shows as one byte too many.
Exchange PingPongBytes(int fd, const std::string& data, std::size_t expected, bool stalls) {
  Exchange x;
  for (char c : data) {
    if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
      x.end = End::kClosed;
      return x;
    }
    pollfd p{fd, POLLIN, 0};
    const int wait_ms = stalls && x.back.size() == expected ? 200 : 20000;
    if (poll(&p, 1, wait_ms) == 0) {
      x.end = End::kSilent;
      return x;
    }
    char in = 0;
    if (recv(fd, &in, 1, 0) != 1) {
      x.end = End::kClosed;
      return x;
    }
    x.back += in;
  }
  return x;
}

TEST(FaultProxy, EachConnectionFollowsItsPlan) {
  FaultProxyOptions o;
  o.seed = 11;
  o.p_drop = 0.35;
  o.p_stall = 0.25;
  o.p_slow = 0.2;
  o.drop_at = {0, 200};
  o.stall_at = {0, 200};
  o.slow_min = 100us;
  o.slow_max = 300us;
  Link s = Start(o);
  const std::string data(110, 'x');  // 220 bytes both ways: every fault point is reached
  std::map<Fault, int> seen;
  std::vector<int> open;
  constexpr int kConnections = 16;
  for (int n = 0; n < kConnections; ++n) {
    const ConnectionPlan plan = PlanConnection(o, n);
    ++seen[plan.fault];
    // What comes back in the lock-step exchange: with `at` bytes passed the
    // client has floor(at/2) echoes; a stall of the way to the target at an
    // odd count has let the last byte reach the server, whose echo passes.
    std::size_t expected = data.size();
    End end = End::kComplete;
    if (plan.fault == Fault::kDrop) {
      expected = plan.at / 2;
      end = End::kClosed;
    }
    if (plan.fault == Fault::kStall) {
      expected = plan.stalled == Way::kToTarget ? (plan.at + 1) / 2 : plan.at / 2;
      end = End::kSilent;
    }
    int fd = ConnectTo(s.proxy->port());
    ASSERT_GE(fd, 0);
    Exchange x = PingPongBytes(fd, data, expected, end == End::kSilent);
    EXPECT_EQ(x.back, data.substr(0, expected)) << "connection " << n << ": " << Describe(plan);
    EXPECT_EQ(Name(x.end), Name(end)) << "connection " << n << ": " << Describe(plan);
    if (plan.fault == Fault::kStall) {
      open.push_back(fd);  // the proxy holds it as long as this side does
    } else {
      close(fd);
    }
  }
  for (Fault f : {Fault::kNone, Fault::kDrop, Fault::kStall, Fault::kSlow}) {
    EXPECT_GT(seen[f], 0) << "seed 11 should plan every kind: " << Describe(ConnectionPlan{f});
  }
  const FaultCounters counters = s.proxy->Counters();
  EXPECT_EQ(counters.connections, static_cast<std::uint64_t>(kConnections));
  EXPECT_EQ(counters.drops, static_cast<std::uint64_t>(seen[Fault::kDrop]));
  EXPECT_EQ(counters.dropped, counters.drops);
  EXPECT_EQ(counters.stalls, static_cast<std::uint64_t>(seen[Fault::kStall]));
  EXPECT_EQ(counters.stalled, counters.stalls);
  EXPECT_EQ(counters.slows, static_cast<std::uint64_t>(seen[Fault::kSlow]));

  // The stalled connections stay open as long as their clients keep them;
  // the proxy lets go of one once its client gives up on it. (Waited for
  // with a generous bound that only a leak reaches.)
  auto open_once_settled = [&](std::size_t n) {
    for (int k = 0; k < 2000 && s.proxy->Counters().open > n; ++k) std::this_thread::sleep_for(10ms);
    return s.proxy->Counters().open;
  };
  ASSERT_FALSE(open.empty());
  EXPECT_EQ(open_once_settled(open.size()), open.size());
  close(open.back());
  open.pop_back();
  EXPECT_EQ(open_once_settled(open.size()), open.size());
  // Stopping the proxy ends the stalled connections it still holds.
  s.proxy->Stop();
  EXPECT_EQ(s.proxy->Counters().open, 0u);
  for (int fd : open) {
    char c;
    EXPECT_LE(recv(fd, &c, 1, 0), 0);
    close(fd);
  }
}

// Sends `data` in pieces of varying size on one thread while reading on
// this one; returns what came back up to the end of the stream, after this
// side has closed its sending half.
std::string EchoThrough(std::uint16_t port, const std::string& data) {
  int fd = ConnectTo(port);
  if (fd < 0) return "connect failed";
  std::thread writer([&] {
    std::size_t at = 0, piece = 1;
    while (at < data.size()) {
      std::size_t n = std::min(piece, data.size() - at);
      ssize_t k = send(fd, data.data() + at, n, MSG_NOSIGNAL);
      if (k <= 0) break;
      at += static_cast<std::size_t>(k);
      piece = piece * 3 % 65521 + 1;
    }
    shutdown(fd, SHUT_WR);
  });
  std::string back;
  char buf[65536];
  while (true) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    back.append(buf, static_cast<std::size_t>(n));
  }
  writer.join();
  close(fd);
  return back;
}

TEST(FaultProxy, WithoutDropsAndStallsEveryBytePassesUnchanged) {
  struct Case {
    const char* name;
    double p_slow;
  };
  for (const Case& c : {Case{"no fault", 0.0}, Case{"every connection slow", 1.0}}) {
    FaultProxyOptions o;
    o.seed = 3;
    o.p_slow = c.p_slow;
    Link s = Start(o);
    std::vector<std::string> sent(4), back(4);
    std::vector<std::thread> clients;
    for (unsigned i = 0; i < sent.size(); ++i) {
      sent[i].resize((1u << 20) + i);
      for (std::size_t k = 0; k < sent[i].size(); ++k) sent[i][k] = static_cast<char>((k * 7919 + i) % 251);
      clients.emplace_back([&, i] { back[i] = EchoThrough(s.proxy->port(), sent[i]); });
    }
    std::uint64_t total = 0;
    for (unsigned i = 0; i < sent.size(); ++i) {
      clients[i].join();
      EXPECT_EQ(back[i].size(), sent[i].size()) << c.name << ", connection " << i;
      EXPECT_TRUE(back[i] == sent[i]) << c.name << ", connection " << i;
      total += 2 * sent[i].size();
    }
    const FaultCounters counters = s.proxy->Counters();
    EXPECT_EQ(counters.connections, sent.size()) << c.name;
    EXPECT_EQ(counters.slows, c.p_slow > 0 ? sent.size() : 0u) << c.name;
    EXPECT_EQ(counters.drops + counters.stalls, 0u) << c.name;
    EXPECT_EQ(counters.bytes, total) << c.name;
  }
}

}  // namespace
}  // namespace kvr::bench
