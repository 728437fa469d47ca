// Runs the kvr binary in one-time mode against two kvr-testserver processes
// (a Kerio Connect or CommuniGate Pro source and the Zykora target) and
// checks the target's folders and items, the logs and the exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include "e2e_support.h"

namespace kvr::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The source folders of the usual mailbox, with their items.
// With `bob_changed` the store was rebuilt with Bob edited under his old
// UID: the Contacts folder has a new UIDVALIDITY, as IMAP demands when a
// UID's content changes.
Mailboxes Source(const std::string& dialect, bool bob_changed = false) {
  // The order of the Fixture calls sets the UIDs, counted from 1 in each folder: Alice is UID 1
  // and Bob UID 2 in Contacts, and the event, task and note are each UID 1 in theirs. The
  // expectations built with RefOf rely on this order. Holidays and Mail get no items.
  Mailboxes m(dialect);
  // 42 is passed for the changed store alone; otherwise nullopt leaves the choice of UIDVALIDITY
  // to Mailboxes. Without a new value, a folder known from an earlier run could pass for unchanged
  // and Bob's edit would go unnoticed.
  m.Folder("Contacts", "CONTACTS", bob_changed ? std::optional<std::uint32_t>(42) : std::nullopt)
      .Folder("Calendar", "EVENTS")
      .Folder("Holidays", "EVENTS")
      .Folder("Tasks", "TASKS")
      .Folder("Notes", "NOTES")
      .Folder("Mail", "");
  // Both of Bob's versions take the same place in the chain, so the edited card keeps UID 2 and
  // differs from the old one by its hash.
  m.Fixture("Contacts", "contact-alice.eml")
      .Fixture("Contacts", bob_changed ? "contact-bob-changed.eml" : "contact-bob.eml")
      .Fixture("Calendar", "event-standup.eml")
      .Fixture("Tasks", "task-plants.eml")
      .Fixture("Notes", dialect == "kerio" ? "note-kerio.eml" : "note-communigate.eml");
  return m;
}

// The expected source reference of the n-th item (UID n) of a folder.
std::string RefOf(std::uint32_t uid, const std::string& fixture) {
  // The hash is taken over the body alone, so an item with other header lines but the same body
  // has the same reference. The UID part keeps apart items whose bodies are equal.
  return "OUID-" + std::to_string(uid) + " HASH-" + Md5Hex(BodyOf(Fixture(fixture)));
}

// The two source kinds, each with the pipelined transfer and with one
// command at a time.
class Migrate : public ::testing::TestWithParam<std::tuple<std::string, bool>> {
 protected:
  std::string dialect() const { return std::get<0>(GetParam()); }
  bool pipeline() const { return std::get<1>(GetParam()); }
  // Must name the same file as the Notes line in Source, or the expected hash belongs to an item
  // that was never in the mailbox.
  std::string note() const { return dialect() == "kerio" ? "note-kerio.eml" : "note-communigate.eml"; }
  // As a fixture member this outlives the ServerProcess objects local to a test body, so the
  // directory is still there while they shut down.
  TempDir tmp_;
};

