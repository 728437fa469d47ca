// Per-user reports through the kvr binary: a clean run, a run with items
// that could not be copied, and a user whose migration failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e_support.h"

namespace kvr::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Runs migrations and reads back the JSON report kvr leaves for the user, comparing it with the
// summary line in the log. A test describes its source mailbox, calls Start() to bring up both
// servers, runs kvr in work() and then loads the report from there. The servers and the working
// directory last for the whole test, so a second run sees what the first one copied and replaces
// its report.
class Reports : public ::testing::Test {
 protected:
  // Called by each test instead of SetUp, because the source's contents and the target's
  // additional options differ between tests.
  void Start(const Mailboxes& source, std::vector<std::string> target_extra = {}) {
    src_ = std::make_unique<ServerProcess>(tmp_.path(), "src", "kerio", source.Write(tmp_.path(), "src"));
    dst_ = std::make_unique<ServerProcess>(
        tmp_.path(), "dst", "zykora", Mailboxes("zykora").Write(tmp_.path(), "dst"), std::move(target_extra));
    ASSERT_TRUE(src_->ok() && dst_->ok());
  }
  fs::path work() const { return tmp_.path() / "work"; }
  // Besides loading the report, each call checks that its mode is exactly 0600. Text that is not
  // valid JSON makes parse() throw and fails the test.
  nlohmann::json Report(const std::string& file = "u1@example.com.json") const {
    const fs::path p = work() / "reports" / file;
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    return nlohmann::json::parse(ReadFile(p));
  }
  // Returns a reference into `report`, so the caller has to keep the report in a variable for as
  // long as it uses the folder.
  static const nlohmann::json& FolderOf(const nlohmann::json& report, const std::string& path) {
    for (const auto& f : report["folders"]) {
      if (f["path"] == path) return f;
    }
    // Static, so the reference returned for a missing folder stays valid. The failure is recorded
    // as well, and names the folder that was looked for.
    static const nlohmann::json none;
    ADD_FAILURE() << "no folder " << path;
    return none;
  }

  TempDir tmp_;
  std::unique_ptr<ServerProcess> src_, dst_;
};

