// The test server's own inputs (description files, fault texts),
// the kvr-testserver program's command line, and server behaviour no other
// test drives: UIDPLUS and retyping zykora folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>

#include "imap/client.h"
#include "support/test_server.h"
#include "support/wait.h"

namespace kvr::testserver {
namespace {

using ::testing::HasSubstr;

// The build passes the data directory in as a string-literal macro; as a std::string it can be
// joined with file names by +.
const std::string kData = KVR_TEST_DATA_DIR;

// The counts and positions are those of mailboxes.txt. ServerTest and ProgramTest load the same
// file and depend on its "Work" and "Contacts" folders, so an edit there can break tests further
// down as well.
TEST(DescriptionTest, LoadsFoldersAndMessages) {
  auto set = LoadDescription(kData + "/mailboxes.txt");
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(set->delimiter, "/");
  ASSERT_EQ(set->folders.size(), 6u);
  const FolderSpec& contacts = set->folders[1];
  EXPECT_EQ(contacts.name, "Contacts");
  // The loader is given no dialect, so one folder carries the kerio flags, both kinds of
  // communigate class and the zykora numbers side by side; the server's dialect decides later
  // which of them show.
  EXPECT_EQ(contacts.flags, (std::vector<std::string>{"\\Keriocontact", "\\Keriotodo"}));
  EXPECT_EQ(contacts.classes, std::vector<std::string>{"IPF.Contact"});
  EXPECT_EQ(contacts.atom_classes, std::vector<std::string>{"IPF.Task"});
  // An absent optional compares unequal to any number, so this also checks that fuid= was read at
  // all.
  EXPECT_EQ(contacts.fuid, 6u);
  EXPECT_EQ(contacts.ftype, "CONTACTS");
  // The literal is split because a \x escape takes in every hex digit that follows: unsplit, the
  // "be" of "bersicht" would become part of \x9c.
  EXPECT_EQ(set->folders[5].name,
            "Kalender/\xc3\x9c"
            "bersicht");
  ASSERT_EQ(set->messages.size(), 3u);
  EXPECT_EQ(set->messages[0].internal_date, "05-Mar-2024 10:11:12 +0100");
  EXPECT_EQ(set->messages[0].flags, std::vector<std::string>{"\\Seen"});
  // Binary mode and the unformatted stream iterators keep line ends and blanks as they are, which
  // a byte-for-byte comparison needs.
  std::ifstream m1(kData + "/m1.eml", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(m1)), {});
  EXPECT_EQ(set->messages[0].data, bytes);
}

TEST(DescriptionTest, ReportsTheBadLine) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Line numbers in the errors count from 1 and include blank lines: the second text starts with
  // an empty line, so its message directive is reported at :2:. Only a part of each error is
  // compared, as the full text may also hold the path.
  const Case cases[] = {
      {"folder \"x\" size=3\n", ":1: unknown key size"},
      {"\nmessage \"x\" flags=\\Seen\n", ":2: message needs file="},
      {"message \"x\" file=missing.eml\n", "cannot read missing.eml"},
      {"folder \"x\" fuid=abc\n", "bad number abc"},
      {"folder \"unterminated\n", "unterminated quote"},
      {"mailbox x\n", "expected folder, message or delimiter"},
  };
  std::string path = ::testing::TempDir() + "/bad-description.txt";
  for (const Case& c : cases) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // LoadDescription opens the file. Opening it truncates, so nothing of the previous case
    // remains.
    std::ofstream(path) << c.text;
    auto r = LoadDescription(path);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_THAT(r.error().message, HasSubstr(c.error));
  }
  // A description that cannot be opened is an error, not an empty mailbox set.
  EXPECT_FALSE(LoadDescription(path + ".none").has_value());
}

