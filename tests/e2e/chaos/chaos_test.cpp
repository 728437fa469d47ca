// The queue daemon of the kvr binary migrating many users while the network
// breaks under it: a seeded fault proxy in front of each test server drops
// connections at random points (greeting, login, FETCH, APPEND, between two
// commands), stalls one way of others past the idle timeout, and slows some.
// Whatever the daemon then records as "migrated" must be complete: kvr
// --verify (straight to the servers) exits 0, and the target holds exactly
// one live copy of every source item in every folder, nothing missing,
// nothing doubled, nothing else. A second pass without faults (queued again
// with --continuous yes) must bring every user there, those that failed
// included.
//
// Every user has items of its own (contacts, a contact group, events, tasks,
// notes), so a copy in the wrong mailbox or of the wrong item shows. The
// seed, the proxies' counters and a summary line ("CHAOS ...") are printed;
// a failure names the seed, the user, the folder and the items. The
// environment can change the run (scripts/chaos runs larger ones):
//   KVR_CHAOS_SEED, KVR_CHAOS_USERS, KVR_CHAOS_ITEMS (per user),
//   KVR_CHAOS_DROP, KVR_CHAOS_STALL, KVR_CHAOS_SLOW (chances per connection),
//   KVR_CHAOS_AT_MAX (drops and stalls fall within this many bytes),
//   KVR_CHAOS_KEEP (a directory to keep the run in: logs, queue, reports),
//   KVR_CHAOS_KVR (another kvr binary to run, e.g. of another build).
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bolt/db.h"
#include "e2e_support.h"
#include "net/fault_proxy.h"
#include "runner/queue_state.h"
#include "support/folders.h"
#include "support/test_server.h"
#include "support/wait.h"

namespace kvr::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One run. The defaults are the suite's: small enough for its time budget,
// with enough users for eight jobs to overlap and enough faults to hit
// every phase of a migration.
struct Settings {
  // Among the seeds tried, one whose faults also fall between a folder's
  // CREATE and the command that gives it its type.
  std::uint64_t seed = 7;
  int users = 50;
  int items = 14;
  double drop = 0.15;
  double stall = 0.10;
  double slow = 0.05;
  // A whole migration of one of the suite's users moves some 6 KiB over its
  // source connection and 16 KiB over its target connection, so most
  // planned drops and stalls are reached.
  std::uint64_t at_max = 12 * 1024;
  std::string keep;
  std::string kvr = KVR_BINARY;
};

template <class T>
Result<void> FromEnvironment(const char* name, T& value) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return {};
  const char* end = text + std::char_traits<char>::length(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end) return Fail(std::string(name) + " is not a number: " + text);
  return {};
}

Result<Settings> SettingsFromEnvironment() {
  Settings s;
  for (auto r : {FromEnvironment("KVR_CHAOS_SEED", s.seed), FromEnvironment("KVR_CHAOS_USERS", s.users),
                 FromEnvironment("KVR_CHAOS_ITEMS", s.items), FromEnvironment("KVR_CHAOS_DROP", s.drop),
                 FromEnvironment("KVR_CHAOS_STALL", s.stall), FromEnvironment("KVR_CHAOS_SLOW", s.slow),
                 FromEnvironment("KVR_CHAOS_AT_MAX", s.at_max)}) {
    if (!r) return std::unexpected(r.error());
  }
  if (s.users < 1 || s.items < 5) return Fail("a run needs at least one user and five items per user");
  if (const char* keep = std::getenv("KVR_CHAOS_KEEP")) s.keep = keep;
  if (const char* kvr = std::getenv("KVR_CHAOS_KVR"); kvr != nullptr && *kvr != '\0') s.kvr = kvr;
  return s;
}

struct FolderKind {
  const char* name;
  const char* type;  // the PIM type: the target's FTYPE, and the source's flag for it
};
constexpr FolderKind kFolders[] = {
    {"Contacts", "CONTACTS"}, {"Calendar", "EVENTS"}, {"Tasks", "TASKS"}, {"Notes", "NOTES"}};

struct User {
  std::string name;
  std::string pass;
  // Per folder, the source-reference value that the copy of each source
  // item carries ("OUID-<uid> HASH-<md5 of the body>").
  std::map<std::string, std::vector<std::string>> refs;
};

