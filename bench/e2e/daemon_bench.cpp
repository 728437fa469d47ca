// The queue daemon over a link with an added round trip: users migrated per
// minute with a given number of jobs.
//
// For each run a fresh source test server (Kerio dialect) holds the same
// contacts folder for every user, and a fresh target test server (Zykora
// dialect) starts empty; both are reached through delay proxies. The kvr
// binary queues every user from a CSV file with a configuration whose
// [Queue] jobs is the jobs value of the run (kvr -q -w DIR -f users.csv -c
// config.toml), which starts the daemon in the background. The run lasts
// from that command's start until the queue file shows every user migrated
// or failed and no "pid" record (the daemon has finished). The jobs values
// take turns, the order rotating from round to round.
//
// With --baseline another kvr binary's daemon runs beside each jobs value,
// and with --one-time the same users are also migrated one after another
// by kvr -o -f; the variants take turns as the jobs values do.
//
// With --max-bytes-per-second the configuration sets that limit ([Network]
// max_bytes_per_second), and each run also shows the bytes the source sent
// and the target received through their proxies, the time those bytes take
// at the limit, and the highest rate over any second and any tenth of a
// second. --item-bytes makes each contact about that large.
//
//   bench_e2e_daemon [--users 64] [--items 200] [--item-bytes 0] [--rtt 5] [--jobs 8,32]
//                    [--rounds 3] [--baseline PATH] [--one-time] [--max-bytes-per-second 0]
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bolt/db.h"
#include "latency_support.h"
#include "support/folders.h"
#include "support/test_server.h"

