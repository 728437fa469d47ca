// Queue mode through the kvr binary: two users from a CSV file are queued,
// exactly one detached daemon is started, it migrates both from the source
// test server to the target and releases its "pid" record at the end. And
// the daemon in this process with every job slot busy, migrating real users
// between the test servers (the test the ThreadSanitizer build runs).
#include <algorithm>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bolt/db.h"
#include "config/config.h"
#include "e2e_support.h"
#include "logger/logger.h"
#include "runner/daemon.h"
#include "runner/queue.h"
#include "runner/queue_state.h"

namespace kvr::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct QueueView {
  std::map<std::string, std::string> status;
  bool pid = false;
};

QueueView ReadQueue(const fs::path& work) {
  QueueView view;
  auto db = bolt::DB::Open((work / "kvr.db").string());
  if (!db) return view;
  (void)(*db)->Update([&](bolt::Tx& tx) -> Result<void> {
    if (bolt::Bucket* proc = tx.GetBucket(runner::kvr_proc)) view.pid = proc->Get("pid").has_value();
    if (bolt::Bucket* q = tx.GetBucket(runner::kvr_queue)) {
      (void)q->ForEach([&](std::string_view k, std::string_view v, bool) -> Result<void> {
        view.status[std::string(k)] = std::string(v);
        return {};
      });
    }
    return {};
  });
  return view;
}

std::string TraceSeries(const fs::path& log_dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(log_dir, ec)) {
    const std::string n = e.path().filename().string();
    if (e.is_regular_file() && !e.is_symlink() && n.find(".TRACE.") != std::string::npos) files.push_back(e.path());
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
  KvrResult queued = RunKvr(work, {"-q", "-f", (work / "users.csv").string(), "-s", src.Uri(), "-d",
                                   dst.Uri(), "-l", "DEBUG"});
  ASSERT_EQ(queued.status, 0) << queued.out << queued.err;

  // The daemon is detached: follow it through the queue file until it has
  // released its record (bounded only so that a hung daemon fails the test).
  QueueView view;
  for (int k = 0; k < 1200; ++k) {
    view = ReadQueue(work);
    if (!view.pid && view.status.size() == 2 &&
        std::all_of(view.status.begin(), view.status.end(),
                    [](const auto& s) { return s.second == "migrated" || s.second == "failed"; })) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(view.pid);
  EXPECT_EQ(view.status, (std::map<std::string, std::string>{{kUser, "migrated"}, {"u2@example.com", "migrated"}}));

  const std::string trace = TraceSeries(work / "log");
  EXPECT_THAT(trace, HasSubstr("Adding user: u1@example.com to the migration queue"));
  EXPECT_EQ(Lines(trace, "Daemon is not running. Will proceed").size(), 1u);
  EXPECT_TRUE(Lines(trace, "Daemon is already running").empty());
  EXPECT_THAT(trace, HasSubstr("Migration complete for user \"u1@example.com\""));
  EXPECT_THAT(trace, HasSubstr("Migration complete for user \"u2@example.com\""));
  EXPECT_THAT(trace, Not(HasSubstr("pw-two")));
  EXPECT_THAT(trace, HasSubstr("[u1@example.com] Error importing message type CONTACTS, Message UID: 2, Error: "));
  EXPECT_THAT(trace, HasSubstr("[u1@example.com] Folder Contacts Imported: 2/3"));

  auto contacts = TargetItems(dst.port(), "Contacts");
  EXPECT_EQ(contacts.size(), 2u);
  auto events = TargetItems(dst.port(), "Calendar");
  EXPECT_EQ(events.size(), 1u);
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
  runner::WorkingDir = work.string();
  logger::Initialize((work / "log").string(), true);
  for (const auto& [user, pass] : users) ASSERT_TRUE(runner::Queueuser(user, pass)) << user;

  const config::Configuration config = config::GetConfCLM(src.Uri(), dst.Uri(), "DEBUG");
  runner::SetDaemonHooks({.migrate = nullptr,
                          .pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }});
  runner::Queuerun(config);
  runner::SetDaemonHooks({});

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

}  // namespace
}  // namespace kvr::e2e