// `raw` with `tag` added to its first UID, FN or TEXT line, so that no two
// items of the run have the same body; nothing when it has none of them.
std::optional<std::string> Tagged(std::string raw, const std::string& tag) {
  const std::size_t body = raw.find("\r\n\r\n");
  if (body == std::string::npos) return std::nullopt;
  for (const char* key : {"\r\nUID:", "\r\nFN:", "\r\nTEXT:"}) {
    const std::size_t at = raw.find(key, body);
    if (at == std::string::npos) continue;
    raw.insert(raw.find("\r\n", at + 2), "-" + tag);
    return raw;
  }
  return std::nullopt;
}

// The items of one user: about 40 % contacts (the last one a contact
// group), 30 % events, 20 % tasks, the rest notes.
Result<std::vector<std::pair<std::string, std::string>>> ItemsOf(int user, int items,
                                                                 const std::string& group) {
  const int contacts = std::max(2, items * 2 / 5);
  const int events = std::max(1, items * 3 / 10);
  const int tasks = std::max(1, items / 5);
  const int notes = std::max(1, items - contacts - events - tasks);
  std::vector<std::pair<std::string, std::string>> out;
  bool tagged = true;
  auto add = [&](const char* folder, const std::string& raw) {
    auto item = Tagged(raw, "u" + std::to_string(user) + "i" + std::to_string(out.size()));
    tagged = tagged && item.has_value();
    out.emplace_back(folder, item.value_or(raw));
  };
  for (int k = 0; k + 1 < contacts; ++k) {
    add("Contacts", Fixture(k % 2 ? "contact-bob.eml" : "contact-alice.eml"));
  }
  add("Contacts", group);
  for (int k = 0; k < events; ++k) add("Calendar", Fixture("event-standup.eml"));
  for (int k = 0; k < tasks; ++k) add("Tasks", Fixture("task-plants.eml"));
  for (int k = 0; k < notes; ++k) add("Notes", Fixture("note-kerio.eml"));
  if (!tagged) return Fail("a fixture has no UID, FN or TEXT line to make it the user's own");
  return out;
}

// The two test servers of the run, with the users' source items.
struct Servers {
  std::unique_ptr<testserver::Server> src, dst;
  std::vector<User> users;
};

Result<Servers> StartServers(const Settings& s) {
  Servers out;
  testserver::Options so, to;
  so.dialect = testserver::Dialect::kKerio;
  to.dialect = testserver::Dialect::kZykora;
  to.fuserid = 12;
  for (int i = 0; i < s.users; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "chaos%03d@example.com", i);
    out.users.push_back(User{name, "pw-chaos-" + std::to_string(i), {}});
    so.users[name] = to.users[name] = out.users.back().pass;
  }
  auto src = testserver::Server::Start(std::move(so));
  if (!src) return std::unexpected(src.error());
  auto dst = testserver::Server::Start(std::move(to));
  if (!dst) return std::unexpected(dst.error());
  out.src = std::move(*src);
  out.dst = std::move(*dst);
  const std::string group = ReadFile(KVR_CHAOS_GROUP);
  if (group.empty()) return Fail(std::string("cannot read ") + KVR_CHAOS_GROUP);
  for (int i = 0; i < s.users; ++i) {
    User& u = out.users[static_cast<std::size_t>(i)];
    for (const FolderKind& f : kFolders) {
      const testserver::FolderSpec folder =
          testserver::TypedFolder(testserver::Dialect::kKerio, f.name, f.type);
      if (auto added = out.src->AddFolder(u.name, folder); !added) return std::unexpected(added.error());
    }
    auto items = ItemsOf(i, s.items, group);
    if (!items) return std::unexpected(items.error());
    for (const auto& [folder, raw] : *items) {
      auto uid = out.src->AddMessage(u.name, testserver::MessageSpec{folder, raw, {}, ""});
      if (!uid) return std::unexpected(uid.error());
      u.refs[folder].push_back("OUID-" + std::to_string(*uid) + " HASH-" + Md5Hex(BodyOf(raw)));
    }
  }
  return out;
}

