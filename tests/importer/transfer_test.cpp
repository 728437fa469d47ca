// Item transfer and deduplication, with the pass-through conversion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "engine_support.h"
#include "logger/logger.h"
#include "parsers/kerio.h"
#include "report/report.h"
#include "support/folders.h"
#include "support/wait.h"

namespace kvr::importer::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testserver::Dialect;
using testserver::FolderWith;
using testserver::KerioFolder;
using testserver::MessageSpec;
using testserver::ZykoraFolder;

constexpr char kFolder[] = "Contacts";

// A Kerio source with one contacts folder holding `items` (UIDs 1..n) and
// a target that already has the folder, typed, holding `target_items`.
struct Pair {
  // Either pointer can be null when a server fails to start, and the constructor does not check
  // this. Tests assert both before they call Migrate, which dereferences them.
  std::unique_ptr<testserver::Server> src, dst;

  // Items get their UIDs in the order of the vectors, so expected UIDs can be read off the
  // positions. The target folder is typed CONTACTS from the start, which keeps folder creation out
  // of these tests.
  explicit Pair(const std::vector<std::string>& items, const std::vector<std::string>& target_items = {},
                testserver::Options src_options = {}, testserver::Options dst_options = {}) {
    src = StartServer(Dialect::kKerio, FolderWith(KerioFolder(kFolder, {"\\Keriocontact"}), items),
                      std::move(src_options));
    dst = StartServer(Dialect::kZykora, FolderWith(ZykoraFolder(kFolder, "CONTACTS", 3), target_items),
                      std::move(dst_options));
  }

  // One import of the contacts folder; returns the INFO log it wrote and
  // keeps what made the run incomplete in `incomplete` and the report in
  // `report`.
  std::string Migrate() {
    // Each call uses a new Importer and a new report against the same two servers. Calling Migrate
    // twice is therefore a true rerun, in which only the content of the target tells what was
    // copied before.
    config::Configuration config = ConfigFor(*src, *dst);
    // Zero leaves the key unset, so the limit stays at whatever the configuration has without it.
    if (max_bytes_per_second != 0) config.Set("Network.max_bytes_per_second", max_bytes_per_second);
    Importer i = EngineFor(config, pipeline);
    report = std::make_shared<report::UserReport>(kUser);
    i.SetReport(report);
    std::size_t mark = Logs::Mark();
    Prepare(i);
    if (on_item) {
      // The hook wraps the parser that the session already has, so it can only be installed after
      // Prepare has chosen one, and it must be in place before Import converts the first item.
      auto hooked = std::make_shared<HookedParser>(i.session().source_parser());
      hooked->on_item = on_item;
      i.session().set_source_parser(hooked);
    }
    i.Import("CONTACTS");
    Finish(i);
    // This is reached only when Import and Finish return. If they raise, `incomplete` keeps its
    // former value and the log is not returned, so tests that expect a failure set their own mark.
    // Every reason is closed with ";", which the expected strings include.
    incomplete.clear();
    for (const std::string& why : i.Incomplete()) incomplete += why + ";";
    return Logs::InfoSince(mark);
  }

  // A pass-through conversion that calls `on_item` with each item's UID
  // first.
  struct HookedParser : PassThroughParser {
    using PassThroughParser::PassThroughParser;
    // The callback runs before the item is converted, so the item cannot have been appended yet.
    // It must not be empty, as calling an empty std::function throws; Migrate installs this parser
    // only when a callback was given.
    mime::Decoded ParseContact(const parsers::FetchedItem& i) const override {
      on_item(i.uid);
      return PassThroughParser::ParseContact(i);
    }
    std::function<void(std::uint32_t)> on_item;
  };

  std::vector<testserver::StoredMessage> Target() const { return dst->Messages(kUser, kFolder); }

