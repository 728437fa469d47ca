// Finding earlier copies from the source-reference headers of a whole
// target folder, as a per-item header search would.
#include "importer/copy_index.h"
#include "importer/protocol.h"

#include <gtest/gtest.h>

namespace kvr::importer {
namespace {

TEST(SourceRefValuesTest, FieldsOfAHeaderBlock) {
  struct Case {
    const char* name;
    std::string header;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"one", "X-Zykmigrator-Sourceref: OUID-7 HASH-ab\r\n\r\n", {"OUID-7 HASH-ab"}},
      {"any letter case, LF ends", "x-zykmigrator-sourceref:OUID-7 HASH-ab\n\n", {"OUID-7 HASH-ab"}},
      {"folded with a blank and a tab",
       "X-Zykmigrator-Sourceref: OUID-7\r\n HASH-ab\r\n\tmore\r\n\r\n",
       {"OUID-7 HASH-ab\tmore"}},
      {"two fields in order",
       "X-Zykmigrator-Sourceref: OUID-1 HASH-a\r\nX-Zykmigrator-Sourceref: OUID-2 HASH-b\r\n",
       {"OUID-1 HASH-a", "OUID-2 HASH-b"}},
      {"other fields and their continuations ignored",
       "Subject: x\r\n X-Zykmigrator-Sourceref: OUID-9 \r\nX-Zykmigrator-Sourceref: OUID-3 HASH-c\r\n",
       {"OUID-3 HASH-c"}},
      {"stops at the empty line", "\r\nX-Zykmigrator-Sourceref: OUID-3 HASH-c\r\n", {}},
      {"none", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SourceRefValues(c.header), c.want) << c.name;
}

TEST(NamedSourceUidsTest, AsAHeaderSearchForOuidUidBlankWould) {
  struct Case {
    const char* value;
    std::vector<std::uint32_t> want;
  };
  const Case cases[] = {
      {"OUID-7 HASH-ab", {7}},
      {"OUID-71 HASH-ab", {71}},  // never 7
      {"ouid-7 hash-ab", {7}},    // the search ignores letter case
      {"OUID-7", {}},             // the blank is part of the key
      {"XOUID-7 HASH", {7}},      // a substring match
      {"OUID-OUID-12 ", {12}},
      {"OUID-1 OUID-2 ", {1, 2}},
      {"OUID- HASH", {}},
      {"OUID-99999999999 HASH", {}},  // not a UID
      {"OUID-4294967295 ", {4294967295u}},
  };
  for (const Case& c : cases) EXPECT_EQ(NamedSourceUids(c.value), c.want) << c.value;
}

TEST(CopyIndexTest, CopiesAscendingCurrentHashAndReplace) {
  const std::string h_new(32, 'a'), h_old(32, 'b'), h_z(32, 'c');
  CopyIndex index;
  index.Add(9, {"OUID-1 HASH-" + h_new});
  index.Add(4, {"OUID-1 HASH-" + h_old});
  index.Add(5, {"OUID-71 HASH-" + h_new});
  index.Add(6, {"OUID-2 HASH-y", "OUID-1 HASH-" + h_z});  // the second field names 1 too
  index.Add(7, {});
  index.Add(8, {"OUID-3 HASH-" + h_old + "tail HASH-" + h_new});  // either hash of the first value
  index.Add(10, {"OUID-4 HASH-" + h_new.substr(0, 31)});          // a cut hash is not the hash
  EXPECT_EQ(index.Copies(1), (std::vector<std::uint32_t>{4, 6, 9}));
  EXPECT_EQ(index.Copies(7), std::vector<std::uint32_t>{});
  EXPECT_EQ(index.Copies(71), std::vector<std::uint32_t>{5});
  EXPECT_EQ(index.Copies(3), std::vector<std::uint32_t>{8});  // one copy, however many hashes
  EXPECT_TRUE(index.IsCurrent(1, 9, h_new));
  EXPECT_FALSE(index.IsCurrent(1, 4, h_new));
  EXPECT_FALSE(index.IsCurrent(1, 6, h_z));    // only the first value counts
  EXPECT_FALSE(index.IsCurrent(1, 5, h_new));  // 5 is a copy of 71, not of 1
  EXPECT_TRUE(index.IsCurrent(3, 8, h_old));
  EXPECT_TRUE(index.IsCurrent(3, 8, h_new));
  EXPECT_FALSE(index.IsCurrent(4, 10, h_new));
  EXPECT_FALSE(index.IsCurrent(7, 7, ""));
  index.Replace(1, 12);
  EXPECT_EQ(index.Copies(1), std::vector<std::uint32_t>{12});
  index.Replace(2, 0);
  EXPECT_EQ(index.Copies(2), std::vector<std::uint32_t>{});
}

// Copies of items deleted at the source: only copies that name no item
// still there, each once, whatever else they carry.
TEST(CopyIndexTest, OrphansNameOnlyAbsentItems) {
  const std::string h(32, 'a');
  CopyIndex index;
  index.Add(10, {"OUID-1 HASH-" + h});
  index.Add(11, {"OUID-2 HASH-" + h});
  index.Add(12, {"OUID-2 HASH-" + h + " HASH-" + std::string(32, 'b')});  // two hashes: one copy
  index.Add(13, {"OUID-3 HASH-" + h, "OUID-4 HASH-" + h});                // names 3, still there
  index.Add(14, {"OUID-5 HASH-" + h, "OUID-6 HASH-" + h});                // names two absent items
  index.Add(15, {"no source reference"});
  using Orphans = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(index.Orphans({1, 3}), (Orphans{{11, 2}, {12, 2}, {14, 5}}));
  EXPECT_EQ(index.Orphans({1, 2, 3, 5}), Orphans{});
  EXPECT_EQ(index.Orphans({}), (Orphans{{10, 1}, {11, 2}, {12, 2}, {13, 3}, {14, 5}}));
}

TEST(UidSetsTest, RangesJoinedAndCutAtTheLength) {
  EXPECT_EQ(UidSet({7, 3, 4, 5, 9, 3}), "3:5,7,9");
  EXPECT_EQ(UidSet({}), "");
  EXPECT_EQ(UidSets({1, 2, 3, 10, 12, 13, 20}, 8), (std::vector<std::string>{"1:3,10", "12:13,20"}));
  // A range longer than the length is never split.
  EXPECT_EQ(UidSets({100000, 100001, 5}, 4), (std::vector<std::string>{"5", "100000:100001"}));
}

}  // namespace
}  // namespace kvr::importer