// The three runs share one work directory and one target server and depend on their order: the
// second needs what the first left there, and the third needs a target that already holds the old
// Bob.
TEST_P(Migrate, FirstRunRerunAndChangedItem) {
  // Held by pointer so that the source can be ended and replaced by a changed one while the target
  // keeps running with its folders and transcript.
  auto src = std::make_unique<ServerProcess>(tmp_.path(), "src", dialect(),
                                             Source(dialect()).Write(tmp_.path(), "src"));
  // The 12 given here has to come back as the first number in the ZYKSETTYPE commands counted
  // below.
  ServerProcess dst(tmp_.path(), "dst", "zykora", Mailboxes("zykora").Write(tmp_.path(), "dst"),
                    {"--fuserid", "12"});
  ASSERT_TRUE(src->ok() && dst.ok());

  // First run into an empty target.
  KvrResult first = MigrateOnce(tmp_.path() / "work", *src, dst, pipeline());
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  // The untyped source folder Mail must not show up here. INBOX is expected although the target
  // mailbox was written without any folder.
  EXPECT_EQ(TargetFolderTypes(dst.port()), (std::map<std::string, std::string>{{"INBOX", ""},
                                                                               {"Contacts", "CONTACTS"},
                                                                               {"Calendar", "EVENTS"},
                                                                               {"Holidays", "EVENTS"},
                                                                               {"Tasks", "TASKS"},
                                                                               {"Notes", "NOTES"}}));
  std::string transcript = dst.Transcript();
  // One command for each typed source folder: Contacts, Calendar, Holidays, Tasks and Notes.
  EXPECT_EQ(Lines(transcript, " ZYKSETTYPE (12 ").size(), 5u);
  EXPECT_EQ(Lines(transcript, ") NOTES").size(), 1u);
  // Fixtures are listed in source UID order, because the loop below takes position k as source UID
  // k + 1. Holidays is listed with nothing to show that an empty folder is created and stays
  // empty.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"Contacts", {"contact-alice.eml", "contact-bob.eml"}},
      {"Calendar", {"event-standup.eml"}},
      {"Tasks", {"task-plants.eml"}},
      {"Notes", {note()}},
      {"Holidays", {}}};
  for (const auto& [folder, fixtures] : expected) {
    auto items = TargetItems(dst.port(), folder);
    // A fatal check, since the loop indexes fixtures by the number of target items and would read
    // past the end if the target held more.
    ASSERT_EQ(items.size(), fixtures.size()) << folder;
    for (std::size_t k = 0; k < items.size(); ++k) {
      // For example, k = 1 in Contacts must carry the reference of source UID 2 with the hash of
      // Bob's card.
      EXPECT_EQ(SourceRef(items[k].data), RefOf(static_cast<std::uint32_t>(k + 1), fixtures[k])) << folder;
    }
  }
  const std::string u = "[u1@example.com] ";
  // The spacing and punctuation of these lines differ from type to type, as in "2/2" against "1 /
  // 1" and "Folder Tasks" against "Folder: Notes". The texts are matched exactly, so evening them
  // out in the program breaks this test.
  EXPECT_THAT(first.info, HasSubstr(u + "Folder Contacts Imported: 2/2"));
  EXPECT_THAT(first.info, HasSubstr(u + "Import CONTACTS:  Done (2/2)"));
  EXPECT_THAT(first.info, HasSubstr(u + "Folder Holidays Imported: 0/0"));
  // The total for a type adds up its folders: Calendar with 1/1 and Holidays with 0/0 give 1/1.
  EXPECT_THAT(first.info, HasSubstr(u + "Import EVENTS:  Done (1/1)"));
  EXPECT_THAT(first.info, HasSubstr(u + "Folder Tasks Imported: 1 / 1"));
  EXPECT_THAT(first.info, HasSubstr(u + "Import TASKS:  Done (1 / 1)"));
  EXPECT_THAT(first.info, HasSubstr(u + "Folder: Notes Imported: 1 / 1"));
  EXPECT_THAT(first.info, HasSubstr(u + "Import NOTES: Done (1 / 1)"));
  EXPECT_THAT(first.info, HasSubstr(u + "New Folder Contacts (type: CONTACTS) created."));
  EXPECT_TRUE(first.error.empty()) << first.error;
  // Two contacts, one event, one task and one note make 5. The target's transcript keeps growing
  // over the runs, so this count is the baseline for the rerun.
  const std::size_t appends = Lines(transcript, " APPEND ").size();
  EXPECT_EQ(appends, 5u);

  // Rerun without a change: nothing is written. Pipelined, the folders
  // known unchanged since their last complete transfer are listed by UID
  // only; one command at a time, every item is compared.
  const std::size_t source_fetches = Lines(src->Transcript(), " BODY[]").size();
  // The work directory has to be the same as in the first run, as it is where knowledge of the
  // last complete transfer can survive between two processes.
  KvrResult rerun = MigrateOnce(tmp_.path() / "work", *src, dst, pipeline());
  EXPECT_EQ(rerun.status, 0);
  EXPECT_EQ(Lines(dst.Transcript(), " APPEND ").size(), appends);
  EXPECT_TRUE(Lines(dst.Transcript(), " EXPUNGE").empty());
  if (pipeline()) {
    EXPECT_THAT(rerun.info,
                HasSubstr(u + "Folder Contacts unchanged since its last complete transfer: 2 items "
                              "already migrated, 0 to fetch"));
    // The transcript still holds the first run's fetches, so an equal count means that the rerun
    // fetched no body at all.
    EXPECT_EQ(Lines(src->Transcript(), " BODY[]").size(), source_fetches);
    // Every folder is listed, the empty one too: the listing goes out with
    // the SELECT.
    EXPECT_EQ(Lines(src->Transcript(), " FETCH 1:* (UID)").size(), 5u);
  } else {
    // Both UIDs are 2 because Contacts was empty before the first run and its items were appended
    // in source order.
    EXPECT_THAT(rerun.info, HasSubstr(u + "Source item (UID: 2) is the same. Already migrated (Zykora "
                                          "UID: 2). Skipping..."));
    // Comparing every item means fetching every body again, which doubles the count although
    // nothing gets written.
    EXPECT_EQ(Lines(src->Transcript(), " BODY[]").size(), 2 * source_fetches);
  }
  EXPECT_THAT(rerun.info, HasSubstr(u + "Import CONTACTS:  Done (0/2)"));
  // The first run did log "created" in the same work directory, so this also relies on a result
  // holding the log lines of its own run alone.
  EXPECT_THAT(rerun.info, Not(HasSubstr("created")));

  // One source item edited: its old copy is replaced.
  src.reset();
  // The name src2 gives the second source its own files beside those of the first one in the
  // shared directory.
  src = std::make_unique<ServerProcess>(tmp_.path(), "src2", dialect(),
                                        Source(dialect(), true).Write(tmp_.path(), "src2"));
  ASSERT_TRUE(src->ok());
  // In pipelined mode this run also shows that the new UIDVALIDITY takes Contacts off the UID-only
  // listing; otherwise Bob's body would not be fetched and compared.
  KvrResult changed = MigrateOnce(tmp_.path() / "work", *src, dst, pipeline());
  EXPECT_EQ(changed.status, 0);
  auto contacts = TargetItems(dst.port(), "Contacts");
  // Still two items: the new Bob is appended and the old one removed. A count of 3 would mean that
  // the old copy stayed behind.
  ASSERT_EQ(contacts.size(), 2u);
  EXPECT_EQ(SourceRef(contacts[0].data), RefOf(1, "contact-alice.eml"));
  EXPECT_EQ(SourceRef(contacts[1].data), RefOf(2, "contact-bob-changed.eml"));
  // The rerun was checked to have none, so the single EXPUNGE in the whole transcript belongs to
  // this replacement.
  EXPECT_EQ(Lines(dst.Transcript(), " EXPUNGE").size(), 1u);
  EXPECT_THAT(changed.info, HasSubstr(u + "Source item (Source UID: 2) is newer. Deleting item in "
                                          "the destination (UID: 2)"));
  // One of two, because Alice is unchanged and doesn't count as imported.
  EXPECT_THAT(changed.info, HasSubstr(u + "Folder Contacts Imported: 1/2"));
}

