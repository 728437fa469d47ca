// Load against the in-process IMAP test server (target dialect).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "dumper/halt.h"
#include "dumper/load.h"
#include "dumper_support.h"
#include "support/folders.h"

namespace kvr::dumper {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace ::kvr::dumper::testing;
using namespace ::testing;

constexpr char kUser[] = "u1@example.com";
constexpr char kFolder[] = "Imported";
constexpr char kSkipTail[] = " - not a PIM item (CONTACTS, EVENTS, NOTES, TASKS)\n";

// An item with bytes that must survive unchanged: CR LF and bare LF lines,
// a NUL byte and a non-ASCII byte.
constexpr char kRawBytes[] = "Subject: raw\r\nX-Odd: a\0b\n\nbody \xe9\r\nend";
// The explicit length keeps the bytes after the embedded NUL, where a plain C string conversion
// would stop; the minus one drops the literal's own terminator.
const std::string kRawItem(kRawBytes, sizeof kRawBytes - 1);

class LoadTest : public ::testing::Test {
 protected:
  // Each test begins with a server without faults. A test that needs other options calls Start()
  // again, which replaces this server and its empty folder.
  void SetUp() override { Start({}); }

  void Start(testserver::Options options) {
    server_ = StartServer(testserver::Dialect::kZykora, "", {kUser}, std::move(options));
    ASSERT_TRUE(server_);
    ASSERT_TRUE(server_->AddFolder(kUser, testserver::ZykoraFolder(kFolder)).has_value());
  }

  // Each call builds its own session and clears the tally, but `out_` keeps growing, so a test
  // that loads more than once sees the output of all its loads together.
  Result<void> LoadDir(const fs::path& dir, const std::string& password = kPassword) {
    importer::Session p = SessionFor(*server_);
    tally_ = {};
    return LoadFiles(p, kUser, password, dir.string(), kFolder, out_, tally_);
  }

  // The raw bytes of the messages in the target folder, in the order the server returns them, so
  // that tests can check both content and append order.
  std::vector<std::string> Stored() const {
    std::vector<std::string> out;
    for (const auto& m : server_->Messages(kUser, kFolder)) out.push_back(m.data);
    return out;
  }

  std::unique_ptr<testserver::Server> server_;
  std::ostringstream out_;
  LoadTally tally_;
};

// Mixes names that pass the filter with near misses in letter case, number or prefix, to show that
// a refused name is reported and passed over without ending the load.
TEST_F(LoadTest, AppendsMatchingFilesInByteOrderAndSkipsTheRest) {
  ScratchDir dir;
  const std::map<std::string, std::string> files = {
      {"u1-CONTACTS2.eml", "Subject: two\r\n\r\nsecond by number\r\n"},
      {"u1-CONTACTS10.eml", "Subject: ten\r\n\r\nfirst by bytes\r\n"},
      {"u1-EVENTS3.eml", kRawItem},
      {"u1-notes1.eml", "x"},
      {"u1-NOTES.eml", "x"},
      {"u1-NOTES1.EML", "x"},
      {"NOTES1.eml", "x"},
      {"readme.txt", "x"},
  };
  for (const auto& [name, bytes] : files) WriteFile(dir.path() / name, bytes);

  auto done = LoadDir(dir.path());
  ASSERT_TRUE(done.has_value()) << done.error();

  // Skipped and imported names come in one common byte order. "N" sorts before "r" and "u",
  // "CONTACTS10" before "CONTACTS2" because "1" is below "2", "u1-NOTES.eml" before
  // "u1-NOTES1.EML" because "." is below "1", and lower-case "notes" last.
  EXPECT_EQ(out_.str(), std::string("Skipping: NOTES1.eml") + kSkipTail + "Skipping: readme.txt" + kSkipTail +
                            "Importing: u1-CONTACTS10.eml\n"
                            "Importing: u1-CONTACTS2.eml\n"
                            "Importing: u1-EVENTS3.eml\n"
                            "Skipping: u1-NOTES.eml" +
                            kSkipTail + "Skipping: u1-NOTES1.EML" + kSkipTail + "Skipping: u1-notes1.eml" +
                            kSkipTail);
  // Compares whole messages, so a changed line ending or a cut at the NUL byte in kRawItem would
  // fail here.
  EXPECT_THAT(Stored(), ElementsAre(files.at("u1-CONTACTS10.eml"), files.at("u1-CONTACTS2.eml"), kRawItem));
  // Names that are no item's are not counted.
  EXPECT_EQ(tally_.items, 3u);
  EXPECT_EQ(tally_.loaded, 3u);

  for (const auto& m : server_->Messages(kUser, kFolder)) {
    EXPECT_TRUE(m.flags.empty());
    // The internal date is the time of the load, not a date from the item.
    const int year = static_cast<int>(
        std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()))
            .year());
    EXPECT_THAT(m.internal_date,
                MatchesRegex("[0-9]{2}-[A-Z][a-z]{2}-[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [-+][0-9]{4}"));
    EXPECT_THAT(m.internal_date, HasSubstr(std::to_string(year)));
  }
  const std::string t = server_->Transcript();
  EXPECT_THAT(t, HasSubstr("LOGOUT"));
  EXPECT_THAT(t, Not(HasSubstr(kPassword)));
}

