// The test server's own inputs (description files, fault specifications)
// and the kvr-testserver program's command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "imap/client.h"
#include "support/test_server.h"

namespace kvr::testserver {
namespace {

using ::testing::HasSubstr;

const std::string kData = KVR_TEST_DATA_DIR;

TEST(DescriptionTest, LoadsFoldersAndMessages) {
  auto set = LoadDescription(kData + "/mailboxes.txt");
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(set->delimiter, "/");
  ASSERT_EQ(set->folders.size(), 6u);
  const FolderSpec& contacts = set->folders[1];
  EXPECT_EQ(contacts.name, "Contacts");
  EXPECT_EQ(contacts.flags, (std::vector<std::string>{"\\Keriocontact", "\\Keriotodo"}));
  EXPECT_EQ(contacts.classes, std::vector<std::string>{"IPF.Contact"});
  EXPECT_EQ(contacts.atom_classes, std::vector<std::string>{"IPF.Task"});
  EXPECT_EQ(contacts.fuid, 6u);
  EXPECT_EQ(contacts.ftype, "CONTACTS");
  EXPECT_EQ(set->folders[5].name,
            "Kalender/\xc3\x9c"
            "bersicht");
  ASSERT_EQ(set->messages.size(), 3u);
  EXPECT_EQ(set->messages[0].internal_date, "05-Mar-2024 10:11:12 +0100");
  EXPECT_EQ(set->messages[0].flags, std::vector<std::string>{"\\Seen"});
  std::ifstream m1(kData + "/m1.eml", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(m1)), {});
  EXPECT_EQ(set->messages[0].data, bytes);
}

TEST(DescriptionTest, ReportsTheBadLine) {
  struct Case {
    std::string text;
    std::string error;
  };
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
    std::ofstream(path) << c.text;
    auto r = LoadDescription(path);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_THAT(r.error().message, HasSubstr(c.error));
  }
  EXPECT_FALSE(LoadDescription(path + ".none").has_value());
}

TEST(FaultTest, ParsesSpecifications) {
  struct Case {
    std::string fault_text;
    std::string command, match;
    int occurrence;
    std::string reply, text;
  };
  const Case cases[] = {
      {"APPEND=NO", "APPEND", "", 0, "NO", "Injected failure"},
      {"select Work=BAD:gone away", "SELECT", "Work", 0, "BAD", "gone away"},
      {"UID SEARCH#2=NO", "UID SEARCH", "", 2, "NO", "Injected failure"},
      {"UID STORE 5 +FLAGS=NO:x=y", "UID STORE", "5 +FLAGS", 0, "NO", "x=y"},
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
  for (const char* bad : {"APPEND", "APPEND=OK", "=NO", "FETCH#x=NO"})
    EXPECT_FALSE(ParseFault(bad).has_value()) << bad;
  EXPECT_FALSE(ParseDialect("dovecot").has_value());
}

// Starts kvr-testserver, reads the PORT line, talks to it, stops it with
// SIGTERM and expects a clean exit and a transcript file.
TEST(ProgramTest, ServesUntilTerminated) {
  std::string transcript = ::testing::TempDir() + "/kvr-testserver-transcript.txt";
  std::remove(transcript.c_str());
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(KVR_TESTSERVER_PROGRAM, KVR_TESTSERVER_PROGRAM, "--port", "0", "--dialect", "communigate",
          "--mailboxes", (kData + "/mailboxes.txt").c_str(), "--user", "u1@example.com:pw:with:colons",
          "--transcript", transcript.c_str(), "--fail", "CREATE=NO:no room", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string first;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') first += ch;
  close(out[0]);
  ASSERT_EQ(first.rfind("PORT ", 0), 0u) << first;

  imap::ConnectOptions o;
  o.host = "127.0.0.1";
  o.port = first.substr(5);
  auto c = imap::Client::Connect(o);
  ASSERT_TRUE(c.has_value()) << c.error();
  ASSERT_TRUE((*c)->Login("u1@example.com", "pw:with:colons").has_value());
  auto create = (*c)->Create("X");
  ASSERT_FALSE(create.has_value());
  EXPECT_EQ(create.error().message, "no room");
  auto list = (*c)->Execute(imap::Command{
      "LIST",
      {imap::Arg::List({imap::Arg::Atom("CLASS")}), imap::Arg::String(""), imap::Arg::String("Contacts")}});
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->data.size(), 1u);
  EXPECT_EQ(list->data[0].ToString(),
            "* LIST (\\HasNoChildren (\"IPF.Contact\") (IPF.Task)) \"/\" \"Contacts\"");

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream t(transcript);
  std::string text((std::istreambuf_iterator<char>(t)), {});
  EXPECT_THAT(text, HasSubstr("C1 A1 LOGIN \"u1@example.com\" ***\n"));
  EXPECT_THAT(text, HasSubstr("S1 A2 NO no room\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("pw:with")));
}

}  // namespace
}  // namespace kvr::testserver