// Covers a target that was filled before this program's first run: the work directory is new, so
// what is already migrated has to be worked out from the reference headers in the target itself.
TEST_P(Migrate, EarlierCopiesAndClashingFolders) {
  Mailboxes source(dialect());
  source.Folder("Contacts", "CONTACTS").Folder("Work", "EVENTS").Folder("Archive", "EVENTS");
  source.Fixture("Contacts", "contact-alice.eml");
  // Source UIDs 2 to 7 all have the same body and therefore the same hash. A match on the hash
  // alone would take them for one item and copy too few.
  for (int k = 2; k <= 7; ++k) source.Fixture("Contacts", "contact-bob.eml");
  source.Fixture("Work", "event-standup.eml").Fixture("Archive", "event-standup.eml");

  // Two current copies of UID 1 and an item of source UID 71; a calendar
  // path typed as tasks and one left untyped, holding mail.
  const std::string copy =
      "X-Zykmigrator-Sourceref: " + RefOf(1, "contact-alice.eml") + "\r\n" + Fixture("contact-alice.eml");
  // Chosen to be close to source UID 7: the body is the same and "OUID-71" begins with "OUID-7". A
  // search without the closing blank would take this item for the copy of UID 7 and skip it.
  const std::string other = "X-Zykmigrator-Sourceref: OUID-71 HASH-" +
                            Md5Hex(BodyOf(Fixture("contact-bob.eml"))) + "\r\n" + Fixture("contact-bob.eml");
  Mailboxes target("zykora");
  target.Folder("Contacts", "CONTACTS").Folder("Work", "TASKS").Folder("Archive", "");
  // These become target UIDs 1, 2 and 3. The first two are the duplicates, the third is the item
  // of source UID 71.
  target.Bytes("Contacts", copy).Bytes("Contacts", copy).Bytes("Contacts", other);
  target.Bytes("Archive", "Subject: a mail\r\n\r\nhello\r\n");

  ServerProcess src(tmp_.path(), "src", dialect(), source.Write(tmp_.path(), "src"));
  ServerProcess dst(tmp_.path(), "dst", "zykora", target.Write(tmp_.path(), "dst"));
  ASSERT_TRUE(src.ok() && dst.ok());
  KvrResult r = MigrateOnce(tmp_.path() / "work", src, dst, pipeline());
  // Contacts goes through completely, yet the two skipped folders are enough for a status other
  // than 0.
  EXPECT_EQ(r.status, 3);

  auto contacts = TargetItems(dst.port(), "Contacts");
  ASSERT_EQ(contacts.size(), 8u);  // 3 before, the surplus copy removed, UIDs 2..7 appended
  // The surplus copy has to be expunged; an item merely flagged as deleted would still be listed
  // and fail here.
  for (const TargetItem& item : contacts) EXPECT_FALSE(item.Deleted());
  EXPECT_EQ(contacts[0].uid, 2u);                                   // the current copy kept
  EXPECT_EQ(SourceRef(contacts[1].data).substr(0, 8), "OUID-71 ");  // no copy of UID 7
  // The blank at the end keeps "OUID-71" from matching. The six new items stand at positions 2 to
  // 7, in source order, so the last one is UID 7.
  EXPECT_EQ(SourceRef(contacts[7].data).substr(0, 7), "OUID-7 ");
  EXPECT_EQ(Lines(dst.Transcript(), " EXPUNGE").size(), 1u);
  const std::string u = "[u1@example.com] ";
  EXPECT_THAT(r.info, HasSubstr(u + "Deletion duplicate complete. (Zykora UID: 1 is duplicate for "
                                    "Source UID: 1)"));
  // UID 1 already has a current copy, which leaves six of the seven to append.
  EXPECT_THAT(r.info, HasSubstr(u + "Folder Contacts Imported: 6/7"));
  EXPECT_THAT(r.info, HasSubstr(u + "Folder Work exists with different type. Skip importing"));
  EXPECT_THAT(r.info, HasSubstr(u + "Folder Archive exists with different type. Skip importing"));
  // Skipped folders don't enter the total, so it reads 0/0 and not 0/2 for the two events in Work
  // and Archive.
  EXPECT_THAT(r.info, HasSubstr(u + "Import EVENTS:  Done (0/0)"));
  EXPECT_TRUE(TargetItems(dst.port(), "Work").empty());
  EXPECT_EQ(TargetItems(dst.port(), "Archive").size(), 1u);  // the mail alone
  // The untyped folder must not be given the type EVENTS on the way, as that would turn a mail
  // folder into a calendar.
  EXPECT_EQ(TargetFolderTypes(dst.port())["Archive"], "");
  // The clashing folders leave the user not migrated.
  EXPECT_THAT(r.error,
              HasSubstr("Migration for u1@example.com failed: [u1@example.com] Migration incomplete: "));
  EXPECT_THAT(r.error,
              HasSubstr("folder Work not migrated (the target folder of this path has the type TASKS)"));
}