  bool pipeline = true;  // the transfer's protocol
  std::int64_t max_bytes_per_second = 0;
  std::function<void(std::uint32_t)> on_item;
  std::string incomplete;
  std::shared_ptr<report::UserReport> report;
};

// A target item that claims to be a copy of source UID `uid` with `hash`.
std::string Copy(std::uint32_t uid, const std::string& hash) {
  // The reference header is placed in front of an otherwise unrelated item. Its body does not
  // match the hash it claims, so a test that sees it accepted as current shows that the header
  // decides and the body is not compared.
  return "X-Zykmigrator-Sourceref: OUID-" + std::to_string(uid) + " HASH-" + hash + "\r\n" +
         Item("copy", "old copy\r\n");
}

bool Deleted(const testserver::StoredMessage& m) {
  return std::find(m.flags.begin(), m.flags.end(), "\\Deleted") != m.flags.end();
}

// Both protocols must leave the same target behind: three appended items after the first run and
// no change after the second. They differ in how they find earlier copies, which is counted at the
// end.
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
    // The items were stored in order, so index k belongs to source UID k + 1. The hash is the MD5
    // of the body alone, without the headers, and the target keeps the source order.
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

    // The second run finds a current copy for all three items. The counter "0/3" reads as appended
    // items over items in the folder, so items that were skipped still count in the total.
    std::string rerun = s.Migrate();
    EXPECT_EQ(s.Target().size(), 3u);
    EXPECT_THAT(rerun, HasSubstr("[u1@example.com] Source item (UID: 3) is the same. Already migrated "
                                 "(Zykora UID: 3). Skipping..."));
    EXPECT_THAT(rerun, HasSubstr("[u1@example.com] Folder Contacts Imported: 0/3"));
    std::string transcript = s.dst->Transcript();
    // The transcript spans both runs, so three APPEND lines in total mean that all of them came
    // from the first.
    EXPECT_EQ(Lines(transcript, " APPEND ").size(), 3u);
    EXPECT_TRUE(Lines(transcript, " EXPUNGE").empty());
    // The first run re-reads the folder's copies after writing to it; the
    // rerun, which wrote nothing, does not.
    const std::size_t header_reads =
        Lines(transcript, " UID FETCH 1:* (UID BODY.PEEK[HEADER.FIELDS (X-Zykmigrator-Sourceref)])").size();
    if (pipeline) {
      // One look-up of the folder per run instead of a search per item.
      EXPECT_EQ(header_reads, 3u);
      EXPECT_TRUE(Lines(transcript, " UID SEARCH ").empty());
    } else {
      EXPECT_EQ(header_reads, 1u);
      // The search text ends with a space after the number. IMAP matches header text as a
      // substring, so without the space "OUID-1" would also match "OUID-10". Two searches for this
      // item come from the two runs.
      EXPECT_EQ(
          Lines(transcript, "UID SEARCH CHARSET UTF-8 HEADER \"X-Zykmigrator-Sourceref\" \"OUID-1 \"").size(),
          2u);
    }
  }
}

struct DedupCase {
  const char* name;
  std::vector<bool> copies_current;  // one target copy each: true = carries the new hash
  bool expunged;                     // earlier copies removed
  bool appended;
};

