// Reruns as delta passes: while a source folder keeps the UIDVALIDITY its
// last complete transfer ran under, a rerun lists the folder's UIDs and
// fetches only the items that have no copy (a target folder as that
// transfer left it is not even read); copies of items deleted at the
// source are reported and, with [Migrate] remove_deleted, removed. Without
// a usable state (none, damaged, another UIDVALIDITY, or one command at a
// time) every item is compared as before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "e2e_support.h"
#include "support/raw_items.h"

namespace kvr::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kU = "[u1@example.com] ";

std::string Contact(int k, std::string_view version = "") {
  return testserver::LargeContact(600, "contact-" + std::to_string(k) + std::string(version));
}

class Delta : public ::testing::Test {
 protected:
  // A source of `contacts` contacts in "Contacts" (UIDs 1..n) under
  // `uidvalidity` (the default when unset), and an empty target.
  void Start(int contacts, std::optional<std::uint32_t> uidvalidity = {}) {
    dir_ = tmp_.path();
    Mailboxes source("kerio");
    source.Folder("Contacts", "CONTACTS", uidvalidity);
    for (int k = 1; k <= contacts; ++k) source.Bytes("Contacts", Contact(k));
    src_ = std::make_unique<ServerProcess>(dir_, "src", "kerio", source.Write(dir_, "src"));
    dst_ = std::make_unique<ServerProcess>(dir_, "dst", "zykora", Mailboxes("zykora").Write(dir_, "dst"));
    ASSERT_TRUE(src_->ok() && dst_->ok());
  }
  // kvr -o with `migrate` lines in the [Migrate] table and `extra` tables.
  KvrResult Run(const std::string& migrate = "", const std::string& extra = "") {
    const fs::path conf = dir_ / "config.toml";
    WriteFile(conf, "[SourceIMAP.Server]\naddress = \"127.0.0.1\"\nport = " + std::to_string(src_->port()) +
                        "\n[ZykoraIMAP.Server]\naddress = \"127.0.0.1\"\nport = " +
                        std::to_string(dst_->port()) + "\n[Migrate]\ncontacts = true\n" + migrate + extra);
    return RunKvr(dir_ / "work", {"-o", "-c", conf.string(), "-u", kUser, "-p", kPass});
  }
  // The source UIDs that the live copies in the target's Contacts name,
  // each as often as it is there.
  std::multiset<std::string> LiveRefs() const {
    std::multiset<std::string> refs;
    for (const auto& item : TargetItems(dst_->port(), "Contacts")) {
      if (item.Deleted()) continue;
      const std::string ref = SourceRef(item.data);
      refs.insert(ref.substr(0, ref.find(' ')));
    }
    return refs;
  }
  // The source's commands that fetched whole items since `from`.
  std::vector<std::string> BodyFetches(std::size_t from) const {
    return Lines(src_->Transcript().substr(from), " BODY[]");
  }
  fs::path StateFile() const { return dir_ / "work" / "state" / (std::string(kUser) + ".json"); }

  TempDir tmp_;
  fs::path dir_;
  std::unique_ptr<ServerProcess> src_, dst_;
};

// One item edited at the source (so it comes back under a new UID), two
// added, one deleted: the delta pass downloads the three new items only,
// reports the two copies whose source items are gone, and removes them only
// when remove_deleted asks for it.
TEST_F(Delta, RerunFetchesOnlyNewItemsAndReportsDeletedOnes) {
  Start(6);
  ASSERT_EQ(Run().status, 0);
  ASSERT_EQ(LiveRefs().size(), 6u);
  struct stat st {};
  ASSERT_EQ(::stat(StateFile().c_str(), &st), 0) << "no state file after a complete run";
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // UID 2 edited (the new version is UID 7), 8 and 9 added, 4 deleted.
  ASSERT_TRUE(EditFolder(src_->port(), "Contacts", {Contact(2, "-edited"), Contact(7), Contact(8)}, {2, 4}));
  std::size_t from = src_->Transcript().size();
  KvrResult delta = Run();
  EXPECT_EQ(delta.status, 0) << delta.error;
  EXPECT_THAT(BodyFetches(from), ::testing::ElementsAre(HasSubstr(" UID FETCH 7:9 (UID BODY[])")));
  EXPECT_THAT(delta.info,
              HasSubstr(kU + "Folder Contacts unchanged since its last complete transfer: 4 items "
                             "already migrated, 3 to fetch"));
  EXPECT_THAT(delta.info, HasSubstr(kU + "Folder Contacts Imported: 3/7"));
  EXPECT_THAT(delta.info, HasSubstr(kU + "Folder Contacts: 2 items on the target were deleted at the source; "
                                         "kept ([Migrate] remove_deleted = true removes them)"));
  EXPECT_THAT(delta.info, HasSubstr("3 appended, 4 unchanged, 0 replaced, 0 failed, 2 deleted at the source "
                                    "(kept)"));
  const std::string report = ReadFile(dir_ / "work" / "reports" / (std::string(kUser) + ".json"));
  EXPECT_THAT(report, HasSubstr("\"deleted_at_source\": {\n        \"found\": 2,\n        \"removed\": 0"));
  EXPECT_EQ(LiveRefs().size(), 9u);

  // --verify compares every item and names the copies left behind.
  KvrResult verify =
      RunKvr(dir_ / "work", {"--verify", "-c", (dir_ / "config.toml").string(), "-u", kUser, "-p", kPass});
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_THAT(verify.out, HasSubstr("  Contacts: 2 items on the target were deleted at the source\n"));

  from = src_->Transcript().size();
  KvrResult removed = Run("remove_deleted = true\n");
  EXPECT_EQ(removed.status, 0) << removed.error;
  EXPECT_TRUE(BodyFetches(from).empty());
  EXPECT_THAT(removed.info,
              HasSubstr(kU + "Source item (Source UID: 4) no longer exists. Deleting item in the "
                             "destination (UID: 4)"));
  EXPECT_THAT(removed.info, HasSubstr("2 deleted at the source (removed)"));
  EXPECT_EQ(LiveRefs(), (std::multiset<std::string>{"OUID-1", "OUID-3", "OUID-5", "OUID-6", "OUID-7",
                                                    "OUID-8", "OUID-9"}));
}