// Items that lost text or ended the run before: a 2.1 card whose
// quoted-printable note holds % ^ # and @ and goes on over a soft line
// break, a card whose note leaves no escape character free (that item alone
// fails), and an event folded with tabs and at a blank as Outlook and others
// write it. The run goes on to the later items and folders.
TEST_P(Migrate, ItemTextSurvivesAndOneBadCardFailsAlone) {
  // The note goes in as it is, so the caller has to pass it already encoded as quoted-printable.
  auto card = [](const std::string& note) {
    return "Subject: Ada\r\nDate: Thu, 05 Mar 2026 08:00:00 +0100\r\nContent-Type: text/x-vcard\r\n\r\n"
           "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Ada\r\nNOTE;ENCODING=QUOTED-PRINTABLE:" +
           note + "\r\nEND:VCARD\r\n";
  };
  std::string every;
  // Runs over the 94 printable ASCII characters other than the blank, so whichever of them is
  // tried as the escape character already occurs in the note.
  for (char c = '!'; c <= '~'; ++c) every += c;
  // The folds sit at awkward places: inside the UID, inside the parameter value TRUE and inside a
  // mail address. Unfolding removes the line break and exactly one blank or tab after it.
  const std::string event =
      "Subject: Review\r\nDate: Thu, 05 Mar 2026 08:00:00 +0100\r\nContent-Type: text/calendar\r\n\r\n"
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\n"
      "UID:040000008200E00074C5B7101A82E0080000000\r\n\t0B0D1F0D9E3C6D601\r\n"
      "ORGANIZER:mailto:anna@example.com\r\n"
      "ATTENDEE;CN=\"Doe, John\";RSVP=TR\r\n\tUE:mailto:johndoe@exam\r\n\tple.com\r\n"
      "SUMMARY:this drama \r\n is about\r\nDTSTART:20260310T140000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  Mailboxes source(dialect());
  source.Folder("Contacts", "CONTACTS").Folder("Calendar", "EVENTS");
  // The =0D=0A is a line break that belongs to the note, while the = at the end of the line is a
  // soft break that vanishes. The decoded note therefore has two lines, the second being "20%
  // off". The cards get UIDs 1, 2 and 3 in the order of these calls.
  source.Bytes("Contacts", card("Door code #4711 ^ then @reception=0D=0A=\r\n20% off"))
      .Bytes("Contacts", card(every))
      .Fixture("Contacts", "contact-bob.eml")
      .Bytes("Calendar", event);
  ServerProcess src(tmp_.path(), "src", dialect(), source.Write(tmp_.path(), "src"));
  ServerProcess dst(tmp_.path(), "dst", "zykora", Mailboxes("zykora").Write(tmp_.path(), "dst"));
  ASSERT_TRUE(src.ok() && dst.ok());
  KvrResult r = MigrateOnce(tmp_.path() / "work", src, dst, pipeline());
  EXPECT_EQ(r.status, 3) << r.out << r.err;

  const std::string u = "[u1@example.com] ";
  EXPECT_THAT(r.info, HasSubstr(u + "Error importing message type CONTACTS, Message UID: 2, Error: "
                                    "Failed to find a suitable escape character. Skipping..."));
  EXPECT_THAT(r.info, HasSubstr(u + "Folder Contacts Imported: 2/3"));
  // Events are handled after the contacts here, so this shows that the failed card did not end the
  // run.
  EXPECT_THAT(r.info, HasSubstr(u + "Import EVENTS:  Done (1/1)"));
  auto contacts = TargetItems(dst.port(), "Contacts");
  ASSERT_EQ(contacts.size(), 2u);
  EXPECT_EQ(SourceRef(contacts[0].data).substr(0, 7), "OUID-1 ");
  // The second item in the target refers to source UID 3: a failed item leaves a gap, and the
  // later ones keep their own source UIDs.
  EXPECT_EQ(SourceRef(contacts[1].data), RefOf(3, "contact-bob.eml"));
  // Kerio writes every note in Base64, CommuniGate keeps it as text.
  EXPECT_THAT(
      contacts[0].data,
      HasSubstr(dialect() == "kerio"
                    ? "\r\nNOTE;ENCODING=B:RG9vciBjb2RlICM0NzExIF4gdGhlbiBAcmVjZXB0aW9uDQoyMCUgb2Zm\r\n"
                    : "\r\nNOTE:Door code #4711 ^ then @reception\r\\n20% off\r\n"));

  auto events = TargetItems(dst.port(), "Calendar");
  ASSERT_EQ(events.size(), 1u);
  // The digits on both sides of the fold are joined without the tab. A tab left in the value would
  // change the identity of the event.
  EXPECT_THAT(events[0].data,
              HasSubstr("\r\nUID:040000008200E00074C5B7101A82E00800000000B0D1F0D9E3C6D601\r\n"));
  EXPECT_THAT(events[0].data,
              HasSubstr("\r\nATTENDEE;CN=\"Doe, John\";RSVP=TRUE:mailto:johndoe@example.com\r\n"));
  // The blank before the line break is part of the text and the one after it is the fold, so
  // exactly one remains between "drama" and "is".
  EXPECT_THAT(events[0].data, HasSubstr("\r\nSUMMARY:this drama is about\r\n"));
}

