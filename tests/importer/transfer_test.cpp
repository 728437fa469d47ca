// Item transfer and deduplication, with the pass-through conversion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "engine_support.h"
#include "logger/logger.h"
#include "parsers/kerio.h"

namespace kvr::importer::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testserver::Dialect;
using testserver::FolderSpec;
using testserver::MessageSpec;

constexpr char kFolder[] = "Contacts";

// A Kerio source with one contacts folder holding `items` (UIDs 1..n) and
// a target that already has the folder, typed, holding `target_items`.
struct Pair {
  std::unique_ptr<testserver::Server> src, dst;

  explicit Pair(const std::vector<std::string>& items, const std::vector<std::string>& target_items = {},
                testserver::Options src_options = {}, testserver::Options dst_options = {}) {
    testserver::MailboxSet s;
    FolderSpec sf;
    sf.name = kFolder;
    sf.flags = {"\\Keriocontact"};
    s.folders = {sf};
    for (const auto& item : items) s.messages.push_back(MessageSpec{kFolder, item, {}, ""});
    testserver::MailboxSet d;
    FolderSpec df;
    df.name = kFolder;
    df.ftype = "CONTACTS";
    df.fuid = 3;
    d.folders = {df};
    for (const auto& item : target_items) d.messages.push_back(MessageSpec{kFolder, item, {}, ""});
    src = StartServer(Dialect::kKerio, s, std::move(src_options));
    dst = StartServer(Dialect::kZykora, d, std::move(dst_options));
  }

  // One import of the contacts folder; returns the INFO log it wrote.
  std::string Migrate() {
    Importer i = NewImporter(ConfigFor(*src, *dst));
    i.Pipeline = pipeline;
    std::size_t mark = Logs::Mark();
    Prepare(i);
    i.ImportContacts();
    Finish(i);
    return Logs::InfoSince(mark);
  }

  std::vector<testserver::StoredMessage> Target() const { return dst->Messages(kUser, kFolder); }

  bool pipeline = true;  // the transfer's protocol
};

// A target item that claims to be a copy of source UID `uid` with `hash`.
std::string Copy(std::uint32_t uid, const std::string& hash) {
  return "X-Zykmigrator-Sourceref: OUID-" + std::to_string(uid) + " HASH-" + hash + "\r\n" +
         Item("copy", "old copy\r\n");
}

bool Deleted(const testserver::StoredMessage& m) {
  return std::find(m.flags.begin(), m.flags.end(), "\\Deleted") != m.flags.end();
}

TEST(Transfer, FirstRunAppendsEveryItemAndRerunAppendsNothing) {
  const std::vector<std::string> items = {Item("a", "BEGIN:VCARD\r\nFN:A\r\nEND:VCARD\r\n"),
                                          Item("b", "BEGIN:VCARD\r\nFN:B\r\nEND:VCARD\r\n"),
                                          Item("c", "BEGIN:VCARD\r\nFN:C\r\nEND:VCARD\r\n")};
  for (bool pipeline : {true, false}) {
    SCOPED_TRACE(pipeline ? "pipelined" : "one by one");
    Pair s(items);
    ASSERT_TRUE(s.src && s.dst);
    s.pipeline = pipeline;
    std::string log = s.Migrate();

    auto target = s.Target();
    ASSERT_EQ(target.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(SourceRef(target[k].data),
                "OUID-" + std::to_string(k + 1) + " HASH-" + Md5Hex(BodyOf(items[k])));
      EXPECT_EQ(BodyOf(target[k].data), BodyOf(items[k]));
      // The item's own date is the internal date.
      EXPECT_EQ(target[k].internal_date, "01-Dec-2026 10:11:12 +0100");
    }
    EXPECT_THAT(log, HasSubstr("[u1@example.com] Start importing CONTACTS ..."));
    EXPECT_THAT(log, HasSubstr("[u1@example.com] Start importing folder Contacts (3 messages)"));
    EXPECT_THAT(log, HasSubstr("[u1@example.com] Message (Source UID: 2) was successfully imported."));
    EXPECT_THAT(log, HasSubstr("[u1@example.com] Folder Contacts Imported: 3/3"));
    EXPECT_THAT(log, HasSubstr("[u1@example.com] Import CONTACTS:  Done (3/3)"));
    // The source was fetched once, with BODY[] (items become seen).
    EXPECT_EQ(Lines(s.src->Transcript(), " FETCH 1:* (UID BODY[])").size(), 1u);

    std::string rerun = s.Migrate();
    EXPECT_EQ(s.Target().size(), 3u);
    EXPECT_THAT(rerun, HasSubstr("[u1@example.com] Source item (UID: 3) is the same. Already migrated "
                                 "(Zykora UID: 3). Skipping..."));
    EXPECT_THAT(rerun, HasSubstr("[u1@example.com] Folder Contacts Imported: 0/3"));
    std::string transcript = s.dst->Transcript();
    EXPECT_EQ(Lines(transcript, " APPEND ").size(), 3u);
    EXPECT_TRUE(Lines(transcript, " EXPUNGE").empty());
    if (pipeline) {
      // One look-up of the folder per run instead of a search per item.
      EXPECT_EQ(
          Lines(transcript, " UID FETCH 1:* (UID BODY.PEEK[HEADER.FIELDS (X-Zykmigrator-Sourceref)])").size(),
          2u);
      EXPECT_TRUE(Lines(transcript, " UID SEARCH ").empty());
    } else {
      EXPECT_EQ(
          Lines(transcript, "UID SEARCH CHARSET UTF-8 HEADER \"X-Zykmigrator-Sourceref\" \"OUID-1 \"").size(),
          2u);
    }
  }
}