// A load does not look for items that are already in the folder. Two runs over two files leave
// four messages, the second pair after the first.
TEST_F(LoadTest, LoadingTwiceAppendsTwice) {
  ScratchDir dir;
  WriteFile(dir.path() / "u1-NOTES0.eml", "Subject: a\r\n\r\nA");
  WriteFile(dir.path() / "u1-TASKS1.eml", "Subject: b\r\n\r\nB");
  ASSERT_TRUE(LoadDir(dir.path()).has_value());
  ASSERT_TRUE(LoadDir(dir.path()).has_value());
  EXPECT_THAT(Stored(), ElementsAre("Subject: a\r\n\r\nA", "Subject: b\r\n\r\nB", "Subject: a\r\n\r\nA",
                                    "Subject: b\r\n\r\nB"));
}

// The login happens even when there is nothing to append, so wrong credentials show up with an
// empty directory as well.
TEST_F(LoadTest, EmptyDirectoryConnectsLogsInAndOut) {
  ScratchDir dir;
  ASSERT_TRUE(LoadDir(dir.path()).has_value());
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(Stored().empty());
  const std::string t = server_->Transcript();
  EXPECT_THAT(t, HasSubstr("LOGIN"));
  EXPECT_THAT(t, HasSubstr("LOGOUT"));
  EXPECT_THAT(t, Not(HasSubstr("APPEND")));
}

// The directory's name passes the item filter, so it is refused for its file type, with another
// message than a foreign name gets. The load goes on with the next entry.
TEST_F(LoadTest, WhatIsNotARegularFileIsSkipped) {
  ScratchDir dir;
  WriteFile(dir.path() / "u1-CONTACTS1.eml", "Subject: c\r\n\r\nC");
  fs::create_directory(dir.path() / "u1-NOTES2.eml");
  WriteFile(dir.path() / "u1-TASKS3.eml", "Subject: t\r\n\r\nT");

  ASSERT_TRUE(LoadDir(dir.path()).has_value());
  EXPECT_EQ(out_.str(),
            "Importing: u1-CONTACTS1.eml\nSkipping: u1-NOTES2.eml - not a regular file\n"
            "Importing: u1-TASKS3.eml\n");
  EXPECT_THAT(Stored(), ElementsAre("Subject: c\r\n\r\nC", "Subject: t\r\n\r\nT"));
  // Unlike a name that fails the filter, this entry counts as an item: three items, two loaded,
  // and the summary below derives "1 not loaded" from the difference.
  EXPECT_EQ(tally_.items, 3u);
  EXPECT_EQ(tally_.loaded, 2u);
  EXPECT_EQ(LoadSummaryText(tally_, kFolder, 2.0),
            std::string("Load summary: 3 item files: 2 loaded, 1 not loaded (into ") + kFolder + "), 2.0 s");
}

