// Transactions, buckets and their limits, checked against a std::map model.
#include <sys/mman.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "bolt/db.h"
#include "bolt/freelist.h"
#include "logger/logger.h"
#include "support/wait.h"
#include "test_util.h"

namespace kvr::bolt {
namespace {

using testing::DumpFile;
using testing::DumpModel;
using testing::Model;
using testing::ScratchDir;

// Uses EXPECT, not ASSERT, because gtest's fatal assertions only work in functions returning void.
// A failed open is therefore recorded and null comes back, and callers that dereference it
// straight away crash there.
std::unique_ptr<DB> MustOpen(const std::string& path) {
  auto db = DB::Open(path);
  EXPECT_TRUE(db) << db.error();
  return db ? std::move(*db) : nullptr;
}

// Random puts, overwrites and deletes in several buckets, with values from
// empty to several pages and bytes of every kind; some transactions are
// rolled back, and the store is reopened now and then. After every
// transaction the store must read exactly like the model.
TEST(BoltStore, MatchesAMapModelThroughCommitsRollbacksAndReopens) {
  ScratchDir dir;
  std::string path = dir.File("model.db");
  // The fixed seed makes each run draw the same sequence. Adding or removing a draw shifts all
  // later operations.
  std::mt19937 rng(42);
  // Yields 0 to n-1. n must be positive, since n = 0 would divide by zero; the delete branch below
  // checks for an empty map before it calls this.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto bytes = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  // The length 3 is given explicitly because a plain C string would end at the zero byte and name
  // the bucket "b".
  const std::string buckets[] = {"kvr_queue", "kvr_pass", std::string("b\0n", 3)};

  Model model;
  auto db = MustOpen(path);
  for (int round = 0; round < 60; ++round) {
    // Operations are mirrored in a copy, which replaces the model only after a commit. A
    // rolled-back round just drops the copy, bucket creations included.
    Model next = model;
    bool rollback = pick(6) == 0;
    auto st = db->Update([&](Tx& tx) -> Result<void> {
      int ops = 1 + pick(round % 10 == 0 ? 400 : 40);
      for (int i = 0; i < ops; ++i) {
        const std::string& name = buckets[pick(3)];
        auto b = tx.CreateBucketIfNotExists(name);
        if (!b) return std::unexpected(b.error());
        // Indexing creates the bucket in the model even if only a delete follows, matching
        // CreateBucketIfNotExists above.
        auto& m = next[name];
        // Three keys in four are one of 1500 plain names, so overwrites do occur. The rest get 1
        // to 40 random bytes appended, which may include zeros.
        std::string key = "user" + std::to_string(pick(1500)) + (pick(4) == 0 ? bytes(1 + pick(40)) : "");
        int op = pick(10);
        // Draws 0-5 put, 6-8 delete a key known to exist, and 9 deletes a drawn key that may be
        // absent. 6-8 also end up there while the bucket is empty, so deleting an absent key has
        // to succeed.
        if (op < 6) {
          // One value in twenty has 3000 to 14999 bytes, the others 0 to 59.
          std::size_t len = pick(20) == 0 ? 3000 + pick(12000) : pick(60);
          std::string value = bytes(len);
          if (auto r = (*b)->Put(key, value); !r) return r;
          m[key] = value;
        } else if (!m.empty() && op < 9) {
          // Delete a key that exists.
          auto it = m.begin();
          std::advance(it, pick(static_cast<int>(m.size())));
          // The store gets the key out of the map node, so the node may be erased only after this
          // call.
          if (auto r = (*b)->Delete(it->first); !r) return r;
          m.erase(it);
        } else {
          if (auto r = (*b)->Delete(key); !r) return r;
          m.erase(key);
        }
      }
      // Fails after all operations have been applied, so the rollback has a full set of changes to
      // discard.
      if (rollback) return Fail("roll back");
      return {};
    });
    if (rollback) {
      ASSERT_FALSE(st);
      // The message shows that the round failed by its planned rollback and not by an earlier
      // store error.
      EXPECT_EQ(st.error().message, "roll back");
    } else {
      ASSERT_TRUE(st) << st.error();
      model = std::move(next);
    }
    if (round % 7 == 6) {
      // Close first: assigning directly would open the file a second time while the old store
      // still holds its lock, and wait forever.
      db.reset();
      db = MustOpen(path);
    }
    ASSERT_EQ(testing::Dump(*db), DumpModel(model)) << "round " << round;
  }
  // Deleting everything merges the trees back into small inline buckets.
  ASSERT_TRUE(db->Update([&](Tx& tx) -> Result<void> {
    for (auto& [name, kv] : model) {
      for (auto& [k, v] : kv) {
        if (auto r = tx.GetBucket(name)->Delete(k); !r) return r;
      }
      // Cleared only after the loop, which iterates over this map. The bucket's name stays in the
      // model, since the store keeps the emptied bucket too.
      kv.clear();
    }
    return {};
  }));
  EXPECT_EQ(testing::Dump(*db), DumpModel(model));
  auto tx = db->Begin();
  ASSERT_TRUE(tx);
  for (const auto& name : buckets) EXPECT_TRUE((*tx)->GetBucket(name)->is_inline()) << name;
}

TEST(BoltStore, BucketMovesToItsOwnPagesAndBackAtAQuarterPage) {
  ScratchDir dir;
  auto db = MustOpen(dir.File("inline.db"));
  // Each element takes 16 + 4 + 4 bytes; the leaf image 16 + 24 n bytes.
  auto put = [&](int from, int to) {
    return db->Update([&](Tx& tx) -> Result<void> {
      auto b = tx.CreateBucketIfNotExists("q");
      if (!b) return std::unexpected(b.error());
      for (int i = from; i < to; ++i) {
        std::string k = std::to_string(i);
        // Pads to four digits, 7 becoming "0007", so that each key has the 4 bytes the size sums
        // count on. A longer number would make the count wrap around.
        k.insert(0, 4 - k.size(), '0');
        if (auto r = (*b)->Put(k, "vvvv"); !r) return r;
      }
      return {};
    });
  };
  auto is_inline = [&] {
    // The transaction ends with the lambda; left open, it would make the next Begin fail.
    auto tx = db->Begin();
    return (*tx)->GetBucket("q")->is_inline();
  };
  ASSERT_TRUE(put(0, 42));  // 16 + 42 * 24 = 1024 = P / 4
  EXPECT_TRUE(is_inline());
  ASSERT_TRUE(put(42, 43));  // 1048 > P / 4
  EXPECT_FALSE(is_inline());
  // Removes the 43rd element, which brings the image from 1048 back to exactly 1024 bytes, the
  // largest size that stays inline.
  ASSERT_TRUE(db->Update([](Tx& tx) -> Result<void> { return tx.GetBucket("q")->Delete("0042"); }));
  EXPECT_TRUE(is_inline());
}

TEST(BoltStore, KeyAndValueLimits) {
  ScratchDir dir;
  auto db = MustOpen(dir.File("limits.db"));
  // A view one byte over the value limit over reserved, never touched memory.
  std::size_t big = format::kMaxValueSize + 1;
  // PROT_NONE makes any read of the region fault, so the test also shows that Put refuses the
  // value by its length, before touching its bytes.
  void* region = ::mmap(nullptr, big, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  std::string_view too_large(static_cast<const char*>(region), big);

  struct Case {
    std::string key;
    std::string_view value;
    const char* error;  // null: accepted
  } cases[] = {
      {"", "v", "key required"},
      {std::string(32768, 'k'), "v", nullptr},
      {std::string(32769, 'k'), "v", "key too large"},
      {"k", too_large, "value too large"},
      {"empty", "", nullptr},
      {std::string("\0\r\n", 3), std::string_view("\0\r\n\0", 4), nullptr},
  };
  // All cases share one transaction, so the commit below also shows that a refused Put leaves it
  // usable.
  auto tx = db->Begin();
  ASSERT_TRUE(tx);
  auto b = (*tx)->CreateBucket("b");
  ASSERT_TRUE(b);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.substr(0, 10));
    auto r = (*b)->Put(c.key, c.value);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error();
      // For the empty value this tells a stored empty string from an absent key, which would
      // compare unequal.
      EXPECT_EQ((*b)->Get(c.key), std::string(c.value));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  ASSERT_TRUE((*tx)->Commit());
  ::munmap(region, big);
  // Closed before the dump, which then shows what reached the file and not this store's state in
  // memory.
  db.reset();
  EXPECT_EQ(testing::DumpFile(dir.File("limits.db")),
            DumpModel(Model{{"b",
                             {{std::string(32768, 'k'), "v"},
                              {"empty", ""},
                              {std::string("\0\r\n", 3), std::string("\0\r\n\0", 4)}}}}));
}

TEST(BoltStore, BucketsAndPlainValuesDoNotMix) {
  ScratchDir dir;
  auto db = MustOpen(dir.File("mix.db"));
  auto tx = db->Begin();
  ASSERT_TRUE(tx);
  Bucket& root = (*tx)->root();
  auto outer = root.CreateBucket("outer");
  ASSERT_TRUE(outer);
  ASSERT_TRUE((*outer)->CreateBucket("inner"));
  ASSERT_TRUE((*outer)->Put("plain", "value"));

  struct Case {
    const char* what;
    // The closures capture the transaction's buckets by reference, so they must run while tx is
    // alive.
    std::function<Result<void>()> op;
    const char* error;
  } cases[] = {
      {"put over a bucket", [&] { return (*outer)->Put("inner", "x"); }, "incompatible value"},
      {"delete a bucket as a value", [&] { return (*outer)->Delete("inner"); }, "incompatible value"},
      {"bucket over a value",
       [&]() -> Result<void> {
         // The bucket pointer is dropped and only success or the error kept, so that this fits the
         // table's common Result<void> type.
         auto r = (*outer)->CreateBucket("plain");
         return r ? Result<void>{} : std::unexpected(r.error());
       },
       "incompatible value"},
      {"bucket twice",
       [&]() -> Result<void> {
         auto r = root.CreateBucket("outer");
         return r ? Result<void>{} : std::unexpected(r.error());
       },
       "bucket already exists"},
      {"bucket without a name",
       [&]() -> Result<void> {
         auto r = root.CreateBucket("");
         return r ? Result<void>{} : std::unexpected(r.error());
       },
       "bucket name required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.op();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  // Lookups do not confuse the two either.
  EXPECT_EQ((*outer)->Get("inner"), std::nullopt);
  EXPECT_EQ((*outer)->GetBucket("plain"), nullptr);
  EXPECT_EQ(root.GetBucket("absent"), nullptr);
  auto again = root.CreateBucketIfNotExists("outer");
  ASSERT_TRUE(again);
  // Within a transaction the same bucket comes back as the same object, so changes made through
  // either pointer are seen by both.
  EXPECT_EQ(*again, *outer);
  EXPECT_EQ((*outer)->Get("plain"), "value");
}

TEST(BoltStore, FailedOrThrowingTransactionsStoreNothing) {
  ScratchDir dir;
  std::string path = dir.File("rb.db");
  auto db = MustOpen(path);
  ASSERT_TRUE(db->Update([](Tx& tx) -> Result<void> { return (*tx.CreateBucket("b"))->Put("k", "old"); }));
  const std::string before = testing::Dump(*db);
  // The contents alone would not reveal a commit that changed nothing, so the transaction id is
  // compared as well.
  const auto meta_before = db->meta();

  auto st = db->Update([](Tx& tx) -> Result<void> {
    (void)tx.GetBucket("b")->Put("k", "new");
    (void)tx.CreateBucket("other");
    return Fail("no");
  });
  ASSERT_FALSE(st);
  // The exception must pass through Update to the caller, and still leave nothing of the Put
  // behind.
  EXPECT_THROW((void)db->Update([](Tx& tx) -> Result<void> {
    (void)tx.GetBucket("b")->Put("k", "new");
    logger::PanicMessage("internal error in a transaction");
  }),
               logger::Failure);
  {
    // That Begin succeeds here also shows that the throwing Update did not leave its transaction
    // open.
    auto tx = db->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->GetBucket("b")->Put("k", "new"));
    (*tx)->Rollback();
    // After a rollback the transaction is finished, and committing it is an error, not a silent
    // success.
    EXPECT_FALSE((*tx)->Commit());
  }
  EXPECT_EQ(testing::Dump(*db), before);
  EXPECT_EQ(db->meta().txid, meta_before.txid);
  db.reset();
  EXPECT_EQ(DumpFile(path), before);
  EXPECT_EQ(testing::ReadFile(path).size() % 4096, 0u);
}

TEST(BoltStore, SecondOpenWaitsForTheLock) {
  ScratchDir dir;
  std::string path = dir.File("lock.db");
  auto first = MustOpen(path);
  // Atomic because the opener's thread writes both while the main thread reads them.
  std::atomic<int> waits{0};
  std::atomic<bool> opened{false};
  std::thread other([&] {
    Options o;
    o.on_lock_wait = [&] { ++waits; };
    auto db = DB::Open(path, o);
    EXPECT_TRUE(db);
    opened = true;
    // It sees what the first holder committed before letting go.
    if (db) {
      // Names, keys and values are dumped in hex: 62 is "b", 6b is "k" and 76 is "v".
      EXPECT_EQ(testing::Dump(**db), "b 62\nk 62 6b 76\n");
    }
  });
  EXPECT_TRUE(kvr::test::WaitUntil([&] { return waits.load() > 0; }, kvr::test::Deadline()))
      << "the second opener never waited for the lock";
  EXPECT_FALSE(opened.load());
  // Committed while the second opener is already waiting, so that opener must read the store's
  // state after it gets the lock, not before.
  ASSERT_TRUE(first->Update([](Tx& tx) -> Result<void> { return (*tx.CreateBucket("b"))->Put("k", "v"); }));
  // Must come before the join, since the other thread cannot finish while this lock is held.
  first.reset();
  other.join();
  EXPECT_TRUE(opened.load());
}

TEST(BoltStore, ReadOnlyOpensShareTheLockWaitForAWriterAndNeverWrite) {
  ScratchDir dir;
  std::string path = dir.File("ro.db");
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(db->Update([](Tx& tx) -> Result<void> { return (*tx.CreateBucket("b"))->Put("k", "v"); }));
  }
  Options ro;
  ro.read_only = true;
  // Two readers at once; neither can commit, and the file stays as it was.
  auto bytes = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = bytes();
  auto a = DB::Open(path, ro);
  // Opening the second reader in the same thread would hang here if readers took the lock
  // exclusively.
  auto b = DB::Open(path, ro);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(testing::Dump(**b), "b 62\nk 62 6b 76\n");
  auto tx = (*a)->Begin();
  ASSERT_TRUE(tx);
  // A read-only store still accepts changes inside a transaction; the refusal comes at Commit.
  ASSERT_TRUE((*(*tx)->CreateBucket("c"))->Put("x", "y"));
  auto committed = (*tx)->Commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().message, "the store is open read-only");
  // Both readers must let go of the shared lock before the writer below can open the file.
  a->reset();
  b->reset();
  EXPECT_EQ(bytes(), before);

