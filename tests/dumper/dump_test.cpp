// Dump against the in-process IMAP test server in both source dialects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "dumper/dump.h"
#include "dumper/halt.h"
#include "dumper/load.h"
#include "dumper_support.h"
#include "imap/client.h"
#include "logger/logger.h"

namespace kvr::dumper {
namespace {

using namespace ::kvr::dumper::testing;
using namespace ::testing;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

constexpr char kUser[] = "u1";

// The files a dump of the fixture must write, and the fixture each one must
// equal byte for byte (the single-part items re-serialise to their own
// bytes; the multipart one is re-serialised).
const std::map<std::string, std::string>& ExpectedFiles() {
  // One counter runs through all groups, so contacts go on at 2 after notes 0 and 1. An item that
  // cannot be decoded still takes its number, which leaves the gap at 3.
  static const std::map<std::string, std::string> files = {
      {"u1-NOTES0.eml", "items/note1.eml"},
      {"u1-NOTES1.eml", "items/note2.eml"},
      {"u1-CONTACTS2.eml", "items/contact1.eml"},
      // 3: the contact without a Content-Type uses up its number.
      {"u1-CONTACTS4.eml", "items/contact2.eml"},
      {"u1-CONTACTS5.eml", "expected/multipart.eml"},
      {"u1-TASKS6.eml", "items/task1.eml"},
      {"u1-EVENTS7.eml", "items/event1.eml"},
  };
  return files;
}

// One source dialect with the mailbox fixture that its server is loaded from. The label becomes
// part of the test's name, so it has to stay alphanumeric.
struct DialectCase {
  std::string label;
  testserver::Dialect dialect;
  std::string mailboxes;
  bool flag_updates;  // every FETCH starts with a response without BODY[]
};

class DumpDialectTest : public ::testing::TestWithParam<DialectCase> {};

TEST_P(DumpDialectTest, WritesEveryItemNumberedAcrossGroups) {
  const DialectCase& c = GetParam();
  testserver::Options options;
  options.flag_update_in_fetch = c.flag_updates;
  // The server answers NO when this one folder is opened. The dump must log that and go on with
  // the others.
  options.faults.push_back(*testserver::ParseFault("EXAMINE Broken=NO:no access"));
  auto server = StartServer(c.dialect, c.mailboxes, {kUser}, options);
  ASSERT_TRUE(server);
  // The dump directory is created in the current directory, so the test moves into an empty one,
  // where it can later count exactly one entry.
  ScratchDir cwd(/*enter=*/true);
  // The log is shared by the tests of a process and may already hold these lines from the other
  // dialect's run. Counts are therefore taken before the dump and compared afterwards.
  const std::size_t empty_before = LogCount("Start importing folder Empty (0) messages) ...");
  const std::size_t broken_before = LogCount("Cannot select folder Broken from source server");
  const std::size_t decode_before = LogCount("Failed to decode message in folder Contacts, rsp is: ");
  const std::size_t flags_before =
      LogCount("Ignoring response not containing BODY for UID: 1 - it's probably a Flag update");

  importer::Session p = SessionFor(*server);
  DumpState state;
  std::ostringstream console;
  auto done = DumpUser(p, nullptr, kUser, kPassword, state, console);
  ASSERT_TRUE(done.has_value()) << done.error();

  // One directory, named from the clock, in the current directory.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(cwd.path())) entries.push_back(e.path().filename().string());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(entries[0], MatchesRegex("dump_[0-9]{14}"));
  EXPECT_EQ(entries[0], state.dirname);
  // Seven files and the one contact that could not be decoded.
  EXPECT_EQ(state.item_count, 8u);

  const auto files = FilesUnder(cwd.path() / state.dirname);
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files) names.push_back(name);
  std::vector<std::string> expected_names;
  for (const auto& [name, fixture] : ExpectedFiles()) expected_names.push_back(name);
  // Compares the whole set of names, so a surplus file fails as well as a missing one. The loop
  // below can then pass over missing files, which are already reported here.
  EXPECT_THAT(names, UnorderedElementsAreArray(expected_names));
  for (const auto& [name, fixture] : ExpectedFiles()) {
    auto it = files.find(name);
    if (it == files.end()) continue;
    EXPECT_EQ(it->second, ReadFile(Data(fixture))) << name << " differs from " << fixture;
    // Ties the two halves together: a name that the dump writes must be one that the loader picks
    // up.
    EXPECT_TRUE(IsItemFileName(name)) << name << " would not be loaded";
  }

  EXPECT_THAT(console.str(), ContainsRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Connected "
                                           "successfully to Source server\n"));
  EXPECT_THAT(console.str(), HasSubstr(" Output to: " + state.dirname + "\n"));
  EXPECT_GT(LogCount("Start importing folder Empty (0) messages) ..."), empty_before);
  EXPECT_GT(LogCount("Cannot select folder Broken from source server"), broken_before);
  EXPECT_GT(LogCount("Failed to decode message in folder Contacts, rsp is: "), decode_before);
  if (c.flag_updates) {
    EXPECT_GT(LogCount("Ignoring response not containing BODY for UID: 1 - it's probably a Flag update"),
              flags_before);
  }