// A target folder found as the last complete transfer left it (same
// UIDVALIDITY, count and highest UID) is not read again: the items listed
// at the source since then are the ones without a copy. A target folder
// changed by someone else is read again, and an item whose copy went there
// is copied anew.
TEST_F(Delta, TargetFolderAsItWasLeftIsNotReadAgain) {
  Start(4);
  ASSERT_EQ(Run().status, 0);
  const std::string look_up = " UID FETCH 1:* (UID BODY.PEEK[HEADER.FIELDS (X-Zykmigrator-Sourceref)])";
  auto look_ups = [&](std::size_t from) { return Lines(dst_->Transcript().substr(from), look_up).size(); };

  std::size_t at = dst_->Transcript().size();
  KvrResult same = Run();
  EXPECT_EQ(same.status, 0);
  EXPECT_THAT(same.info, HasSubstr(kU + "Folder Contacts unchanged since its last complete transfer: 4 items "
                                        "already migrated, 0 to fetch"));
  EXPECT_EQ(look_ups(at), 0u);
  EXPECT_EQ(Lines(dst_->Transcript().substr(at), " FETCH * (UID)").size(), 1u);

  // One item added at the source: only it is fetched; the folder is read
  // once, by the check after the APPEND.
  ASSERT_TRUE(EditFolder(src_->port(), "Contacts", {Contact(5)}));
  at = dst_->Transcript().size();
  std::size_t from = src_->Transcript().size();
  KvrResult added = Run();
  EXPECT_EQ(added.status, 0) << added.error;
  EXPECT_THAT(BodyFetches(from), ::testing::ElementsAre(HasSubstr(" UID FETCH 5 (UID BODY[])")));
  EXPECT_EQ(look_ups(at), 1u);
  EXPECT_EQ(LiveRefs().size(), 5u);

  // The copy of source item 2 removed on the target by someone else.
  std::uint32_t copy_of_2 = 0;
  for (const auto& item : TargetItems(dst_->port(), "Contacts")) {
    if (SourceRef(item.data).starts_with("OUID-2 ")) copy_of_2 = item.uid;
  }
  ASSERT_NE(copy_of_2, 0u);
  ASSERT_TRUE(EditFolder(dst_->port(), "Contacts", {}, {copy_of_2}));
  at = dst_->Transcript().size();
  from = src_->Transcript().size();
  KvrResult repaired = Run();
  EXPECT_EQ(repaired.status, 0) << repaired.error;
  EXPECT_THAT(BodyFetches(from), ::testing::ElementsAre(HasSubstr(" UID FETCH 2 (UID BODY[])")));
  EXPECT_EQ(look_ups(at), 2u);  // the look-up, and the check after the APPEND
  EXPECT_EQ(LiveRefs(), (std::multiset<std::string>{"OUID-1", "OUID-2", "OUID-3", "OUID-4", "OUID-5"}));
}

// What the state cannot vouch for is compared item by item: a damaged
// state file (rewritten afterwards), a folder with a new UIDVALIDITY, and
// the one-command-at-a-time protocol.
TEST_F(Delta, UnknownStateComparesEveryItem) {
  Start(3);
  ASSERT_EQ(Run().status, 0);
  const std::string good_state = ReadFile(StateFile());
  const std::string same =
      kU + "Source item (UID: 3) is the same. Already migrated (Zykora UID: 3). Skipping...";

  WriteFile(StateFile(), "{ not a state");
  std::size_t from = src_->Transcript().size();
  KvrResult damaged = Run();
  EXPECT_EQ(damaged.status, 0);
  EXPECT_THAT(damaged.info, HasSubstr(kU + "Cannot read the folder states, every item is compared: "));
  EXPECT_THAT(damaged.info, HasSubstr(same));
  EXPECT_EQ(BodyFetches(from).size(), 1u);
  EXPECT_EQ(ReadFile(StateFile()), good_state);

  KvrResult serial = Run("", "[Network]\npipeline = false\n");
  EXPECT_EQ(serial.status, 0);
  EXPECT_THAT(serial.info, HasSubstr(same));
  EXPECT_THAT(serial.info, Not(HasSubstr("unchanged since its last complete transfer")));

  // The source store rebuilt: the same UIDs may now name other items.
  src_.reset();
  Mailboxes rebuilt("kerio");
  rebuilt.Folder("Contacts", "CONTACTS", 42);
  for (int k = 1; k <= 3; ++k) rebuilt.Bytes("Contacts", Contact(k));
  src_ = std::make_unique<ServerProcess>(dir_, "src-rebuilt", "kerio", rebuilt.Write(dir_, "src-rebuilt"));
  ASSERT_TRUE(src_->ok());
  KvrResult renumbered = Run();
  EXPECT_EQ(renumbered.status, 0);
  EXPECT_THAT(renumbered.info, HasSubstr(same));
  EXPECT_EQ(BodyFetches(0).size(), 1u);
  EXPECT_THAT(ReadFile(StateFile()), HasSubstr("\"Contacts\": 42"));
}

}  // namespace
}  // namespace kvr::e2e