// The last copy, the one with the highest UID, decides. If it is current it stays and earlier ones
// are removed; if it is outdated all copies go and the item is appended again. With {true, false}
// the current first copy does not save the append.
TEST(Transfer, DecisionTableForEarlierCopies) {
  const std::string item = Item("a", "BEGIN:VCARD\r\nFN:A\r\nEND:VCARD\r\n");
  const std::string hash = Md5Hex(BodyOf(item));
  const DedupCase cases[] = {
      {"one current copy", {true}, false, false},
      {"one outdated copy", {false}, true, true},
      {"two copies, last current", {true, true}, true, false},
      {"two copies, last outdated", {true, false}, true, true},
  };
  for (bool pipeline : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pipeline ? ", pipelined" : ", one by one"));
      std::vector<std::string> target;
      // "0123" can never equal a real hash here, since an MD5 in hex has 32 digits. The copies get
      // UIDs 1 and 2 in the order of the vector.
      for (bool current : c.copies_current) target.push_back(Copy(1, current ? hash : "0123"));
      Pair s({item}, target);
      ASSERT_TRUE(s.src && s.dst);
      s.pipeline = pipeline;
      std::string log = s.Migrate();
      auto after = s.Target();
      std::string transcript = s.dst->Transcript();
      EXPECT_EQ(!Lines(transcript, " EXPUNGE").empty(), c.expunged);
      EXPECT_EQ(Lines(transcript, " APPEND ").size(), c.appended ? 1u : 0u);
      // Whatever the target held, one current copy is left and nothing
      // flagged stays behind.
      ASSERT_EQ(after.size(), 1u);
      EXPECT_EQ(SourceRef(after[0].data), "OUID-1 HASH-" + hash);
      EXPECT_FALSE(Deleted(after[0]));
      if (c.appended) {
        // The log names the copy that decided, which is the last one: UID 1 for a single outdated
        // copy and UID 2 for the pair {true, false}.
        EXPECT_THAT(log, HasSubstr("Source item (Source UID: 1) is newer. Deleting item in the "
                                   "destination (UID: " +
                                   std::to_string(c.copies_current.size()) + ")"));
        EXPECT_THAT(log, HasSubstr("Folder Contacts Imported: 1/1"));
      } else {
        // When nothing is appended the survivor must be the last copy and not the first, so {true,
        // true} ends with UID 2.
        EXPECT_EQ(after[0].uid, c.copies_current.size());
        EXPECT_THAT(log, HasSubstr("Folder Contacts Imported: 0/1"));
      }
      if (c.copies_current.size() > 1) {
        EXPECT_THAT(log, HasSubstr("[u1@example.com] Deletion duplicate complete. (Zykora UID: 1 is "
                                   "duplicate for Source UID: 1)"));
      }
    }
  }
}

// What kvr flags goes in the same run. With UIDPLUS exactly those copies
// go (UID EXPUNGE), so a message someone else flagged \Deleted stays;
// without it a plain EXPUNGE takes every flagged message of the folder.
TEST(Transfer, RemovalTakesOnlyWhatWasFlaggedWhenTheTargetOffersUidplus) {
  const std::string item = Item("a", "first\r\n");
  const std::string copy = Copy(1, Md5Hex(BodyOf(item)));
  for (bool uidplus : {true, false}) {
    for (bool pipeline : {true, false}) {
      SCOPED_TRACE(std::string(uidplus ? "UIDPLUS" : "no UIDPLUS") +
                   (pipeline ? ", pipelined" : ", one by one"));
      testserver::Options target;
      target.uidplus = uidplus;
      // Both copies carry the current hash. UID 1 is then surplus and UID 2 stays, so the run has
      // something to remove but nothing to append.
      Pair s({item}, {copy, copy}, {}, target);
      ASSERT_TRUE(s.src && s.dst);
      // This message has no reference header and was flagged before the run, so it gets UID 3 and
      // has nothing to do with the source item.
      MessageSpec theirs{kFolder, Item("theirs", "flagged by its owner\r\n"), {"\\Deleted"}, ""};
      ASSERT_TRUE(s.dst->AddMessage(kUser, theirs).has_value());
      s.pipeline = pipeline;
      s.Migrate();
      auto after = s.Target();
      std::vector<std::uint32_t> uids;
      for (const auto& m : after) uids.push_back(m.uid);
      // UID 1: the surplus copy; 2: the current one; 3: theirs.
      EXPECT_EQ(uids, uidplus ? (std::vector<std::uint32_t>{2, 3}) : (std::vector<std::uint32_t>{2}));
      const std::string transcript = s.dst->Transcript();
      // The pattern " EXPUNGE" matches both forms of the command. Only a UID EXPUNGE that starts
      // with UID 1 counts as by_uid, so one for another UID would land in `plain` and fail the
      // UIDPLUS rounds.
      std::size_t by_uid = 0, plain = 0;
      for (const std::string& line : Lines(transcript, " EXPUNGE")) {
        if (line.empty() || line[0] != 'C') continue;  // the commands, not their completions
        (line.find(" UID EXPUNGE 1") != std::string::npos ? by_uid : plain) += 1;
      }
      EXPECT_EQ(by_uid, uidplus ? 1u : 0u);
      EXPECT_EQ(plain, uidplus ? 0u : 1u);
      EXPECT_EQ(s.incomplete, "");
    }
  }
}

