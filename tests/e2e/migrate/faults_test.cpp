// The kvr binary in one-time mode against servers that drop the connection,
// stall, refuse an APPEND or send items too large to hold: the user's run
// fails with a clear text instead of ending as if it were complete, the
// target never loses its copy of an item, and a rerun against a healthy
// server leaves exactly one live copy of every item.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "e2e_support.h"

namespace kvr::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kU = "[u1@example.com] ";
const std::string kFailed = "Migration for u1@example.com failed: [u1@example.com] ";

// Thirty contacts and one event: enough items for a break in the middle.
Mailboxes ManyContacts() {
  Mailboxes m("kerio");
  m.Folder("Contacts", "CONTACTS").Folder("Calendar", "EVENTS");
  for (int k = 0; k < 30; ++k) m.Fixture("Contacts", k % 2 ? "contact-bob.eml" : "contact-alice.eml");
  m.Fixture("Calendar", "event-standup.eml");
  return m;
}

class Faults : public ::testing::Test {
 protected:
  // Starts the source and the target; `src_extra`, `dst_extra` are more
  // kvr-testserver options (faults). The target keeps its mailboxes in
  // memory, so a target restarted for a rerun starts empty: reruns restart
  // only the source.
  void Start(std::vector<std::string> src_extra, std::vector<std::string> dst_extra,
             const Mailboxes& source = ManyContacts(), const Mailboxes& target = Mailboxes("zykora")) {
    if (dir_.empty()) dir_ = tmp_.path();
    fs::create_directories(dir_);
    source_ = source;
    src_.reset();
    dst_.reset();
    src_ = std::make_unique<ServerProcess>(dir_, "src", "kerio", source.Write(dir_, "src"),
                                           std::move(src_extra));
    dst_ = std::make_unique<ServerProcess>(dir_, "dst", "zykora", target.Write(dir_, "dst"),
                                           std::move(dst_extra));
    ASSERT_TRUE(src_->ok() && dst_->ok());
  }
  // A healthy source with the same mailbox, for the rerun.
  void HealSource() {
    src_.reset();
    src_ = std::make_unique<ServerProcess>(dir_, "src-healed", "kerio", source_.Write(dir_, "src-healed"));
    ASSERT_TRUE(src_->ok());
  }
  // kvr -o through a configuration file with `migrate` lines in its
  // [Migrate] table and `extra` TOML tables.
  KvrResult Run(const std::string& extra = "", const std::string& migrate = "") {
    const fs::path conf = dir_ / "config.toml";
    WriteFile(conf,
              "[SourceIMAP.Server]\naddress = \"127.0.0.1\"\nport = " + std::to_string(src_->port()) +
                  "\n[ZykoraIMAP.Server]\naddress = \"127.0.0.1\"\nport = " + std::to_string(dst_->port()) +
                  "\n[Migrate]\ncontacts = true\nevents = true\ntasks = true\nnotes = true\n" + migrate +
                  WithPipelineSetting(extra));
    return RunKvr(dir_ / "work", {"-o", "-c", conf.string(), "-u", kUser, "-p", kPass});
  }
  // `extra` with the [Network] table's pipeline key when pipelining is off.
  std::string WithPipelineSetting(std::string extra) const {
    if (pipeline_) return extra;
    const std::string table = "[Network]\n";
    if (auto at = extra.find(table); at != std::string::npos) {
      return extra.insert(at + table.size(), "pipeline = false\n");
    }
    return extra + table + "pipeline = false\n";
  }
  // Every live item of `folder` on the target carries a different source
  // UID, and there are `count` of them.
  void ExpectOneLiveCopyEach(const std::string& folder, std::size_t count) {
    std::set<std::string> refs;
    std::size_t live = 0;
    for (const auto& item : TargetItems(dst_->port(), folder)) {
      if (item.Deleted()) continue;
      ++live;
      std::string ref = SourceRef(item.data);
      refs.insert(ref.substr(0, ref.find(' ')));
    }
    EXPECT_EQ(live, count) << folder;
    EXPECT_EQ(refs.size(), count) << folder;
  }

