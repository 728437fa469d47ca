// kvr over a link with an added round trip, beside mbsync and beside
// streaming the same bytes once, in one run.
//
// A source test server (Kerio dialect) holds one contacts folder of
// generated items; every variant reaches it, and a fresh target test server
// (Zykora dialect), through two delay proxies that add the round trip:
//   kvr          the kvr binary, one-time mode, [Network] pipeline = true:
//                a first run into the empty target, then a rerun
//   kvr-nopipe   the same with pipeline = false (one command at a time)
//   mbsync       mbsync (isync) copying the folder to a plain folder of the
//                target (Sync Pull, Create Near): a first run, then a rerun
//                with its state file
//   stream       kvr's IMAP client reading the folder once: connect, LOGIN,
//                SELECT, FETCH 1:* (UID BODY[]), LOGOUT
//   kvr-baseline another kvr binary (--baseline PATH, e.g. one built from an
//                earlier commit) run as kvr is: what a change costs or saves
// For each round trip the variants take turns (the order rotating from round
// to round) for the given number of rounds; the tables give the medians and
// their ratios. Before the runs of a round trip, a ping-pong through a proxy
// to an echo server checks the delay; its result is printed and shown in
// the table. Each program runs once, unmeasured, before the first round.
//
//   bench_e2e_latency [--rtt 0,1,5,20] [--rounds 3] [--items 2000]
//                     [--variants kvr,kvr-nopipe,mbsync,stream,kvr-baseline]
//                     [--baseline PATH] [--keep]
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "imap/client.h"
#include "latency_support.h"
#include "support/folders.h"
#include "support/test_server.h"

namespace kvr::bench {
namespace {

using testserver::Dialect;
using testserver::MessageSpec;
using testserver::Server;

// One account serves both ends: the source and each target register it, and kvr, mbsync and the
// stream client all log in with it.
constexpr char kUser[] = "bench@example.com";
constexpr char kPass[] = "bench-pw";
// Used on both sides: the source holds its items under this name, and CheckCopied counts the
// target's items under the same one.
constexpr char kFolder[] = "Contacts";

enum class Variant { kKvr, kKvrNoPipe, kMbsync, kStream, kKvrBaseline };

struct VariantName {
  Variant variant;
  const char* name;
};
// The one table between variants and their option names, read by NameOf and ParseVariants. A new
// variant needs a row here and a case in LatencyBench::Run; without the row --variants cannot
// select it.
constexpr VariantName kVariants[] = {{Variant::kKvr, "kvr"},
                                     {Variant::kKvrNoPipe, "kvr-nopipe"},
                                     {Variant::kMbsync, "mbsync"},
                                     {Variant::kStream, "stream"},
                                     {Variant::kKvrBaseline, "kvr-baseline"}};

const char* NameOf(Variant v) {
  for (const auto& n : kVariants) {
    if (n.variant == v) return n.name;
  }
  // Reached only for a variant that has no row in kVariants.
  return "?";
}

// One run of a variant: the first run and the rerun (stream: one pass, in
// `first`).
struct Sample {
  // Wall time in seconds. A phase that a variant does not run stays 0, so the tables must ask only
  // for phases the variant has.
  double first = 0;
  double rerun = 0;
  // kvr: a rerun after its folder states were deleted (every item compared).
  double rerun_without_state = 0;
};
// Pointers to members, so that Cell and MedianOf can take the phase to summarise as an argument
// instead of having one copy per phase.
constexpr double Sample::*kFirst = &Sample::first;
constexpr double Sample::*kRerun = &Sample::rerun;
constexpr double Sample::*kRerunWithoutState = &Sample::rerun_without_state;

struct Settings {
  // Milliseconds for a whole round trip, not for one direction. Main replaces this list with what
  // it parses from --rtt, so the default in force is the string there.
  std::vector<double> rtts{0, 1, 5, 20};
  int rounds = 3;
  int items = 2000;
  // Leaves out kvr-baseline, which cannot run without a binary given by the user. Main overwrites
  // this too, from --variants.
  std::vector<Variant> variants{Variant::kKvr, Variant::kKvrNoPipe, Variant::kMbsync, Variant::kStream};
  std::chrono::seconds timeout{1800};
  bool keep = false;
  std::string baseline;  // the kvr-baseline variant's binary
};

// Runs one variant at a time against a single source server that lives as long as the bench.
// Targets and proxies are local to each run, so a variant finds an empty target whatever ran
// before it.
class LatencyBench {
 public:
  // Takes over the source server but keeps only a reference to the settings, which must therefore
  // outlive the bench and be complete before the first run.
  LatencyBench(const Settings& s, const fs::path& scratch, std::unique_ptr<Server> source)
      : s_(s), scratch_(scratch), source_(std::move(source)) {}

