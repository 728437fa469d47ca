/*
 * Produces contact items, timed program runs and throughput figures for the benchmarks. Callers
 * learn of failure from what is returned, such as an empty path, false, a status other than 0,
 * nullopt or an error Result. Two parts use threads: RunTimed leaves the blocking wait to a helper
 * while the calling thread samples memory and watches the clock, and RateMeter records counts
 * under a mutex, so Total and Peak can be read while it runs.
 */
#include "latency_support.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace kvr::bench {

std::string Contact(int i) {
  const std::string n = std::to_string(i);
  return "Subject: Contact " + n +
         "\r\nDate: Mon, 02 Mar 2026 09:15:00 +0100\r\nContent-Type: text/x-vcard; "
         "charset=\"utf-8\"\r\n\r\nBEGIN:VCARD\r\nVERSION:3.0\r\nN:Person" +
         n + ";Given;;;\r\nFN:Given Person" + n + "\r\nEMAIL;TYPE=INTERNET,WORK:person" + n +
         "@example.com\r\nTEL;TYPE=CELL:+49 170 " + n +
         "\r\nNOTE:generated for the benchmark\r\n"
         "UID:bench-contact-" +
         n + "\r\nEND:VCARD\r\n";
}

std::string PaddedContact(int i, std::size_t bytes) {
  std::string item = Contact(i);
  const std::string end = "END:VCARD\r\n";
  if (item.size() >= bytes) return item;
  // A picture's Base64 text is copied as it is (only its lines change), so
  // the converted contact is about as large as the source's.
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string photo = "PHOTO;ENCODING=b;TYPE=JPEG:";
  const std::size_t want = bytes - item.size();
  // The column includes the 27 characters of the property name, so the first line takes 48 digits;
  // later lines start with the fold's space and take 74.
  std::size_t column = photo.size();
  std::size_t digits = 0;
  // The 2 stands for the closing line break. Running on to a multiple of four digits keeps the
  // Base64 complete without padding.
  while (photo.size() + 2 < want || digits % 4 != 0) {
    if (column == 75) {
      photo += "\r\n ";
      column = 1;
      continue;
    }
    // Steps of 7 visit all 64 digits before repeating, since 7 and 64 share no factor, and i
    // shifts the start: i = 1 gives B, I, P.
    photo += kDigits[(digits * 7 + static_cast<std::size_t>(i)) % 64];
    ++digits;
    ++column;
  }
  photo += "\r\n";
  item.insert(item.size() - end.size(), photo);
  return item;
}

ScratchDir::ScratchDir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp fills in the X's within the string itself. On failure path_ stays empty, which callers
  // can test and the destructor checks.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchDir::~ScratchDir() {
  if (keep_ || path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

bool WriteFile(const fs::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const char* p = text.data();
  std::size_t n = text.size();
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k <= 0) {
      ::close(fd);
      return false;
    }
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  // An error reported only at close also counts as a failed write.
  return ::close(fd) == 0;
}