// The first run copies 2 contacts, 1 event and 1 note, 4 items in 3 folders; the rerun must find
// all 4 unchanged.
TEST_F(Reports, CleanRunThenRerun) {
  Mailboxes m("kerio");
  m.Folder("Contacts", "CONTACTS").Folder("Calendar", "EVENTS").Folder("Notes", "NOTES");
  m.Fixture("Contacts", "contact-alice.eml").Fixture("Contacts", "contact-bob.eml");
  m.Fixture("Calendar", "event-standup.eml").Fixture("Notes", "note-kerio.eml");
  Start(m);

  KvrResult first = MigrateOnce(work(), *src_, *dst_);
  ASSERT_EQ(first.status, 0) << first.err;
  nlohmann::json r = Report();
  EXPECT_EQ(r["user"], kUser);
  EXPECT_EQ(r["outcome"], "migrated");
  EXPECT_EQ(r["source"]["kind"], "kerio");
  EXPECT_FALSE(r["source"]["version"].get<std::string>().empty());
  EXPECT_THAT(r["start"].get<std::string>(), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
  ASSERT_EQ(r["folders"].size(), 3u);
  const auto& contacts = FolderOf(r, "Contacts");
  EXPECT_EQ(contacts["type"], "CONTACTS");
  EXPECT_EQ(contacts["items"], 2);
  EXPECT_EQ(contacts["appended"], 2);
  EXPECT_EQ(contacts["unchanged"], 0);
  EXPECT_TRUE(contacts["conversion_failures"].empty());
  // MatchesRegex has to match the whole log, so the groups at both ends take in the lines around
  // the summary. The duration varies and is matched by its form only.
  EXPECT_THAT(first.info,
              MatchesRegex("(.|\n)*\\[u1@example.com\\] Summary: 4 items in 3 folders: 4 appended, 0 "
                           "unchanged, 0 replaced, 0 failed \\(see reports/u1@example.com.json\\), "
                           "[0-9]+\\.[0-9] s\n(.|\n)*"));
  EXPECT_THAT(ReadFile(work() / "reports" / "u1@example.com.json"), Not(HasSubstr(kPass)));

  KvrResult rerun = MigrateOnce(work(), *src_, *dst_);
  ASSERT_EQ(rerun.status, 0);
  const nlohmann::json again = Report();
  EXPECT_EQ(FolderOf(again, "Contacts")["unchanged"], 2);
  EXPECT_THAT(rerun.info,
              HasSubstr("Summary: 4 items in 3 folders: 0 appended, 4 unchanged, 0 replaced, 0 failed"));
  // Only the report and nothing left half-written next to it.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(work() / "reports")) ++files;
  EXPECT_EQ(files, 1);
}

// The source holds uid 1 (alice), uid 2 (no content type) and uid 3 (bob), and the target refuses
// the first APPEND it gets. One run thus meets both kinds of failure: an item that cannot be
// converted and one the server rejects.
TEST_F(Reports, ItemsThatCouldNotBeCopiedWithReasons) {
  Mailboxes m("kerio");
  m.Folder("Contacts", "CONTACTS");
  m.Fixture("Contacts", "contact-alice.eml")
      .Fixture("Contacts", "broken-no-content-type.eml")
      .Fixture("Contacts", "contact-bob.eml");
  Start(m, {"--fail", "APPEND#1=NO"});
  // The order matters: the pipelined pass uses up the injected failure, and the serial pass then
  // works on the target it left behind.
  for (bool pipeline : {true, false}) {
    KvrResult r = MigrateOnce(work(), *src_, *dst_, pipeline);
    // Both passes end with 3, since uid 2 cannot be converted in either of them.
    ASSERT_EQ(r.status, 3) << r.err;
    const nlohmann::json report = Report();
    const auto& c = FolderOf(report, "Contacts");
    ASSERT_EQ(c["conversion_failures"].size(), 1u);
    EXPECT_EQ(c["conversion_failures"][0]["uid"], 2);
    EXPECT_FALSE(c["conversion_failures"][0]["reason"].get<std::string>().empty());
    if (pipeline) {
      // The refused first APPEND (alice) and bob copied.
      ASSERT_EQ(c["failed_appends"].size(), 1u);
      EXPECT_EQ(c["failed_appends"][0]["uid"], 1);
      EXPECT_THAT(c["failed_appends"][0]["reason"].get<std::string>(), HasSubstr("Injected failure"));
      EXPECT_EQ(c["appended"], 1);
      // All 3 items are accounted for: bob appended, alice refused and uid 2 not converted, which
      // makes 2 failed.
      EXPECT_THAT(r.info,
                  HasSubstr("Summary: 3 items in 1 folders: 1 appended, 0 unchanged, 0 replaced, 2 failed"));
    } else {
      // The rerun one command at a time copies alice; bob is unchanged.
      EXPECT_TRUE(c["failed_appends"].empty());
      EXPECT_EQ(c["appended"], 1);
      EXPECT_EQ(c["unchanged"], 1);
    }
  }
}

TEST_F(Reports, FailedUserStillGetsAReport) {
  Mailboxes m("kerio");
  m.Folder("Contacts", "CONTACTS").Fixture("Contacts", "contact-alice.eml");
  Start(m);
  // The arguments are spelled out here to pass a wrong password.
  KvrResult r = RunKvr(work(), {"-o", "-s", src_->Uri(), "-d", dst_->Uri(), "-l", "INFO", "-u", kUser, "-p",
                                "not-the-password"});
  EXPECT_EQ(r.status, 3);
  nlohmann::json report = Report();
  EXPECT_EQ(report["outcome"], "failed");
  EXPECT_FALSE(report["failure"].get<std::string>().empty());
  // The reason is taken from the report and looked for in the error log, so the two must agree
  // word for word.
  EXPECT_THAT(r.error,
              HasSubstr("Migration for u1@example.com failed: " + report["failure"].get<std::string>()));
  EXPECT_THAT(ReadFile(work() / "reports" / "u1@example.com.json"), Not(HasSubstr("not-the-password")));
  // The login failed before any folder was handled, so all counts are zero, yet the summary is
  // still written and points to the report.
  EXPECT_THAT(r.info, HasSubstr("[u1@example.com] Summary: 0 items in 0 folders: 0 appended, 0 unchanged, 0 "
                                "replaced, 0 failed (see reports/u1@example.com.json)"));
}

}  // namespace
}  // namespace kvr::e2e
