// Both ways with Go's bbolt: files kvr writes pass the peer's consistency
// check with the same contents, and files the peer writes are read and
// changed by kvr and then pass the check again.
#include <gtest/gtest.h>

#include "bolt/db.h"
#include "test_util.h"

namespace kvr::bolt {
namespace {

using testing::CheckWithPeer;
using testing::DumpFile;
using testing::DumpModel;
using testing::Model;
using testing::ScratchDir;

// Queues users the way the queue does: status, password and a 2-byte count
// in three buckets, and the daemon's bucket.
Result<void> QueueUsers(DB& db, int from, int to, Model& model) {
  return db.Update([&](Tx& tx) -> Result<void> {
    Bucket* b[4];
    const char* names[4] = {"kvr_queue", "kvr_pass", "kvr_retry", "kvr_proc"};
    for (int i = 0; i < 4; ++i) {
      auto r = tx.CreateBucketIfNotExists(names[i]);
      if (!r) return std::unexpected(r.error());
      b[i] = *r;
      model[names[i]];
    }
    for (int i = from; i < to; ++i) {
      std::string user = "user" + std::to_string(i) + "@example.com";
      std::string pass = "pw-" + std::to_string(i * 7919);
      std::string count("\0\0", 2);
      if (auto r = b[0]->Put(user, "new"); !r) return r;
      if (auto r = b[1]->Put(user, pass); !r) return r;
      if (auto r = b[2]->Put(user, count); !r) return r;
      model["kvr_queue"][user] = "new";
      model["kvr_pass"][user] = pass;
      model["kvr_retry"][user] = count;
    }
    return {};
  });
}

TEST(BoltPeer, SmallQueueWithInlineBucketsPassesThePeerCheck) {
  KVR_REQUIRE_PEER();
  ScratchDir dir;
  std::string path = dir.File("kvr.db");
  Model model;
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(QueueUsers(**db, 0, 3, model));
    ASSERT_TRUE((*db)->Update([&](Tx& tx) -> Result<void> {
      model["kvr_proc"]["pid"] = std::string("\0\0\0\0\0\0\x30\x39", 8);
      return tx.GetBucket("kvr_proc")->Put("pid", model["kvr_proc"]["pid"]);
    }));
  }
  auto check = CheckWithPeer(path);
  ASSERT_EQ(check.status, 0);
  EXPECT_EQ(check.dump, DumpModel(model));
  EXPECT_EQ(check.stats["inline"], 4);
  EXPECT_EQ(check.stats["branch"], 0);
  EXPECT_EQ(check.stats["txid"], 3);
}

TEST(BoltPeer, FiveThousandUsersSplitIntoBranchesAndPassThePeerCheck) {
  KVR_REQUIRE_PEER();
  ScratchDir dir;
  std::string path = dir.File("kvr.db");
  Model model;
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db) << db.error();
    for (int i = 0; i < 5000; i += 250) ASSERT_TRUE(QueueUsers(**db, i, i + 250, model));
    // A daemon's pass: every status changes once, in place.
    ASSERT_TRUE((*db)->Update([&](Tx& tx) -> Result<void> {
      Bucket* q = tx.GetBucket("kvr_queue");
      for (auto& [user, status] : model["kvr_queue"]) {
        status = "inprogress";
        if (auto r = q->Put(user, status); !r) return r;
      }
      return {};
    }));
  }
  auto check = CheckWithPeer(path);
  ASSERT_EQ(check.status, 0);
  EXPECT_EQ(check.dump, DumpModel(model));
  EXPECT_GT(check.stats["branch"], 0);
  EXPECT_EQ(check.stats["inline"], 1) << "only kvr_proc stays inline";
  EXPECT_GT(check.stats["freepages"], 0);
  EXPECT_GE(check.stats["depth"], 2);
}

// Changes made by kvr to a file the peer wrote, mirrored in the expected
// dump text.
TEST(BoltPeer, PeerFileIsReadChangedAndStillPassesThePeerCheck) {
  KVR_REQUIRE_PEER();
  ScratchDir dir;
  std::string path = dir.File("peer.db");
  auto wrote = testing::RunPeer({"write", path, "mixed"});
  ASSERT_EQ(wrote.status, 0);
  auto before = CheckWithPeer(path);
  ASSERT_EQ(before.status, 0);
  ASSERT_GT(before.stats["branch"], 0);
  ASSERT_GT(before.stats["leafoverflow"], 0);
  ASSERT_GT(before.stats["freepages"], 0);

  // kvr reads exactly what the peer reads.
  EXPECT_EQ(DumpFile(path), before.dump);

  std::string expected;
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE((*db)->Update([](Tx& tx) -> Result<void> {
      Bucket* big = tx.GetBucket("big");
      // Delete most keys so that leaves merge, overwrite some, add new ones.
      for (int i = 0; i < 3000; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "key%05d", i);
        if (i % 3 == 1 && i < 2700) {
          if (auto r = big->Delete(key); !r) return r;
        } else if (i % 3 == 2 && i % 10 == 0) {
          if (auto r = big->Put(key, std::string(500, 'w')); !r) return r;
        }
      }
      if (auto r = big->Put("new-key", "new"); !r) return r;
      Bucket* over = tx.GetBucket("overflow");
      if (auto r = over->Put("o1", std::string(30000, 'x')); !r) return r;
      if (auto r = over->Delete("o0"); !r) return r;
      if (auto r = tx.GetBucket("outer")->GetBucket("inner")->Put("x2", "y2"); !r) return r;
      auto q = tx.CreateBucket("kvr_queue");
      if (!q) return std::unexpected(q.error());
      return (*q)->Put("alice@example.com", "new");
    }));
    expected = testing::Dump(**db);
  }
  auto after = CheckWithPeer(path);
  ASSERT_EQ(after.status, 0);
  EXPECT_EQ(after.dump, expected);
  EXPECT_NE(after.dump, before.dump);
  EXPECT_NE(after.dump.find("k 6b76725f7175657565 616c696365406578616d706c652e636f6d 6e6577\n"),
            std::string::npos);
  EXPECT_EQ(after.dump.find("k 6f766572666c6f77 6f30 "), std::string::npos) << "o0 was deleted";
}

}  // namespace
}  // namespace kvr::bolt