TEST_F(LoadTest, RefusedAppendStopsWithTheFolderAndTheServerText) {
  testserver::Options options;
  // Only the second APPEND is answered with NO, so the first file is stored and the third is never
  // tried.
  options.faults.push_back(*testserver::ParseFault("APPEND#2=NO:quota exceeded"));
  Start(options);
  ScratchDir dir;
  for (const char* name : {"u1-NOTES0.eml", "u1-NOTES1.eml", "u1-NOTES2.eml"}) {
    WriteFile(dir.path() / name, std::string("Subject: ") + name + "\r\n\r\nx");
  }
  auto done = LoadDir(dir.path());
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(),
            (Error{"Unable to write to the target IMAP folder Imported: quota exceeded", kStop}));
  // A file is announced before its APPEND is sent, so the refused one is listed although it is not
  // stored. The third has no line at all.
  EXPECT_EQ(out_.str(), "Importing: u1-NOTES0.eml\nImporting: u1-NOTES1.eml\n");
  EXPECT_EQ(Stored().size(), 1u);
  // The file after the failure counts as not loaded too.
  EXPECT_EQ(tally_.items, 3u);
  EXPECT_EQ(tally_.loaded, 1u);
}

// Both paths are refused with kBadDirectory, and only the text tells a missing path from one that
// is a plain file.
TEST_F(LoadTest, BadSourceDirectoryStopsBeforeConnecting) {
  ScratchDir dir;
  WriteFile(dir.path() / "plain-file", "x");
  struct Case {
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {(dir.path() / "missing").string(),
       "The source directory " + (dir.path() / "missing").string() + " is not accessible"},
      {(dir.path() / "plain-file").string(),
       "The source directory " + (dir.path() / "plain-file").string() + " is not a directory"},
  };
  for (const Case& c : cases) {
    importer::Session p = SessionFor(*server_);
    auto done = LoadFiles(p, kUser, kPassword, c.path, kFolder, out_, tally_);
    ASSERT_FALSE(done.has_value()) << c.path;
    EXPECT_EQ(done.error(), (Error{c.text, kBadDirectory}));
  }
  // Checked after both cases: the directory is examined before any connection is made, so a bad
  // path costs no login.
  EXPECT_EQ(server_->Connections(), 0u);
}

// Covers two ways to fail before the first append, told apart by error kind: a refused login gives
// kInternal, an unreachable server kFatal.
TEST_F(LoadTest, RefusedLoginAndUnreachableTargetEndTheLoad) {
  ScratchDir dir;
  WriteFile(dir.path() / "u1-NOTES0.eml", "Subject: a\r\n\r\nA");
  auto refused = LoadDir(dir.path(), "wrong-password-77");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, kInternal);
  EXPECT_THAT(refused.error().message, StartsWith("[u1@example.com] Zykora login failed: "));
  // The error may carry the user name but must not repeat the password that was tried.
  EXPECT_THAT(refused.error().message, Not(HasSubstr("wrong-password-77")));
  EXPECT_TRUE(Stored().empty());

  // The port has to be read before the server is destroyed; afterwards the load is pointed at a
  // port its server has left.
  const std::uint16_t port = server_->port();
  server_.reset();
  // Only the target side is configured, since a load does not need a source server.
  config::Configuration c;
  c.Set("ZykoraIMAP.Server.address", std::string("127.0.0.1"));
  c.Set("ZykoraIMAP.Server.port", std::int64_t{port});
  importer::Session gone = importer::Session(importer::Settings::From(c));
  auto unreachable = LoadFiles(gone, kUser, kPassword, dir.path().string(), kFolder, out_, tally_);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().kind, kFatal);
  EXPECT_THAT(unreachable.error().message, StartsWith("Could not connect to the target server: "));
  // `out_` covers both attempts. The directory holds a valid item, so an empty output shows that
  // no file is announced before the login has succeeded.
  EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace kvr::dumper