  // The folder's BODY[] bytes, as the last stream read them.
  std::size_t stream_bytes() const { return stream_bytes_; }

  // Runs each program once, unmeasured, so that the first measured run does
  // not load it from disk.
  void WarmUp() {
    const fs::path log = scratch_ / "warm-up.out";
    (void)RunTimed({KVR_BINARY, "-v"}, scratch_, log, std::chrono::seconds(60));
    // The exit status is ignored here: a binary that cannot run shows up as a failure of its
    // measured run.
    if (!s_.baseline.empty()) (void)RunTimed({s_.baseline, "-v"}, scratch_, log, std::chrono::seconds(60));
    // A missing mbsync is skipped at this point; RunMbsync reports it if the variant was asked
    // for.
    if (std::string mbsync = FindProgram("mbsync"); !mbsync.empty()) {
      (void)RunTimed({mbsync, "--version"}, scratch_, log, std::chrono::seconds(60));
    }
  }

  // Gives the run a directory named by the label, hands it to the variant's method and returns
  // that method's sample or error. The label has to be distinct among kept runs, because kvr's
  // work directory and mbsync's state live below it: leftovers would turn a first run into a
  // rerun.
  Result<Sample> Run(Variant v, double rtt_ms, const std::string& label) {
    const fs::path dir = scratch_ / label;
    fs::create_directories(dir);
    // A Result needs some value before the switch; this one is returned only if no case matches.
    Result<Sample> r = Fail("no run");
    switch (v) {
      case Variant::kKvr:
        r = RunKvr(KVR_BINARY, rtt_ms, true, dir);
        break;
      case Variant::kKvrNoPipe:
        r = RunKvr(KVR_BINARY, rtt_ms, false, dir);
        break;
      case Variant::kKvrBaseline:
        r = RunKvr(s_.baseline, rtt_ms, true, dir);
        break;
      case Variant::kMbsync:
        r = RunMbsync(rtt_ms, dir);
        break;
      case Variant::kStream:
        r = RunStream(rtt_ms);
        break;
    }
    // Failed runs lose their directory as well. The error message already carries the end of the
    // program's output, and --keep preserves the full logs.
    if (!s_.keep) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
    return r;
  }

 private:
  // Sets up an account but no folder of items, so the first run after it has everything to copy.
  static Result<std::unique_ptr<Server>> StartTarget() {
    testserver::Options dst;
    dst.dialect = Dialect::kZykora;
    dst.users[kUser] = kPass;
    return Server::Start(dst);
  }

  // Compares counts, not contents. Equality catches both missing and doubled items: with 2000
  // items, a rerun that copied them all again would leave 4000 and fail here.
  Result<void> CheckCopied(const Server& target, const char* what) const {
    const std::size_t n = target.Messages(kUser, kFolder).size();
    if (n == static_cast<std::size_t>(s_.items)) return {};
    return Fail(std::string(what) + " left " + std::to_string(n) + " items in the target folder, not " +
                std::to_string(s_.items));
  }

  // Turns a non-zero exit status into an error. A run cut off by the timeout is reported as such
  // rather than by its status number.
  static Result<void> CheckRun(const Timed& t, const char* what) {
    if (t.status == 0) return {};
    return Fail(std::string(what) +
                (t.timed_out ? " timed out" : " failed with status " + std::to_string(t.status)) +
                "; its output ends:\n" + t.output);
  }

