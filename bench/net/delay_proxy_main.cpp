// The delay proxy as a program, for trying a program by hand over a link
// with a given round trip:
//
//   delay-proxy --rtt 5 --target 143 [--target-host 127.0.0.1] [--port 10143]
//   delay-proxy --rtt 5 --check
//
// The first form forwards until interrupted; the second runs the ping-pong
// check of the delay and exits with status 1 when it is out of tolerance.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <string>

#include "net/delay_proxy.h"

int main(int argc, char** argv) {
  double rtt_ms = 0;
  int target_port = 0;
  int port = 0;
  std::string target_host = "127.0.0.1";
  bool check = false;
  int samples = 20;
  CLI::App app{"TCP forwarder with a fixed added round trip"};
  app.add_option("--rtt", rtt_ms, "Added round trip in milliseconds (half of it per direction)")->required();
  app.add_option("--target", target_port, "Port to forward to");
  app.add_option("--target-host", target_host, "IPv4 address to forward to");
  app.add_option("--port", port, "Port to listen on (0: pick one)");
  app.add_flag("--check", check, "Measure the round trip through a proxy to an echo server and exit");
  app.add_option("--samples", samples, "Ping-pong exchanges of the check");
  CLI11_PARSE(app, argc, argv);

  const auto one_way = std::chrono::microseconds(static_cast<long long>(rtt_ms * 500.0));
  if (check) {
    auto result = kvr::bench::CheckDelay(one_way, samples);
    if (!result) {
      std::fprintf(stderr, "delay-proxy: %s\n", result.error().message.c_str());
      return 1;
    }
    std::printf("%s\n", kvr::bench::Describe(*result).c_str());
    return result->ok ? 0 : 1;
  }
  if (target_port <= 0 || target_port > 65535 || port < 0 || port > 65535) {
    std::fprintf(stderr, "delay-proxy: --target PORT is needed (and ports are 1..65535)\n");
    return 2;
  }
  kvr::bench::DelayProxyOptions o;
  o.listen_port = static_cast<std::uint16_t>(port);
  o.target_host = target_host;
  o.target_port = static_cast<std::uint16_t>(target_port);
  o.one_way = one_way;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the proxy's threads inherit the mask
  auto proxy = kvr::bench::DelayProxy::Start(o);
  if (!proxy) {
    std::fprintf(stderr, "delay-proxy: %s\n", proxy.error().message.c_str());
    return 1;
  }
  std::printf("delay-proxy: 127.0.0.1:%u -> %s:%d, added round trip %.3f ms\n", (*proxy)->port(),
              target_host.c_str(), target_port, rtt_ms);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (*proxy)->Stop();
  return 0;
}
