// The delay proxy passes every byte, in order, on the connection it came
// from, in both directions at once, also while its reader pauses for a full
// queue; it passes the end of a stream on; it closes a connection whose
// target cannot be reached; and Stop ends open connections. No timing is
// asserted here: bench_e2e_latency prints the ping-pong check of the delay.
#include "net/delay_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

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

// A port on which nothing listens (bound once, then closed).
std::uint16_t ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

std::string Pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7919 + seed) % 251);
  return s;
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

struct Link {
  std::unique_ptr<EchoServer> echo;
  std::unique_ptr<DelayProxy> proxy;
};

Link Start(std::chrono::microseconds one_way, std::size_t max_queued = std::size_t{256} << 20) {
  Link s;
  auto echo = EchoServer::Start();
  EXPECT_TRUE(echo.has_value());
  s.echo = std::move(*echo);
  DelayProxyOptions o;
  o.target_port = s.echo->port();
  o.one_way = one_way;
  o.max_queued = max_queued;
  auto proxy = DelayProxy::Start(o);
  EXPECT_TRUE(proxy.has_value());
  s.proxy = std::move(*proxy);
  return s;
}

TEST(DelayProxy, PassesEveryByteInOrderBothWaysAndTheEndOfTheStream) {
  for (auto one_way : {0us, 500us}) {
    Link s = Start(one_way);
    const std::string data = Pattern(8u << 20, 1);
    const std::string back = EchoThrough(s.proxy->port(), data);
    EXPECT_EQ(back.size(), data.size()) << "one way " << one_way.count() << " us";
    EXPECT_TRUE(back == data) << "one way " << one_way.count() << " us";
  }
}

TEST(DelayProxy, KeepsEveryByteWhileItsReaderPausesForAFullQueue) {
  Link s = Start(2000us, 4096);
  const std::string data = Pattern(2u << 20, 2);
  EXPECT_TRUE(EchoThrough(s.proxy->port(), data) == data);
}

TEST(DelayProxy, KeepsTheBytesOfEachConnectionApart) {
  Link s = Start(1000us);
  std::vector<std::string> back(8);
  std::vector<std::thread> clients;
  for (unsigned i = 0; i < back.size(); ++i) {
    clients.emplace_back([&, i] { back[i] = EchoThrough(s.proxy->port(), Pattern(300000 + i, i)); });
  }
  for (auto& t : clients) t.join();
  for (unsigned i = 0; i < back.size(); ++i)
    EXPECT_TRUE(back[i] == Pattern(300000 + i, i)) << "connection " << i;
  EXPECT_EQ(s.proxy->Connections(), back.size());
}

TEST(DelayProxy, ClosesAConnectionWhoseTargetCannotBeReached) {
  DelayProxyOptions o;
  o.target_port = ClosedPort();
  auto proxy = DelayProxy::Start(o);
  ASSERT_TRUE(proxy.has_value());
  int fd = ConnectTo((*proxy)->port());
  ASSERT_GE(fd, 0);
  char c;
  EXPECT_LE(recv(fd, &c, 1, 0), 0);
  close(fd);
}

TEST(DelayProxy, StopEndsOpenConnections) {
  Link s = Start(1000us);
  int fd = ConnectTo(s.proxy->port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, "x", 1, MSG_NOSIGNAL), 1);
  char c = 0;
  ASSERT_EQ(recv(fd, &c, 1, 0), 1);
  EXPECT_EQ(c, 'x');
  s.proxy->Stop();
  EXPECT_LE(recv(fd, &c, 1, 0), 0);
  close(fd);
}

TEST(DelayProxy, PingPongCountsItsExchangesAndTheCheckReportsTheRequest) {
  auto check = CheckDelay(1500us, 5);
  ASSERT_TRUE(check.has_value()) << check.error().message;
  EXPECT_EQ(check->requested_ms, 3.0);
  EXPECT_EQ(check->proxied.samples, 5);
  EXPECT_EQ(check->direct.samples, 5);
  EXPECT_LE(check->proxied.min_ms, check->proxied.median_ms);
  EXPECT_LE(check->proxied.median_ms, check->proxied.max_ms);
  EXPECT_NE(Describe(*check).find("requested 3.000 ms"), std::string::npos);
}

}  // namespace
}  // namespace kvr::bench