std::string Config(int src_port, int dst_port) {
  return "[SourceIMAP.Server]\naddress = \"127.0.0.1\"\nport = " + std::to_string(src_port) +
         "\n[ZykoraIMAP.Server]\naddress = \"127.0.0.1\"\nport = " + std::to_string(dst_port) +
         "\n[Migrate]\ncontacts = true\nevents = true\ntasks = true\nnotes = true\n"
         // A stalled connection fails its user after two seconds, not five minutes.
         "[Network]\nidle_timeout = 2\n[Queue]\njobs = 8\n[Log]\nlevel = \"DEBUG\"\n";
}

// ---- the queue -------------------------------------------------------------

// kvr -q for the users of the CSV file `users`, through `config`; the daemon
// it starts runs on, detached.
testserver::ProgramResult Queue(const std::string& kvr, const fs::path& work, const fs::path& config,
                                const fs::path& users, bool continuous) {
  std::vector<std::string> words = {kvr,  "-q",           "-c", config.string(),
                                    "-f", users.string(), "-w", work.string()};
  if (continuous) words.insert(words.end(), {"--continuous", "yes"});
  return testserver::RunProgram(words, work, work);
}

struct QueueView {
  std::map<std::string, std::string> status;
  std::map<std::string, unsigned> retries;
  bool pid = false;
};

QueueView ReadQueue(const fs::path& work) {
  QueueView view;
  auto db = bolt::DB::Open((work / "kvr.db").string());
  if (!db) return view;
  (void)(*db)->Update([&](bolt::Tx& tx) -> Result<void> {
    if (bolt::Bucket* proc = tx.GetBucket(runner::kProcBucket)) view.pid = proc->Get("pid").has_value();
    if (bolt::Bucket* q = tx.GetBucket(runner::kQueueBucket)) {
      (void)q->ForEach([&](std::string_view k, std::string_view v, bool) -> Result<void> {
        view.status[std::string(k)] = std::string(v);
        return {};
      });
    }
    if (bolt::Bucket* r = tx.GetBucket(runner::kRetryBucket)) {
      (void)r->ForEach([&](std::string_view k, std::string_view v, bool) -> Result<void> {
        // Two bytes, big-endian.
        if (v.size() == 2) {
          view.retries[std::string(k)] =
              static_cast<unsigned char>(v[0]) * 256u + static_cast<unsigned char>(v[1]);
        }
        return {};
      });
    }
    return {};
  });
  return view;
}

bool Settled(const QueueView& view, std::size_t users) {
  if (view.pid || view.status.size() != users) return false;
  for (const auto& [user, status] : view.status) {
    if (status != "migrated" && status != "failed") return false;
  }
  return true;
}

// Follows the detached daemon through the queue file until it has released
// its record with every user settled; nullopt (and the last view in `last`)
// when that takes longer than `bound`, which only a hung daemon does.
std::optional<QueueView> AwaitDaemon(const fs::path& work, std::size_t users, Clock::duration bound,
                                     QueueView& last) {
  const bool settled = test::WaitUntil(
      [&] {
        last = ReadQueue(work);
        return Settled(last, users);
      },
      test::Deadline(bound), 250ms);
  if (!settled) return std::nullopt;
  return last;
}

// "pid record held, 200 users in the queue, unsettled: a=inprogress b=new".
std::string Unsettled(const QueueView& view) {
  std::string out = std::string("pid record ") + (view.pid ? "held" : "released") + ", " +
                    std::to_string(view.status.size()) + " users in the queue, unsettled:";
  for (const auto& [user, status] : view.status) {
    if (status != "migrated" && status != "failed") out += " " + user + "=" + status;
  }
  return out;
}

// ---- the checks ------------------------------------------------------------

std::string Listed(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < 8; ++i) out += (i ? ", " : "") + items[i];
  if (items.size() > 8) out += ", ...";
  return "[" + out + "]";
}