  TempDir tmp_;
  bool pipeline_ = true;  // the transfer's protocol
  fs::path dir_;          // this case's servers, configuration and working directory
  Mailboxes source_{"kerio"};
  std::unique_ptr<ServerProcess> src_, dst_;
};

TEST_F(Faults, LostConnectionFailsTheUserAndARerunCompletes) {
  struct Case {
    std::string name;
    std::vector<std::string> src_fault, dst_fault;
    std::string text;
  };
  const Case cases[] = {
      {"source closes during FETCH",
       {"--fail", "FETCH=DROP:12"},
       {},
       "Lost the connection to the source server in folder Contacts: connection closed by the server"},
      {"source closes at SELECT",
       {"--fail", "SELECT Calendar=DROP"},
       {},
       "Lost the connection to the source server in folder Calendar: connection closed by the server"},
      // Closed before the literal was read: the write or the read after it fails.
      {"target closes at an APPEND",
       {},
       {"--fail", "APPEND#7=DROP"},
       "Lost the connection to the Zykora server in folder Contacts: "},
      {"target closes at a look-up",
       {},
       {"--fail", "UID SEARCH#3=DROP"},
       "Lost the connection to the Zykora server in folder Contacts: connection closed by the server"},
  };
  for (bool pipeline : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (pipeline ? ", pipelined" : ", one by one"));
      pipeline_ = pipeline;
      dir_ = tmp_.path() / (std::to_string(&c - cases) + (pipeline ? "p" : "o"));
      std::vector<std::string> dst_fault = c.dst_fault;
      // The pipelined transfer looks the folder up once instead of searching.
      if (pipeline && !dst_fault.empty() && dst_fault[1] == "UID SEARCH#3=DROP")
        dst_fault[1] = "UID FETCH#1=DROP";
      Start(c.src_fault, dst_fault);
      KvrResult broken = Run();
      EXPECT_EQ(broken.status, 3);
      EXPECT_THAT(broken.error, HasSubstr(kFailed + c.text));
      EXPECT_THAT(broken.info, Not(HasSubstr("Import TASKS:")));
      // One line for the break, not one per item that followed it.
      EXPECT_THAT(broken.error, Not(HasSubstr("Error appending message")));

      HealSource();
      KvrResult rerun = Run();
      EXPECT_EQ(rerun.status, 0);
      EXPECT_TRUE(rerun.error.empty()) << rerun.error;
      EXPECT_THAT(rerun.info, HasSubstr("Import TASKS:  Done"));
      ExpectOneLiveCopyEach("Contacts", 30);
      ExpectOneLiveCopyEach("Calendar", 1);
    }
  }
}

TEST_F(Faults, RefusedAppendInTheMiddleOfAWindowFailsOnlyThatItem) {
  for (bool pipeline : {true, false}) {
    SCOPED_TRACE(pipeline ? "pipelined" : "one by one");
    pipeline_ = pipeline;
    dir_ = tmp_.path() / (pipeline ? "p" : "o");
    Start({}, {"--fail", "APPEND#5=NO:Message too large"});
    KvrResult r = Run();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(Lines(r.error, "Error appending message: Message too large").size(), 1u);
    EXPECT_THAT(r.info, HasSubstr(kU + "Folder Contacts Imported: 29/30"));
    EXPECT_THAT(r.info, Not(HasSubstr("Message (Source UID: 5) was successfully imported.")));
    EXPECT_THAT(r.info, HasSubstr("Message (Source UID: 6) was successfully imported."));
    // In source order, whatever the window.
    EXPECT_LT(r.info.find("(Source UID: 4) was successfully"), r.info.find("Message too large"));
    EXPECT_LT(r.info.find("Message too large"), r.info.find("(Source UID: 6) was successfully"));
    ExpectOneLiveCopyEach("Contacts", 29);
    // The item without a copy leaves the user incomplete.
    EXPECT_THAT(r.error,
                HasSubstr(kFailed + "Migration incomplete: 1 items of folder Contacts without a current "
                                    "copy on the target"));
  }
}