  // Read-only selection only, every PIM folder fetched, the session closed.
  const std::string t = server->Transcript();
  // FETCH of BODY[] without PEEK would mark messages as seen in a folder opened with SELECT.
  // EXAMINE opens it read-only, so the source keeps its flags.
  EXPECT_THAT(t, Not(HasSubstr(" SELECT ")));
  EXPECT_THAT(t, HasSubstr("EXAMINE \"Notes\""));
  EXPECT_THAT(t, HasSubstr("FETCH 1:* (UID BODY[])"));
  EXPECT_THAT(t, Not(HasSubstr("INBOX")));
  EXPECT_THAT(t, HasSubstr(" LOGOUT"));
  EXPECT_THAT(t, Not(HasSubstr(kPassword)));
  // Nothing is ever written to the source.
  EXPECT_THAT(t, Not(HasSubstr("APPEND")));
}

INSTANTIATE_TEST_SUITE_P(
    BothSources, DumpDialectTest,
    ::testing::Values(DialectCase{"kerio", testserver::Dialect::kKerio, "kerio.txt", false},
                      DialectCase{"communigate", testserver::Dialect::kCommunigate, "communigate.txt", true}),
    [](const ::testing::TestParamInfo<DialectCase>& info) { return info.param.label; });

// A connected, logged-in session on the fixture, for DumpFolder.
class DumpFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = StartServer(testserver::Dialect::kKerio, "kerio.txt", {kUser});
    ASSERT_TRUE(server_);
    p_ = SessionFor(*server_);
    ASSERT_TRUE(p_.source().Connect(p_.settings().idle_timeout, p_.settings().max_item_bytes).has_value());
    auto login = p_.source().client->client().Login(kUser, kPassword);
    ASSERT_TRUE(login.has_value()) << login.error();
  }
  // Runs even when an ASSERT has ended SetUp early, so there may be no client yet.
  void TearDown() override {
    if (p_.source().client) (void)p_.source().client->client().Logout();
  }

  // Fields other than the name keep their defaults; a test that needs more, such as skip_import,
  // sets it on the returned copy.
  static parsers::Folder FolderNamed(std::string name) {
    parsers::Folder f;
    f.name = std::move(name);
    return f;
  }

  // Declared before the session so that it is destroyed after it: members go in reverse order, and
  // the session's connection closes while the server still exists.
  std::unique_ptr<testserver::Server> server_;
  // Starts with default settings and is replaced in SetUp, since a usable session needs the
  // running server.
  importer::Session p_{importer::Settings{}};
};

TEST_F(DumpFolderTest, FailedWriteIsReportedAndTheDumpGoesOn) {
  ScratchDir dir;
  DumpState state{dir.path().string(), 0};
  // A directory holds the first file's name: the written file cannot be
  // put in its place.
  const fs::path first = dir.path() / "u1-NOTES0.eml";
  // A directory in the way makes the write fail for root too, which a missing write permission
  // would not.
  fs::create_directory(first);
  const std::string report = "Cannot write the dump file " + first.string() + ": ";
  const std::size_t before = LogCount(report);

  DumpFolder(state, p_, nullptr, FolderNamed("Notes"), "NOTES", kUser);

  EXPECT_GT(LogCount(report), before) << LogText();
  // The failed note has used up number 0, so the second one is still written as NOTES1.
  EXPECT_EQ(state.item_count, 2u);
  EXPECT_EQ(ReadFile(dir.path() / "u1-NOTES1.eml"), ReadFile(Data("items/note2.eml")));
  // Nothing half-written is left beside them.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  // The blocking directory and the one good file; a leftover temporary file would be a third
  // entry.
  EXPECT_EQ(entries, 2u);
}

TEST_F(DumpFolderTest, FileThatCannotBeCreatedRaisesAfterTheFetch) {
  ScratchDir dir;
  // DumpFolder does not create the directory itself. The counter starts at 5 to show that the file
  // name in the message is built from the state passed in.
  DumpState state{(dir.path() / "missing").string(), 5};
  try {
    DumpFolder(state, p_, nullptr, FolderNamed("Contacts"), "CONTACTS", kUser);
    ADD_FAILURE() << "no failure raised";
  } catch (const logger::Failure& failure) {
    EXPECT_STREQ(
        failure.what(),
        ("Cannot create the dump file: " + (dir.path() / "missing/u1-CONTACTS5.eml").string()).c_str());
  }
  // The FETCH was read to its end: the connection still serves commands.
  auto selected = p_.source().client->client().Examine("Notes");
  // Unread parts of the FETCH would still be on the connection and get in the way of this command.
  // The two messages are the two notes of the fixture.
  ASSERT_TRUE(selected.has_value()) << selected.error();
  EXPECT_EQ(selected->exists, 2u);
}

