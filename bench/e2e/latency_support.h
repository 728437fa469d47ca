// Pieces shared by the end-to-end benchmarks that run programs over a link
// with an added round trip (bench_e2e_latency, bench_e2e_daemon): generated
// items, scratch directories, timed program runs, kvr configuration files,
// a pair of delay proxies in front of a source and a target server, and
// medians.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/delay_proxy.h"

namespace kvr::bench {

namespace fs = std::filesystem;

// A contact of a few hundred bytes, distinct per index (the item of the
// loopback benchmark bench_e2e_migrate).
std::string Contact(int i);

// A contact of about `bytes` bytes: Contact(i) with an inline PHOTO long
// enough, folded into lines of 75 characters.
std::string PaddedContact(int i, std::size_t bytes);

// A directory under the system's temporary directory, removed with all its
// contents when the object goes (unless Keep()).
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }
  void Keep() { keep_ = true; }

 private:
  fs::path path_;
  bool keep_ = false;
};

// Writes `text` to `path` with mode 0600 (files here may hold passwords).
bool WriteFile(const fs::path& path, const std::string& text);

struct Timed {
  int status = -1;     // exit status; 1000 + signal; -1 when it could not start
  double seconds = 0;  // wall time from start to exit
  bool timed_out = false;
  std::string output;       // the last lines of standard output and error
  double peak_rss_mib = 0;  // the program's own high-water mark (VmHWM)
};

// Runs `words` (program path first) in `cwd` with standard input from
// /dev/null and both output streams into `log`; waits at most `timeout`
// (then kills the process). The words are never printed: they may hold a
// password. The peak RSS is read from the program's VmHWM every 10 ms while
// it runs (the child's ru_maxrss would count the pages it shared with this
// process before exec).
Timed RunTimed(const std::vector<std::string>& words, const fs::path& cwd, const fs::path& log,
               std::chrono::seconds timeout);

// The full path of `program` found in PATH; empty when absent.
std::string FindProgram(const std::string& program);

// A kvr configuration file for the two servers at 127.0.0.1, every item kind
// on, log level INFO, and `extra` (TOML) appended; `migrate` (key lines)
// goes into the [Migrate] section.
std::string KvrConfig(int source_port, int target_port, const std::string& extra,
                      const std::string& migrate = "");

// A delay proxy adding `rtt_ms` of round trip in front of 127.0.0.1:`port`;
// `client_send_buffer` as in DelayProxyOptions.
Result<std::unique_ptr<DelayProxy>> StartProxy(int port, double rtt_ms, std::size_t client_send_buffer = 0);

// Two delay proxies with the same added round trip, in front of a source and
// a target port.
struct ProxyPair {
  std::unique_ptr<DelayProxy> source;
  std::unique_ptr<DelayProxy> target;
};
Result<ProxyPair> StartProxies(int source_port, int target_port, double rtt_ms,
                               std::size_t client_send_buffer = 0);

// Samples a growing byte count (e.g. DelayProxy::BytesToTarget) every
// `tick` in a thread of its own, from construction until Stop().
class RateMeter {
 public:
  explicit RateMeter(std::function<std::uint64_t()> count,
                     std::chrono::milliseconds tick = std::chrono::milliseconds(50));
  ~RateMeter();  // Stop()
  RateMeter(const RateMeter&) = delete;
  RateMeter& operator=(const RateMeter&) = delete;
  void Stop();
  // What the count grew by between construction and Stop().
  std::uint64_t Total() const;
  // The highest rate, in bytes per second, over any stretch of at least
  // `window` between two samples.
  double Peak(std::chrono::milliseconds window) const;

 private:
  struct Sample {
    std::chrono::steady_clock::time_point at;
    std::uint64_t count;
  };
  std::function<std::uint64_t()> count_;
  mutable std::mutex mu_;
  std::vector<Sample> samples_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Median of `v` (which it sorts); 0 when empty.
double Median(std::vector<double> v);

// "0,1,5,20" -> {0, 1, 5, 20}; nullopt when a value is not a number >= 0.
std::optional<std::vector<double>> ParseNumberList(const std::string& text);

// "load average 1.23 0.98 0.75, 2 CPUs"
std::string MachineState();

// "1.234 s", "81.2 s"
std::string Seconds(double s);

}  // namespace kvr::bench