// Nothing is appended without knowing what the target holds: a refused
// look-up of the folder's copies fails the folder (pipelined), a refused
// search leaves that item alone (one by one); the user ends complete only
// when the re-reading after the folder finds every item.
TEST_F(Faults, RefusedLookupAppendsNothingBlindly) {
  Mailboxes source("kerio");
  source.Folder("Contacts", "CONTACTS")
      .Fixture("Contacts", "contact-alice.eml")
      .Fixture("Contacts", "contact-bob.eml");
  Mailboxes target("zykora");
  target.Folder("Contacts", "CONTACTS")
      .Bytes("Contacts", "X-Zykmigrator-Sourceref: OUID-1 HASH-" +
                             Md5Hex(BodyOf(Fixture("contact-alice.eml"))) + "\r\n" +
                             Fixture("contact-alice.eml"));
  for (bool pipeline : {true, false}) {
    SCOPED_TRACE(pipeline ? "pipelined" : "one by one");
    pipeline_ = pipeline;
    dir_ = tmp_.path() / (pipeline ? "p" : "o");
    // The first look-up: the folder's one FETCH, or the first item's search.
    Start({}, {"--fail", pipeline ? "UID FETCH#1=NO" : "UID SEARCH#1=NO"}, source, target);
    KvrResult refused = Run();
    EXPECT_EQ(refused.status, 3);
    if (pipeline) {
      EXPECT_THAT(refused.info, HasSubstr(kU + "Folder Contacts Imported: 0/2"));
      EXPECT_THAT(refused.error,
                  HasSubstr(kFailed + "Migration incomplete: folder Contacts not migrated (cannot "
                                      "read the copies in the target folder: Injected failure)"));
      ASSERT_EQ(TargetItems(dst_->port(), "Contacts").size(), 1u);
    } else {
      // Source UID 1 had its copy already: the user is complete.
      EXPECT_THAT(refused.info, HasSubstr(kU + "Folder Contacts Imported: 1/2"));
      EXPECT_THAT(refused.error, Not(HasSubstr("Migration incomplete")));
      ASSERT_EQ(TargetItems(dst_->port(), "Contacts").size(), 2u);
    }

    KvrResult settled = Run();
    EXPECT_THAT(settled.error, Not(HasSubstr("Migration incomplete")));
    ExpectOneLiveCopyEach("Contacts", 2);
  }
}

// An ID refused on one user's connection fails only that user: the other
// users of the CSV file are migrated (and verified), the run ends as usual.
TEST_F(Faults, RefusedIdFailsOnlyThatUserOfACsvRun) {
  Start({"--fail", "ID#1=NO:not now"}, {});
  const fs::path work = dir_ / "work";
  fs::create_directories(work);
  WriteFile(work / "users.csv", std::string(kUser) + "," + kPass + "\nu2@example.com,pw-two\n");
  const std::vector<std::string> servers = {"-s", src_->Uri(), "-d", dst_->Uri(), "-l", "INFO"};
  std::vector<std::string> args = {"-o", "-f", (work / "users.csv").string()};
  args.insert(args.end(), servers.begin(), servers.end());
  KvrResult r = RunKvr(work, args);
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_THAT(r.error,
              HasSubstr("Migration for u1@example.com failed: Source server: Error detect ID capability "
                        "not now"));
  EXPECT_THAT(r.info, HasSubstr("[u2@example.com] Import CONTACTS:  Done (30/30)"));

  args = {"--verify", "-f", (work / "users.csv").string()};
  args.insert(args.end(), servers.begin(), servers.end());
  KvrResult verified = RunKvr(work, args);
  EXPECT_EQ(verified.status, 3) << verified.out << verified.err;  // u1 has nothing on the target
  EXPECT_THAT(verified.out, HasSubstr("u2@example.com"));
}

