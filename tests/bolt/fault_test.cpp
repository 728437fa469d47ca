// Commits that fail or are killed at every file operation leave a file that
// opens with either the state before or the state after the transaction,
// and that passes the peer's consistency check.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bolt/db.h"
#include "test_util.h"

namespace kvr::bolt {
namespace {

using testing::CheckWithPeer;
using testing::DumpFile;
using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

std::string User(int i) { return "user" + std::to_string(i) + "@example.com"; }

Result<void> StateA(DB& db) {
  for (int round = 0; round < 2; ++round) {
    auto st = db.Update([&](Tx& tx) -> Result<void> {
      auto q = tx.CreateBucketIfNotExists("kvr_queue");
      if (!q) return std::unexpected(q.error());
      for (int i = round * 150; i < round * 150 + 150; ++i) {
        if (auto r = (*q)->Put(User(i), "new"); !r) return r;
      }
      return {};
    });
    if (!st) return st;
  }
  return {};
}

// The transaction under test: grows the file, splits and merges leaves,
// writes an overflow value and makes a bucket.
Result<void> ToStateB(Tx& tx) {
  Bucket* q = tx.GetBucket("kvr_queue");
  for (int i = 0; i < 120; ++i) {
    if (auto r = q->Delete(User(i)); !r) return r;
  }
  for (int i = 300; i < 700; ++i) {
    if (auto r = q->Put(User(i), "failed"); !r) return r;
  }
  auto p = tx.CreateBucket("kvr_pass");
  if (!p) return std::unexpected(p.error());
  return (*p)->Put("big", std::string(20000, 'p'));
}

struct States {
  std::string base_file;  // the bytes of the file in state A
  std::string a, b;       // dumps of both states
};

States MakeStates(const ScratchDir& dir) {
  States s;
  std::string path = dir.File("base.db");
  {
    auto db = DB::Open(path);
    EXPECT_TRUE(db);
    EXPECT_TRUE(StateA(**db));
  }
  s.base_file = ReadFile(path);
  s.a = DumpFile(path);
  {
    auto db = DB::Open(path);
    EXPECT_TRUE((*db)->Update(ToStateB));
  }
  s.b = DumpFile(path);
  EXPECT_NE(s.a, s.b);
  return s;
}

TEST(BoltFault, FailureBeforeEachWriteAndSyncKeepsTheOldState) {
  KVR_REQUIRE_PEER();
  ScratchDir dir;
  States s = MakeStates(dir);
  std::string path = dir.File("fault.db");
  bool saw[4] = {};
  for (int n = 0;; ++n) {
    SCOPED_TRACE(::testing::Message() << "failing operation " << n);
    WriteFile(path, s.base_file);
    int fail_at = n;  // -1: nothing fails
    int seen = 0;
    IoStep failed_step{};
    bool meta_attempted = false, meta_written = false;
    Options o;
    o.before_io = [&](IoStep step, format::Pgid) -> Result<void> {
      if (step == IoStep::kWriteMeta) meta_attempted = true;
      if (fail_at >= 0 && seen++ == fail_at) {
        failed_step = step;
        return Fail("injected failure");
      }
      if (step == IoStep::kWriteMeta) meta_written = true;
      return {};
    };
    auto db = DB::Open(path, o);
    ASSERT_TRUE(db) << db.error();
    auto st = (*db)->Update(ToStateB);
    if (st) {
      EXPECT_EQ(seen, n) << "commit succeeded although an operation failed";
      break;
    }
    EXPECT_EQ(st.error().message, "injected failure");
    saw[static_cast<int>(failed_step)] = true;
    if (!meta_attempted) {
      // The handle goes on from the old state: the same transaction now
      // commits, and the file passes the peer's check.
      EXPECT_EQ(testing::Dump(**db), s.a);
      fail_at = -1;
      ASSERT_TRUE((*db)->Update(ToStateB));
      db->reset();
      auto check = CheckWithPeer(path);
      EXPECT_EQ(check.status, 0);
      EXPECT_EQ(check.dump, s.b);
    } else {
      // Once the meta write was tried it may be on disk: the handle refuses
      // to go on; a reopen reads whichever state the file holds.
      EXPECT_FALSE((*db)->Begin());
      db->reset();
      EXPECT_EQ(DumpFile(path), meta_written ? s.b : s.a);
    }
  }
  EXPECT_TRUE(saw[static_cast<int>(IoStep::kGrow)]);
  EXPECT_TRUE(saw[static_cast<int>(IoStep::kWritePage)]);
  EXPECT_TRUE(saw[static_cast<int>(IoStep::kSync)]);
  EXPECT_TRUE(saw[static_cast<int>(IoStep::kWriteMeta)]);
}

TEST(BoltFault, ProcessKilledAtEachWriteAndSyncLeavesOldOrNewState) {
  KVR_REQUIRE_PEER();
  ScratchDir dir;
  States s = MakeStates(dir);
  std::string path = dir.File("killed.db");
  int old_states = 0, new_states = 0;
  for (int kill_at = 0;; ++kill_at) {
    SCOPED_TRACE(::testing::Message() << "killed before operation " << kill_at);
    WriteFile(path, s.base_file);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int seen = 0;
      Options o;
      o.before_io = [&](IoStep, format::Pgid) -> Result<void> {
        if (seen++ == kill_at) ::_exit(9);  // dies without any cleanup
        return {};
      };
      auto db = DB::Open(path, o);
      if (!db || !(*db)->Update(ToStateB)) ::_exit(1);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    int code = WEXITSTATUS(status);
    ASSERT_NE(code, 1) << "the transaction failed on its own";
    std::string dump = DumpFile(path);
    if (code == 0) {
      EXPECT_EQ(dump, s.b);
      break;
    }
    ASSERT_TRUE(dump == s.a || dump == s.b) << dump.substr(0, 200);
    (dump == s.a ? old_states : new_states)++;
    auto check = CheckWithPeer(path);
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.dump, dump);
  }
  EXPECT_GT(old_states, 5);
  EXPECT_EQ(new_states, 1) << "only a kill at the last sync finds the new meta on disk";
}

}  // namespace
}  // namespace kvr::bolt
