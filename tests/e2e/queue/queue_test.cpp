// Queue mode through the kvr binary: two users from a CSV file are queued,
// exactly one detached daemon is started, it migrates both from the source
// test server to the target and releases its "pid" record at the end. And
// the daemon in this process with every job slot busy, migrating real users
// between the test servers (the test the ThreadSanitizer build runs).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bolt/db.h"
#include "config/config.h"
#include "e2e_support.h"
#include "importer/verify.h"
#include "logger/logger.h"
#include "runner/daemon.h"
#include "runner/queue.h"
#include "runner/queue_state.h"
#include "support/wait.h"

namespace kvr::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct QueueView {
  std::map<std::string, std::string> status;
  std::map<std::string, std::string> passwords;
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
    if (bolt::Bucket* p = tx.GetBucket(runner::kPassBucket)) {
      (void)p->ForEach([&](std::string_view k, std::string_view v, bool) -> Result<void> {
        view.passwords[std::string(k)] = std::string(v);
        return {};
      });
    }
    return {};
  });
  return view;
}

// Follows a detached daemon through the queue file until it has released
// its record with every user settled, and returns the last view of the
// file. Bounded only so that a hung daemon fails the test: a healthy one
// needs a fraction of the bound.
QueueView AwaitDaemon(const fs::path& work, std::size_t users) {
  constexpr std::chrono::seconds kBound{120};
  QueueView view;
  const bool settled = test::WaitUntil(
      [&] {
        view = ReadQueue(work);
        return !view.pid && view.status.size() == users &&
               std::all_of(view.status.begin(), view.status.end(),
                           [](const auto& s) { return s.second == "migrated" || s.second == "failed"; });
      },
      test::Deadline(kBound), std::chrono::milliseconds(100));
  if (!settled) {
    std::string statuses;
    for (const auto& [user, status] : view.status) statuses += " " + user + "=" + status;
    ADD_FAILURE() << "the daemon did not settle " << users << " users within " << kBound.count()
                  << " s; pid record " << (view.pid ? "held" : "released") << "," << statuses;
  }
  return view;
}

std::string TraceSeries(const fs::path& log_dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(log_dir, ec)) {
    const std::string n = e.path().filename().string();
    if (e.is_regular_file() && !e.is_symlink() && n.find(".TRACE.") != std::string::npos)
      files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::string out;
  for (const auto& f : files) out += ReadFile(f);
  return out;
}

TEST(QueueMode, StartsOneDaemonThatMigratesEveryQueuedUser) {
  TempDir tmp;
  Mailboxes source("kerio");
  source.Folder("Contacts", "CONTACTS").Folder("Calendar", "EVENTS");
  // The broken item is skipped by the run, which still returns normally:
  // the job counts as migrated.
  source.Fixture("Contacts", "contact-alice.eml")
      .Fixture("Contacts", "broken-no-content-type.eml")
      .Fixture("Contacts", "contact-bob.eml")
      .Fixture("Calendar", "event-standup.eml");
  ServerProcess src(tmp.path(), "src", "kerio", source.Write(tmp.path(), "src"));
  ServerProcess dst(tmp.path(), "dst", "zykora", Mailboxes("zykora").Write(tmp.path(), "dst"),
                    {"--fuserid", "12"});
  ASSERT_TRUE(src.ok() && dst.ok());

  const fs::path work = tmp.path() / "work";
  fs::create_directories(work);
  WriteFile(work / "users.csv", std::string(kUser) + "," + kPass + "\nu2@example.com,pw-two\n");
  KvrResult queued = RunKvr(
      work, {"-q", "-f", (work / "users.csv").string(), "-s", src.Uri(), "-d", dst.Uri(), "-l", "DEBUG"});
  ASSERT_EQ(queued.status, 0) << queued.out << queued.err;

  // The daemon is detached: follow it through the queue file until it has
  // released its record.
  QueueView view = AwaitDaemon(work, 2);
  EXPECT_FALSE(view.pid);
  EXPECT_EQ(view.status,
            (std::map<std::string, std::string>{{kUser, "migrated"}, {"u2@example.com", "migrated"}}));

  const std::string trace = TraceSeries(work / "log");
  EXPECT_THAT(trace, HasSubstr("Adding user: u1@example.com to the migration queue"));
  EXPECT_EQ(Lines(trace, "Daemon is not running. Will proceed").size(), 1u);
  EXPECT_TRUE(Lines(trace, "Daemon is already running").empty());
  EXPECT_THAT(trace, HasSubstr("Migration complete for user \"u1@example.com\""));
  EXPECT_THAT(trace, HasSubstr("Migration complete for user \"u2@example.com\""));
  EXPECT_THAT(trace, Not(HasSubstr("pw-two")));
  EXPECT_THAT(trace,
              HasSubstr("[u1@example.com] Error importing message type CONTACTS, Message UID: 2, Error: "));
  EXPECT_THAT(trace, HasSubstr("[u1@example.com] Folder Contacts Imported: 2/3"));

  auto contacts = TargetItems(dst.port(), "Contacts");
  EXPECT_EQ(contacts.size(), 2u);
  auto events = TargetItems(dst.port(), "Calendar");
  EXPECT_EQ(events.size(), 1u);
}