  // Measures three runs of one binary with the same command line, target and work directory; only
  // what the earlier runs left behind differs. Any failure returns at once with no sample, so a
  // partly measured run does not enter the medians.
  Result<Sample> RunKvr(const std::string& binary, double rtt_ms, bool pipeline, const fs::path& dir) {
    auto target = StartTarget();
    if (!target) return std::unexpected(target.error());
    // The proxies must stay alive through all the runs below. The configuration names their ports
    // instead of the servers' own, which is how the delay gets into the path.
    auto proxies = StartProxies(source_->port(), (*target)->port(), rtt_ms);
    if (!proxies) return std::unexpected(proxies.error());
    const fs::path config = dir / "config.toml";
    const fs::path work = dir / "work";
    fs::create_directories(work);
    // The one setting in which the kvr and kvr-nopipe variants differ.
    const std::string extra = std::string("[Network]\npipeline = ") + (pipeline ? "true" : "false") + "\n";
    if (!WriteFile(config, KvrConfig(proxies->source->port(), proxies->target->port(), extra))) {
      return Fail("cannot write " + config.string());
    }
    const std::vector<std::string> words = {binary, "-o",  "-c", config.string(), "-u", kUser,
                                            "-p",   kPass, "-w", work.string()};
    Sample out;
    Timed first = RunTimed(words, dir, dir / "kvr-first.out", s_.timeout);
    // The status is checked before the count, so a crash is reported with its output and not as a
    // wrong number of items.
    if (auto ok = CheckRun(first, "kvr's first run"); !ok) return std::unexpected(ok.error());
    if (auto ok = CheckCopied(**target, "kvr's first run"); !ok) return std::unexpected(ok.error());
    // Same target and same work directory as before: this run meets the items and the records that
    // the first one left.
    Timed rerun = RunTimed(words, dir, dir / "kvr-rerun.out", s_.timeout);
    if (auto ok = CheckRun(rerun, "kvr's rerun"); !ok) return std::unexpected(ok.error());
    if (auto ok = CheckCopied(**target, "kvr's rerun"); !ok) return std::unexpected(ok.error());
    std::error_code ignored;
    // Only the state directory goes; the rest of the work directory and the target's items stay.
    // With the error_code overload, a binary that made no such directory causes no exception.
    fs::remove_all(work / "state", ignored);
    Timed without_state = RunTimed(words, dir, dir / "kvr-rerun-without-state.out", s_.timeout);
    if (auto ok = CheckRun(without_state, "kvr's rerun without state"); !ok)
      return std::unexpected(ok.error());
    out.first = first.seconds;
    out.rerun = rerun.seconds;
    out.rerun_without_state = without_state.seconds;
    return out;
  }

  // Builds an mbsyncrc with an account and a store for each server and one channel between them.
  // Blank lines end a section in this format, so the doubled newlines matter.
  static std::string MbsyncConfig(int source_port, int target_port, const fs::path& state) {
    std::string rc;
    for (auto [name, port] : {std::pair{"source", source_port}, std::pair{"target", target_port}}) {
      rc += std::string("IMAPAccount ") + name + "\nHost 127.0.0.1\nPort " + std::to_string(port) +
            "\nUser " + kUser + "\nPass " + kPass + "\nSSLType None\nAuthMechs LOGIN\n\n";
      rc += std::string("IMAPStore ") + name + "\nAccount " + name + "\n\n";
    }
    // Far is the source and Near the target, so Pull copies from source to target only. mbsync
    // puts the SyncState text in front of the mailbox name to form a path; the trailing slash
    // makes the state files land inside the directory.
    rc += std::string("Channel bench\nFar :source:") + kFolder + "\nNear :target:" + kFolder +
          "\nSync Pull\nCreate Near\nSyncState " + state.string() + "/\n";
    return rc;
  }

