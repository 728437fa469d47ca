// Queue mode through the kvr binary: two users from a CSV file are queued,
// exactly one detached daemon is started, it migrates both from the source
// test server to the target and releases its "pid" record at the end.
#include <algorithm>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bolt/db.h"
#include "e2e_support.h"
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
  source.Fixture("Contacts", "contact-alice.eml")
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

  auto contacts = TargetItems(dst.port(), "Contacts");
  EXPECT_EQ(contacts.size(), 2u);
  auto events = TargetItems(dst.port(), "Calendar");
  EXPECT_EQ(events.size(), 1u);
}

}  // namespace
}  // namespace kvr::e2e