// With an admin on both servers the CSV names the users only: the queue
// keeps no password, and every user is migrated through the admin logins.
TEST(QueueMode, UsersWithoutPasswordsMigrateThroughAdminLogins) {
  TempDir tmp;
  Mailboxes source("kerio");
  source.Folder("Contacts", "CONTACTS").Fixture("Contacts", "contact-alice.eml");
  ServerProcess src(tmp.path(), "src", "kerio", source.Write(tmp.path(), "src"),
                    {"--admin", "sa:src-secret"});
  ServerProcess dst(tmp.path(), "dst", "zykora", Mailboxes("zykora").Write(tmp.path(), "dst"),
                    {"--admin", "za:dst-secret", "--sasl-ir", "--user", "u2@example.com:u2-pw"});
  ASSERT_TRUE(src.ok() && dst.ok());

  const fs::path work = tmp.path() / "work";
  fs::create_directories(work);
  for (const auto& [file, secret] : {std::pair{"src.pw", "src-secret"}, std::pair{"dst.pw", "dst-secret"}}) {
    WriteFile(work / file, std::string(secret) + "\n");
    fs::permissions(work / file, fs::perms::owner_read | fs::perms::owner_write);
  }
  WriteFile(work / "config.toml",
            ServersConfig(src.port(), dst.port(), "[Migrate]\ncontacts = true\n",
                          "admin_user = \"sa\"\nadmin_passfile = \"" + (work / "src.pw").string() + "\"\n",
                          "admin_user = \"za\"\nadmin_passfile = \"" + (work / "dst.pw").string() + "\"\n"));
  WriteFile(work / "users.csv", std::string(kUser) + "\nu2@example.com\n");
  KvrResult queued = RunKvr(work, {"-q", "-f", (work / "users.csv").string(), "-c", "config.toml"});
  ASSERT_EQ(queued.status, 0) << queued.out << queued.err << queued.error;

  QueueView view = AwaitDaemon(work, 2);
  EXPECT_EQ(view.status,
            (std::map<std::string, std::string>{{kUser, "migrated"}, {"u2@example.com", "migrated"}}));
  EXPECT_EQ(TargetItems(dst.port(), "Contacts").size(), 1u);
  EXPECT_EQ(TargetItems(dst.port(), "Contacts", "u2@example.com", "u2-pw").size(), 1u);

  std::map<std::string, std::string> stored;
  auto db = bolt::DB::Open((work / "kvr.db").string());
  ASSERT_TRUE(db.has_value());
  (void)(*db)->Update([&](bolt::Tx& tx) -> Result<void> {
    if (bolt::Bucket* pass = tx.GetBucket(runner::kPassBucket)) {
      (void)pass->ForEach([&](std::string_view k, std::string_view v, bool) -> Result<void> {
        stored[std::string(k)] = std::string(v);
        return {};
      });
    }
    return {};
  });
  EXPECT_EQ(stored, (std::map<std::string, std::string>{{kUser, ""}, {"u2@example.com", ""}}));
  std::string everything;
  for (const auto& e : fs::recursive_directory_iterator(work)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name != "src.pw" && name != "dst.pw") everything += ReadFile(e.path());
  }
  EXPECT_THAT(everything, Not(HasSubstr("src-secret")));
  EXPECT_THAT(everything, Not(HasSubstr("dst-secret")));
}