// Two dialects times two transfer modes run each TEST_P four times.
INSTANTIATE_TEST_SUITE_P(Dialects, Migrate,
                         ::testing::Combine(::testing::Values("kerio", "communigate"), ::testing::Bool()),
                         [](const auto& info) {
                           // Gives readable names such as kerio_one_by_one, which can be used in a
                           // test filter, in place of bare index numbers.
                           return std::get<0>(info.param) +
                                  (std::get<1>(info.param) ? "_pipelined" : "_one_by_one");
                         });

// Failure and configuration cases that run against a Kerio source alone. A test calls Start first,
// because both server pointers are null until then, and afterwards uses Once or RunKvr.
class MigrateKerio : public ::testing::Test {
 protected:
  // Source and target servers with the usual mailbox; `src_extra` and
  // `dst_extra` are more kvr-testserver options.
  void Start(std::vector<std::string> src_extra = {}, std::vector<std::string> dst_extra = {},
             Mailboxes source = Source("kerio")) {
    src_ = std::make_unique<ServerProcess>(tmp_.path(), "src", "kerio", source.Write(tmp_.path(), "src"),
                                           src_extra);
    dst_ = std::make_unique<ServerProcess>(tmp_.path(), "dst", "zykora",
                                           Mailboxes("zykora").Write(tmp_.path(), "dst"), dst_extra);
    ASSERT_TRUE(src_->ok() && dst_->ok());
  }
  // Leaves out the pipeline argument, so these tests run in the default mode of MigrateOnce.
  KvrResult Once() { return MigrateOnce(tmp_.path() / "work", *src_, *dst_); }

  // Declared before the servers because members are destroyed in reverse order: the processes end
  // first and the directory goes last.
  TempDir tmp_;
  std::unique_ptr<ServerProcess> src_, dst_;
};