TEST(Transfer, SourceUidSevenDoesNotMatchOuidSeventyOne) {
  std::vector<std::string> items;
  for (int k = 1; k <= 7; ++k)
    items.push_back(Item("n" + std::to_string(k), "item " + std::to_string(k) + "\r\n"));
  // The foreign copy carries the hash of item 7 on purpose. If "OUID-7" were matched as a prefix,
  // "OUID-71" would be found with the right hash and item 7 would be skipped as already migrated.
  const std::string hash7 = Md5Hex(BodyOf(items[6]));
  Pair s(items, {Copy(71, hash7)});
  ASSERT_TRUE(s.src && s.dst);
  std::string log = s.Migrate();
  auto after = s.Target();
  // Seven appended items and the untouched copy make eight. The copy for UID 71 stays although the
  // source has no such item, so references without a source item are not cleaned up.
  ASSERT_EQ(after.size(), 8u);
  EXPECT_EQ(SourceRef(after[0].data), "OUID-71 HASH-" + hash7);
  EXPECT_FALSE(Deleted(after[0]));
  EXPECT_THAT(log, HasSubstr("Folder Contacts Imported: 7/7"));
}

// One bad item must not stop the folder. The source also mixes flag updates into its FETCH
// responses; they carry no item, so they are neither converted nor counted, and the total stays at
// 3.
TEST(Transfer, BadItemsAndFlagUpdatesAreSkippedOthersCopied) {
  testserver::Options flag_update;
  flag_update.flag_update_in_fetch = true;
  // The second item has no Content-Type, which decoding refuses.
  Pair s({Item("a", "first\r\n"), Item("b", "second\r\n", ""), Item("c", "third\r\n")}, {}, flag_update);
  ASSERT_TRUE(s.src && s.dst);
  std::string log = s.Migrate();
  auto after = s.Target();
  ASSERT_EQ(after.size(), 2u);
  // Seven characters take in the space after the number, so "OUID-1 " cannot be confused with a
  // longer number.
  EXPECT_EQ(SourceRef(after[0].data).substr(0, 7), "OUID-1 ");
  EXPECT_EQ(SourceRef(after[1].data).substr(0, 7), "OUID-3 ");
  EXPECT_THAT(log, HasSubstr("[u1@example.com] Error importing message type CONTACTS, Message UID: 2, "
                             "Error: "));
  EXPECT_THAT(log, HasSubstr("Folder Contacts Imported: 2/3"));
}

TEST(Transfer, RefusedAppendIsReportedAndNotCounted) {
  testserver::Options refuse;
  // Only the first APPEND is refused. The second item must still be copied, and its success must
  // not be credited to the first.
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
  // The check after the folder finds the item missing: the run is not
  // complete.
  EXPECT_EQ(s.incomplete, "1 items of folder Contacts without a current copy on the target;");
  // The report keeps the outcome of the check per folder: one item with a current copy and one
  // missing, which together make up the two source items.
  ASSERT_EQ(s.report->folders().size(), 1u);
  EXPECT_EQ(s.report->folders()[0].check.current, 1u);
  EXPECT_EQ(s.report->folders()[0].check.missing, 1u);
}