// kvr --stop: the running migration finishes and records its outcome, the
// queued user is not started, and the daemon's record is gone.
TEST(QueueMode, StopLetsTheRunningMigrationFinishAndStartsNoOther) {
  TempDir tmp;
  Mailboxes source("kerio");
  source.Folder("Contacts", "CONTACTS").Fixture("Contacts", "contact-alice.eml");
  // Each connection waits before its greeting: a migration takes a while.
  ServerProcess src(tmp.path(), "src", "kerio", source.Write(tmp.path(), "src"),
                    {"--greeting-delay-ms", "1500", "--user", "u2@example.com:pw-two"});
  ServerProcess dst(tmp.path(), "dst", "zykora", Mailboxes("zykora").Write(tmp.path(), "dst"),
                    {"--user", "u2@example.com:pw-two"});
  ASSERT_TRUE(src.ok() && dst.ok());
  const fs::path work = tmp.path() / "work";
  fs::create_directories(work);
  WriteFile(work / "config.toml",
            ServersConfig(src.port(), dst.port(), "[Migrate]\ncontacts = true\n[Queue]\njobs = 1\n"));
  WriteFile(work / "users.csv", std::string(kUser) + "," + kPass + "\nu2@example.com,pw-two\n");

  KvrResult none = RunKvr(work, {"--stop"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_THAT(none.out, HasSubstr("No daemon runs for the queue in"));

  ASSERT_EQ(RunKvr(work, {"-q", "-f", "users.csv", "-c", "config.toml"}).status, 0);
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        auto view = ReadQueue(work);
        return std::any_of(view.status.begin(), view.status.end(),
                           [](const auto& s) { return s.second == "inprogress"; });
      },
      test::Deadline(), std::chrono::milliseconds(20)))
      << "no migration started";
  KvrResult stop = RunKvr(work, {"--stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_THAT(stop.out, HasSubstr("the 1 running finish and record their outcome first"));
  EXPECT_THAT(stop.out, HasSubstr("The daemon has stopped"));

  QueueView view = ReadQueue(work);
  EXPECT_FALSE(view.pid);
  std::map<std::string, int> counts;
  for (const auto& [user, status] : view.status) ++counts[status];
  EXPECT_EQ(counts, (std::map<std::string, int>{{"migrated", 1}, {"new", 1}}));
}

// The queue commands beside a running daemon (one job, a slow source): the
// user being migrated is left alone, a queued one can be removed before its
// turn, and the passwords of users already migrated can be forgotten while
// the next one runs.
TEST(QueueMode, ControlCommandsWorkWhileTheDaemonRuns) {
  TempDir tmp;
  Mailboxes source("kerio");
  source.Folder("Contacts", "CONTACTS").Fixture("Contacts", "contact-alice.eml");
  // Users are started in the order of their names; each migration waits
  // two seconds for the source's greeting.
  const std::vector<std::pair<std::string, std::string>> users = {
      {"a@example.com", "pw-a"}, {"b@example.com", "pw-b"}, {"c@example.com", "pw-c"}};
  std::vector<std::string> logins;
  std::string csv;
  for (const auto& [user, pass] : users) {
    logins.insert(logins.end(), {"--user", user + ":" + pass});
    csv += user + "," + pass + "\n";
  }
  std::vector<std::string> src_options = logins;
  src_options.insert(src_options.end(), {"--greeting-delay-ms", "2000"});
  ServerProcess src(tmp.path(), "src", "kerio", source.Write(tmp.path(), "src"), src_options);
  ServerProcess dst(tmp.path(), "dst", "zykora", Mailboxes("zykora").Write(tmp.path(), "dst"), logins);
  ASSERT_TRUE(src.ok() && dst.ok());
  const fs::path work = tmp.path() / "work";
  fs::create_directories(work);
  WriteFile(work / "config.toml",
            ServersConfig(src.port(), dst.port(), "[Migrate]\ncontacts = true\n[Queue]\njobs = 1\n"));
  WriteFile(work / "users.csv", csv);
  ASSERT_EQ(RunKvr(work, {"-q", "-f", "users.csv", "-c", "config.toml"}).status, 0);

  auto await_status = [&](const std::string& user, const std::string& status) {
    return test::WaitUntil([&] { return ReadQueue(work).status[user] == status; }, test::Deadline(),
                           std::chrono::milliseconds(20));
  };
  ASSERT_TRUE(await_status("a@example.com", "inprogress"));
  KvrResult running = RunKvr(work, {"--requeue", "-u", "a@example.com"});
  EXPECT_EQ(running.status, 3);
  EXPECT_THAT(running.out, HasSubstr("[a@example.com] is being migrated and was left as it is"));
  KvrResult removed = RunKvr(work, {"--remove", "-u", "c@example.com"});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;

  ASSERT_TRUE(await_status("b@example.com", "inprogress"));
  EXPECT_EQ(ReadQueue(work).status["a@example.com"], "migrated");
  KvrResult forgot = RunKvr(work, {"--forget-passwords"});
  EXPECT_EQ(forgot.status, 0) << forgot.err;
  EXPECT_THAT(forgot.out, HasSubstr("[a@example.com] stored password deleted"));
  EXPECT_THAT(forgot.out, Not(HasSubstr("[b@example.com]")));

  const QueueView view = AwaitDaemon(work, 2);
  EXPECT_EQ(view.status, (std::map<std::string, std::string>{{"a@example.com", "migrated"},
                                                             {"b@example.com", "migrated"}}));
  EXPECT_EQ(view.passwords,
            (std::map<std::string, std::string>{{"a@example.com", ""}, {"b@example.com", "pw-b"}}));
  // The removed user was never logged in for.
  EXPECT_THAT(src.Transcript() + dst.Transcript(), Not(HasSubstr("c@example.com")));
  EXPECT_THAT(src.Transcript(), HasSubstr("b@example.com"));
}

// Ten users for eight slots: the first pass starts eight migrations at once
// and leaves two for the next pass; every user ends "migrated" with its own
// copy of the items on the target.
TEST(QueueDaemon, EightJobsAtOnceMigrateRealUsers) {
  TempDir tmp;
  std::vector<std::pair<std::string, std::string>> users;
  std::vector<std::string> logins;
  for (int i = 0; i < 10; ++i) {
    users.emplace_back("job" + std::to_string(i) + "@example.com", "pw-job-" + std::to_string(i));
    logins.push_back("--user");
    logins.push_back(users.back().first + ":" + users.back().second);
  }
  Mailboxes source("kerio");
  source.Folder("Contacts", "CONTACTS").Folder("Calendar", "EVENTS");
  source.Fixture("Contacts", "contact-alice.eml")
      .Fixture("Contacts", "contact-bob.eml")
      .Fixture("Calendar", "event-standup.eml");
  ServerProcess src(tmp.path(), "src", "kerio", source.Write(tmp.path(), "src"), logins);
  std::vector<std::string> target_options = logins;
  target_options.insert(target_options.end(), {"--fuserid", "12"});
  ServerProcess dst(tmp.path(), "dst", "zykora", Mailboxes("zykora").Write(tmp.path(), "dst"),
                    target_options);
  ASSERT_TRUE(src.ok() && dst.ok());

  const fs::path work = tmp.path() / "work";
  fs::create_directories(work);
  logger::Initialize((work / "log").string(), true);
  for (const auto& [user, pass] : users) {
    ASSERT_TRUE(runner::EnqueueUser(work.string(), user, pass, false)) << user;
  }

  const config::Configuration config = config::LoadFromUris(src.Uri(), dst.Uri(), "DEBUG");
  runner::Daemon(
      work.string(), config,
      {.migrate = nullptr, .pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }})
      .Run();

  QueueView view = ReadQueue(work);
  EXPECT_FALSE(view.pid);
  ASSERT_EQ(view.status.size(), users.size());
  for (const auto& [user, pass] : users) {
    EXPECT_EQ(view.status[user], "migrated") << user;
    auto contacts = TargetItems(dst.port(), "Contacts", user, pass);
    EXPECT_EQ(contacts.size(), 2u) << user;
    for (const TargetItem& item : contacts) EXPECT_THAT(SourceRef(item.data), HasSubstr("OUID-")) << user;
    EXPECT_EQ(TargetItems(dst.port(), "Calendar", user, pass).size(), 1u) << user;
  }

  // The queue is read in byte order of the names: job8 and job9 found all
  // eight slots taken in the first pass.
  const std::string trace = TraceSeries(work / "log");
  EXPECT_THAT(trace, ::testing::ContainsRegex("Jobcount is: 8\n[^\n]*Jobcount is: 8"));
  for (const auto& [user, pass] : users) {
    EXPECT_THAT(trace, HasSubstr("Migration complete for user \"" + user + "\"")) << user;
    EXPECT_THAT(trace, Not(HasSubstr(pass)));
  }
}