TEST_F(MigrateKerio, OnlyContactsFromTheConfigurationFile) {
  Start();
  const fs::path conf = tmp_.path() / "config.toml";
  // The ports are known only once the servers run, so the file can't be written before Start.
  // Tasks and notes are not mentioned in it, and the checks below expect them to be left out just
  // like the events that are switched off.
  WriteFile(conf, "[SourceIMAP.Server]\naddress = \"127.0.0.1\"\nport = " + std::to_string(src_->port()) +
                      "\n\n[ZykoraIMAP.Server]\naddress = \"127.0.0.1\"\nport = " +
                      std::to_string(dst_->port()) + "\n\n[Migrate]\ncontacts = true\nevents = false\n");
  // Neither server address is on the command line, so a successful run proves that both were read
  // from the file.
  KvrResult r = RunKvr(tmp_.path() / "work", {"-o", "-c", conf.string(), "-u", kUser, "-p", kPass});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(TargetFolderTypes(dst_->port()),
            (std::map<std::string, std::string>{{"INBOX", ""}, {"Contacts", "CONTACTS"}}));
  EXPECT_EQ(TargetItems(dst_->port(), "Contacts").size(), 2u);
  // The folders of the other types must not even be opened on the source.
  EXPECT_EQ(Lines(src_->Transcript(), " SELECT ").size(), 1u);
  EXPECT_THAT(r.info, HasSubstr("Import CONTACTS:  Done (2/2)"));
  EXPECT_THAT(r.info, Not(HasSubstr("EVENTS")));
  EXPECT_THAT(r.info, Not(HasSubstr("NOTES")));
}

TEST_F(MigrateKerio, RefusedLoginOfOneCsvUserDoesNotStopTheOther) {
  Start();
  const fs::path csv = tmp_.path() / "users.csv";
  // The refused user comes first, so that the second one shows the run going on after a failure.
  WriteFile(csv, "u2@example.com,wrong-pw-two\n" + std::string(kUser) + "," + kPass + "\n");
  KvrResult r = RunKvr(tmp_.path() / "work",
                       {"-o", "-s", src_->Uri(), "-d", dst_->Uri(), "-l", "INFO", "-f", csv.string()});
  // One failed user decides the status, even though the other was migrated completely.
  EXPECT_EQ(r.status, 3);
  EXPECT_THAT(r.error, HasSubstr("Migration for u2@example.com failed: [u2@example.com] Source "
                                 "login failed: "));
  // The console tells both outcomes: the reason, and each user's summary.
  EXPECT_THAT(r.out,
              HasSubstr("] Migration for u2@example.com failed: [u2@example.com] Source login failed: "));
  // The alternative at the front ties the summary to the start of a line without fixing which user
  // is reported first.
  EXPECT_THAT(r.out, testing::ContainsRegex("(^|\n)\\[u2@example.com\\] Summary: 0 items in 0 folders: "));
  EXPECT_THAT(r.out,
              testing::ContainsRegex("(^|\n)\\[u1@example.com\\] Summary: [0-9]+ items in [0-9]+ folders: "
                                     "[0-9]+ appended, 0 unchanged, 0 replaced, 0 failed "));
  // The refused password is looked for in both logs, on the console and in what the source server
  // recorded.
  EXPECT_THAT(r.error + r.info + r.out + src_->Transcript(), Not(HasSubstr("wrong-pw-two")));
  EXPECT_EQ(TargetItems(dst_->port(), "Contacts").size(), 2u);
  EXPECT_THAT(r.info, HasSubstr("[u1@example.com] Import TASKS:  Done (1 / 1)"));
}

TEST_F(MigrateKerio, ConnectionFailuresEndTheUserNotTheProcess) {
  Start({"--cert", std::string(KVR_TEST_CA_DIR) + "/server.pem", "--key",
         std::string(KVR_TEST_CA_DIR) + "/server.key", "--tls-port", "0"});
  // Nothing is expected to listen on port 1, so the connection itself is refused and TLS plays no
  // part.
  const std::string closed = "imap://127.0.0.1:1";
  struct Case {
    std::string source;
    std::string ca;
    std::string text;
  };
  const Case cases[] = {
      {closed, "ca.pem", "Could not connect to source server 127.0.0.1:1 "},
      // STARTTLS, then a certificate from an unknown authority.
      {src_->Uri(), "other-ca.pem", "Could not connect to source server 127.0.0.1:"},
      {"imaps://127.0.0.1:" + std::to_string(src_->tls_port()), "other-ca.pem",
       "Could not connect to source server 127.0.0.1:"},
  };
  // All these runs fail before anything is copied. The successful run after the loop uses the same
  // target and work directory, and its "0 unchanged" holds for that reason.
  for (const auto& c : cases) {
    KvrResult r = RunKvr(tmp_.path() / "work",
                         {"-o", "-s", c.source, "-d", dst_->Uri(), "-l", "INFO", "-u", kUser, "-p", kPass},
                         {{"SSL_CERT_FILE", std::string(KVR_TEST_CA_DIR) + "/" + c.ca}});
    // The status is 3, as for any failed user, and not the 255 of a refused source server.
    EXPECT_EQ(r.status, 3) << c.source;
    EXPECT_THAT(r.error, HasSubstr("Migration for u1@example.com failed: [u1@example.com] " + c.text))
        << c.source;
    EXPECT_THAT(r.out, HasSubstr("] Migration for u1@example.com failed: [u1@example.com] " + c.text))
        << c.source;
    // The newline in front requires the summary to begin a line of its own after the failure
    // message.
    EXPECT_THAT(r.out, HasSubstr("\n[u1@example.com] Summary: 0 items in 0 folders: ")) << c.source;
  }
  // With the right authority the same TLS endpoint works.
  KvrResult ok = RunKvr(tmp_.path() / "work",
                        {"-o", "-s", "imaps://localhost:" + std::to_string(src_->tls_port()), "-d",
                         dst_->Uri(), "-l", "INFO", "-u", kUser, "-p", kPass},
                        {{"SSL_CERT_FILE", std::string(KVR_TEST_CA_DIR) + "/ca.pem"}});
  EXPECT_EQ(ok.status, 0);
  EXPECT_TRUE(ok.error.empty()) << ok.error;
  // A clean run puts only its summary on the console.
  EXPECT_THAT(ok.out,
              testing::MatchesRegex("\\[u1@example.com\\] Summary: [0-9]+ items in [0-9]+ folders: [0-9]+ "
                                    "appended, 0 unchanged, 0 replaced, 0 failed \\(see "
                                    "reports/u1@example.com.json\\), [0-9.]+ s\n"));
  EXPECT_THAT(ok.info, HasSubstr("Import CONTACTS:  Done (2/2)"));
}