namespace {

std::string Tail(const fs::path& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  if (s.size() > max_bytes) s = "..." + s.substr(s.size() - max_bytes);
  return s;
}

// VmHWM of the process whose /proc status file is `status_path`, in KiB,
// when it runs under `name`; else 0.
long HighWaterKib(const std::string& status_path, const std::string& name) {
  std::ifstream in(status_path);
  bool named = false;
  for (std::string line; std::getline(in, line);) {
    // Name comes ahead of VmHWM in the status file, so the flag is settled in time. For "VmHWM:
    // 5120 kB" stol skips the blank and stops at the unit.
    if (line.rfind("Name:", 0) == 0) named = line.find(name) != std::string::npos;
    if (named && line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

Timed RunTimed(const std::vector<std::string>& words, const fs::path& cwd, const fs::path& log,
               std::chrono::seconds timeout) {
  Timed t;
  // execv wants writable char pointers. They point into this copy, which is built before fork so
  // that the child need not allocate it. `words` must hold at least the program path.
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (auto& w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) return t;
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // _exit skips the exit handlers and stdio buffers copied from the parent. 121 means the setup
    // failed, 122 that execv did.
    if (in < 0 || out < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(121);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(argv[0], argv.data());
    ::_exit(122);
  }
  // A blocking wait on its own thread ends the moment the process exits; the
  // timeout is watched here.
  std::promise<int> exited;
  std::future<int> status = exited.get_future();
  std::thread waiter([pid, &exited] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    exited.set_value(st);
  });
  // Before exec the child is still a copy of this process: only a reading
  // under the program's own name counts.
  const std::string name = fs::path(words.front()).filename().string().substr(0, 15);
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  long hwm_kib = 0;
  // The 10 ms wait paces the samples yet returns at once on exit, so a program that ends sooner
  // reports a peak of 0.
  while (status.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout) {
    hwm_kib = std::max(hwm_kib, HighWaterKib(status_path, name));
    if (std::chrono::steady_clock::now() - start >= timeout) {
      t.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
  }
  t.peak_rss_mib = static_cast<double>(hwm_kib) / 1024.0;
  // After a kill this still waits until the helper has reaped the process. The helper holds
  // `exited` by reference, so it must be joined before this function returns.
  const int st = status.get();
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  waiter.join();
  t.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 1000 + WTERMSIG(st) : -1;
  if (t.status != 0) t.output = Tail(log, 2000);
  return t;
}

std::string FindProgram(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / program;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

std::string KvrConfig(int source_port, int target_port, const std::string& extra,
                      const std::string& migrate) {
  // `migrate` directly follows the keys of [Migrate] and needs no line break at its end. `extra`
  // comes last, so keys in it without a table header would join [Log].
  return "[SourceIMAP.Server]\naddress = \"127.0.0.1\"\nport = " + std::to_string(source_port) +
         "\nsecure = false\n\n[ZykoraIMAP.Server]\naddress = \"127.0.0.1\"\nport = " +
         std::to_string(target_port) +
         "\nsecure = false\n\n[Migrate]\nevents = true\ntasks = true\nnotes = true\ncontacts = true\n" +
         migrate + "\n[Log]\nlevel = \"INFO\"\n\n" + extra;
}

Result<std::unique_ptr<DelayProxy>> StartProxy(int port, double rtt_ms, std::size_t client_send_buffer) {
  DelayProxyOptions o;
  o.client_send_buffer = client_send_buffer;
  o.target_port = static_cast<std::uint16_t>(port);
  // Half the round trip, in microseconds: 20 ms becomes 10000 each way.
  o.one_way = std::chrono::microseconds(static_cast<long long>(rtt_ms * 500.0));
  return DelayProxy::Start(o);
}

Result<ProxyPair> StartProxies(int source_port, int target_port, double rtt_ms,
                               std::size_t client_send_buffer) {
  auto source = StartProxy(source_port, rtt_ms, client_send_buffer);
  if (!source) return std::unexpected(source.error());
  auto target = StartProxy(target_port, rtt_ms, client_send_buffer);
  if (!target) return std::unexpected(target.error());
  return ProxyPair{std::move(*source), std::move(*target)};
}

RateMeter::RateMeter(std::function<std::uint64_t()> count, std::chrono::milliseconds tick)
    : count_(std::move(count)) {
  // Taken before the thread starts, this sample needs no lock and means samples_ is not empty when
  // Total reads its ends.
  samples_.push_back({std::chrono::steady_clock::now(), count_()});
  thread_ = std::thread([this, tick] {
    while (!stop_.load()) {
      std::this_thread::sleep_for(tick);
      std::lock_guard lock(mu_);
      samples_.push_back({std::chrono::steady_clock::now(), count_()});
    }
  });
}

RateMeter::~RateMeter() { Stop(); }

void RateMeter::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  thread_.join();
  std::lock_guard lock(mu_);
  // Taken after the join, so it is the last sample and includes the growth since the last tick.
  samples_.push_back({std::chrono::steady_clock::now(), count_()});
}

std::uint64_t RateMeter::Total() const {
  std::lock_guard lock(mu_);
  return samples_.back().count - samples_.front().count;
}

// For each start i, j is the first sample at least `window` later; it never moves back, so one
// pass is enough. With counts 0, 1000, 4000 and 6000 at 0, 50, 100 and 150 ms and a 100 ms window,
// the spans give 40000 and 50000 per second, and 50000 wins. A recording shorter than the window
// yields 0.
double RateMeter::Peak(std::chrono::milliseconds window) const {
  std::lock_guard lock(mu_);
  double peak = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < samples_.size(); ++i) {
    j = std::max(j, i + 1);
    while (j < samples_.size() && samples_[j].at - samples_[i].at < window) ++j;
    if (j >= samples_.size()) break;
    const double seconds = std::chrono::duration<double>(samples_[j].at - samples_[i].at).count();
    peak = std::max(peak, static_cast<double>(samples_[j].count - samples_[i].count) / seconds);
  }
  return peak;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::optional<std::vector<double>> ParseNumberList(const std::string& text) {
  std::vector<double> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    try {
      std::size_t used = 0;
      double v = std::stod(item, &used);
      // stod stops at the first foreign character, so `used` exposes leftovers: "5ms" uses 1 of 3.
      // An empty item, as in "1,,2", throws and ends in nullopt too.
      if (used != item.size() || v < 0) return std::nullopt;
      out.push_back(v);
    } catch (...) {
      return std::nullopt;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string MachineState() {
  std::ifstream in("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  char text[128];
  std::snprintf(text, sizeof text, "load average %.2f %.2f %.2f, %u CPUs", a, b, c,
                std::max(1u, std::thread::hardware_concurrency()));
  return text;
}

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, s < 10 ? "%.3f s" : "%.1f s", s);
  return text;
}

}  // namespace kvr::bench
