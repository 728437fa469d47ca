// The fault proxy as a program, for trying a program by hand over a
// connection that breaks:
//
//   fault-proxy --target 143 [--port 10143] [--seed 7] [--drop 0.15] [--stall 0.1] [--slow 0.05]
//               [--at-max 65536] [--slow-min-ms 1] [--slow-max-ms 4]
//   fault-proxy --target 143 --seed 7 --drop 0.15 --plan 20
//
// The first form forwards 127.0.0.1:PORT to 127.0.0.1:TARGET until
// interrupted, then prints its counters; the second prints what would happen
// to the first 20 connections and exits.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "net/fault_proxy.h"

int main(int argc, char** argv) {
  kvr::bench::FaultProxyOptions o;
  int target_port = 0;
  int port = 0;
  std::uint64_t at_max = o.drop_at.max;
  double slow_min_ms = 1, slow_max_ms = 4;
  int plan = 0;
  CLI::App app{"TCP forwarder on loopback that drops, stalls and slows connections at random (seeded)"};
  app.add_option("--target", target_port, "Port on 127.0.0.1 to forward to")->required();
  app.add_option("--port", port, "Port on 127.0.0.1 to listen on (0: pick one)");
  app.add_option("--seed", o.seed, "Seed of the decisions (the same seed, the same plan per connection)");
  app.add_option("--drop", o.p_drop, "Chance that a connection is closed at a random point");
  app.add_option("--stall", o.p_stall, "Chance that one way of a connection stops at a random point");
  app.add_option("--slow", o.p_slow, "Chance that a connection gets an added delay per chunk");
  app.add_option("--at-max", at_max, "Drops and stalls fall within the first this many bytes (both ways)");
  app.add_option("--slow-min-ms", slow_min_ms, "Least delay of a slow connection, one way");
  app.add_option("--slow-max-ms", slow_max_ms, "Largest delay of a slow connection, one way");
  app.add_option("--plan", plan, "Print the plans of the first N connections and exit");
  CLI11_PARSE(app, argc, argv);

  if (target_port <= 0 || target_port > 65535 || port < 0 || port > 65535) {
    std::fprintf(stderr, "fault-proxy: ports are 1..65535\n");
    return 2;
  }
  o.target_port = static_cast<std::uint16_t>(target_port);
  o.listen_port = static_cast<std::uint16_t>(port);
  o.drop_at = o.stall_at = kvr::bench::ByteRange{0, at_max};
  o.slow_min = std::chrono::microseconds(static_cast<long long>(slow_min_ms * 1000));
  o.slow_max = std::chrono::microseconds(static_cast<long long>(slow_max_ms * 1000));
  if (auto valid = kvr::bench::Validate(o); !valid) {
    std::fprintf(stderr, "fault-proxy: %s\n", valid.error().message.c_str());
    return 2;
  }
  if (plan > 0) {
    for (int n = 0; n < plan; ++n) {
      std::printf("%d %s\n", n, kvr::bench::Describe(kvr::bench::PlanConnection(o, n)).c_str());
    }
    return 0;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the proxy's threads inherit the mask
  auto proxy = kvr::bench::FaultProxy::Start(o);
  if (!proxy) {
    std::fprintf(stderr, "fault-proxy: %s\n", proxy.error().message.c_str());
    return 1;
  }
  std::printf("fault-proxy: 127.0.0.1:%u -> 127.0.0.1:%d, seed %llu, drop %.3f, stall %.3f, slow %.3f\n",
              (*proxy)->port(), target_port, static_cast<unsigned long long>(o.seed), o.p_drop, o.p_stall,
              o.p_slow);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (*proxy)->Stop();
  std::printf("fault-proxy: %s\n", kvr::bench::Describe((*proxy)->Counters()).c_str());
  return 0;
}