TEST(Transfer, ItemWithoutDateGetsTheZeroInternalDate) {
  // The item is written out by hand because it must have no Date header, while a Content-Type is
  // kept so that decoding accepts it.
  Pair s({"Subject: x\r\nContent-Type: text/plain\r\n\r\nbody\r\n"});
  ASSERT_TRUE(s.src && s.dst);
  s.Migrate();
  auto after = s.Target();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].internal_date, "01-Jan-0001 00:00:00 +0000");
}

// The moment of the failure shows in the counter. A refused SELECT leaves the number of items
// unknown, hence "0/0"; a refused FETCH comes after the SELECT announced one item, hence "0/1".
// Either way the server's text becomes part of the reason.
TEST(Transfer, SourceFolderThatCannotBeReadIsNotMigrated) {
  struct Case {
    const char* name;
    testserver::Fault fault;
    const char* log;
    const char* folder_line;
    const char* incomplete;
  } cases[] = {
      {"SELECT refused",
       {"SELECT", "", 0, "NO", "gone"},
       "[u1@example.com] Cannot select folder Contacts from source server gone",
       "Folder Contacts Imported: 0/0",
       "folder Contacts not migrated (cannot select the source folder: gone);"},
      {"FETCH refused",
       {"FETCH", "", 0, "NO", "busy"},
       "[u1@example.com] Cannot fetch folder Contacts from source server busy",
       "Folder Contacts Imported: 0/1",
       "folder Contacts not migrated (cannot fetch the source folder: busy);"},
  };
  for (bool pipeline : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pipeline ? ", pipelined" : ", one by one"));
      testserver::Options refuse;
      refuse.faults = {c.fault};
      Pair s({Item("a", "first\r\n")}, {}, refuse);
      ASSERT_TRUE(s.src && s.dst);
      s.pipeline = pipeline;
      std::string log = s.Migrate();
      EXPECT_THAT(log, HasSubstr(c.log));
      EXPECT_THAT(log, HasSubstr(c.folder_line));
      EXPECT_EQ(s.incomplete, c.incomplete);
      EXPECT_TRUE(s.Target().empty());
      // A folder that was not read still gets its entry in the report, with an error text, so that
      // it does not silently drop out of the result.
      ASSERT_EQ(s.report->folders().size(), 1u);
      EXPECT_FALSE(s.report->folders()[0].error.empty());
    }
  }
}

// Nothing is appended into a folder whose copies could not be read: the
// items already there would be copied again.
TEST(Transfer, NoAppendWithoutKnowingWhatTheTargetHolds) {
  const std::vector<std::string> items = {Item("a", "first\r\n"), Item("b", "second\r\n")};
  // The first item already has a current copy and the second has none. Neither may be appended:
  // when the look-up fails, the run cannot tell the two apart.
  const std::string copy_of_first = Copy(1, Md5Hex(BodyOf(items[0])));
  struct Case {
    const char* name;
    bool pipeline;
    testserver::Fault fault;
    const char* incomplete;
  } cases[] = {
      {"copy look-up refused",
       true,
       {"UID FETCH", "HEADER.FIELDS", 0, "NO", "no index"},
       "folder Contacts not migrated (cannot read the copies in the target folder: no index);"},
      {"target folder not selectable",
       true,
       {"SELECT", "", 0, "NO", "locked"},
       "folder Contacts not migrated (cannot read the copies in the target folder: locked);"},
      {"header search refused",
       false,
       {"UID SEARCH", "", 0, "BAD", "no search"},
       "1 items of folder Contacts without a current copy on the target;"},
      {"target folder not selectable",
       false,
       {"SELECT", "", 0, "NO", "locked"},
       "folder Contacts not migrated (cannot check the copies in the target folder: locked);"},
  };
  // With the header search refused, the folder is not given up as a whole. Each item is left out
  // because its search failed, and the check afterwards still reads the headers: item 1 has a
  // current copy, item 2 has none, so one item is reported.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.pipeline ? ", pipelined" : ", one by one"));
    testserver::Options refuse;
    refuse.faults = {c.fault};
    Pair s(items, {copy_of_first}, {}, refuse);
    ASSERT_TRUE(s.src && s.dst);
    s.pipeline = c.pipeline;
    s.Migrate();
    EXPECT_TRUE(Lines(s.dst->Transcript(), " APPEND ").empty());
    EXPECT_EQ(s.Target().size(), 1u);
    EXPECT_EQ(s.incomplete, c.incomplete);
  }
}