TEST_F(MigrateKerio, RefusedSourcesEndTheProcess) {
  // Each case pairs the source server's options with the expected message. The Kerio case is one
  // step below the 9.0.2 minimum and wraps the number in the product name and "beta", so the
  // version has to be picked out of the text. The last case announces no ID capability.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--id", "(\"name\" \"Zykora\" \"version\" \"10.1.0\")"},
       "Importing from Zykora is not implemented. Supported servers: Kerio Connect 9.0.2+ and "
       "CommuniGate Pro 6.0.0+"},
      {{"--id", "(\"name\" \"Kerio Connect\" \"version\" \"Kerio Connect 9.0.1 beta\")"},
       "Source server: Kerio Version must be greater or equal than 9.0.2"},
      {{"--id", "(\"name\" \"CommuniGate Pro\" \"version\" \"five\")"},
       "Source server: Invalid current version format five: "},
      {{"--capability", "IMAP4rev1 LITERAL+"}, "Source server: Error detect ID capability "},
  };
  // One command at a time, the source's LOGIN waits for its ID; pipelined
  // it goes out with ID when the source announces ID. The target is never
  // logged in to.
  for (bool pipeline : {false, true}) {
    for (const auto& [options, text] : cases) {
      SCOPED_TRACE(text);
      // A new directory and new servers for each of the eight combinations, so that no state or
      // transcript line from one case reaches the counts of the next.
      TempDir tmp;
      ServerProcess src(tmp.path(), "src", "kerio", Source("kerio").Write(tmp.path(), "src"), options);
      ServerProcess dst(tmp.path(), "dst", "zykora", Mailboxes("zykora").Write(tmp.path(), "dst"));
      ASSERT_TRUE(src.ok() && dst.ok());
      KvrResult r = MigrateOnce(tmp.path() / "work", src, dst, pipeline);
      // A source that can't be used at all ends the process with 255, while failures of single
      // users give 3.
      EXPECT_EQ(r.status, 255);
      EXPECT_THAT(r.error, HasSubstr(text));
      EXPECT_THAT(r.out, HasSubstr(text));
      const bool has_id = options.front() == "--id";
      // For example, the Zykora case gives one LOGIN when pipelined and none otherwise; the case
      // without ID gives none in either mode.
      EXPECT_EQ(Lines(src.Transcript(), " LOGIN ").size(), pipeline && has_id ? 1u : 0u);
      EXPECT_TRUE(Lines(dst.Transcript(), " LOGIN ").empty());
      EXPECT_TRUE(Lines(dst.Transcript(), " CREATE ").empty());
    }
  }
}

TEST_F(MigrateKerio, RefusedExtendedModeEndsTheUser) {
  Start({}, {"--fail", "ZYKSTART=NO"});
  KvrResult r = Once();
  EXPECT_EQ(r.status, 3);
  EXPECT_THAT(r.error, HasSubstr("Migration for u1@example.com failed: [u1@example.com] Cannot start "
                                 "zyk extension Injected failure"));
  // The refusal has to take effect before the first folder is created, so the target is left
  // untouched.
  EXPECT_TRUE(Lines(dst_->Transcript(), " CREATE ").empty());
  // Each connection is still closed with a single LOGOUT although the user failed.
  EXPECT_EQ(Lines(dst_->TranscriptWith(" LOGOUT"), " LOGOUT").size(), 1u);
  EXPECT_EQ(Lines(src_->TranscriptWith(" LOGOUT"), " LOGOUT").size(), 1u);
}