TEST(FaultTest, ParsesSpecifications) {
  struct Case {
    std::string fault_text;
    std::string command, match;
    int occurrence;
    std::string reply, text;
  };
  // The command is folded to upper case, the match keeps its case: "select Work" gives SELECT and
  // "Work". After UID the next word still belongs to the command, so "UID STORE 5 +FLAGS=NO:x=y"
  // splits into UID STORE, the match "5 +FLAGS", the reply NO and the text "x=y", in which a
  // further '=' is plain text. A DROP leaves the default text in place.
  const Case cases[] = {
      {"APPEND=NO", "APPEND", "", 0, "NO", "Injected failure"},
      {"select Work=BAD:gone away", "SELECT", "Work", 0, "BAD", "gone away"},
      {"UID SEARCH#2=NO", "UID SEARCH", "", 2, "NO", "Injected failure"},
      {"UID STORE 5 +FLAGS=NO:x=y", "UID STORE", "5 +FLAGS", 0, "NO", "x=y"},
      {"UID EXPUNGE 7=DROP", "UID EXPUNGE", "7", 0, "DROP", "Injected failure"},
  };
  for (const Case& c : cases) {
    auto f = ParseFault(c.fault_text);
    ASSERT_TRUE(f.has_value()) << c.fault_text << ": " << f.error();
    EXPECT_EQ(f->command, c.command) << c.fault_text;
    EXPECT_EQ(f->match, c.match) << c.fault_text;
    EXPECT_EQ(f->occurrence, c.occurrence) << c.fault_text;
    EXPECT_EQ(f->reply, c.reply) << c.fault_text;
    EXPECT_EQ(f->text, c.text) << c.fault_text;
  }
  // In turn: no reply at all, a reply that is not in the list, no command, and an occurrence that
  // is not a number.
  for (const char* bad : {"APPEND", "APPEND=OK", "=NO", "FETCH#x=NO"})
    EXPECT_FALSE(ParseFault(bad).has_value()) << bad;
  EXPECT_FALSE(ParseDialect("dovecot").has_value());
}

// The login name is also the key by which Folders, Messages and AddMessage find the user's
// mailboxes.
constexpr const char* kUser = "u1@example.com";
constexpr const char* kPass = "s3cret-pw";

// An in-process server for the description's user, whose folder "Work"
// gets five messages, UIDs 1 to 5, those of `deleted` flagged \Deleted;
// and a client that may send every command in every state, so that the
// server's answer is what is tested.
class ServerTest : public ::testing::Test {
 protected:
  // ASSERT macros need a function returning void, so a failed load is recorded with EXPECT and the
  // options go out without mailboxes. The dialect stays at its default, zykora, and port 0 lets
  // the server pick a free one.
  static Options BaseOptions() {
    Options o;
    auto set = LoadDescription(kData + "/mailboxes.txt");
    EXPECT_TRUE(set.has_value()) << set.error();
    if (set) o.mailboxes = *set;
    o.users[kUser] = kPass;
    return o;
  }