// Raw queue contents written with the store, as an earlier run could have
// left them.
struct Seeded {
  std::string user, status, pass;
  std::uint16_t retry = 0;
};

void SeedQueue(const fs::path& work, const std::vector<Seeded>& users,
               std::optional<std::uint64_t> pid = {}) {
  auto db = bolt::DB::Open((work / "kvr.db").string());
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE((*db)->Update([&](bolt::Tx& tx) -> Result<void> {
    for (auto name : {runner::kQueueBucket, runner::kPassBucket, runner::kRetryBucket, runner::kProcBucket}) {
      if (auto b = tx.CreateBucketIfNotExists(name); !b) return std::unexpected(b.error());
    }
    for (const Seeded& u : users) {
      if (auto r = tx.GetBucket(runner::kQueueBucket)->Put(u.user, u.status); !r) return r;
      if (auto r = tx.GetBucket(runner::kPassBucket)->Put(u.user, u.pass); !r) return r;
      if (auto r = tx.GetBucket(runner::kRetryBucket)->Put(u.user, runner::EncodeRetry(u.retry)); !r)
        return r;
    }
    if (pid) return tx.GetBucket(runner::kProcBucket)->Put("pid", runner::EncodePid(*pid));
    return {};
  }));
}

std::map<std::string, std::uint16_t> Retries(const fs::path& work) {
  std::map<std::string, std::uint16_t> out;
  auto db = bolt::DB::Open((work / "kvr.db").string());
  if (!db) return out;
  (void)(*db)->Update([&](bolt::Tx& tx) -> Result<void> {
    if (bolt::Bucket* r = tx.GetBucket(runner::kRetryBucket)) {
      (void)r->ForEach([&](std::string_view k, std::string_view v, bool) -> Result<void> {
        out[std::string(k)] = runner::DecodeRetry(v);
        return {};
      });
    }
    return {};
  });
  return out;
}