struct DedupCase {
  const char* name;
  std::vector<bool> copies_current;  // one target copy each: true = carries the new hash
  std::vector<bool> deleted_after;   // the copies' \Deleted flags afterwards (still present)
  bool expunged;
  bool appended;
};

TEST(Transfer, DecisionTableForEarlierCopies) {
  const std::string item = Item("a", "BEGIN:VCARD\r\nFN:A\r\nEND:VCARD\r\n");
  const std::string hash = Md5Hex(BodyOf(item));
  const DedupCase cases[] = {
      {"one current copy", {true}, {false}, false, false},
      {"one outdated copy", {false}, {}, true, true},
      {"two copies, last current", {true, true}, {true, false}, false, false},
      {"two copies, last outdated", {true, false}, {}, true, true},
  };
  for (bool pipeline : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pipeline ? ", pipelined" : ", one by one"));
      std::vector<std::string> target;
      for (bool current : c.copies_current) target.push_back(Copy(1, current ? hash : "0123"));
      Pair s({item}, target);
      ASSERT_TRUE(s.src && s.dst);
      s.pipeline = pipeline;
      std::string log = s.Migrate();
      auto after = s.Target();
      std::string transcript = s.dst->Transcript();
      EXPECT_EQ(!Lines(transcript, " EXPUNGE").empty(), c.expunged);
      EXPECT_EQ(Lines(transcript, " APPEND ").size(), c.appended ? 1u : 0u);
      if (c.expunged) {
        // Every earlier copy is gone; the new one is the only item.
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(SourceRef(after[0].data), "OUID-1 HASH-" + hash);
        EXPECT_THAT(log, HasSubstr("Source item (Source UID: 1) is newer. Deleting item in the "
                                   "destination (UID: " +
                                   std::to_string(c.copies_current.size()) + ")"));
        EXPECT_THAT(log, HasSubstr("Folder Contacts Imported: 1/1"));
      } else {
        ASSERT_EQ(after.size(), c.deleted_after.size());
        for (std::size_t k = 0; k < after.size(); ++k) EXPECT_EQ(Deleted(after[k]), c.deleted_after[k]);
        EXPECT_THAT(log, HasSubstr("Folder Contacts Imported: 0/1"));
      }
      if (c.copies_current.size() > 1) {
        EXPECT_THAT(log, HasSubstr("[u1@example.com] Deletion duplicate complete. (Zykora UID: 1 is "
                                   "duplicate for Source UID: 1)"));
      }
    }
  }
}

TEST(Transfer, SourceUidSevenDoesNotMatchOuidSeventyOne) {
  std::vector<std::string> items;
  for (int k = 1; k <= 7; ++k)
    items.push_back(Item("n" + std::to_string(k), "item " + std::to_string(k) + "\r\n"));
  const std::string hash7 = Md5Hex(BodyOf(items[6]));
  Pair s(items, {Copy(71, hash7)});
  ASSERT_TRUE(s.src && s.dst);
  std::string log = s.Migrate();
  auto after = s.Target();
  ASSERT_EQ(after.size(), 8u);
  EXPECT_EQ(SourceRef(after[0].data), "OUID-71 HASH-" + hash7);
  EXPECT_FALSE(Deleted(after[0]));
  EXPECT_THAT(log, HasSubstr("Folder Contacts Imported: 7/7"));
}