  void StartServer(Options o, const std::set<std::uint32_t>& deleted = {}) {
    auto s = Server::Start(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error();
    // The assignment destroys the server of the previous loop round, which stops it. Each call
    // therefore gives the test fresh mailboxes, and since ports are picked, the new server can
    // start while the old one still listens.
    server_ = std::move(*s);
    for (std::uint32_t n = 1; n <= 5; ++n) {
      MessageSpec m{"Work", "Subject: m" + std::to_string(n) + "\r\n\r\nbody\r\n", {}, {}};
      if (deleted.count(n)) m.flags.push_back("\\Deleted");
      auto uid = server_->AddMessage(kUser, m);
      ASSERT_TRUE(uid.has_value()) << uid.error();
      // The tests below count on UIDs 1 to 5, so the description must not put messages of its own
      // into "Work".
      ASSERT_EQ(*uid, n);
    }
  }

  // Returns null when the connection fails, which callers check before they go on. A failed login
  // is only recorded, and the client is returned all the same.
  std::unique_ptr<imap::Client> Connect(bool login) {
    imap::ConnectOptions o;
    o.host = "127.0.0.1";
    o.port = std::to_string(server_->port());
    auto c = imap::Client::Connect(o);
    EXPECT_TRUE(c.has_value()) << c.error();
    if (!c) return nullptr;
    const std::set<imap::State> any = {imap::State::kNotAuthenticated, imap::State::kAuthenticated,
                                       imap::State::kSelected};
    (*c)->Register("UID EXPUNGE", {any, {"EXPUNGE"}});
    (*c)->Register("ZYKSTART", {any, {"ZYKVERSION"}});
    (*c)->Register("ZYKSETTYPE", {any, {}});
    if (login) {
      auto r = (*c)->Login(kUser, kPass);
      EXPECT_TRUE(r.has_value()) << r.error();
    }
    // The pointer lives inside the result object, so it has to be moved out explicitly; a
    // unique_ptr cannot be copied.
    return std::move(*c);
  }

  // Each string becomes an argument of its own and is not checked here, so the refusal test can
  // send no set, two sets or a malformed one.
  static imap::Command UidExpunge(const std::vector<std::string>& sets) {
    imap::Command cmd{"UID EXPUNGE", {}};
    for (const auto& s : sets) cmd.args.push_back(imap::Arg::Atom(s));
    return cmd;
  }

  // The UIDs left in "Work" and those of them still flagged \Deleted.
  std::vector<std::uint32_t> Uids(bool deleted_only = false) const {
    // Asks the server object, not the connection, so the answer holds also after a dropped
    // connection or before a login.
    std::vector<std::uint32_t> uids;
    for (const auto& m : server_->Messages(kUser, "Work")) {
      bool deleted = std::find(m.flags.begin(), m.flags.end(), "\\Deleted") != m.flags.end();
      if (deleted || !deleted_only) uids.push_back(m.uid);
    }
    return uids;
  }

  // Outlives the clients, which are locals of the test bodies: they are gone before the fixture
  // stops the server.
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, CapabilityAnnouncesUidplusOnlyWithTheOption) {
  struct Case {
    bool uidplus;
    std::vector<std::string> capabilities;
    std::string reply;
  };
  // No certificate is configured, so STARTTLS appears in none of the replies. The last case shows
  // that an explicit "UidPlus" counts as present whatever its case: it is neither repeated nor
  // rewritten.
  const Case cases[] = {
      {false, {}, "* CAPABILITY IMAP4rev1 LITERAL+ ID"},
      {true, {}, "* CAPABILITY IMAP4rev1 LITERAL+ ID UIDPLUS"},
      {false, {"IMAP4rev1", "LITERAL+"}, "* CAPABILITY IMAP4rev1 LITERAL+"},
      {true, {"IMAP4rev1", "LITERAL+"}, "* CAPABILITY IMAP4rev1 LITERAL+ UIDPLUS"},
      {true, {"IMAP4rev1", "UidPlus", "ID"}, "* CAPABILITY IMAP4rev1 UidPlus ID"},
  };
  for (const Case& c : cases) {
    Options o = BaseOptions();
    o.uidplus = c.uidplus;
    o.capabilities = c.capabilities;
    StartServer(o);
    auto client = Connect(false);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->HasCapability("UIDPLUS"), c.uidplus) << c.reply;  // from the greeting
    auto r = client->Capability();
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->data.size(), 1u) << c.reply;
    EXPECT_EQ(r->data[0].ToString(), c.reply);
  }
}