// How the target differs for `u` from one live copy of each source item in
// a folder of the source folder's name and type: one text per folder that
// is off, none when the target is exact.
std::vector<std::string> TargetDifferences(const testserver::Server& dst, const User& u) {
  std::vector<std::string> out;
  std::map<std::string, std::string> types;
  for (const testserver::StoredFolder& f : dst.Folders(u.name)) types[f.name] = f.ftype;
  for (const FolderKind& f : kFolders) {
    const std::vector<std::string>& expected = u.refs.at(f.name);
    auto type = types.find(f.name);
    if (type == types.end()) {
      out.push_back(std::string("folder ") + f.name + ": not on the target (" +
                    std::to_string(expected.size()) + " items missing)");
      continue;
    }
    std::string problems;
    if (type->second != f.type) problems += " type \"" + type->second + "\" instead of " + f.type + ";";
    std::map<std::string, int> live;
    for (const testserver::StoredMessage& m : dst.Messages(u.name, f.name)) {
      if (std::find(m.flags.begin(), m.flags.end(), "\\Deleted") != m.flags.end()) continue;
      const std::string ref = SourceRef(m.data);
      ++live[ref.empty() ? "(no source reference)" : ref];
    }
    std::vector<std::string> missing, doubled, stray;
    for (const std::string& ref : expected) {
      auto it = live.find(ref);
      if (it == live.end()) {
        missing.push_back(ref.substr(0, ref.find(' ')));
        continue;
      }
      if (it->second > 1) doubled.push_back(ref.substr(0, ref.find(' ')) + " x" + std::to_string(it->second));
      live.erase(it);
    }
    for (const auto& [ref, count] : live) {
      stray.push_back(ref + (count > 1 ? " x" + std::to_string(count) : ""));
    }
    if (!missing.empty()) {
      problems += " " + std::to_string(missing.size()) + " missing " + Listed(missing) + ";";
    }
    if (!doubled.empty()) {
      problems += " " + std::to_string(doubled.size()) + " doubled " + Listed(doubled) + ";";
    }
    if (!stray.empty()) {
      problems +=
          " " + std::to_string(stray.size()) + " stray (of no source item here) " + Listed(stray) + ";";
    }
    if (!problems.empty()) {
      out.push_back(std::string("folder ") + f.name + " (" + std::to_string(expected.size()) +
                    " items):" + problems.substr(0, problems.size() - 1));
    }
    types.erase(type);
  }
  types.erase("INBOX");
  for (const auto& [name, type] : types) {
    out.push_back("folder " + name + " (type \"" + type + "\", " +
                  std::to_string(dst.Messages(u.name, name).size()) + " items) has no source folder");
  }
  return out;
}

struct Verified {
  int status = -1;
  std::string out;
};

// kvr --verify -u USER -p PASS, straight to the servers.
Verified VerifyOne(const std::string& kvr, const User& u, const fs::path& config, const fs::path& work) {
  fs::create_directories(work);
  testserver::ProgramResult r = testserver::RunProgram(
      {kvr, "--verify", "-c", config.string(), "-u", u.name, "-p", u.pass, "-w", work.string()}, work, work);
  return Verified{r.status, r.out + r.err};
}

// kvr --verify for all of `users` in one run (a CSV file of them), which
// spares a process start per user: its exit status, and per user the part
// of its output that begins "[<user>] Verification".
struct BatchVerification {
  int status = -1;
  std::map<std::string, std::string> parts;
};

BatchVerification VerifyBatch(const std::string& kvr, const std::vector<const User*>& users,
                              const fs::path& config, const fs::path& work) {
  fs::create_directories(work);
  std::string csv;
  for (const User* u : users) csv += u->name + "," + u->pass + "\n";
  WriteFile(work / "users.csv", csv);
  testserver::ProgramResult r = testserver::RunProgram(
      {kvr, "--verify", "-c", config.string(), "-f", (work / "users.csv").string(), "-w", work.string()},
      work, work);
  BatchVerification out;
  out.status = r.status;
  std::string* part = nullptr;
  std::size_t at = 0;
  while (at < r.out.size()) {
    std::size_t end = r.out.find('\n', at);
    end = end == std::string::npos ? r.out.size() : end + 1;
    const std::string line = r.out.substr(at, end - at);
    at = end;
    const std::size_t close = line.find("] Verification");
    if (line.starts_with("[") && close != std::string::npos) part = &out.parts[line.substr(1, close - 1)];
    if (part != nullptr) *part += line;
  }
  return out;
}

// Whether a user's part of the output says that every item is current.
bool AllCurrent(const std::string& part) {
  static const std::regex kAllCurrent("(^|\n)All [0-9,]+ migratable items are current\\.\n");
  return std::regex_search(part, kAllCurrent);
}