// A copy that lands while the folder is transferred (another run for the
// same user, or an APPEND of a connection given up earlier) is found by the
// re-reading after the folder and removed: one copy per item is left.
TEST(Transfer, CopyAppendedMeanwhileIsRemovedByTheCheck) {
  const std::vector<std::string> items = {Item("a", "first\r\n"), Item("b", "second\r\n")};
  for (bool pipeline : {true, false}) {
    SCOPED_TRACE(pipeline ? "pipelined" : "one by one");
    Pair s(items);
    ASSERT_TRUE(s.src && s.dst);
    s.pipeline = pipeline;
    // The copy is added while item 2 is being converted, by which time item 1 has already been
    // converted. ASSERT_TRUE returns only from this lambda, which works because the lambda returns
    // void.
    s.on_item = [&](std::uint32_t uid) {
      if (uid != 2) return;
      MessageSpec late{kFolder, Copy(1, Md5Hex(BodyOf(items[0]))), {}, ""};
      ASSERT_TRUE(s.dst->AddMessage(kUser, late).has_value());
    };
    std::string log = s.Migrate();
    auto after = s.Target();
    ASSERT_EQ(after.size(), 2u);
    std::vector<std::string> refs = {SourceRef(after[0].data).substr(0, 7),
                                     SourceRef(after[1].data).substr(0, 7)};
    // Either copy of item 1 could be the survivor as far as this test is concerned, and that
    // shifts its place relative to item 2. Sorting makes the comparison independent of it.
    std::sort(refs.begin(), refs.end());
    EXPECT_EQ(refs, (std::vector<std::string>{"OUID-1 ", "OUID-2 "}));
    EXPECT_EQ(s.incomplete, "");
    ASSERT_EQ(s.report->folders().size(), 1u);
    // Surplus counts the one copy that was removed, and current counts items, not copies, so it is
    // 2 although three messages were in the folder for a while.
    EXPECT_EQ(s.report->folders()[0].check.surplus, 1u);
    EXPECT_EQ(s.report->folders()[0].check.current, 2u);
    EXPECT_THAT(log,
                HasSubstr("Deletion duplicate complete. (Zykora UID: 1 is duplicate for Source UID: 1)"));
  }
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
  // Migrate is expected to raise, so its returned log is lost and the log has to be read from this
  // mark.
  std::size_t mark = Logs::Mark();
  try {
    s.Migrate();
    ADD_FAILURE() << "the lost connection was not raised";
  } catch (const logger::Failure& failure) {
    EXPECT_THAT(failure.what(), HasSubstr("[u1@example.com] Lost the connection to the source server in "
                                          "folder Contacts: connection closed by the server"));
  }
  // How many items fit before the drop depends on the lines the SELECT produced, so only the
  // bounds are checked: some were copied, but not all 20.
  std::size_t copied = s.Target().size();
  EXPECT_GT(copied, 0u);
  EXPECT_LT(copied, 20u);
  // Success lines and stored items must agree even when the source fails in the middle. Items
  // already handed to the target are confirmed before the failure is raised.
  EXPECT_EQ(Lines(Logs::InfoSince(mark), "was successfully imported").size(), copied);
  EXPECT_THAT(Logs::InfoSince(mark), Not(HasSubstr("Import CONTACTS:  Done")));
}

