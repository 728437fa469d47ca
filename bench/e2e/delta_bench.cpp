// A delta pass beside the first run, on loopback.
//
// A source test server (Kerio dialect) holds one contacts folder of N
// generated items; kvr (one-time mode, pipelined) copies it into an empty
// target. Then, at the source, one item is edited (it comes back under a new
// UID), 20 are added and 10 deleted, and kvr runs again with the same working
// directory: a delta pass. Last, a pass with [Migrate] remove_deleted = true.
// Each round reports:
//   - the first run's and the delta pass's wall time and peak RSS (kvr's own
//     VmHWM), and their ratio;
//   - the whole items the source server sent during the delta pass (counted
//     at the server), the items the delta pass appended and the copies it
//     found orphaned (its report);
//   - whether the target then holds exactly one copy of every source item
//     and nothing else.
//
//   bench_e2e_delta [--items 10000] [--rounds 3] [--keep]
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "latency_support.h"
#include "mime/message.h"
#include "support/folders.h"
#include "support/test_server.h"

namespace kvr::bench {
namespace {

using testserver::Dialect;
using testserver::MessageSpec;
using testserver::Options;
using testserver::Server;

constexpr char kUser[] = "bench@example.com";
constexpr char kPass[] = "bench-pw";
constexpr char kFolder[] = "Contacts";
constexpr int kAdded = 20;
constexpr int kDeleted = 10;
constexpr std::chrono::seconds kTimeout{1800};

struct Round {
  Timed first, delta, clean;
  std::uint64_t bodies = 0;    // whole items the source sent in the delta pass
  std::uint64_t appended = 0;  // by the delta pass, from its report
  std::uint64_t orphans = 0;   // found by the delta pass, from its report
  bool exact = false;          // after the clean pass: every source item once
  std::string problem;
};

// Sums `field` of every folder in the user's report, and of the member
// `member` of it when given (e.g. deleted_at_source.found).
std::uint64_t ReportSum(const fs::path& work, const char* field, const char* member = nullptr) {
  std::ifstream in(work / "reports" / (std::string(kUser) + ".json"));
  nlohmann::json report = nlohmann::json::parse(in, nullptr, false);
  std::uint64_t sum = 0;
  if (report.is_discarded() || !report.contains("folders")) return 0;
  for (const auto& folder : report["folders"]) {
    if (!folder.contains(field)) continue;
    const auto& value = member ? folder[field][member] : folder[field];
    if (value.is_number()) sum += value.get<std::uint64_t>();
  }
  return sum;
}

// The source UIDs the target's copies name, with how many copies name each.
std::map<std::uint32_t, int> CopiesBySource(const Server& target) {
  std::map<std::uint32_t, int> out;
  const std::string key = std::string(mime::kSourceRefHeader) + ": ";
  for (const auto& m : target.Messages(kUser, kFolder)) {
    const std::size_t at = m.data.find(key);
    if (at == std::string::npos) continue;
    const std::size_t ouid = m.data.find("OUID-", at);
    if (ouid == std::string::npos) continue;
    ++out[static_cast<std::uint32_t>(std::stoul(m.data.substr(ouid + 5)))];
  }
  return out;
}

Round RunRound(int items, const fs::path& dir) {
  Round r;
  Options src;
  src.dialect = Dialect::kKerio;
  src.users[kUser] = kPass;
  src.mailboxes.folders = {testserver::KerioFolder(kFolder, {"\\Keriocontact"})};
  Options dst;
  dst.dialect = Dialect::kZykora;
  dst.users[kUser] = kPass;
  auto source = Server::Start(src);
  auto target = Server::Start(dst);
  if (!source || !target) {
    r.problem = "cannot start the test servers";
    return r;
  }
  for (int i = 1; i <= items; ++i)
    (void)(*source)->AddMessage(kUser, MessageSpec{kFolder, Contact(i), {}, ""});

  const fs::path work = dir / "work";
  const fs::path config = dir / "kvr.toml";
  const fs::path clean_config = dir / "kvr-clean.toml";
  const int sp = (*source)->port(), tp = (*target)->port();
  if (!WriteFile(config, KvrConfig(sp, tp, "")) ||
      !WriteFile(clean_config, KvrConfig(sp, tp, "", "remove_deleted = true\n"))) {
    r.problem = "cannot write the configuration";
    return r;
  }
  auto run = [&](const fs::path& conf, const char* log) {
    return RunTimed({KVR_BINARY, "-o", "-c", conf.string(), "-u", kUser, "-p", kPass, "-w", work.string()},
                    dir, dir / log, kTimeout);
  };

  r.first = run(config, "first.out");
  if (r.first.status != 0 || (*target)->Messages(kUser, kFolder).size() != static_cast<std::size_t>(items)) {
    r.problem = "the first run did not copy every item once: " + r.first.output;
    return r;
  }

  // One item edited (it takes a new UID), some added, some deleted.
  const auto edited = static_cast<std::uint32_t>(items / 2);
  std::string changed = Contact(static_cast<int>(edited));
  changed.replace(changed.find("generated for the benchmark"), 9, "edited at");
  (void)(*source)->RemoveMessage(kUser, kFolder, edited);
  (void)(*source)->AddMessage(kUser, MessageSpec{kFolder, changed, {}, ""});
  for (int i = 1; i <= kAdded; ++i)
    (void)(*source)->AddMessage(kUser, MessageSpec{kFolder, Contact(items + i), {}, ""});
  for (int j = 0; j < kDeleted; ++j) {
    const auto uid = static_cast<std::uint32_t>(1 + j * (items / kDeleted));
    if (uid == edited || !(*source)->RemoveMessage(kUser, kFolder, uid)) {
      r.problem = "cannot delete source item " + std::to_string(uid);
      return r;
    }
  }

  const std::uint64_t sent = (*source)->MessagesSent();
  r.delta = run(config, "delta.out");
  r.bodies = (*source)->MessagesSent() - sent;
  r.appended = ReportSum(work, "appended") + ReportSum(work, "replaced");
  r.orphans = ReportSum(work, "deleted_at_source", "found");
  if (r.delta.status != 0) {
    r.problem = "the delta pass failed: " + r.delta.output;
    return r;
  }

  r.clean = run(clean_config, "clean.out");
  if (r.clean.status != 0) {
    r.problem = "the pass with remove_deleted failed: " + r.clean.output;
    return r;
  }
  std::set<std::uint32_t> at_source;
  for (const auto& m : (*source)->Messages(kUser, kFolder)) at_source.insert(m.uid);
  const auto copies = CopiesBySource(**target);
  r.exact =
      (*target)->Messages(kUser, kFolder).size() == at_source.size() && copies.size() == at_source.size();
  for (const auto& [uid, n] : copies) r.exact = r.exact && n == 1 && at_source.count(uid) == 1;
  return r;
}

int Main(int argc, char** argv) {
  int items = 10000, rounds = 3;
  bool keep = false;
  CLI::App app{"A delta pass beside the first run: what it downloads, appends, finds and holds in memory"};
  app.add_option("--items", items, "Items in the source folder")->check(CLI::Range(100, 10000000));
  app.add_option("--rounds", rounds, "Rounds")->check(CLI::Range(1, 100));
  app.add_flag("--keep", keep, "Keep the scratch directories (configurations, logs, reports)");
  CLI11_PARSE(app, argc, argv);

  std::printf("%d items; then %d edited, %d added, %d deleted at the source; %d rounds\n\n", items, 1, kAdded,
              kDeleted, rounds);
  std::printf(
      "| round | first run | first peak RSS | delta pass | delta peak RSS | RSS delta/first | bodies fetched "
      "| "
      "appended | orphans found | exact after remove_deleted |\n|---|---|---|---|---|---|---|---|---|---|\n");
  std::vector<double> first_s, delta_s, first_rss, delta_rss, ratio;
  bool ok = true;
  for (int k = 1; k <= rounds; ++k) {
    ScratchDir dir("kvr-bench-delta");
    if (keep) dir.Keep();
    Round r = RunRound(items, dir.path());
    if (!r.problem.empty()) {
      std::fprintf(stderr, "round %d: %s\n", k, r.problem.c_str());
      return 1;
    }
    ok = ok && r.exact;
    first_s.push_back(r.first.seconds);
    delta_s.push_back(r.delta.seconds);
    first_rss.push_back(r.first.peak_rss_mib);
    delta_rss.push_back(r.delta.peak_rss_mib);
    ratio.push_back(r.delta.peak_rss_mib / r.first.peak_rss_mib);
    std::printf("| %d | %.2f s | %.2f MiB | %.3f s | %.2f MiB | %.3fx | %llu | %llu | %llu | %s |\n", k,
                r.first.seconds, r.first.peak_rss_mib, r.delta.seconds, r.delta.peak_rss_mib, ratio.back(),
                static_cast<unsigned long long>(r.bodies), static_cast<unsigned long long>(r.appended),
                static_cast<unsigned long long>(r.orphans), r.exact ? "yes" : "NO");
    std::fflush(stdout);
  }
  std::printf("| median | %.2f s | %.2f MiB | %.3f s | %.2f MiB | %.3fx | | | | |\n", Median(first_s),
              Median(first_rss), Median(delta_s), Median(delta_rss), Median(ratio));
  std::printf("\nExpected: %d bodies fetched, %d appended, %d orphans found; RSS ratio at most 1.1x.\n",
              1 + kAdded, 1 + kAdded, 1 + kDeleted);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace kvr::bench

int main(int argc, char** argv) { return kvr::bench::Main(argc, argv); }
