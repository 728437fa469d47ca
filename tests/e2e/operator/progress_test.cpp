// The progress line through the kvr binary: drawn on a terminal (a pseudo
// terminal from script(1)) in one-time and dump modes, never in a log file,
// never when standard output is a file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace kvr::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Logs(const fs::path& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file() && e.path().string().find("/log/") != std::string::npos)
      all += ReadFile(e.path());
  }
  return all;
}

// Runs `args` with standard output on a pseudo terminal; what the terminal
// showed comes back as out.
testserver::ProgramResult OnTerminal(const fs::path& work, const std::vector<std::string>& args) {
  std::string command = "'" + std::string(KVR_BINARY) + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  command += " -w '" + work.string() + "'";
  return testserver::RunProgram({"/usr/bin/script", "-qec", command, "/dev/null"}, work, work);
}

class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    Mailboxes m("kerio");
    m.Folder("Contacts", "CONTACTS").Folder("Notes", "NOTES");
    m.Fixture("Contacts", "contact-alice.eml")
        .Fixture("Contacts", "contact-bob.eml")
        .Fixture("Notes", "note-kerio.eml");
    src_ = std::make_unique<ServerProcess>(tmp_.path(), "src", "kerio", m.Write(tmp_.path(), "src"));
    dst_ = std::make_unique<ServerProcess>(tmp_.path(), "dst", "zykora",
                                           Mailboxes("zykora").Write(tmp_.path(), "dst"));
    ASSERT_TRUE(src_->ok() && dst_->ok());
  }
  std::vector<std::string> Account() const {
    return {"-s", src_->Uri(), "-d", dst_->Uri(), "-l", "INFO", "-u", kUser, "-p", kPass};
  }
  TempDir tmp_;
  std::unique_ptr<ServerProcess> src_, dst_;
};

TEST_F(Progress, OnlyOnATerminalNeverInLogs) {
  const fs::path plain = tmp_.path() / "plain";
  KvrResult r = MigrateOnce(plain, *src_, *dst_);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string& text : {r.out, r.err, Logs(plain)}) {
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_THAT(text, Not(HasSubstr("2/2 items")));
  }

  const fs::path tty = tmp_.path() / "tty";
  fs::create_directories(tty);
  std::vector<std::string> args = {"-o"};
  for (const auto& a : Account()) args.push_back(a);
  auto shown = OnTerminal(tty, args);
  ASSERT_EQ(shown.status, 0) << shown.out << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("\rContacts: 2/2 items"));
  EXPECT_THAT(shown.out, HasSubstr("\rNotes: 1/1 items"));
  // Wiped at the folder's end.
  EXPECT_THAT(shown.out, HasSubstr("\r" + std::string(std::string("Contacts: 2/2 items").size(), ' ')));
  EXPECT_THAT(Logs(tty), Not(HasSubstr("2/2 items")));
  EXPECT_EQ(Logs(tty).find('\r'), std::string::npos);
  EXPECT_THAT(Logs(tty), HasSubstr("Import CONTACTS:  Done (0/2)"));  // the rerun: all unchanged

  const fs::path dump = tmp_.path() / "dump";
  fs::create_directories(dump);
  auto dumped = OnTerminal(
      dump, {"--dump", "-s", src_->Uri(), "-d", dst_->Uri(), "-l", "INFO", "-u", kUser, "-p", kPass});
  ASSERT_EQ(dumped.status, 0) << dumped.out << dumped.err;
  EXPECT_THAT(dumped.out, HasSubstr("\rContacts: 2/2 items"));
  EXPECT_THAT(Logs(dump), Not(HasSubstr("2/2 items")));
}

}  // namespace
}  // namespace kvr::e2e
