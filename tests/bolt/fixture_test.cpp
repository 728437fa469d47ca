// A queue file written by Go's bbolt (three queued users, four inline
// buckets, two free pages) opens, reads and takes changes.
#include <gtest/gtest.h>

#include "bolt/db.h"
#include "test_util.h"

namespace kvr::bolt {
namespace {

using testing::DumpFile;
using testing::DumpModel;
using testing::Model;

TEST(BoltFixture, QueueFileOfThePeerOpensReadsAndChanges) {
  testing::ScratchDir dir;
  std::string path = dir.File("kvr.db");
  testing::WriteFile(path, testing::ReadFile(std::string(KVR_BOLT_DATA) + "/peer_queue3.db"));

  Model model;
  model["kvr_proc"];
  for (int i = 0; i < 3; ++i) {
    std::string user = "user00000" + std::to_string(i) + "@example.com";
    model["kvr_queue"][user] = "new";
    model["kvr_pass"][user] = "secret-" + std::to_string(i);
    model["kvr_retry"][user] = std::string(2, '\0');
  }
  EXPECT_EQ(DumpFile(path), DumpModel(model));
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ((*db)->meta().txid, 4u);
    EXPECT_EQ((*db)->page_size(), 4096u);
    ASSERT_TRUE((*db)->Update([&](Tx& tx) -> Result<void> {
      model["kvr_queue"]["user000001@example.com"] = "inprogress";
      model["kvr_proc"]["pid"] = std::string("\0\0\0\0\0\0\x04\xd2", 8);
      if (auto r = tx.GetBucket("kvr_queue")->Put("user000001@example.com", "inprogress"); !r) return r;
      return tx.GetBucket("kvr_proc")->Put("pid", model["kvr_proc"]["pid"]);
    }));
    EXPECT_EQ((*db)->meta().txid, 5u);
  }
  EXPECT_EQ(DumpFile(path), DumpModel(model));
  // The meta went to page 5 % 2 = 1; meta 0 still describes txid 4.
  std::string f = testing::ReadFile(path);
  EXPECT_EQ(format::Load<format::Meta>(f.data() + 4096 + 16).txid, 5u);
  EXPECT_EQ(format::Load<format::Meta>(f.data() + 16).txid, 4u);
}

}  // namespace
}  // namespace kvr::bolt