  // A writer holds the lock: a reader waits for it.
  auto writer = MustOpen(path);
  std::atomic<int> waits{0};
  std::thread reader([&] {
    Options o = ro;
    o.on_lock_wait = [&] { ++waits; };
    EXPECT_TRUE(DB::Open(path, o));
  });
  EXPECT_TRUE(kvr::test::WaitUntil([&] { return waits.load() > 0; }, kvr::test::Deadline()))
      << "the reader did not wait for the writer";
  writer.reset();
  reader.join();

  // Nothing is created for a reader.
  EXPECT_FALSE(DB::Open(dir.File("absent.db"), ro));
  EXPECT_FALSE(std::filesystem::exists(dir.File("absent.db")));
}

TEST(BoltStore, OneTransactionAtATime) {
  ScratchDir dir;
  auto db = MustOpen(dir.File("one.db"));
  auto tx = db->Begin();
  ASSERT_TRUE(tx);
  // A second Begin fails at once instead of waiting for the first to end.
  EXPECT_FALSE(db->Begin());
  (*tx)->Rollback();
  EXPECT_TRUE(db->Begin());
}

// A result of 0 means that no run is long enough, and the list then stays as it was. From {3, 5,
// 6, 7, 9}, two pages skip 3, because 4 is not free, and take 5 and 6.
TEST(BoltFreelist, AllocatesTheFirstRunOfConsecutiveIds) {
  struct Case {
    std::vector<format::Pgid> free;
    std::size_t n;
    format::Pgid got;
    std::vector<format::Pgid> left;
  } cases[] = {
      {{}, 1, 0, {}},
      {{3, 5, 6, 7, 9}, 1, 3, {5, 6, 7, 9}},
      {{3, 5, 6, 7, 9}, 2, 5, {3, 7, 9}},
      {{3, 5, 6, 7, 9}, 3, 5, {3, 9}},
      {{3, 5, 6, 7, 9}, 4, 0, {3, 5, 6, 7, 9}},
      {{4, 5, 10, 11, 12, 13}, 3, 10, {4, 5, 13}},
  };
  for (const Case& c : cases) {
    Freelist f;
    f.Restore(c.free);
    EXPECT_EQ(f.Allocate(c.n), c.got);
    EXPECT_EQ(f.ids(), c.left);
  }
}

TEST(BoltFreelist, WritesBothCountFormsAndReadsThemBack) {
  // The sizes lie around the limit of the 16-bit count. 0xFFFE still fits; from 0xFFFF on, the
  // count field holds 0xFFFF as a marker and the real number takes the first 8 bytes after the
  // header.
  for (std::size_t n :
       {std::size_t{0}, std::size_t{3}, std::size_t{0xFFFE}, std::size_t{0xFFFF}, std::size_t{70000}}) {
    SCOPED_TRACE(n);
    Freelist f;
    std::vector<format::Pgid> ids;
    // Ids 2, 4, 6 and so on start at 2 because Free refuses page 1.
    for (std::size_t i = 0; i < n; ++i) ids.push_back(2 + 2 * i);
    // Half free, half pending: the page lists both, in ascending order.
    std::vector<format::Pgid> free_ids, pending;
    // Alternating the two lists means that writing one after the other would break the order;
    // Write has to merge them.
    for (std::size_t i = 0; i < n; ++i) (i % 2 ? pending : free_ids).push_back(ids[i]);
    f.Restore(free_ids);
    for (auto id : pending) f.Free(id, 0);
    ASSERT_EQ(f.Count(), n);

    // Rounds up to whole pages, with one to spare when the size is an exact multiple of 4096.
    std::size_t pages = f.Size() / 4096 + 1;
    std::string buf(pages * 4096, '\0');
    // Flags and count start at 0, so the values checked below must come from Write.
    format::Store(buf.data(), format::PageHeader{7, 0, 0, static_cast<std::uint32_t>(pages - 1)});
    f.Write(buf.data());
    format::PageView page(buf.data(), buf.size());
    EXPECT_EQ(page.flags(), format::kFreelistPage);
    std::size_t first = 16;
    if (n < 0xFFFF) {
      EXPECT_EQ(page.count(), n);
    } else {
      EXPECT_EQ(page.count(), 0xFFFF);
      EXPECT_EQ(format::Load<std::uint64_t>(buf.data() + 16), n);
      first = 24;
    }
    if (n > 0) {
      EXPECT_EQ(format::Load<std::uint64_t>(buf.data() + first), 2u);
      // With n = 3 the ids are 2, 4 and 6, and the last lies at 16 + 8 * 2 = 32.
      EXPECT_EQ(format::Load<std::uint64_t>(buf.data() + first + 8 * (n - 1)), ids.back());
    }
    Freelist back;
    back.Read(page, 4096);
    // Pending pages come back as free ones, since the page does not tell the two apart.
    EXPECT_EQ(back.ids(), ids);
  }
}

TEST(BoltFreelist, FreeingAPageTwiceIsAnInternalError) {
  Freelist f;
  f.Restore({5, 6});
  // The second argument counts the overflow pages that follow, so 0 frees page 6 alone, which is
  // already free.
  EXPECT_THROW(f.Free(6, 0), format::Corruption);
  f.Free(7, 1);  // 7 and 8
  // Page 8 was freed only as the overflow of 7 and is still pending, yet freeing it again must be
  // caught.
  EXPECT_THROW(f.Free(8, 0), format::Corruption);
  // Pages 0 and 1 hold the two meta pages in the bbolt format and can never be freed.
  EXPECT_THROW(f.Free(1, 0), format::Corruption);
}

}  // namespace
}  // namespace kvr::bolt