TEST(Transfer, ItemsReadGoToTheTargetWhileTheSourceKeepsThemWaiting) {
  // The source stops after five items of its FETCH; the five already read
  // must reach the target then, not only once more items come.
  std::vector<std::string> items;
  for (int k = 1; k <= 20; ++k) items.push_back(Item("n", "item " + std::to_string(k) + "\r\n"));
  testserver::Options stall;
  stall.faults = {testserver::ParseFault("FETCH=STALL:5").value()};
  Pair s(items, {}, stall);
  ASSERT_TRUE(s.src && s.dst);
  std::string raised;
  // Migrate blocks while the source stalls, so it needs a thread of its own. The failure is caught
  // inside, because an exception leaving a thread function ends the process.
  std::thread run([&] {
    try {
      s.Migrate();
    } catch (const logger::Failure& failure) {
      raised = failure.what();
    }
  });
  // The result is stored and not asserted here. Returning early would destroy a thread that can
  // still be joined, which terminates the program.
  const bool reached = test::WaitUntil([&] { return s.Target().size() == 5; }, test::Deadline());
  // Stopping the source ends the stall: the waiting read fails, Migrate raises and the thread can
  // finish. After join() it is sound to read `raised`, which the other thread wrote.
  s.src->Stop();
  run.join();
  EXPECT_TRUE(reached) << s.Target().size() << " items on the target while the source stalled";
  EXPECT_THAT(raised, HasSubstr("Lost the connection to the source server in folder Contacts"));
}

}  // namespace
}  // namespace kvr::importer::testing

namespace kvr::importer::testing {
namespace {

TEST(Transfer, ThrottledRunPacesEveryByteReadFromTheSourceAndWrittenToTheTarget) {
  // Items of many pieces each, so that reads and writes are split.
  std::vector<std::string> items;
  std::uint64_t total = 0;
  // Each body comes to 25,890 bytes: 1500 lines of 14 fixed characters plus 4,890 digits of line
  // numbers. Six of them give 155,340 bytes before headers, enough to split reads and writes.
  for (int n = 0; n < 6; ++n) {
    std::string body;
    for (int line = 0; line < 1500; ++line)
      body += "item " + std::to_string(n) + " line " + std::to_string(line) + "\r\n";
    items.push_back(Item("big " + std::to_string(n), body));
    total += items.back().size();
  }
  for (const bool pipeline : {true, false}) {
    SCOPED_TRACE(pipeline ? "pipelined" : "one command at a time");
    Pair p(items);
    p.pipeline = pipeline;
    // 64 << 20 is 67,108,864 bytes per second. At that rate the roughly 155 KB of bodies need only
    // a few milliseconds in each direction, so the limiter is active without slowing the test.
    p.max_bytes_per_second = 64 << 20;
    // The counters carry on from one run to the next, so only the difference across Migrate
    // belongs to this round.
    const std::uint64_t read_before = SourceReads().Booked();
    const std::uint64_t written_before = TargetWrites().Booked();
    p.Migrate();
    EXPECT_EQ(p.incomplete, "");
    const auto copies = p.Target();
    ASSERT_EQ(copies.size(), items.size());
    for (std::size_t n = 0; n < items.size(); ++n) EXPECT_EQ(BodyOf(copies[n].data), BodyOf(items[n])) << n;
    EXPECT_EQ(SourceReads().Rate(), 64u << 20);
    // At least the size of the items must have been booked. The bound is not an equality because
    // commands, responses and the added reference headers pass through the same connections.
    EXPECT_GE(SourceReads().Booked() - read_before, total);
    EXPECT_GE(TargetWrites().Booked() - written_before, total);
    // The closed source connections no longer take a share of the window.
    EXPECT_EQ(SourceReads().Window(), (64u << 20) / 20);
  }
}

}  // namespace
}  // namespace kvr::importer::testing