namespace kvr::bench {
namespace {

using testserver::Dialect;
using testserver::MessageSpec;
using testserver::Server;

constexpr char kFolder[] = "Contacts";

struct Settings {
  int users = 64;
  int items = 200;
  std::size_t item_bytes = 0;  // 0: the small contact of Contact()
  std::uint64_t max_bytes_per_second = 0;
  double rtt_ms = 5;
  std::vector<int> jobs{8, 32};
  int rounds = 3;
  std::chrono::seconds timeout{3600};
  bool keep = false;
  // Another kvr binary run as kvr is, e.g. one built from an earlier commit.
  std::string baseline;
  // Also the same users one after another in one-time mode (-o -f).
  bool one_time = false;
};

// One way of migrating the users: a binary and a [Queue] jobs value (0: the
// one-time mode).
struct Variant {
  std::string name;
  std::string binary;
  int jobs = 0;
};

std::string UserName(int i) {
  char name[64];
  std::snprintf(name, sizeof name, "user%03d@example.com", i);
  return name;
}
std::string Password(int i) { return "pw-" + std::to_string(i); }

struct QueueView {
  std::map<std::string, std::string> status;
  std::optional<std::uint64_t> pid;  // the running daemon's, from the "pid" record
};

// Reads the queue file in a transaction that is rolled back (nothing is
// written); nullopt while the file does not exist yet.
std::optional<QueueView> ReadQueue(const fs::path& file) {
  if (!fs::exists(file)) return std::nullopt;
  auto db = bolt::DB::Open(file.string());
  if (!db) return std::nullopt;
  auto tx = (*db)->Begin();
  if (!tx) return std::nullopt;
  QueueView view;
  if (bolt::Bucket* proc = (*tx)->GetBucket("kvr_proc")) {
    if (auto pid = proc->Get("pid"); pid && pid->size() == 8) {
      std::uint64_t v = 0;
      for (unsigned char c : *pid) v = (v << 8) | c;
      view.pid = v;
    }
  }
  if (bolt::Bucket* q = (*tx)->GetBucket("kvr_queue")) {
    (void)q->ForEach([&](std::string_view k, std::string_view v, bool) -> Result<void> {
      view.status[std::string(k)] = std::string(v);
      return {};
    });
  }
  (*tx)->Rollback();
  return view;
}

bool Finished(const QueueView& v, int users) {
  if (v.pid || v.status.size() != static_cast<std::size_t>(users)) return false;
  for (const auto& [user, status] : v.status) {
    if (status != "migrated" && status != "failed") return false;
  }
  return true;
}

// What passed through the proxies in one run.
struct Traffic {
  std::uint64_t from_source = 0;                     // bytes the source sent to kvr
  std::uint64_t to_target = 0;                       // bytes kvr sent to the target
  double source_peak_1s = 0, source_peak_100ms = 0;  // bytes per second
  double target_peak_1s = 0, target_peak_100ms = 0;
};

struct RunResult {
  double seconds = 0;
  int migrated = 0;
  Traffic traffic;
};

// How the users are migrated: by the queue daemon of `binary` with `jobs`
// jobs, or (jobs 0) by `binary` in one-time mode, one user after another.
Result<RunResult> RunDaemon(const Settings& s, const std::string& binary, int jobs, const fs::path& dir) {
  testserver::Options src;
  src.dialect = Dialect::kKerio;
  src.mailboxes.folders = {testserver::KerioFolder(kFolder, {"\\Keriocontact"})};
  for (int i = 1; i <= s.items; ++i)
    src.mailboxes.messages.push_back(
        MessageSpec{kFolder, s.item_bytes == 0 ? Contact(i) : PaddedContact(i, s.item_bytes), {}, ""});
  testserver::Options dst;
  dst.dialect = Dialect::kZykora;
  std::string csv;
  for (int u = 1; u <= s.users; ++u) {
    src.users[UserName(u)] = Password(u);
    dst.users[UserName(u)] = Password(u);
    csv += UserName(u) + "," + Password(u) + "\n";
  }
  auto source = Server::Start(src);
  if (!source) return std::unexpected(source.error());
  auto target = Server::Start(dst);
  if (!target) return std::unexpected(target.error());
  // Under a limit the source proxy's count should follow what kvr lets the
  // server send, not what waits in the proxy's socket.
  const std::size_t proxy_buffer = s.max_bytes_per_second != 0 ? 4096 : 0;
  auto proxies = StartProxies((*source)->port(), (*target)->port(), s.rtt_ms, proxy_buffer);
  if (!proxies) return std::unexpected(proxies.error());

  const fs::path work = dir / "work";
  fs::create_directories(work);
  const fs::path config = dir / "config.toml";
  const fs::path users = dir / "users.csv";
  std::string extra = jobs == 0 ? std::string() : "[Queue]\njobs = " + std::to_string(jobs) + "\n";
  if (s.max_bytes_per_second != 0)
    extra += "[Network]\nmax_bytes_per_second = " + std::to_string(s.max_bytes_per_second) + "\n";
  if (!WriteFile(config, KvrConfig(proxies->source->port(), proxies->target->port(), extra)) ||
      !WriteFile(users, csv)) {
    return Fail("cannot write the configuration or the users file in " + dir.string());
  }
  const std::vector<std::string> words = {binary, jobs == 0 ? "-o" : "-q", "-w", work.string(),
                                          "-f",   users.string(),          "-c", config.string()};
  RateMeter from_source([&] { return proxies->source->BytesToClient(); });
  RateMeter to_target([&] { return proxies->target->BytesToTarget(); });
  auto traffic = [&] {
    from_source.Stop();
    to_target.Stop();
    using std::chrono::milliseconds;
    return Traffic{from_source.Total(),
                   to_target.Total(),
                   from_source.Peak(milliseconds(1000)),
                   from_source.Peak(milliseconds(100)),
                   to_target.Peak(milliseconds(1000)),
                   to_target.Peak(milliseconds(100))};
  };
  const auto start = std::chrono::steady_clock::now();
  Timed queued = RunTimed(words, dir, dir / "kvr-queue.out", s.timeout);
  if (jobs == 0) {
    if (queued.status != 0) {
      return Fail(std::string("the one-time run ") + (queued.timed_out ? "timed out" : "failed") +
                  "; its output ends:\n" + queued.output);
    }
    RunResult r;
    r.seconds = queued.seconds;
    r.traffic = traffic();
    for (int u = 1; u <= s.users; ++u) {
      if ((*target)->Messages(UserName(u), kFolder).size() != static_cast<std::size_t>(s.items)) {
        return Fail(UserName(u) + "'s target folder does not hold every item");
      }
      ++r.migrated;
    }
    return r;
  }
  if (queued.status != 0) {
    return Fail(std::string("queueing ") + (queued.timed_out ? "timed out" : "failed") +
                "; its output ends:\n" + queued.output);
  }
  // The daemon is detached: follow it through the queue file.
  const fs::path file = work / "kvr.db";
  std::optional<QueueView> view;
  std::optional<std::uint64_t> daemon;
  while (true) {
    view = ReadQueue(file);
    if (view && view->pid) daemon = view->pid;
    if (view && Finished(*view, s.users)) break;
    if (std::chrono::steady_clock::now() - start > s.timeout) {
      // Ends the daemon this run started (its id from its own record).
      if (daemon) ::kill(static_cast<pid_t>(*daemon), SIGKILL);
      return Fail("the daemon did not finish within the time limit");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  RunResult r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.traffic = traffic();
  for (const auto& [user, status] : view->status) {
    if (status != "migrated") continue;
    if ((*target)->Messages(user, kFolder).size() != static_cast<std::size_t>(s.items)) {
      return Fail(user + " is marked migrated but its target folder does not hold every item");
    }
    ++r.migrated;
  }
  if (r.migrated != s.users) {
    return Fail(std::to_string(s.users - r.migrated) + " users were not migrated (see " + work.string() +
                "/log)");
  }
  return r;
}

int Main(int argc, char** argv) {
  Settings s;
  std::string jobs = "8,32";
  int timeout = 3600;
  CLI::App app{"The queue daemon over a link with an added round trip: users per minute by jobs"};
  app.add_option("--users", s.users, "Queued users")->capture_default_str();
  app.add_option("--items", s.items, "Items in each user's folder")->capture_default_str();
  app.add_option("--item-bytes", s.item_bytes, "Size of each contact (0: a few hundred bytes)")
      ->capture_default_str();
  app.add_option("--max-bytes-per-second", s.max_bytes_per_second,
                 "[Network] max_bytes_per_second of the runs (0: no limit)")
      ->capture_default_str();
  app.add_option("--rtt", s.rtt_ms, "Added round trip in milliseconds")->capture_default_str();
  app.add_option("--jobs", jobs, "Values of [Queue] jobs, comma-separated")->capture_default_str();
  app.add_option("--rounds", s.rounds, "Rounds (each runs every jobs value once)")->capture_default_str();
  app.add_option("--timeout", timeout, "Seconds one run may take")->capture_default_str();
  app.add_flag("--keep", s.keep, "Keep the scratch directory (configurations, queue files, logs)");
  app.add_option("--baseline", s.baseline, "Another kvr binary whose daemon runs beside kvr's");
  app.add_flag("--one-time", s.one_time, "Also migrate the users one after another in one-time mode");
  CLI11_PARSE(app, argc, argv);
  auto job_list = ParseNumberList(jobs);
  if (!job_list || s.users < 1 || s.items < 1 || s.rounds < 1 || s.rtt_ms < 0 || timeout < 1) {
    std::fprintf(stderr, "bench_e2e_daemon: bad --jobs, --users, --items, --rounds, --rtt or --timeout\n");
    return 2;
  }
  s.jobs.clear();
  for (double j : *job_list) s.jobs.push_back(static_cast<int>(j));
  s.timeout = std::chrono::seconds(timeout);

  std::string command = "bench_e2e_daemon";
  for (int i = 1; i < argc; ++i) command += std::string(" ") + argv[i];
  std::printf("%s\nstart: %s\n", command.c_str(), MachineState().c_str());
  auto check = CheckDelay(std::chrono::microseconds(static_cast<long long>(s.rtt_ms * 500.0)));
  std::printf("added round trip %g ms: %s\n", s.rtt_ms,
              check ? Describe(*check).c_str() : check.error().message.c_str());
  std::fflush(stdout);

  ScratchDir scratch("kvr-daemon-bench");
  if (scratch.path().empty()) return 1;
  if (s.keep) {
    scratch.Keep();
    std::printf("scratch directory: %s\n", scratch.path().c_str());
  }
  std::vector<Variant> variants;
  for (int j : s.jobs) {
    variants.push_back({"kvr, jobs " + std::to_string(j), KVR_BINARY, j});
    if (!s.baseline.empty()) variants.push_back({"baseline, jobs " + std::to_string(j), s.baseline, j});
  }
  if (s.one_time) variants.push_back({"kvr one-time", KVR_BINARY, 0});
  std::map<std::string, std::vector<double>> seconds;
  // Time over the time the larger of the two byte counts takes at the limit.
  std::map<std::string, std::vector<double>> paced;
  std::map<std::string, int> failures;
  for (int round = 0; round < s.rounds; ++round) {
    const std::size_t n = variants.size();
    for (std::size_t k = 0; k < n; ++k) {
      const Variant& v = variants[(k + static_cast<std::size_t>(round)) % n];
      const fs::path dir = scratch.path() / ("round" + std::to_string(round + 1) + "-" + std::to_string(k));
      fs::create_directories(dir);
      auto r = RunDaemon(s, v.binary, v.jobs, dir);
      if (!r) {
        ++failures[v.name];
        std::printf("  round %d %-18s FAILED: %s\n", round + 1, v.name.c_str(), r.error().message.c_str());
      } else {
        seconds[v.name].push_back(r->seconds);
        std::printf("  round %d %-18s %s, %.1f users/min\n", round + 1, v.name.c_str(),
                    Seconds(r->seconds).c_str(), r->migrated / r->seconds * 60);
        if (s.max_bytes_per_second != 0) {
          const Traffic& t = r->traffic;
          const double limit = static_cast<double>(s.max_bytes_per_second);
          const double at_limit = static_cast<double>(std::max(t.from_source, t.to_target)) / limit;
          paced[v.name].push_back(r->seconds / at_limit);
          std::printf(
              "    source sent %.2f MB (peak %.2fx the limit over 1 s, %.2fx over 0.1 s), target took %.2f "
              "MB "
              "(peak %.2fx over 1 s, %.2fx over 0.1 s); %s at the limit: %.3fx\n",
              t.from_source / 1e6, t.source_peak_1s / limit, t.source_peak_100ms / limit, t.to_target / 1e6,
              t.target_peak_1s / limit, t.target_peak_100ms / limit, Seconds(at_limit).c_str(),
              r->seconds / at_limit);
        }
        if (!s.keep) {
          std::error_code ec;
          fs::remove_all(dir, ec);
        }
      }
      std::fflush(stdout);
    }
  }
  std::printf(
      "\nMedians of %d rounds: %d users of %d items each, added round trip %g ms (measured %.2f ms).\n\n",
      s.rounds, s.users, s.items, s.rtt_ms, check ? check->proxied.median_ms : 0.0);
  const std::string& first = variants.front().name;
  std::printf("| variant | users/min | time for all users | time / %s |\n|---|---|---|---|\n", first.c_str());
  const double base = seconds[first].empty() ? 0 : Median(seconds[first]);
  for (const Variant& v : variants) {
    if (seconds[v.name].empty()) {
      std::printf("| %s | failed | — | — |\n", v.name.c_str());
      continue;
    }
    const double t = Median(seconds[v.name]);
    const std::string failed =
        failures.count(v.name) ? " (" + std::to_string(failures[v.name]) + " failed)" : "";
    char ratio[32] = "—";
    if (base > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", t / base);
    std::printf("| %s | %.1f%s | %s | %s |\n", v.name.c_str(), s.users / t * 60, failed.c_str(),
                Seconds(t).c_str(), ratio);
  }
  if (s.max_bytes_per_second != 0) {
    std::printf("\nTime over the time the larger byte count takes at %llu bytes/s (medians):\n",
                static_cast<unsigned long long>(s.max_bytes_per_second));
    for (const Variant& v : variants) {
      if (!paced[v.name].empty()) std::printf("  %s: %.3fx\n", v.name.c_str(), Median(paced[v.name]));
    }
  }
  std::printf("\nend: %s\n", MachineState().c_str());
  return failures.empty() ? 0 : 1;
}

}  // namespace
}  // namespace kvr::bench

int main(int argc, char** argv) { return kvr::bench::Main(argc, argv); }