  Result<Sample> RunMbsync(double rtt_ms, const fs::path& dir) {
    // Static, so PATH is searched once, on the first call, and later runs reuse the answer,
    // including an empty one.
    static const std::string mbsync = FindProgram("mbsync");
    if (mbsync.empty()) return Fail("mbsync not found in PATH (scripts/install-deps installs isync)");
    auto target = StartTarget();
    if (!target) return std::unexpected(target.error());
    auto proxies = StartProxies(source_->port(), (*target)->port(), rtt_ms);
    if (!proxies) return std::unexpected(proxies.error());
    // Shared by both runs: the rerun reads the state file the first run wrote here and so knows
    // which items are already copied.
    const fs::path state = dir / "state";
    fs::create_directories(state);
    const fs::path rc = dir / "mbsyncrc";
    if (!WriteFile(rc, MbsyncConfig(proxies->source->port(), proxies->target->port(), state))) {
      return Fail("cannot write " + rc.string());
    }
    // The last word is the name of the channel defined in MbsyncConfig.
    const std::vector<std::string> words = {mbsync, "-c", rc.string(), "bench"};
    Sample out;
    Timed first = RunTimed(words, dir, dir / "mbsync-first.out", s_.timeout);
    if (auto ok = CheckRun(first, "mbsync's first run"); !ok) return std::unexpected(ok.error());
    if (auto ok = CheckCopied(**target, "mbsync's first run"); !ok) return std::unexpected(ok.error());
    Timed rerun = RunTimed(words, dir, dir / "mbsync-rerun.out", s_.timeout);
    if (auto ok = CheckRun(rerun, "mbsync's rerun"); !ok) return std::unexpected(ok.error());
    if (auto ok = CheckCopied(**target, "mbsync's rerun"); !ok) return std::unexpected(ok.error());
    // The sample's rerun_without_state stays 0, as mbsync has no such phase here; PrintTables does
    // not ask for it.
    out.first = first.seconds;
    out.rerun = rerun.seconds;
    return out;
  }

  // Reads the folder through one proxy, with no target. The client works inside this process, so
  // unlike the other variants the time holds no program start.
  Result<Sample> RunStream(double rtt_ms) {
    auto proxy = StartProxy(source_->port(), rtt_ms);
    if (!proxy) return std::unexpected(proxy.error());
    imap::ConnectOptions o;
    o.host = "127.0.0.1";
    o.port = std::to_string((*proxy)->port());
    // Plain text, as with SSLType None for mbsync, so that no TLS handshake adds round trips of
    // its own.
    o.starttls = false;
    const auto start = std::chrono::steady_clock::now();
    auto client = imap::Client::Connect(o);
    if (!client) return std::unexpected(client.error());
    if (auto r = (*client)->Login(kUser, kPass); !r) return std::unexpected(r.error());
    if (auto r = (*client)->Select(kFolder); !r) return std::unexpected(r.error());
    std::size_t items = 0;
    std::size_t bytes = 0;
    // The callback counts and measures each body without keeping it. Responses that carry no body
    // are passed over, so the item count is the number of bodies received.
    auto fetched = (*client)->Fetch("1:*", "UID BODY[]", [&](imap::Response& r) {
      if (auto body = imap::FetchBody(r)) {
        ++items;
        bytes += body->size();
      }
    });
    if (!fetched) return std::unexpected(fetched.error());
    (void)(*client)->Logout();
    Sample out;
    // Taken after LOGOUT, so the time runs from before the connect to the end of the session.
    out.first = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A stream that came up short would look like a fast one, so it counts as a failure.
    if (items != static_cast<std::size_t>(s_.items)) {
      return Fail("the stream read " + std::to_string(items) + " items, not " + std::to_string(s_.items));
    }
    // Stored only after the count matched, so a failed stream leaves the previous figure in place.
    stream_bytes_ = bytes;
    return out;
  }

