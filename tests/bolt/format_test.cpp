// The file layout: a fresh file byte for byte, the alternating metas, the
// open errors of damaged files and the fallback to the other meta.
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "bolt/cursor.h"
#include "bolt/db.h"
#include "logger/logger.h"
#include "platform/mmap.h"
#include "test_util.h"

namespace kvr::bolt {
namespace {

using format::Load;
using format::Meta;
using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

constexpr std::size_t P = 4096;

Meta MetaOf(const std::string& file, int page) { return Load<Meta>(file.data() + page * P + 16); }

Result<void> PutOne(DB& db, std::string_view bucket, std::string_view key, std::string_view value) {
  return db.Update([&](Tx& tx) -> Result<void> {
    auto b = tx.CreateBucketIfNotExists(bucket);
    if (!b) return std::unexpected(b.error());
    return (*b)->Put(key, value);
  });
}

TEST(BoltFormat, Fnv1a64KnownValues) {
  EXPECT_EQ(format::Fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(format::Fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(format::Fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

TEST(BoltFormat, FreshFileHasFourPagesAndReadsEmpty) {
  ASSERT_EQ(platform::PageSize(), P) << "the layout checks below assume 4096-byte pages";
  ScratchDir dir;
  std::string path = dir.File("kvr.db");
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(testing::Dump(**db), "");
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the store holds passwords";

  std::string f = ReadFile(path);
  ASSERT_EQ(f.size(), 4 * P);
  for (int i = 0; i < 2; ++i) {
    auto h = Load<format::PageHeader>(f.data() + i * P);
    EXPECT_EQ(h.id, static_cast<format::Pgid>(i));
    EXPECT_EQ(h.flags, format::kMetaPage);
    EXPECT_EQ(h.count, 0);
    EXPECT_EQ(h.overflow, 0u);
    Meta m = MetaOf(f, i);
    EXPECT_EQ(m.magic, 0xED0CDAEDu);
    EXPECT_EQ(m.version, 2u);
    EXPECT_EQ(m.page_size, P);
    EXPECT_EQ(m.flags, 0u);
    EXPECT_EQ(m.root.root, 3u);
    EXPECT_EQ(m.root.sequence, 0u);
    EXPECT_EQ(m.freelist, 2u);
    EXPECT_EQ(m.pgid, 4u);
    EXPECT_EQ(m.txid, static_cast<format::Txid>(i));
    EXPECT_EQ(m.checksum, format::Fnv1a64(std::string_view(f.data() + i * P + 16, 56)));
    // The rest of a meta page is zero.
    EXPECT_EQ(f.find_first_not_of('\0', i * P + 80), (i + 1) * P) << "page " << i;
  }
  auto fl = Load<format::PageHeader>(f.data() + 2 * P);
  EXPECT_EQ(fl.id, 2u);
  EXPECT_EQ(fl.flags, format::kFreelistPage);
  EXPECT_EQ(fl.count, 0);
  auto leaf = Load<format::PageHeader>(f.data() + 3 * P);
  EXPECT_EQ(leaf.id, 3u);
  EXPECT_EQ(leaf.flags, format::kLeafPage);
  EXPECT_EQ(leaf.count, 0);
}

TEST(BoltFormat, MetaPagesAlternateWithTheTxid) {
  ScratchDir dir;
  std::string path = dir.File("kvr.db");
  auto db = DB::Open(path);
  ASSERT_TRUE(db) << db.error();
  for (format::Txid txid = 2; txid <= 5; ++txid) {
    ASSERT_TRUE(PutOne(**db, "kvr_queue", "u" + std::to_string(txid), "new"));
    std::string f = ReadFile(path);
    int written = static_cast<int>(txid % 2);
    EXPECT_EQ(MetaOf(f, written).txid, txid);
    EXPECT_EQ(MetaOf(f, 1 - written).txid, txid - 1);
    EXPECT_EQ((*db)->meta().txid, txid);
  }
}

TEST(BoltFormat, SmallBucketsAreInlineInTheRootLeaf) {
  ScratchDir dir;
  std::string path = dir.File("kvr.db");
  auto db = DB::Open(path);
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(PutOne(**db, "kvr_queue", "alice@example.com", "new"));
  ASSERT_TRUE(PutOne(**db, "kvr_pass", "alice@example.com", "secret"));
  std::string f = ReadFile(path);
  Meta m = (*db)->meta();
  format::PageView root(f.data() + m.root.root * P, P);
  ASSERT_TRUE(root.is_leaf());
  ASSERT_EQ(root.count(), 2);
  auto pass = root.LeafAt(0);
  EXPECT_EQ(pass.key, "kvr_pass");
  EXPECT_EQ(pass.flags, format::kBucketLeafFlag);
  // Bucket header with root 0, then the image of its leaf.
  auto bh = Load<format::BucketHeader>(pass.value.data());
  EXPECT_EQ(bh.root, 0u);
  EXPECT_EQ(bh.sequence, 0u);
  format::PageView inl(pass.value.data() + 16, pass.value.size() - 16);
  EXPECT_EQ(inl.id(), 0u);
  EXPECT_EQ(inl.flags(), format::kLeafPage);
  ASSERT_EQ(inl.count(), 1);
  EXPECT_EQ(inl.LeafAt(0).key, "alice@example.com");
  EXPECT_EQ(inl.LeafAt(0).value, "secret");
  EXPECT_EQ(pass.value.size(), 16u + 16 + 16 + 17 + 6);
  EXPECT_EQ(root.LeafAt(1).key, "kvr_queue");
}

// Builds a store whose meta 0 (txid 2) holds state A and meta 1 (txid 3)
// state B.
void TwoStates(const std::string& path) {
  auto db = DB::Open(path);
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(PutOne(**db, "b", "k", "A"));
  ASSERT_TRUE(PutOne(**db, "b", "k", "B"));
}

const char* const kStateA = "b 62\nk 62 6b 41\n";
const char* const kStateB = "b 62\nk 62 6b 42\n";

enum class Field { kMagic, kVersion, kChecksum };

void Damage(std::string& f, int page, Field field) {
  std::size_t at = page * P + 16;
  switch (field) {
    case Field::kMagic:
      f[at] ^= 1;
      break;
    case Field::kVersion:
      f[at + 4] = 3;
      break;
    case Field::kChecksum:
      f[at + 56] ^= 0x40;
      break;
  }
}

TEST(BoltFormat, DamagedMetaFallsBackToTheOther) {
  struct Case {
    int page;
    Field field;
    const char* state;
  } cases[] = {
      {1, Field::kChecksum, kStateA}, {1, Field::kMagic, kStateA}, {1, Field::kVersion, kStateA},
      {0, Field::kChecksum, kStateB}, {0, Field::kMagic, kStateB}, {0, Field::kVersion, kStateB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "page " << c.page << " field " << static_cast<int>(c.field));
    ScratchDir dir;
    std::string path = dir.File("kvr.db");
    TwoStates(path);
    std::string f = ReadFile(path);
    Damage(f, c.page, c.field);
    WriteFile(path, f);
    EXPECT_EQ(testing::DumpFile(path), c.state);
    // The next commit writes over the damaged meta page or next to it, and
    // the store reads on from the state it opened with.
    {
      auto db = DB::Open(path);
      ASSERT_TRUE(db) << db.error();
      ASSERT_TRUE(PutOne(**db, "b", "z", "1"));
    }
    EXPECT_EQ(testing::DumpFile(path), std::string(c.state) + "k 62 7a 31\n");
  }
}

TEST(BoltFormat, BadMeta0WithGoodMeta1OpensWithMeta1) {
  ScratchDir dir;
  std::string path = dir.File("kvr.db");
  { ASSERT_TRUE(DB::Open(path)); }
  std::string f = ReadFile(path);
  Damage(f, 0, Field::kChecksum);
  WriteFile(path, f);
  auto db = DB::Open(path);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ((*db)->meta().txid, 1u);
  ASSERT_TRUE(PutOne(**db, "b", "k", "v"));
  EXPECT_EQ((*db)->meta().txid, 2u);
}

TEST(BoltFormat, DamagedFilesGiveTheirErrors) {
  ScratchDir dir;
  std::string good_path = dir.File("good.db");
  TwoStates(good_path);
  const std::string good = ReadFile(good_path);

  struct Case {
    const char* name;
    std::function<std::string()> make;
    const char* error;
  } cases[] = {
      {"truncated to 100 bytes", [&] { return good.substr(0, 100); }, "file size too small"},
      {"truncated to one and a half pages", [&] { return good.substr(0, P + P / 2); }, "file size too small"},
      {"zero-filled", [&] { return std::string(4 * P, '\0'); }, "invalid database"},
      {"wrong magic in both metas",
       [&] {
         std::string f = good;
         Damage(f, 0, Field::kMagic);
         Damage(f, 1, Field::kMagic);
         return f;
       },
       "invalid database"},
      {"wrong version in both metas",
       [&] {
         std::string f = good;
         Damage(f, 0, Field::kVersion);
         Damage(f, 1, Field::kVersion);
         return f;
       },
       "version mismatch"},
      {"bad checksum in both metas",
       [&] {
         std::string f = good;
         Damage(f, 0, Field::kChecksum);
         Damage(f, 1, Field::kChecksum);
         return f;
       },
       "checksum error"},
      {"both bad: the error of page 0 wins",
       [&] {
         std::string f = good;
         Damage(f, 0, Field::kChecksum);
         Damage(f, 1, Field::kMagic);
         return f;
       },
       "checksum error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File("bad.db");
    WriteFile(path, c.make());
    auto db = DB::Open(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, c.error);
    // Every one is damage to the queue: the runner reports the file as damaged.
    EXPECT_EQ(db.error().kind, ErrorKind::kCorruption);
  }
}

TEST(BoltFormat, ZeroChecksumIsNotChecked) {
  ScratchDir dir;
  std::string path = dir.File("kvr.db");
  TwoStates(path);
  std::string f = ReadFile(path);
  std::memset(f.data() + P + 16 + 56, 0, 8);  // meta 1 (state B) without checksum
  WriteFile(path, f);
  EXPECT_EQ(testing::DumpFile(path), kStateB);
}

}  // namespace
}  // namespace kvr::bolt

namespace kvr::bolt {
namespace {

// A store with a branch page over leaves ("q", 1000 users), an inline
// bucket ("small") and free pages, written by two transactions.
struct Sample {
  std::string file;
  Meta meta;
  format::Pgid root = 0, branch = 0, leaf = 0, leaf2 = 0;
};

Sample MakeSample(const ScratchDir& dir) {
  Sample s;
  const std::string path = dir.File("sample.db");
  {
    auto db = DB::Open(path);
    EXPECT_TRUE(db) << db.error();
    EXPECT_TRUE((*db)->Update([](Tx& tx) -> Result<void> {
      auto b = tx.CreateBucket("q");
      for (int i = 0; i < 1000; ++i) {
        if (auto r = (*b)->Put("user" + std::to_string(i), "new"); !r) return r;
      }
      return {};
    }));
    EXPECT_TRUE(PutOne(**db, "small", "k", "v"));
    s.meta = (*db)->meta();
  }
  s.file = ReadFile(path);
  s.root = s.meta.root.root;
  format::PageView root(s.file.data() + s.root * P, P);
  s.branch = Load<format::BucketHeader>(root.LeafAt(0).value.data()).root;
  format::PageView branch(s.file.data() + s.branch * P, P);
  EXPECT_TRUE(branch.is_branch());
  s.leaf = branch.BranchAt(0).pgid;
  s.leaf2 = branch.BranchAt(1).pgid;
  return s;
}

// Damage anywhere in the trees or the freelist is found when the file is
// opened, before any of it is read, and reported as an error that names the
// page; nothing is read out of bounds.
TEST(BoltFormat, DamagedPagesAreReportedWhenTheFileIsOpened) {
  ScratchDir dir;
  const Sample s = MakeSample(dir);
  const std::size_t current = s.meta.txid % 2;  // the meta page Open takes
  const format::Pgid freelist = s.meta.freelist;
  const std::string hwm = std::to_string(s.meta.pgid);
  auto page = [](format::Pgid id) { return "page " + std::to_string(id) + ": "; };
  auto at = [](format::Pgid id, std::size_t off) { return id * P + off; };
  // Leaf and branch elements start at 16; a leaf element's flags at +0, pos
  // at +4; a branch element's pgid at +8.
  std::string key1_of_branch;
  {
    format::PageView branch(s.file.data() + s.branch * P, P);
    key1_of_branch = std::string(branch.BranchAt(1).key);
  }

  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"branch page flagged as freelist",
       [&](std::string& f) {
         format::Store<std::uint16_t>(f.data() + at(s.branch, 8), format::kFreelistPage);
       },
       page(s.branch) + "not a leaf or branch page (flags 0x10)"},
      {"child beyond the high water mark",
       [&](std::string& f) { format::Store<format::Pgid>(f.data() + at(s.branch, 16 + 8), 999999); },
       page(999999) + "beyond the high water mark " + hwm},
      {"child referenced twice",
       [&](std::string& f) { format::Store<format::Pgid>(f.data() + at(s.branch, 32 + 8), s.leaf); },
       page(s.leaf) + "referenced twice"},
      {"child is a meta page",
       [&](std::string& f) { format::Store<format::Pgid>(f.data() + at(s.branch, 16 + 8), 1); },
       page(1) + "referenced twice"},
      {"leaf key position outside the page",
       [&](std::string& f) { format::Store<std::uint32_t>(f.data() + at(s.leaf, 16 + 4), 0x7fffffff); },
       page(s.leaf) + "leaf element 0 outside its page"},
      {"leaf count larger than the page",
       [&](std::string& f) { format::Store<std::uint16_t>(f.data() + at(s.leaf, 10), 0xFFFF); },
       page(s.leaf) + "65535 elements do not fit in the page"},
      {"empty leaf below a branch",
       [&](std::string& f) { format::Store<std::uint16_t>(f.data() + at(s.leaf, 10), 0); },
       page(s.leaf) + "empty leaf page below a branch"},
      {"unknown element flags",
       [&](std::string& f) { format::Store<std::uint32_t>(f.data() + at(s.leaf, 16), 4); },
       page(s.leaf) + "leaf element 0 has unknown flags 0x4"},
      {"page with another page's id",
       [&](std::string& f) { format::Store<format::Pgid>(f.data() + at(s.leaf, 0), s.leaf + 1); },
       page(s.leaf) + "page carries another id (" + std::to_string(s.leaf + 1) + ")"},
      {"overflow past the high water mark",
       [&](std::string& f) { format::Store<std::uint32_t>(f.data() + at(s.leaf, 12), 0xFFFFFFFF); },
       page(s.leaf) + "4294967295 overflow pages run past the high water mark " + hwm},
      {"keys out of order in a leaf",
       [&](std::string& f) {
         format::PageView leaf(f.data() + s.leaf * P, P);
         f[static_cast<std::size_t>(leaf.LeafAt(1).key.data() - f.data())] = '\0';
       },
       page(s.leaf) + "element 1 is out of key order"},
      {"branch key not the first key of its child",
       [&](std::string& f) {
         format::PageView branch(f.data() + s.branch * P, P);
         // Still between its neighbours, but no longer the first key of
         // its child.
         char& last = f[static_cast<std::size_t>(branch.BranchAt(1).key.data() - f.data()) +
                        key1_of_branch.size() - 1];
         ++last;
       },
       page(s.leaf2) + "its first key differs from the key its parent holds for it"},
      {"bucket root is a meta page",
       [&](std::string& f) {
         format::PageView root(f.data() + s.root * P, P);
         format::Store<format::Pgid>(f.data() + (root.LeafAt(0).value.data() - f.data()), 1);
       },
       page(s.root).substr(0, page(s.root).size() - 2) +
           ", bucket of element 0: the bucket's root is a meta page"},
      {"inline bucket that is no leaf",
       [&](std::string& f) {
         format::PageView root(f.data() + s.root * P, P);
         const std::size_t image = static_cast<std::size_t>(root.LeafAt(1).value.data() - f.data()) + 16;
         format::Store<std::uint16_t>(f.data() + image + 8, format::kBranchPage);
       },
       "page " + std::to_string(s.root) + ", bucket of element 1 (inline): not an inline leaf"},
      {"page in use listed as free",
       [&](std::string& f) { format::Store<format::Pgid>(f.data() + at(freelist, 16), s.leaf); },
       page(s.leaf) + "in use but listed as free"},
      {"meta page listed as free",
       [&](std::string& f) { format::Store<format::Pgid>(f.data() + at(freelist, 16), 0); },
       page(freelist) + "meta page 0 listed as free"},
      {"freelist count beyond its page",
       [&](std::string& f) { format::Store<std::uint16_t>(f.data() + at(freelist, 10), 4000); },
       page(freelist) + "freelist larger than its pages"},
      {"high water mark beyond the file",
       [&](std::string& f) {
         // pgid * page size wraps around 2^64 to 0.
         format::Store<format::Pgid>(f.data() + at(current, 16 + 40), format::Pgid{1} << 52);
         format::Store<std::uint64_t>(f.data() + at(current, 16 + 56), 0);  // not checked
       },
       "invalid database"},
      {"high water mark below the meta pages",
       [&](std::string& f) {
         format::Store<format::Pgid>(f.data() + at(current, 16 + 40), 1);
         format::Store<std::uint64_t>(f.data() + at(current, 16 + 56), 0);
       },
       "meta: high water mark 1 below the meta pages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string f = s.file;
    c.damage(f);
    const std::string path = dir.File("damaged.db");
    WriteFile(path, f);
    auto db = DB::Open(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, c.error);
    EXPECT_EQ(db.error().kind, ErrorKind::kCorruption);
    EXPECT_EQ(ReadFile(path), f) << "a damaged file is only read";
  }
}

// Every byte of every page header and its first elements, flipped in turn:
// the file either opens, reads and takes a transaction (after which it
// still opens), or is refused with a damage error. Nothing crashes.
TEST(BoltFormat, FlippedBytesAreRefusedOrReadSafely) {
  ScratchDir dir;
  const Sample s = MakeSample(dir);
  const std::string path = dir.File("flipped.db");
  int refused = 0, opened = 0;
  for (format::Pgid id = 0; id < s.meta.pgid; ++id) {
    for (std::size_t off = 0; off < 40; ++off) {
      std::string f = s.file;
      f[id * P + off] = static_cast<char>(f[id * P + off] ^ 0xA5);
      WriteFile(path, f);
      auto db = DB::Open(path);
      if (!db) {
        ++refused;
        // Damage, and never the file's size, which a flip does not change.
        EXPECT_EQ(db.error().kind, ErrorKind::kCorruption)
            << "page " << id << " byte " << off << ": " << db.error();
        EXPECT_NE(db.error().message, "file size too small") << "page " << id << " byte " << off;
        continue;
      }
      ++opened;
      (void)testing::Dump(**db);
      auto st = (*db)->Update([](Tx& tx) -> Result<void> {
        auto q = tx.CreateBucketIfNotExists("q");
        if (!q) return std::unexpected(q.error());
        for (int i = 0; i < 150; ++i) {
          if (auto r = (*q)->Delete("user" + std::to_string(i)); !r) return r;
        }
        return (*q)->Put("added", "new");
      });
      db->reset();
      if (st) {
        auto again = DB::Open(path);
        EXPECT_TRUE(again) << "page " << id << " byte " << off << ": " << again.error();
      }
    }
  }
  // Most header bytes matter, some (unused flag bits, a meta copy) do not.
  EXPECT_GT(refused, 0);
  EXPECT_GT(opened, 0);
}

// Writes `value` at `offset` of the file in place, as another writer would
// behind the back of a store that has it open and mapped.
void OverwriteInPlace(const std::string& path, std::size_t offset, std::uint16_t value) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.is_open()) << path;
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(&value), sizeof value);
  f.flush();
  ASSERT_TRUE(f.good()) << path;
}

// A page damaged after the open (here by a write behind the store's back)
// never leaves the store as an exception: the call that meets it reads as
// absent or fails with it, and from then on the transaction reports it,
// Commit included; DB::Update returns it in place of what `fn` returned.
TEST(BoltFormat, DamageMetByATransactionIsItsError) {
  ScratchDir dir;
  const Sample s = MakeSample(dir);
  const std::string path = dir.File("sample.db");
  auto db = DB::Open(path);
  ASSERT_TRUE(db) << db.error();
  // The first leaf of "q", which every call below reaches, turns into a
  // freelist page.
  OverwriteInPlace(path, s.leaf * P + 8, format::kFreelistPage);
  const std::string damaged = ReadFile(path);
  const Error damage{"page " + std::to_string(s.leaf) + ": not a leaf or branch page",
                     ErrorKind::kCorruption};

  struct Case {
    const char* what;
    std::function<Result<void>(Bucket&)> call;
    bool fails;  // the call returns the damage; otherwise it reads as absent
  };
  const Case cases[] = {
      {"Get",
       [](Bucket& q) -> Result<void> {
         if (q.Get("user0")) return Fail("read through the damage");
         return {};
       },
       false},
      {"Cursor::First",
       [](Bucket& q) -> Result<void> {
         Cursor c(&q);
         if (c.First()) return Fail("walked through the damage");
         return {};
       },
       false},
      {"ForEach", [](Bucket& q) { return q.ForEach([](auto, auto, bool) -> Result<void> { return {}; }); },
       true},
      {"Put", [](Bucket& q) { return q.Put("user0", "x"); }, true},
      {"Delete", [](Bucket& q) { return q.Delete("user0"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto tx = (*db)->Begin();
      ASSERT_TRUE(tx) << tx.error();
      Bucket* q = (*tx)->GetBucket("q");
      ASSERT_NE(q, nullptr);
      Result<void> got = c.call(*q);
      if (c.fails) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), damage);
      } else {
        EXPECT_TRUE(got) << got.error();
      }
      ASSERT_FALSE((*tx)->status());
      EXPECT_EQ((*tx)->status().error(), damage);
      // Later calls fail with it, also those that would not meet the page.
      Result<void> later = (*tx)->root().Put("elsewhere", "v");
      ASSERT_FALSE(later);
      EXPECT_EQ(later.error(), damage);
      Result<void> committed = (*tx)->Commit();
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error(), damage);
    }
    Result<void> updated = (*db)->Update([&](Tx& tx) -> Result<void> {
      (void)c.call(*tx.GetBucket("q"));
      return Fail("the error of fn");
    });
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), damage);
    Result<void> clean = (*db)->Update([&](Tx& tx) { return c.call(*tx.GetBucket("q")); });
    ASSERT_FALSE(clean);
    EXPECT_EQ(clean.error(), damage);
  }
  EXPECT_EQ(ReadFile(path), damaged) << "nothing was written";
}

}  // namespace
}  // namespace kvr::bolt