// UIDs 1, 2, 4 and 5 are \Deleted, 3 is not; only the \Deleted messages of
// the set go, each announced by its message number at that moment.
TEST_F(ServerTest, UidExpungeRemovesTheDeletedMessagesOfTheSetOnly) {
  struct Case {
    std::string set;
    std::vector<std::string> expunged;  // untagged responses as received
    std::vector<std::uint32_t> left;
  };
  // Message numbers close up after each removal, and messages go in ascending order whatever the
  // order of the set. For "5,1", UID 1 goes as number 1, which makes UID 5 number 4. For "1:*",
  // UIDs 1 and 2 both go as number 1; UID 3 stays and becomes number 1, so UIDs 4 and 5 both go as
  // number 2.
  const Case cases[] = {
      {"2:4", {"* 2 EXPUNGE", "* 3 EXPUNGE"}, {1, 3, 5}},
      {"5,1", {"* 1 EXPUNGE", "* 4 EXPUNGE"}, {2, 3, 4}},
      {"4:*", {"* 4 EXPUNGE", "* 4 EXPUNGE"}, {1, 2, 3}},
      {"3", {}, {1, 2, 3, 4, 5}},
      {"6:9", {}, {1, 2, 3, 4, 5}},
      {"1:*", {"* 1 EXPUNGE", "* 1 EXPUNGE", "* 2 EXPUNGE", "* 2 EXPUNGE"}, {3}},
  };
  for (const Case& c : cases) {
    // Every case needs its own server, because the expunge changes the stored messages.
    Options o = BaseOptions();
    o.uidplus = true;
    StartServer(o, {1, 2, 4, 5});
    auto client = Connect(true);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->Select("Work").has_value());
    auto r = client->Execute(UidExpunge({c.set}));
    ASSERT_TRUE(r.has_value()) << c.set << ": " << r.error();
    std::vector<std::string> got;
    for (const auto& d : r->data) got.push_back(d.ToString());
    EXPECT_EQ(got, c.expunged) << c.set;
    EXPECT_EQ(Uids(), c.left) << c.set;
    // This is the client's own count: it starts at 5 with SELECT and must follow the EXPUNGE
    // responses, e.g. down to 3 for "2:4".
    EXPECT_EQ(client->selected()->exists, c.left.size()) << c.set;
    // The \Deleted messages outside the set stay, still flagged.
    std::vector<std::uint32_t> still_deleted;
    // UID 3 is the only one that never had the flag, so whatever else is left must still have it:
    // "2:4" leaves 1, 3 and 5, of which 1 and 5 are flagged.
    for (std::uint32_t uid : c.left) {
      if (uid != 3) still_deleted.push_back(uid);
    }
    EXPECT_EQ(Uids(true), still_deleted) << c.set;
    const std::string t = server_->Transcript();
    // The leading blank and the line end pin the whole command after its tag, so an extra argument
    // would not match.
    EXPECT_THAT(t, HasSubstr(" UID EXPUNGE " + c.set + "\n")) << c.set;
    EXPECT_THAT(t, HasSubstr(" OK Expunge completed.\n")) << c.set;
  }
}

TEST_F(ServerTest, UidExpungeIsRefusedWhereItDoesNotApply) {
  // How far the connection has got when the command is sent; kExamined has the folder open
  // read-only.
  enum class At { kGreeted, kLoggedIn, kExamined, kSelected };
  struct Case {
    const char* what;
    bool uidplus;
    At at;
    std::vector<std::string> args;
    ErrorKind kind;
    std::string text;
  };
  // The rows also fix the order of the checks: without the option the command is unknown even
  // before login, so that test comes before the one for the login state. Only the read-only folder
  // is answered NO, the other refusals are BAD.
  const Case cases[] = {
      {"without the option", false, At::kSelected, {"1:5"}, ErrorKind::kBad, "UID EXPUNGE: Unknown command"},
      {"without the option, before login", false, At::kGreeted, {"1:5"}, ErrorKind::kBad, "Unknown command"},
      {"before login", true, At::kGreeted, {"1:5"}, ErrorKind::kBad, "not allowed before login"},
      {"no folder selected", true, At::kLoggedIn, {"1:5"}, ErrorKind::kBad, "No mailbox selected"},
      {"folder examined", true, At::kExamined, {"1:5"}, ErrorKind::kNo, "read-only"},
      {"malformed set", true, At::kSelected, {"1:x"}, ErrorKind::kBad, "Invalid messageset"},
      {"no set", true, At::kSelected, {}, ErrorKind::kBad, "Invalid arguments"},
      {"two sets", true, At::kSelected, {"1", "2"}, ErrorKind::kBad, "Invalid arguments"},
  };
  for (const Case& c : cases) {
    Options o = BaseOptions();
    o.uidplus = c.uidplus;
    // All five messages are flagged, so an expunge that went through in spite of the refusal would
    // show in the UIDs left.
    StartServer(o, {1, 2, 3, 4, 5});
    auto client = Connect(c.at != At::kGreeted);
    ASSERT_NE(client, nullptr);
    if (c.at == At::kExamined) {
      ASSERT_TRUE(client->Examine("Work").has_value());
    } else if (c.at == At::kSelected) {
      ASSERT_TRUE(client->Select("Work").has_value());
    }
    auto r = client->Execute(UidExpunge(c.args));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    EXPECT_THAT(r.error().message, HasSubstr(c.text)) << c.what;
    EXPECT_EQ(Uids(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5})) << c.what;
    // The refusal leaves the connection usable.
    EXPECT_TRUE(client->Noop().has_value()) << c.what;
  }
}

