// The file layout: a fresh file byte for byte, the alternating metas, the
// open errors of damaged files and the fallback to the other meta.
#include <sys/stat.h>

#include <gtest/gtest.h>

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
    case Field::kMagic: f[at] ^= 1; break;
    case Field::kVersion: f[at + 4] = 3; break;
    case Field::kChecksum: f[at + 56] ^= 0x40; break;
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
    int code;
  } cases[] = {
      {"truncated to 100 bytes", [&] { return good.substr(0, 100); }, "file size too small",
       format::kErrFileTooSmall},
      {"truncated to one and a half pages", [&] { return good.substr(0, P + P / 2); },
       "file size too small", format::kErrFileTooSmall},
      {"zero-filled", [&] { return std::string(4 * P, '\0'); }, "invalid database", format::kErrInvalid},
      {"wrong magic in both metas",
       [&] {
         std::string f = good;
         Damage(f, 0, Field::kMagic);
         Damage(f, 1, Field::kMagic);
         return f;
       },
       "invalid database", format::kErrInvalid},
      {"wrong version in both metas",
       [&] {
         std::string f = good;
         Damage(f, 0, Field::kVersion);
         Damage(f, 1, Field::kVersion);
         return f;
       },
       "version mismatch", format::kErrVersionMismatch},
      {"bad checksum in both metas",
       [&] {
         std::string f = good;
         Damage(f, 0, Field::kChecksum);
         Damage(f, 1, Field::kChecksum);
         return f;
       },
       "checksum error", format::kErrChecksum},
      {"both bad: the error of page 0 wins",
       [&] {
         std::string f = good;
         Damage(f, 0, Field::kChecksum);
         Damage(f, 1, Field::kMagic);
         return f;
       },
       "checksum error", format::kErrChecksum},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File("bad.db");
    WriteFile(path, c.make());
    auto db = DB::Open(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, c.error);
    EXPECT_EQ(db.error().code, c.code);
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

// Pages damaged inside the trees are reported (an open error or an internal
// error naming the damage), never read out of bounds.
TEST(BoltFormat, DamagedPagesAreReportedNotReadOutOfBounds) {
  ScratchDir dir;
  std::string good_path = dir.File("good.db");
  format::Pgid branch = 0, freelist = 0;
  {
    auto db = DB::Open(good_path);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE((*db)->Update([](Tx& tx) -> Result<void> {
      auto b = tx.CreateBucket("q");
      for (int i = 0; i < 1000; ++i) {
        if (auto r = (*b)->Put("user" + std::to_string(i), "new"); !r) return r;
      }
      return {};
    }));
    freelist = (*db)->meta().freelist;
  }
  const std::string good = ReadFile(good_path);
  {
    Meta m = (*DB::Open(good_path))->meta();
    format::PageView root(good.data() + m.root.root * P, P);
    branch = Load<format::BucketHeader>(root.LeafAt(0).value.data()).root;
    ASSERT_TRUE(format::PageView(good.data() + branch * P, P).is_branch());
  }
  format::PageView branch_page(good.data() + branch * P, P);
  const format::Pgid leaf = branch_page.BranchAt(0).pgid;

  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* error;  // a substring of the open error or of the internal error
  } cases[] = {
      {"branch page flagged as freelist",
       [&](std::string& f) { format::Store<std::uint16_t>(f.data() + branch * P + 8, format::kFreelistPage); },
       "not a leaf or branch page"},
      {"child beyond the high water mark",
       [&](std::string& f) { format::Store<format::Pgid>(f.data() + branch * P + 16 + 8, 999999); },
       "page beyond the high water mark"},
      {"leaf key position outside the page",
       [&](std::string& f) { format::Store<std::uint32_t>(f.data() + leaf * P + 16 + 4, 0x7fffffff); },
       "leaf element outside its page"},
      {"leaf count larger than the page",
       [&](std::string& f) { format::Store<std::uint16_t>(f.data() + leaf * P + 10, 0xFFFF); },
       "corrupt database: leaf element"},
      {"page with another page's id",
       [&](std::string& f) { format::Store<format::Pgid>(f.data() + leaf * P, leaf + 1); },
       "page carries another id"},
      {"freelist count beyond its page",
       [&](std::string& f) { format::Store<std::uint16_t>(f.data() + freelist * P + 10, 4000); },
       "freelist larger than its pages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string f = good;
    c.damage(f);
    std::string path = dir.File("damaged.db");
    WriteFile(path, f);
    std::string reported;
    try {
      auto db = DB::Open(path);
      if (!db) {
        reported = db.error().message;
      } else {
        (void)testing::Dump(**db);
      }
    } catch (const logger::Failure& e) {
      reported = e.what();
    }
    EXPECT_NE(reported.find(c.error), std::string::npos) << "reported: " << reported;
  }
}

}  // namespace
}  // namespace kvr::bolt