struct PassOutcome {
  int migrated = 0;
  int failed = 0;
  int other = 0;       // neither (the daemon did not settle them)
  int retries = 0;     // summed over the users
  int inexact = 0;     // users checked whose target is not exact
  int unverified = 0;  // users checked that kvr --verify does not find current
};

// Checks the users of a settled queue: those recorded "migrated", or all of
// them when `all` (where anything but "migrated" is a failure too).
PassOutcome CheckPass(const std::string& label, const QueueView& view, const Servers& servers,
                      const std::string& kvr, const fs::path& direct_config, const fs::path& base, bool all) {
  PassOutcome o;
  std::vector<const User*> checked;
  for (const User& u : servers.users) {
    auto it = view.status.find(u.name);
    const std::string status = it == view.status.end() ? "(not queued)" : it->second;
    o.migrated += status == "migrated";
    o.failed += status == "failed";
    o.other += status != "migrated" && status != "failed";
    if (auto r = view.retries.find(u.name); r != view.retries.end()) o.retries += static_cast<int>(r->second);
    if (all && status != "migrated") {
      ADD_FAILURE() << label << u.name << " ended \"" << status << "\" after a pass without faults";
    }
    if (all || status == "migrated") checked.push_back(&u);
  }
  const Clock::time_point start = Clock::now();
  const BatchVerification batch = VerifyBatch(kvr, checked, direct_config, base / "verify");
  std::printf("chaos: %skvr --verify of %zu users in %.1f s\n", label.c_str(), checked.size(),
              std::chrono::duration<double>(Clock::now() - start).count());
  std::fflush(stdout);
  bool all_current = true;
  for (const User* u : checked) {
    const std::string status = view.status.count(u->name) ? view.status.at(u->name) : "(not queued)";
    const std::vector<std::string> differences = TargetDifferences(*servers.dst, *u);
    if (!differences.empty()) {
      ++o.inexact;
      std::string text;
      for (const std::string& d : differences) text += "\n    " + d;
      ADD_FAILURE() << label << u->name << " (" << status
                    << "): the target is not one copy per item:" << text;
    }
    auto part = batch.parts.find(u->name);
    if (part != batch.parts.end() && AllCurrent(part->second)) continue;
    // The user alone, as an operator would check it, for the exit status
    // and the table in the message.
    all_current = false;
    ++o.unverified;
    const Verified v = VerifyOne(kvr, *u, direct_config, base / "verify-one");
    ADD_FAILURE() << label << u->name << " (" << status << "): kvr --verify -u " << u->name << " exited "
                  << v.status << ":\n"
                  << v.out;
  }
  if ((batch.status == 0) != all_current) {
    ADD_FAILURE() << label << "kvr --verify -f of " << checked.size() << " users exited " << batch.status
                  << " while " << (all_current ? "every user's" : "not every user's")
                  << " table says all items are current";
  }
  return o;
}

std::string Describe(const PassOutcome& o) {
  return "migrated=" + std::to_string(o.migrated) + " failed=" + std::to_string(o.failed) +
         " unsettled=" + std::to_string(o.other) + " retries=" + std::to_string(o.retries) +
         " inexact=" + std::to_string(o.inexact) + " unverified=" + std::to_string(o.unverified);
}

// ---- the run ---------------------------------------------------------------