TEST_F(DumpFolderTest, SkippedFolderIsNotOpened) {
  ScratchDir dir;
  DumpState state{dir.path().string(), 3};
  parsers::Folder notes = FolderNamed("Notes");
  // The folder is held back by this flag alone. The counter stays at 3, and the transcript shows
  // no EXAMINE although SetUp has already logged in.
  notes.skip_import = true;
  const std::size_t before = LogCount("Skip import folder Notes");
  DumpFolder(state, p_, nullptr, notes, "NOTES", kUser);
  EXPECT_GT(LogCount("Skip import folder Notes"), before);
  EXPECT_EQ(state.item_count, 3u);
  EXPECT_TRUE(FilesUnder(dir.path()).empty());
  EXPECT_THAT(server_->Transcript(), Not(HasSubstr("EXAMINE")));
}

TEST(DumpUserTest, UserNameWithPathPartsIsRefusedBeforeConnecting) {
  // The server knows the first two names as accounts, so the refusal has to come from the check of
  // the name and not from a failed login.
  auto server = StartServer(testserver::Dialect::kKerio, "kerio.txt", {"../evil", "a/b"});
  ASSERT_TRUE(server);
  ScratchDir cwd(/*enter=*/true);
  // Gives "a/b" a place where a file could land. Without it, the missing directory alone might
  // keep the file from being written.
  fs::create_directory(cwd.path() / "a");
  for (const std::string user : {"../evil", "a/b", ".."}) {
    importer::Session p = SessionFor(*server);
    DumpState state;
    std::ostringstream console;
    auto done = DumpUser(p, nullptr, user, kPassword, state, console);
    ASSERT_FALSE(done.has_value()) << user;
    EXPECT_EQ(done.error().kind, kRefused);
    EXPECT_THAT(done.error().message, HasSubstr("Cannot dump user " + user + ":"));
    EXPECT_GT(LogCount("Cannot dump user " + user + ":"), 0u);
    // Even the line about a successful connection is absent, which fits the zero connections
    // counted below.
    EXPECT_EQ(console.str(), "");
  }
  EXPECT_EQ(server->Connections(), 0u);
  // Neither a dump directory nor a file beside or below it.
  EXPECT_TRUE(FilesUnder(cwd.path()).empty());
  // The one entry is the directory "a" made above. Entries are counted here because the list of
  // files would not show an empty dump directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(cwd.path()), fs::directory_iterator()), 1);
}

TEST(DumpUserTest, FailuresCarryTheirTextsAndHowTheyEnd) {
  auto server = StartServer(testserver::Dialect::kKerio, "kerio.txt", {kUser});
  ASSERT_TRUE(server);
  ScratchDir cwd(/*enter=*/true);
  std::ostringstream console;
  DumpState state;

  // Login refused: the raised failure, without the password.
  importer::Session wrong = SessionFor(*server);
  // A refused login ends as kInternal, whereas the two failures below, no folder list and no
  // connection, end as kFatal.
  auto refused = DumpUser(wrong, nullptr, kUser, "not-the-password", state, console);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, kInternal);
  EXPECT_THAT(refused.error().message, StartsWith("[u1] Source login failed: "));
  EXPECT_THAT(refused.error().message, Not(HasSubstr("not-the-password")));

  // Folders that cannot be listed.
  testserver::Options options;
  options.faults.push_back(*testserver::ParseFault("LIST=NO:listing off"));
  auto no_list = StartServer(testserver::Dialect::kKerio, "kerio.txt", {kUser}, options);
  importer::Session p = SessionFor(*no_list);
  auto unlisted = DumpUser(p, nullptr, kUser, kPassword, state, console);
  ASSERT_FALSE(unlisted.has_value());
  // Compares text and kind together, so the server's own words must follow the prefix unchanged.
  EXPECT_EQ(unlisted.error(), (Error{"Cannot get the source server folders: listing off", kFatal}));
  // The session is closed properly even though the listing failed after the login.
  EXPECT_THAT(no_list->Transcript(), HasSubstr(" LOGOUT"));

  // Nobody listening.
  const std::uint16_t port = server->port();
  server.reset();
  config::Configuration c;
  c.Set("SourceIMAP.Server.address", std::string("127.0.0.1"));
  c.Set("SourceIMAP.Server.port", std::int64_t{port});
  importer::Session gone = importer::Session(importer::Settings::From(c));
  auto unreachable = DumpUser(gone, nullptr, kUser, kPassword, state, console);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().kind, kFatal);
  EXPECT_THAT(unreachable.error().message, StartsWith("Could not connect to source server: "));
  // None of these got as far as the dump directory.
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}

}  // namespace
}  // namespace kvr::dumper