TEST_F(ServerTest, UidExpungeTakesInjectedFaults) {
  struct Case {
    std::string fault;
    std::optional<ErrorKind> kind;  // none: no fault, the command succeeds
    std::string text;
    std::vector<std::uint32_t> left;
  };
  // The set sent is 2:4 each time and matches the flagged messages exactly, so {1, 5} means that
  // the command ran. NO, BAD and a DROP without a number act before anything is removed.
  const Case cases[] = {
      {"UID EXPUNGE=NO:expunge refused", ErrorKind::kNo, "expunge refused", {1, 2, 3, 4, 5}},
      {"UID EXPUNGE 2:4=BAD:bad set", ErrorKind::kBad, "bad set", {1, 2, 3, 4, 5}},
      {"UID EXPUNGE 9=BAD:other set", std::nullopt, "", {1, 5}},  // the match misses: no fault
      {"UID EXPUNGE=DROP", ErrorKind::kConnection, "", {1, 2, 3, 4, 5}},
      // After one of its responses: the messages are gone, the reply is not.
      {"UID EXPUNGE=DROP:1", ErrorKind::kConnection, "", {1, 5}},
  };
  for (const Case& c : cases) {
    auto fault = ParseFault(c.fault);
    ASSERT_TRUE(fault.has_value()) << c.fault << ": " << fault.error();
    Options o = BaseOptions();
    o.uidplus = true;
    o.faults = {*fault};
    StartServer(o, {2, 3, 4});
    auto client = Connect(true);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->Select("Work").has_value());
    auto r = client->Execute(UidExpunge({"2:4"}));
    // A row without a kind is the control: its fault is configured, but the text "9" does not
    // occur in the command.
    if (!c.kind) {
      EXPECT_TRUE(r.has_value()) << c.fault << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.fault;
      EXPECT_EQ(r.error().kind, *c.kind) << c.fault;
      EXPECT_THAT(r.error().message, HasSubstr(c.text)) << c.fault;
    }
    EXPECT_EQ(Uids(), c.left) << c.fault;
    const std::string t = server_->Transcript();
    // The command is recorded even when a fault answers it or closes the connection.
    EXPECT_THAT(t, HasSubstr(" UID EXPUNGE 2:4\n")) << c.fault;
    // An empty optional equals neither kind, and a dropped connection has no completion line, so
    // only the NO and BAD rows are looked up.
    if (c.kind == ErrorKind::kNo || c.kind == ErrorKind::kBad) {
      EXPECT_THAT(t, HasSubstr((c.kind == ErrorKind::kNo ? " NO " : " BAD ") + c.text + "\n")) << c.fault;
    }
  }
}