// Two test servers; each user has a contact to migrate.
struct Servers {
  explicit Servers(const TempDir& tmp, std::vector<std::string> source_options = {},
                   std::vector<std::string> target_options = {}) {
    Mailboxes source("kerio");
    source.Folder("Contacts", "CONTACTS").Fixture("Contacts", "contact-alice.eml");
    src = std::make_unique<ServerProcess>(tmp.path(), "src", "kerio", source.Write(tmp.path(), "src"),
                                          std::move(source_options));
    target_options.insert(target_options.end(), {"--fuserid", "12"});
    dst = std::make_unique<ServerProcess>(
        tmp.path(), "dst", "zykora", Mailboxes("zykora").Write(tmp.path(), "dst"), std::move(target_options));
  }
  bool ok() const { return src->ok() && dst->ok(); }
  std::unique_ptr<ServerProcess> src, dst;
};

// The "pid" record may name a process that is not a daemon of this queue
// (its daemon died and the id went elsewhere), and kvr may be started
// through PATH: either way queueing starts a daemon that migrates the user.
TEST(QueueMode, StartsTheDaemonPastAStaleRecordAndFromPath) {
  const fs::path kvr = fs::path(KVR_BINARY);
  struct Case {
    const char* name;
    bool stale_record;
    bool through_path;
  };
  const Case cases[] = {{"record naming this test", true, false}, {"kvr found through PATH", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Servers servers(tmp);
    ASSERT_TRUE(servers.ok());
    const fs::path work = tmp.path() / "work";
    fs::create_directories(work);
    const std::uint64_t test_pid = static_cast<std::uint64_t>(::getpid());
    if (c.stale_record) SeedQueue(work, {}, test_pid);

    std::vector<std::string> args = {
        "-q", "-u",    kUser, "-p",         kPass, "-s", servers.src->Uri(), "-d", servers.dst->Uri(),
        "-l", "DEBUG", "-w",  work.string()};
    testserver::ProgramResult queued;
    if (c.through_path) {
      // The shell finds "kvr" through PATH and starts it under that name;
      // the working directory holds no kvr.
      std::string command = "exec kvr";
      for (const std::string& a : args) command += " '" + a + "'";
      const char* path = std::getenv("PATH");
      queued = testserver::RunProgram(
          {"/bin/sh", "-c", command}, work, work,
          {{"PATH", kvr.parent_path().string() + ":" + (path ? path : "/usr/bin:/bin")}});
    } else {
      std::vector<std::string> words = {kvr.string()};
      words.insert(words.end(), args.begin(), args.end());
      queued = testserver::RunProgram(words, work, work);
    }
    ASSERT_EQ(queued.status, 0) << queued.out << queued.err;

    QueueView view = AwaitDaemon(work, 1);
    EXPECT_FALSE(view.pid);
    EXPECT_EQ(view.status, (std::map<std::string, std::string>{{kUser, "migrated"}}));
    EXPECT_EQ(TargetItems(servers.dst->port(), "Contacts").size(), 1u);
    const std::string trace = TraceSeries(work / "log");
    EXPECT_THAT(trace, Not(HasSubstr("Failed to start the queue daemon")));
    if (c.stale_record) {
      const std::string prefix =
          "PID " + std::to_string(test_pid) +
          " found in DB but that process is not a kvr daemon of this working directory (it runs ";
      EXPECT_THAT(trace, HasSubstr(prefix));
      EXPECT_THAT(trace,
                  ::testing::ContainsRegex("without the batch option\\) - a new daemon will be started\n"));
      EXPECT_THAT(trace, ::testing::ContainsRegex(
                             "without the batch option\\) - assuming the daemon died, taking over\n"));
    }
  }
}

// A daemon job whose source server refuses ID cannot tell which server it
// talks to, which ends a one-time run; in the daemon only that user's job
// fails. The users wait at their last retry, so the refused one stays
// "failed"; the daemon ends normally after the others are migrated.
TEST(QueueDaemon, SourceDetectionFailingForOneUserFailsOnlyThatUser) {
  TempDir tmp;
  const std::vector<std::string> third = {"--user", "u3@example.com:pw-three"};
  std::vector<std::string> source_options = third;
  source_options.insert(source_options.end(), {"--fail", "ID#1=NO:not now"});
  Servers servers(tmp, source_options, third);
  ASSERT_TRUE(servers.ok());
  const fs::path work = tmp.path() / "work";
  fs::create_directories(work);
  const std::vector<std::string> users = {kUser, "u2@example.com", "u3@example.com"};
  SeedQueue(work, {{kUser, "failed", kPass, 4},
                   {"u2@example.com", "failed", "pw-two", 4},
                   {"u3@example.com", "failed", "pw-three", 4}});

  KvrResult run = RunKvr(work, {"-b", "-s", servers.src->Uri(), "-d", servers.dst->Uri(), "-l", "DEBUG"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "");  // the daemon keeps error lines off the console

  QueueView view = ReadQueue(work);
  EXPECT_FALSE(view.pid);
  std::vector<std::string> failed, migrated;
  for (const auto& [user, status] : view.status) (status == "failed" ? failed : migrated).push_back(user);
  ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(view.status);
  EXPECT_EQ(migrated.size(), 2u);
  for (const std::string& user : users) EXPECT_EQ(Retries(work)[user], 5) << user;
  EXPECT_EQ(Lines(run.error, "] Source server: Error detect ID capability ").size(), 1u) << run.error;
  const std::string trace = TraceSeries(work / "log");
  EXPECT_THAT(trace, HasSubstr("Error migrating user \"" + failed[0] +
                               "\": Source server: Error detect ID capability "));
  for (const std::string& user : migrated) {
    EXPECT_THAT(trace, HasSubstr("Migration complete for user \"" + user + "\""));
  }
  EXPECT_THAT(trace, HasSubstr("User: " + failed[0] + " has reached max retries. No longer trying"));
}

// Faults that once left a user "migrated" with items missing, or failing
// for good: each now ends with the user complete on the target (and
// "migrated"), or "failed" with the reason in its report. The daemon runs in
// this process with short pauses between passes.
TEST(QueueDaemon, FaultsEndCompleteOrFailedWithTheReason) {
  struct Case {
    const char* name;
    std::vector<std::string> target_faults;
    const char* password;
    std::int64_t idle_timeout;
    bool migrated;
    const char* report_failure;  // in the report of a failed user
  } cases[] = {
      // The folder is left without a type; the retry types and fills it.
      {"connection dropped between CREATE and ZYKSETTYPE",
       {"--fail", "ZYKSETTYPE#1=DROP"},
       kPass,
       300,
       true,
       ""},
      // The job fails after passes that found nobody pending; it is retried.
      {"APPEND stalled past the idle timeout", {"--fail", "APPEND#1=STALL"}, kPass, 2, true, ""},
      // Tried once: another try could lock the account.
      {"wrong password", {}, "wrong", 300, false, "[u1@example.com] Source login failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Mailboxes source("kerio");
    source.Folder("Contacts", "CONTACTS").Folder("Calendar", "EVENTS");
    source.Fixture("Contacts", "contact-alice.eml")
        .Fixture("Contacts", "contact-bob.eml")
        .Fixture("Calendar", "event-standup.eml");
    ServerProcess src(tmp.path(), "src", "kerio", source.Write(tmp.path(), "src"));
    std::vector<std::string> target_options = c.target_faults;
    target_options.insert(target_options.end(), {"--fuserid", "12"});
    ServerProcess dst(tmp.path(), "dst", "zykora", Mailboxes("zykora").Write(tmp.path(), "dst"),
                      target_options);
    ASSERT_TRUE(src.ok() && dst.ok());
    const fs::path work = tmp.path() / "work";
    fs::create_directories(work);
    logger::Initialize((work / "log").string(), true);
    ASSERT_TRUE(runner::EnqueueUser(work.string(), kUser, c.password, false));

    config::Configuration config = config::LoadFromUris(src.Uri(), dst.Uri(), "DEBUG");
    config.Set("Network.idle_timeout", c.idle_timeout);
    runner::Daemon(
        work.string(), config,
        {.migrate = nullptr, .pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }})
        .Run();

    QueueView view = ReadQueue(work);
    EXPECT_FALSE(view.pid);
    EXPECT_EQ(view.status[kUser], c.migrated ? "migrated" : "failed");
    const std::string report = ReadFile(work / "reports" / (std::string(kUser) + ".json"));
    if (c.migrated) {
      EXPECT_EQ(TargetItems(dst.port(), "Contacts").size(), 2u);
      EXPECT_EQ(TargetItems(dst.port(), "Calendar").size(), 1u);
      for (const char* folder : {"Contacts", "Calendar"}) {
        for (const TargetItem& item : TargetItems(dst.port(), folder)) EXPECT_FALSE(item.Deleted()) << folder;
      }
      EXPECT_TRUE(importer::Verify(importer::Settings::From(config), kUser, kPass).AllCurrent());
      EXPECT_THAT(report, HasSubstr("\"outcome\": \"migrated\""));
    } else {
      EXPECT_EQ(Retries(work)[kUser], runner::kMaxRetries);
      EXPECT_EQ(Lines(src.Transcript(), " LOGIN ").size(), 1u);
      EXPECT_THAT(report, HasSubstr(c.report_failure));
    }
    // The target never saw the credentials the source refused.
    if (std::string(c.password) != kPass) {
      EXPECT_TRUE(Lines(dst.Transcript(), "LOGIN").empty());
    }
  }
}

// What follows the "YYYY/MM/DD HH:MM:SS " stamp of a line on standard
// error; the whole text when it has no stamp.
std::string DatedText(const std::string& line) {
  if (!std::regex_search(line, std::regex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ")))
    return line;
  return line.substr(20);
}

// What no mode catches (here an internal error of the queue: a stored status
// that is none of the four) ends kvr with status 1, the message on standard
// error and once in the error log, and the queue file as it was.
TEST(QueueFile, InternalErrorOfQueueingEndsWithStatus1) {
  TempDir tmp;
  const fs::path work = tmp.path() / "work";
  fs::create_directories(work);
  SeedQueue(work, {{kUser, "done", kPass, 0}});
  const std::string before = ReadFile(work / "kvr.db");
  KvrResult run = RunKvr(work, {"-q", "-u", kUser, "-p", "other", "-s", "imap://127.0.0.1:1", "-d",
                                "imap://127.0.0.1:1", "-l", "INFO"});
  const std::string message = std::string("User: ") + kUser + " has an invalid status in the DB: done";
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(DatedText(run.err), message + "\n");
  EXPECT_EQ(Lines(run.error, "] " + message).size(), 1u) << run.error;
  EXPECT_EQ(ReadFile(work / "kvr.db"), before);
}

// A queued name holding a line feed and an escape sequence cannot forge a row
// of the status table or the daemon's line.
TEST(QueueFile, StatusShowsControlBytesOfNamesEscaped) {
  TempDir tmp;
  const fs::path work = tmp.path() / "work";
  fs::create_directories(work);
  const std::string forged = "evil\nDaemon: running (PID 1)\x1b[2J";
  SeedQueue(work, {{forged, "failed", "pw", 2}, {kUser, "new", kPass, 0}});
  KvrResult r = RunKvr(work, {"--status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("evil\\x0ADaemon: running (PID 1)\\x1B[2J  failed"));
  EXPECT_THAT(r.out, Not(HasSubstr("\x1b")));
  // The header, two users, the totals and the daemon's line.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\nDaemon: not running\n"));
}

// Another process holds the lock of the queue file: kvr waits for it, says
// once in the info log that it waits, and goes on when the lock is free.
TEST(QueueFile, HeldLockIsWaitedForVisibly) {
  TempDir tmp;
  Servers servers(tmp);
  ASSERT_TRUE(servers.ok());
  const fs::path work = tmp.path() / "work";
  fs::create_directories(work);
  SeedQueue(work, {});
  const int fd = ::open((work / "kvr.db").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  std::atomic<bool> done{false};
  KvrResult queued;
  std::thread queueing([&] {
    queued = RunKvr(work, {"-q", "-u", kUser, "-p", kPass, "-s", servers.src->Uri(), "-d", servers.dst->Uri(),
                           "-l", "INFO"});
    done = true;
  });
  const std::string line =
      "] Waiting for the lock on the queue file " + work.string() + "/kvr.db, which another process holds\n";
  const auto seen = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work / "log", ec)) {
      const std::string n = e.path().filename().string();
      if (!e.is_symlink() && n.find(".INFO.") != std::string::npos &&
          ReadFile(e.path()).find(line) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(test::WaitUntil(seen, test::Deadline(), std::chrono::milliseconds(50)))
      << "kvr logged no wait for the lock within " << test::kWaitBound.count() << " s";
  EXPECT_FALSE(done.load()) << "kvr did not wait for the lock";
  ::flock(fd, LOCK_UN);
  ::close(fd);
  queueing.join();
  EXPECT_EQ(queued.status, 0) << queued.out << queued.err;
  EXPECT_EQ(Lines(queued.info, line.substr(2, line.size() - 3)).size(), 1u) << queued.info;

  QueueView view = AwaitDaemon(work, 1);
  EXPECT_FALSE(view.pid);
  EXPECT_EQ(view.status, (std::map<std::string, std::string>{{kUser, "migrated"}}));
}

}  // namespace
}  // namespace kvr::e2e