TEST_F(Faults, PipelinedTransferLooksUpEachFolderOnce) {
  Start({}, {});
  ASSERT_EQ(Run().status, 0);
  KvrResult rerun = Run();
  EXPECT_THAT(rerun.info, HasSubstr(kU + "Folder Contacts Imported: 0/30"));
  const std::string transcript = dst_->Transcript();
  // Two folders: the first run looks each up and reads it again after
  // writing to it; the rerun finds each as the first run left it (its
  // highest UID asked for with the SELECT) and reads neither; no search.
  EXPECT_EQ(
      Lines(transcript, " UID FETCH 1:* (UID BODY.PEEK[HEADER.FIELDS (X-Zykmigrator-Sourceref)])").size(),
      4u);
  EXPECT_EQ(Lines(transcript, " FETCH * (UID)").size(), 2u);
  EXPECT_TRUE(Lines(transcript, " UID SEARCH ").empty());
  EXPECT_EQ(Lines(transcript, " APPEND ").size(), 31u);
}

TEST_F(Faults, ItemsBeforeTheBreakAreCopied) {
  Start({"--fail", "FETCH=DROP:12"}, {});
  KvrResult r = Run();
  EXPECT_THAT(r.error, HasSubstr("Lost the connection to the source server in folder Contacts"));
  // The FETCH responses that arrived before the close were handled.
  auto items = TargetItems(dst_->port(), "Contacts");
  EXPECT_EQ(items.size(), 12u);
  EXPECT_EQ(Lines(r.info, "was successfully imported").size(), 12u);
}