// The zykora dialect types a folder as often as it is asked, also one that
// holds messages; CREATE leaves a new folder untyped.
TEST_F(ServerTest, ZykSetTypeRetypesFoldersWithMessages) {
  StartServer(BaseOptions());
  auto client = Connect(true);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Execute({"ZYKSTART", {imap::Arg::Atom("10.1.0"), imap::Arg::List({})}}).has_value());
  ASSERT_TRUE(client->Create("Neu").has_value());
  // Fetches the folders anew at each call, so a later call sees the new type. The folder is
  // returned by value because the list it comes from is a temporary.
  auto folder = [&](const std::string& name) {
    for (const auto& f : server_->Folders(kUser)) {
      if (f.name == name) return f;
    }
    ADD_FAILURE() << "no folder " << name;
    return StoredFolder{};
  };
  EXPECT_EQ(folder("Neu").ftype, "");
  EXPECT_EQ(folder("Work").ftype, "MAIL");
  // The folder is named by a list of owner and folder number, then comes the type: set_type(7,
  // "EVENTS") sends ZYKSETTYPE (12 7) EVENTS. The 12 comes from the description, which overrides
  // the default owner in Options.
  auto set_type = [&](std::uint32_t fuid, const std::string& type) {
    return client->Execute(
        {"ZYKSETTYPE",
         {imap::Arg::List({imap::Arg::Number(12), imap::Arg::Number(fuid)}), imap::Arg::Atom(type)}});
  };
  // "Work" (FUID 7, owner 12) holds five messages and is typed MAIL.
  ASSERT_TRUE(set_type(7, "EVENTS").has_value());
  EXPECT_EQ(folder("Work").ftype, "EVENTS");
  ASSERT_TRUE(set_type(7, "CONTACTS").has_value());
  EXPECT_EQ(folder("Work").ftype, "CONTACTS");
  // Changing the type leaves the messages and their UIDs as they were.
  EXPECT_EQ(Uids(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
}

// Starts kvr-testserver, reads the PORT line, talks to it, stops it with
// SIGTERM and expects a clean exit and a transcript file.
TEST(ProgramTest, ServesUntilTerminated) {
  std::string transcript = ::testing::TempDir() + "/kvr-testserver-transcript.txt";
  // The server appends to its transcript, so lines from an earlier run could otherwise satisfy the
  // checks at the end.
  std::remove(transcript.c_str());
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's standard output becomes the pipe, on which the parent waits for the port.
    dup2(out[1], 1);
    close(out[0]);
    // The password holds colons itself, so --user must split at the first one only. The list ends
    // in a null of pointer type because a variadic call does not convert a plain 0.
    execl(KVR_TESTSERVER_PROGRAM, KVR_TESTSERVER_PROGRAM, "--port", "0", "--dialect", "communigate",
          "--mailboxes", (kData + "/mailboxes.txt").c_str(), "--user", "u1@example.com:pw:with:colons",
          "--transcript", transcript.c_str(), "--fail", "CREATE=NO:no room", "--uidplus",
          static_cast<char*>(nullptr));
    // Reached only when the program could not be started. _exit ends the child at once, so it
    // neither goes on with the tests nor runs the parent's exit handlers.
    _exit(127);
  }
  // With the parent's copy of the write end closed, the read loop gets an end of file if the child
  // dies before it prints a line, instead of waiting on.
  close(out[1]);
  std::string first;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') first += ch;
  close(out[0]);
  // rfind with position 0 looks at the start only, so this is a prefix test. It also fails on an
  // empty line, as when the program did not start.
  ASSERT_EQ(first.rfind("PORT ", 0), 0u) << first;

  imap::ConnectOptions o;
  o.host = "127.0.0.1";
  // Skips the five characters of "PORT ", so "PORT 40123" gives "40123".
  o.port = first.substr(5);
  auto c = imap::Client::Connect(o);
  ASSERT_TRUE(c.has_value()) << c.error();
  ASSERT_TRUE((*c)->Login("u1@example.com", "pw:with:colons").has_value());
  EXPECT_TRUE((*c)->HasCapability("UIDPLUS"));
  auto create = (*c)->Create("X");
  ASSERT_FALSE(create.has_value());
  EXPECT_EQ(create.error().message, "no room");
  // In the communigate dialect the quoted class comes from class= and the bare one from
  // class-atom=. The kerio flags of the same folder must not appear.
  auto list = (*c)->Execute(imap::Command{
      "LIST",
      {imap::Arg::List({imap::Arg::Atom("CLASS")}), imap::Arg::String(""), imap::Arg::String("Contacts")}});
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->data.size(), 1u);
  EXPECT_EQ(list->data[0].ToString(),
            "* LIST (\\HasNoChildren (\"IPF.Contact\") (IPF.Task)) \"/\" \"Contacts\"");

  kill(pid, SIGTERM);
  std::optional<int> status = test::AwaitExit(pid, test::Deadline());
  // Done before the assertion can leave the test, so that no server process is left behind.
  if (!status) test::KillAndReap(pid);
  ASSERT_TRUE(status.has_value()) << "the server still ran " << test::kWaitBound.count()
                                  << " s after SIGTERM; killed";
  // Checked first because -1 is no wait status, and the macros below would read it as one.
  ASSERT_NE(*status, -1) << "the server is no child of this test";
  // A process ended by the signal itself does not count as exited, so the program has to catch
  // SIGTERM and return 0.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // Read after the exit, when the program writes no more to it.
  std::ifstream t(transcript);
  std::string text((std::istreambuf_iterator<char>(t)), {});
  // C1 is the first connection and A1 its first command. CREATE is A2, as HasCapability between
  // them sends nothing.
  EXPECT_THAT(text, HasSubstr("C1 A1 LOGIN \"u1@example.com\" ***\n"));
  EXPECT_THAT(text, HasSubstr("S1 A2 NO no room\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("pw:with")));
}

}  // namespace
}  // namespace kvr::testserver