TEST(QueueChaos, EveryMigratedUserHasOneCopyOfEachItemAndACleanPassCompletesAll) {
  auto settings = SettingsFromEnvironment();
  ASSERT_TRUE(settings) << settings.error().message;
  const Settings& s = *settings;
  const std::string seed = "seed " + std::to_string(s.seed);
  SCOPED_TRACE(seed + " (KVR_CHAOS_SEED=" + std::to_string(s.seed) + " reruns it)");
  std::printf("chaos: %s, %d users x %d items, drop %.2f, stall %.2f, slow %.2f within %llu bytes\n",
              seed.c_str(), s.users, s.items, s.drop, s.stall, s.slow,
              static_cast<unsigned long long>(s.at_max));
  std::fflush(stdout);

  std::optional<TempDir> scratch;
  fs::path base;
  if (s.keep.empty()) {
    scratch.emplace();
    base = scratch->path();
  } else {
    base = fs::path(s.keep) / ("seed-" + std::to_string(s.seed));
    fs::remove_all(base);
    fs::create_directories(base);
  }

  auto servers = StartServers(s);
  ASSERT_TRUE(servers) << servers.error().message;
  bench::FaultProxyOptions po;
  po.p_drop = s.drop;
  po.p_stall = s.stall;
  po.p_slow = s.slow;
  po.drop_at = po.stall_at = bench::ByteRange{0, s.at_max};
  po.seed = s.seed;
  po.target_port = servers->src->port();
  auto src_proxy = bench::FaultProxy::Start(po);
  ASSERT_TRUE(src_proxy) << src_proxy.error().message;
  // The target's proxy draws from another stream of the same seed.
  po.seed = s.seed ^ 0x7a5f3c1e9b2d4861ULL;
  po.target_port = servers->dst->port();
  auto dst_proxy = bench::FaultProxy::Start(po);
  ASSERT_TRUE(dst_proxy) << dst_proxy.error().message;

  const fs::path work = base / "work";
  fs::create_directories(work);
  const fs::path faulty_config = base / "faulty.toml";
  const fs::path direct_config = base / "direct.toml";
  WriteFile(faulty_config, Config((*src_proxy)->port(), (*dst_proxy)->port()));
  WriteFile(direct_config, Config(servers->src->port(), servers->dst->port()));
  std::string csv;
  for (const User& u : servers->users) csv += u.name + "," + u.pass + "\n";
  WriteFile(work / "users.csv", csv);
  // Bounds for a daemon that hangs; a healthy one needs a fraction.
  const Clock::duration bound = 120s + s.users * 4s;

  // The faulty pass.
  const Clock::time_point start = Clock::now();
  testserver::ProgramResult queued =
      Queue(s.kvr, work, faulty_config, work / "users.csv", /*continuous=*/false);
  ASSERT_EQ(queued.status, 0) << queued.out << queued.err;
  QueueView last;
  std::optional<QueueView> faulty = AwaitDaemon(work, servers->users.size(), bound, last);
  const double faulty_s = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string src_counters = bench::Describe((*src_proxy)->Counters());
  const std::string dst_counters = bench::Describe((*dst_proxy)->Counters());
  std::printf("chaos: %s, faulty pass done in %.1f s\n  source proxy: %s\n  target proxy: %s\n", seed.c_str(),
              faulty_s, src_counters.c_str(), dst_counters.c_str());
  std::fflush(stdout);
  if (!faulty) {
    // Stopping the proxies ends the connections they hold, so that the
    // daemon can finish on its own.
    (*src_proxy)->Stop();
    (*dst_proxy)->Stop();
    FAIL() << "the daemon did not finish the faulty pass in time (" << seed << "): " << Unsettled(last);
  }
  const PassOutcome first =
      CheckPass("[" + seed + ", faulty pass] ", *faulty, *servers, s.kvr, direct_config, base,
                /*all=*/false);

  // The clean pass: every user queued again, straight to the servers.
  std::error_code ec;
  fs::rename(work / "log", work / "log-faulty", ec);
  const Clock::time_point clean_start = Clock::now();
  queued = Queue(s.kvr, work, direct_config, work / "users.csv", /*continuous=*/true);
  ASSERT_EQ(queued.status, 0) << queued.out << queued.err;
  std::optional<QueueView> clean = AwaitDaemon(work, servers->users.size(), bound, last);
  const double clean_s = std::chrono::duration<double>(Clock::now() - clean_start).count();
  if (!clean) {
    FAIL() << "the daemon did not finish the clean pass in time (" << seed << "): " << Unsettled(last);
  }
  const PassOutcome second =
      CheckPass("[" + seed + ", clean pass] ", *clean, *servers, s.kvr, direct_config, base,
                /*all=*/true);

  std::printf(
      "CHAOS seed=%llu users=%d items=%d drop=%.2f stall=%.2f slow=%.2f | faulty: %s (%.0f s) | clean: %s "
      "(%.0f s) | source proxy: %s | target proxy: %s\n",
      static_cast<unsigned long long>(s.seed), s.users, s.items, s.drop, s.stall, s.slow,
      Describe(first).c_str(), faulty_s, Describe(second).c_str(), clean_s, src_counters.c_str(),
      dst_counters.c_str());
  std::fflush(stdout);
}

}  // namespace
}  // namespace kvr::e2e