TEST(Transfer, BadItemsAndFlagUpdatesAreSkippedOthersCopied) {
  testserver::Options flag_update;
  flag_update.flag_update_in_fetch = true;
  // The second item has no Content-Type, which decoding refuses.
  Pair s({Item("a", "first\r\n"), Item("b", "second\r\n", ""), Item("c", "third\r\n")}, {}, flag_update);
  ASSERT_TRUE(s.src && s.dst);
  std::string log = s.Migrate();
  auto after = s.Target();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(SourceRef(after[0].data).substr(0, 7), "OUID-1 ");
  EXPECT_EQ(SourceRef(after[1].data).substr(0, 7), "OUID-3 ");
  EXPECT_THAT(log, HasSubstr("[u1@example.com] Error importing message type CONTACTS, Message UID: 2, "
                             "Error: "));
  EXPECT_THAT(log, HasSubstr("Folder Contacts Imported: 2/3"));
}

TEST(Transfer, RefusedAppendIsReportedAndNotCounted) {
  testserver::Options refuse;
  refuse.faults = {testserver::Fault{"APPEND", "", 1, "NO", "quota"}};
  Pair s({Item("a", "first\r\n"), Item("b", "second\r\n")}, {}, {}, refuse);
  ASSERT_TRUE(s.src && s.dst);
  std::size_t mark = Logs::Mark();
  std::string log = s.Migrate();
  EXPECT_EQ(s.Target().size(), 1u);
  EXPECT_THAT(log, HasSubstr("[u1@example.com] Error appending message: quota"));
  EXPECT_THAT(log, Not(HasSubstr("Message (Source UID: 1) was successfully imported.")));
  EXPECT_THAT(log, HasSubstr("Message (Source UID: 2) was successfully imported."));
  EXPECT_THAT(log, HasSubstr("Folder Contacts Imported: 1/2"));
  (void)mark;
}

TEST(Transfer, ItemWithoutDateGetsTheZeroInternalDate) {
  Pair s({"Subject: x\r\nContent-Type: text/plain\r\n\r\nbody\r\n"});
  ASSERT_TRUE(s.src && s.dst);
  s.Migrate();
  auto after = s.Target();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].internal_date, "01-Jan-0001 00:00:00 +0000");
}

TEST(Transfer, UnselectableSourceFolderCountsZeroOfZero) {
  testserver::Options refuse;
  refuse.faults = {testserver::Fault{"SELECT", "", 0, "NO", "gone"}};
  Pair s({Item("a", "first\r\n")}, {}, refuse);
  ASSERT_TRUE(s.src && s.dst);
  std::string log = s.Migrate();
  EXPECT_THAT(log, HasSubstr("[u1@example.com] Cannot select folder Contacts from source server gone"));
  EXPECT_THAT(log, HasSubstr("Folder Contacts Imported: 0/0"));
  EXPECT_TRUE(s.Target().empty());
}

TEST(Transfer, DroppedSourceConnectionFailsTheRunAfterTheItemsBeforeIt) {
  std::vector<std::string> items;
  for (int k = 1; k <= 20; ++k) items.push_back(Item("n", "item " + std::to_string(k) + "\r\n"));
  // Responses before the first FETCH response: greeting, ID (2), LOGIN,
  // LIST (3 lines: INBOX, Contacts, OK), SELECT (several). Dropping after
  // 20 responses cuts the FETCH short.
  testserver::Options drop;
  drop.drop_after = 20;
  Pair s(items, {}, drop);
  ASSERT_TRUE(s.src && s.dst);
  std::size_t mark = Logs::Mark();
  try {
    s.Migrate();
    ADD_FAILURE() << "the lost connection was not raised";
  } catch (const logger::Failure& failure) {
    EXPECT_THAT(failure.what(), HasSubstr("[u1@example.com] Lost the connection to the source server in "
                                          "folder Contacts: connection closed by the server"));
  }
  std::size_t copied = s.Target().size();
  EXPECT_GT(copied, 0u);
  EXPECT_LT(copied, 20u);
  EXPECT_EQ(Lines(Logs::InfoSince(mark), "was successfully imported").size(), copied);
  EXPECT_THAT(Logs::InfoSince(mark), Not(HasSubstr("Import CONTACTS:  Done")));
}

}  // namespace
}  // namespace kvr::importer::testing