TEST_F(Faults, StalledServerEndsTheUserAfterTheIdleTime) {
  struct Case {
    std::string name;
    std::vector<std::string> src_fault, dst_fault;
    std::string text;
  };
  const Case cases[] = {
      {"source stalls during FETCH",
       {"--fail", "FETCH=STALL:5"},
       {},
       "Lost the connection to the source server in folder Contacts: no data from the server for 1 s"},
      {"source stalls at LIST", {"--fail", "LIST=STALL"}, {}, "Cannot get the source server folders: "},
      {"target stalls after an APPEND",
       {},
       {"--fail", "APPEND#4=STALL"},
       "Lost the connection to the Zykora server in folder Contacts: no data from the server for 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_ = tmp_.path() / std::to_string(&c - cases);
    Start(c.src_fault, c.dst_fault);
    KvrResult r = Run("[Network]\nidle_timeout = 1\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_THAT(r.error, HasSubstr(kFailed + c.text));
    EXPECT_THAT(r.info, Not(HasSubstr("Import TASKS:")));
  }
}

TEST_F(Faults, TargetThatStopsReadingAnAppendEndsTheUser) {
  // A literal far larger than the socket buffers (the target's kept small):
  // the write itself stalls.
  Mailboxes source("kerio");
  source.Folder("Contacts", "CONTACTS").Bytes("Contacts", testserver::LargeContact(12u << 20, "big"));
  Start({}, {"--fail", "APPEND=STALL", "--rcvbuf", "65536"}, source);
  KvrResult r = Run("[Network]\nidle_timeout = 1\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_THAT(r.error,
              HasSubstr(kFailed + "Lost the connection to the Zykora server in folder Contacts: the server "
                                  "took no data for 1 s"));
}

TEST_F(Faults, RefusedAppendOfAChangedItemKeepsTheOldCopy) {
  Mailboxes before("kerio");
  before.Folder("Contacts", "CONTACTS")
      .Fixture("Contacts", "contact-alice.eml")
      .Fixture("Contacts", "contact-bob.eml");
  Start({}, {"--fail", "APPEND#3=NO:Quota exceeded"}, before);
  ASSERT_EQ(Run().status, 0);
  ASSERT_EQ(TargetItems(dst_->port(), "Contacts").size(), 2u);

  // Bob changed on the source under his old UID (the store rebuilt, so a
  // new UIDVALIDITY); the target refuses the new version.
  source_ = Mailboxes("kerio");
  source_.Folder("Contacts", "CONTACTS", 42)
      .Fixture("Contacts", "contact-alice.eml")
      .Fixture("Contacts", "contact-bob-changed.eml");
  HealSource();
  KvrResult refused = Run();
  EXPECT_EQ(refused.status, 3);
  EXPECT_THAT(refused.error, HasSubstr(kU + "Error appending message: Quota exceeded"));
  auto items = TargetItems(dst_->port(), "Contacts");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_FALSE(items[1].Deleted());
  EXPECT_EQ(SourceRef(items[1].data), "OUID-2 HASH-" + Md5Hex(BodyOf(Fixture("contact-bob.eml"))));
  EXPECT_TRUE(Lines(dst_->Transcript(), " EXPUNGE").empty());

  // Accepted the next time: appended first, then the old copy goes.
  KvrResult replaced = Run();
  EXPECT_EQ(replaced.status, 0);
  EXPECT_TRUE(replaced.error.empty()) << replaced.error;
  EXPECT_THAT(replaced.info, HasSubstr(kU + "Source item (Source UID: 2) is newer. Deleting item in the "
                                            "destination (UID: 2)"));
  const std::string transcript = dst_->Transcript();
  EXPECT_LT(transcript.rfind(" APPEND "), transcript.rfind(" UID STORE 2 "));
  ExpectOneLiveCopyEach("Contacts", 2);
  items = TargetItems(dst_->port(), "Contacts");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(SourceRef(items[1].data), "OUID-2 HASH-" + Md5Hex(BodyOf(Fixture("contact-bob-changed.eml"))));
}

TEST_F(Faults, ItemOverTheSizeLimitIsSkippedWithoutEndingTheUser) {
  Mailboxes source("kerio");
  source.Folder("Contacts", "CONTACTS")
      .Fixture("Contacts", "contact-alice.eml")
      .Bytes("Contacts", testserver::LargeContact(3u << 20, "big"))
      .Fixture("Contacts", "contact-bob.eml");
  Start({}, {}, source);
  KvrResult r = Run("", "max_item_size = 1\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_THAT(r.error, HasSubstr(kU + "Message UID 2 in folder Contacts has "));
  EXPECT_THAT(r.error, HasSubstr("more than max_item_size (1 MiB). Skipping..."));
  EXPECT_THAT(r.info, HasSubstr(kU + "Folder Contacts Imported: 2/3"));
  auto items = TargetItems(dst_->port(), "Contacts");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(SourceRef(items[1].data).substr(0, 7), "OUID-3 ");
}

TEST_F(Faults, LiteralOfGigabytesDoesNotEndTheProcess) {
  Start({"--fail", "FETCH=HUGE"}, {});
  KvrResult r = Run();
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_THAT(r.error, HasSubstr(kFailed + "Lost the connection to the source server in folder Contacts: "
                                           "connection closed by the server"));
}

TEST_F(Faults, PlainLoginIsWarnedAbout) {
  Start({}, {});
  KvrResult r = Run();
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.warn, HasSubstr(kU + "The server 127.0.0.1:" + std::to_string(src_->port()) +
                                " offers no STARTTLS: the login is sent unencrypted"));
  EXPECT_THAT(r.warn, HasSubstr("127.0.0.1:" + std::to_string(dst_->port()) + " offers no STARTTLS"));
  EXPECT_THAT(r.warn + r.info + r.error, Not(HasSubstr(kPass)));
}

}  // namespace
}  // namespace kvr::e2e