TEST_F(MigrateKerio, RefusedFolderCommandsSkipOnlyThatFolder) {
  // Notes come first, so the first ZYKSETTYPE is the notes folder's.
  Start({}, {"--fail", "CREATE Calendar=NO", "--fail", "ZYKSETTYPE#1=NO"});
  // The two injected failures hit different steps: Calendar is refused at CREATE and never exists,
  // while Notes is created and then refused its type.
  KvrResult r = Once();
  EXPECT_EQ(r.status, 3);
  const std::string u = "[u1@example.com] ";
  EXPECT_THAT(r.info, HasSubstr(u + "Error creating folder Notes (type: NOTES): Injected failure"));
  EXPECT_THAT(r.info, HasSubstr(u + "Error creating folder Calendar (type: EVENTS): Injected failure"));
  EXPECT_THAT(r.info, HasSubstr(u + "Skip import folder: Calendar"));
  EXPECT_THAT(r.info, HasSubstr(u + "Import CONTACTS:  Done (2/2)"));
  EXPECT_THAT(r.info, HasSubstr(u + "Import TASKS:  Done (1 / 1)"));
  auto types = TargetFolderTypes(dst_->port());
  // Looked up with count, since the [] operator would insert the missing folder into the map.
  EXPECT_EQ(types.count("Calendar"), 0u);
  EXPECT_EQ(types["Notes"], "");  // created, never typed
  EXPECT_TRUE(TargetItems(dst_->port(), "Notes").empty());
}

TEST_F(MigrateKerio, RefusedAppendAndBadItemsAreSkippedOthersCopied) {
  Mailboxes source("kerio");
  source.Folder("Contacts", "CONTACTS");
  source.Fixture("Contacts", "contact-alice.eml")
      .Fixture("Contacts", "broken-no-content-type.eml")
      .Fixture("Contacts", "contact-bob.eml");
  Start({}, {"--fail", "APPEND#1=NO"}, source);
  // The refused APPEND is Alice's. UID 2 fails in conversion and sends no APPEND, which makes
  // Bob's the second one, and that is accepted.
  KvrResult r = Once();
  EXPECT_EQ(r.status, 3);
  const std::string u = "[u1@example.com] ";
  // A refusal by the target goes to the error log, while an item that can't be converted is
  // reported in the info log.
  EXPECT_THAT(r.error, HasSubstr(u + "Error appending message: Injected failure"));
  EXPECT_THAT(r.info, HasSubstr(u + "Error importing message type CONTACTS, Message UID: 2, Error: "));
  EXPECT_THAT(r.info, HasSubstr(u + "Folder Contacts Imported: 1/3"));
  auto items = TargetItems(dst_->port(), "Contacts");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(SourceRef(items[0].data), RefOf(3, "contact-bob.eml"));
}

TEST_F(MigrateKerio, DroppedSourceConnectionFailsTheUser) {
  Mailboxes source("kerio");
  source.Folder("Contacts", "CONTACTS").Folder("Calendar", "EVENTS");
  // Thirty items are more than the 25 responses the source will give, so the cut is bound to fall
  // before the last contact.
  for (int k = 0; k < 30; ++k) source.Fixture("Contacts", "contact-alice.eml");
  source.Fixture("Calendar", "event-standup.eml");
  // The source connection closes after 25 responses: during the FETCH of
  // the contacts (greeting, ID, LOGIN, LIST and SELECT come before it).
  Start({"--drop-after", "25"}, {}, source);
  KvrResult r = Once();
  EXPECT_EQ(r.status, 3);
  const std::string transcript = dst_->TranscriptWith(" LOGOUT");  // before this test's own look
  std::size_t copied = TargetItems(dst_->port(), "Contacts").size();
  // Bounds instead of an exact number: items that arrived before the cut are kept in the target,
  // and how many there are depends on how the responses are counted.
  EXPECT_GT(copied, 0u);
  EXPECT_LT(copied, 30u);
  EXPECT_THAT(r.error, HasSubstr("Migration for u1@example.com failed: [u1@example.com] Lost the "
                                 "connection to the source server in folder Contacts: connection "
                                 "closed by the server"));
  EXPECT_THAT(r.info, Not(HasSubstr("Import CONTACTS:  Done")));
  // A lost source connection ends the user's whole run, unlike a bad item or folder, so the next
  // type is never started.
  EXPECT_THAT(r.info, Not(HasSubstr("Start importing EVENTS")));
  // The target connection is still intact and has to be closed in an orderly way even though the
  // source is gone.
  EXPECT_EQ(Lines(transcript, " LOGOUT").size(), 1u);
}

}  // namespace
}  // namespace kvr::e2e