  const Settings& s_;
  fs::path scratch_;
  std::unique_ptr<Server> source_;
  std::size_t stream_bytes_ = 0;
};

struct RttResult {
  double rtt_ms = 0;
  // A placeholder until Main stores the result of CheckDelay, which happens before the first run
  // of this round trip.
  Result<DelayCheck> check = Fail("not run");
  std::map<Variant, std::vector<Sample>> samples;
  // A variant gets an entry only with its first failure, so count() tells whether it failed at all
  // and at() how often.
  std::map<Variant, int> failures;
};

// Formats one table cell. With three rounds of which one failed, it shows the median of the other
// two followed by "(1 failed)"; with no sample at all it shows "failed", or a dash if the variant
// did not run.
std::string Cell(const RttResult& r, Variant v, double Sample::*phase) {
  auto it = r.samples.find(v);
  if (it == r.samples.end() || it->second.empty()) {
    return r.failures.count(v) ? "failed" : "—";
  }
  std::vector<double> x;
  for (const Sample& s : it->second) x.push_back(s.*phase);
  std::string cell = Seconds(Median(x));
  if (r.failures.count(v)) cell += " (" + std::to_string(r.failures.at(v)) + " failed)";
  return cell;
}

// The number behind Cell. No samples give nullopt rather than 0, so that Ratio prints a dash and
// not a misleading figure.
std::optional<double> MedianOf(const RttResult& r, Variant v, double Sample::*phase) {
  auto it = r.samples.find(v);
  if (it == r.samples.end() || it->second.empty()) return std::nullopt;
  std::vector<double> x;
  for (const Sample& s : it->second) x.push_back(s.*phase);
  return Median(x);
}

// Divides a by b and, for a goal above 0, adds a verdict; goal 0 means no verdict. 1.2 s against
// 1.5 s with goal 1 gives "0.80x (met)". The verdict uses the unrounded ratio, so 1.004 prints as
// "1.00x (not met)".
std::string Ratio(std::optional<double> a, std::optional<double> b, double goal = 0) {
  // Also keeps a zero median from being used as a divisor.
  if (!a || !b || *b <= 0) return "—";
  char text[64];
  const double ratio = *a / *b;
  if (goal > 0) {
    std::snprintf(text, sizeof text, "%.2fx (%s)", ratio, ratio <= goal ? "met" : "not met");
  } else {
    std::snprintf(text, sizeof text, "%.2fx", ratio);
  }
  return text;
}

// Shows the requested round trip with the measured median beside it, for example "5 ms (5.12)". A
// failed or out-of-tolerance check is only marked here; the runs of that round trip still took
// place.
std::string RttCell(const RttResult& r) {
  char text[96];
  if (!r.check) {
    std::snprintf(text, sizeof text, "%g ms (check failed)", r.rtt_ms);
  } else {
    std::snprintf(text, sizeof text, "%g ms (%.2f)%s", r.rtt_ms, r.check->proxied.median_ms,
                  r.check->ok ? "" : " out of tolerance");
  }
  return text;
}

// Prints the medians, then the baseline comparison if that variant was chosen, then the ratios.
// The columns are fixed, so variants left out appear as dashes.
void PrintTables(const std::vector<RttResult>& results, const Settings& s) {
  std::printf(
      "\nMedians of %d rounds, %d items; added round trip as requested (measured by ping-pong, ms).\n\n",
      s.rounds, s.items);
  std::printf(
      "| added round trip | kvr first | kvr rerun | kvr rerun without state | pipeline = false first | "
      "pipeline = false rerun | mbsync first | mbsync rerun | stream once "
      "|\n|---|---|---|---|---|---|---|---|---|\n");
  for (const RttResult& r : results) {
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", RttCell(r).c_str(),
                Cell(r, Variant::kKvr, kFirst).c_str(), Cell(r, Variant::kKvr, kRerun).c_str(),
                Cell(r, Variant::kKvr, kRerunWithoutState).c_str(),
                Cell(r, Variant::kKvrNoPipe, kFirst).c_str(), Cell(r, Variant::kKvrNoPipe, kRerun).c_str(),
                Cell(r, Variant::kMbsync, kFirst).c_str(), Cell(r, Variant::kMbsync, kRerun).c_str(),
                Cell(r, Variant::kStream, kFirst).c_str());
  }
  if (std::find(s.variants.begin(), s.variants.end(), Variant::kKvrBaseline) != s.variants.end()) {
    std::printf(
        "\n| added round trip | baseline first | baseline rerun | first: kvr / baseline | rerun: kvr / "
        "baseline | rerun without state: kvr / baseline rerun without state |\n|---|---|---|---|---|---|\n");
    for (const RttResult& r : results) {
      std::printf(
          "| %g ms | %s | %s | %s | %s | %s |\n", r.rtt_ms, Cell(r, Variant::kKvrBaseline, kFirst).c_str(),
          Cell(r, Variant::kKvrBaseline, kRerun).c_str(),
          Ratio(MedianOf(r, Variant::kKvr, kFirst), MedianOf(r, Variant::kKvrBaseline, kFirst)).c_str(),
          Ratio(MedianOf(r, Variant::kKvr, kRerun), MedianOf(r, Variant::kKvrBaseline, kRerun)).c_str(),
          Ratio(MedianOf(r, Variant::kKvr, kRerunWithoutState),
                MedianOf(r, Variant::kKvrBaseline, kRerunWithoutState))
              .c_str());
    }
  }
  std::printf(
      "\nRatios of the medians. Goals: from 1 ms on, kvr's first run no slower than mbsync's; its rerun "
      "no slower than mbsync's at every round trip; at 0 ms, kvr no slower than with pipeline = false.\n\n"
      "| added round trip | first: kvr / mbsync | rerun: kvr / mbsync | rerun: kvr / stream | first: kvr / "
      "pipeline = false | rerun: kvr / pipeline = false |\n|---|---|---|---|---|---|\n");
  for (const RttResult& r : results) {
    // The goal against mbsync's first run applies from 1 ms on: at 0.5 ms the ratio is printed
    // without a verdict, while the rerun goal holds at every round trip.
    const bool goals = r.rtt_ms >= 1;
    // The goals against pipeline = false apply only with no added delay; elsewhere those ratios
    // are plain information.
    const bool loopback = r.rtt_ms == 0;
    std::printf(
        "| %g ms | %s | %s | %s | %s | %s |\n", r.rtt_ms,
        Ratio(MedianOf(r, Variant::kKvr, kFirst), MedianOf(r, Variant::kMbsync, kFirst), goals ? 1 : 0)
            .c_str(),
        Ratio(MedianOf(r, Variant::kKvr, kRerun), MedianOf(r, Variant::kMbsync, kRerun), 1).c_str(),
        Ratio(MedianOf(r, Variant::kKvr, kRerun), MedianOf(r, Variant::kStream, kFirst)).c_str(),
        Ratio(MedianOf(r, Variant::kKvr, kFirst), MedianOf(r, Variant::kKvrNoPipe, kFirst), loopback ? 1 : 0)
            .c_str(),
        Ratio(MedianOf(r, Variant::kKvr, kRerun), MedianOf(r, Variant::kKvrNoPipe, kRerun), loopback ? 1 : 0)
            .c_str());
  }
}

// Splits at commas and matches names exactly, without trimming: "kvr, mbsync" is refused because
// of the space. One unknown name or an empty list refuses the whole option. The order is kept, as
// Main rotates through it.
std::optional<std::vector<Variant>> ParseVariants(const std::string& text) {
  std::vector<Variant> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    auto it = std::find_if(std::begin(kVariants), std::end(kVariants),
                           [&](const VariantName& n) { return item == n.name; });
    if (it == std::end(kVariants)) return std::nullopt;
    out.push_back(it->variant);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Checks the options, fills the source, runs each variant for each round trip and prints the
// tables. Returns 2 for option values refused here, 1 if the setup or any run failed, else 0; an
// unmet goal or a bad delay check does not change the exit code.
int Main(int argc, char** argv) {
  Settings s;
  std::string rtts = "0,1,5,20", variants = "kvr,kvr-nopipe,mbsync,stream";
  int timeout = 1800;
  CLI::App app{"kvr over a link with an added round trip, beside mbsync and a single read of the folder"};
  app.add_option("--rtt", rtts, "Added round trips in milliseconds, comma-separated")->capture_default_str();
  app.add_option("--rounds", s.rounds, "Rounds (each runs every variant once)")->capture_default_str();
  app.add_option("--items", s.items, "Items in the folder")->capture_default_str();
  app.add_option("--variants", variants, "Variants: kvr, kvr-nopipe, mbsync, stream, kvr-baseline")
      ->capture_default_str();
  app.add_option("--baseline", s.baseline, "The kvr binary of the kvr-baseline variant");
  app.add_option("--timeout", timeout, "Seconds one program run may take")->capture_default_str();
  app.add_flag("--keep", s.keep, "Keep the scratch directory (configurations, logs, mbsync state)");
  CLI11_PARSE(app, argc, argv);
  auto rtt_list = ParseNumberList(rtts);
  auto variant_list = ParseVariants(variants);
  // An unparsable list skips the search and is reported by the general check further down.
  const bool wants_baseline = variant_list && std::find(variant_list->begin(), variant_list->end(),
                                                        Variant::kKvrBaseline) != variant_list->end();
  if (wants_baseline && s.baseline.empty()) {
    std::fprintf(stderr, "bench_e2e_latency: the kvr-baseline variant needs --baseline PATH\n");
    return 2;
  }
  if (!rtt_list || !variant_list || s.rounds < 1 || s.items < 1 || timeout < 1) {
    std::fprintf(stderr, "bench_e2e_latency: bad --rtt, --variants, --rounds, --items or --timeout\n");
    return 2;
  }
  // The settings must be final from here on, before the bench takes its reference to them.
  s.rtts = *rtt_list;
  s.variants = *variant_list;
  s.timeout = std::chrono::seconds(timeout);

  std::string command = "bench_e2e_latency";
  for (int i = 1; i < argc; ++i) command += std::string(" ") + argv[i];
  std::printf("%s\nstart: %s\n", command.c_str(), MachineState().c_str());

  ScratchDir scratch("kvr-latency-bench");
  if (scratch.path().empty()) {
    std::fprintf(stderr, "bench_e2e_latency: cannot make a scratch directory\n");
    return 1;
  }
  if (s.keep) {
    scratch.Keep();
    std::printf("scratch directory: %s\n", scratch.path().c_str());
  }
  testserver::Options src;
  src.dialect = Dialect::kKerio;
  src.users[kUser] = kPass;
  src.mailboxes.folders = {testserver::KerioFolder(kFolder, {"\\Keriocontact"})};
  auto source = Server::Start(src);
  if (!source) {
    std::fprintf(stderr, "bench_e2e_latency: %s\n", source.error().message.c_str());
    return 1;
  }
  // The count has to be exactly s.items, because CheckCopied and RunStream compare against it; a
  // single item that cannot be added therefore ends the program.
  for (int i = 1; i <= s.items; ++i) {
    if (!(*source)->AddMessage(kUser, MessageSpec{kFolder, Contact(i), {}, ""})) return 1;
  }
  // The server now belongs to the bench, so the local pointer must not be used after this.
  LatencyBench bench(s, scratch.path(), std::move(*source));
  bench.WarmUp();

  std::vector<RttResult> results;
  bool all_ok = true;
  for (double rtt : s.rtts) {
    RttResult r;
    r.rtt_ms = rtt;
    // The proxies delay each direction by half the round trip, and half a millisecond is 500
    // microseconds: 5 ms becomes 2500 microseconds each way. The cast drops fractions of a
    // microsecond.
    r.check = CheckDelay(std::chrono::microseconds(static_cast<long long>(rtt * 500.0)));
    std::printf("\nadded round trip %g ms: %s\n", rtt,
                r.check ? Describe(*r.check).c_str() : r.check.error().message.c_str());
    std::fflush(stdout);
    for (int round = 0; round < s.rounds; ++round) {
      const std::size_t n = s.variants.size();
      for (std::size_t k = 0; k < n; ++k) {
        // Starts each round one variant further on, so that no variant keeps the same place. With
        // four variants, the second round runs numbers 1, 2, 3 and then 0.
        const Variant v = s.variants[(k + static_cast<std::size_t>(round)) % n];
        char label[64];
        // Names the run's directory by round trip, round and variant, for example
        // "rtt5-round2-mbsync".
        std::snprintf(label, sizeof label, "rtt%g-round%d-%s", rtt, round + 1, NameOf(v));
        auto sample = bench.Run(v, rtt, label);
        if (!sample) {
          // A failure is recorded and the loop goes on, so one broken variant does not cost the
          // results of the others.
          ++r.failures[v];
          all_ok = false;
          std::printf("  round %d %-10s FAILED: %s\n", round + 1, NameOf(v), sample.error().message.c_str());
        } else {
          r.samples[v].push_back(*sample);
          // The stream has no rerun to print; its byte count still belongs to this run, as nothing
          // else has run since.
          if (v == Variant::kStream) {
            std::printf("  round %d %-10s %s (%zu bytes)\n", round + 1, NameOf(v),
                        Seconds(sample->first).c_str(), bench.stream_bytes());
          } else {
            std::printf("  round %d %-10s first %s, rerun %s\n", round + 1, NameOf(v),
                        Seconds(sample->first).c_str(), Seconds(sample->rerun).c_str());
          }
        }
        // Shows progress after each run even when the output goes to a file or pipe, where stdout
        // is otherwise buffered in blocks.
        std::fflush(stdout);
      }
    }
    results.push_back(std::move(r));
  }
  PrintTables(results, s);
  std::printf("\nend: %s\n", MachineState().c_str());
  return all_ok ? 0 : 1;
}

}  // namespace
}  // namespace kvr::bench

int main(int argc, char** argv) { return kvr::bench::Main(argc, argv); }
