// Passwords off the command line: --passfile and "-p -" through the kvr
// binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace kvr::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checks the ways to hand kvr a password without writing it among its arguments. Each test takes
// the common server arguments, adds its own password source and runs the binary against a fresh
// pair of servers. Accepted passwords are proved by the one contact arriving on the target,
// refused ones by the error text and by the absence of a LOGIN there.
class Passwords : public ::testing::Test {
 protected:
  void SetUp() override {
    Mailboxes m("kerio");
    m.Folder("Contacts", "CONTACTS").Fixture("Contacts", "contact-alice.eml");
    src_ = std::make_unique<ServerProcess>(tmp_.path(), "src", "kerio", m.Write(tmp_.path(), "src"));
    dst_ = std::make_unique<ServerProcess>(tmp_.path(), "dst", "zykora",
                                           Mailboxes("zykora").Write(tmp_.path(), "dst"));
    ASSERT_TRUE(src_->ok() && dst_->ok());
  }
  // Holds no password option on purpose: each test appends its own. The URIs come from the running
  // servers, so SetUp must have finished.
  std::vector<std::string> Servers() const {
    return {"-o", "-s", src_->Uri(), "-d", dst_->Uri(), "-l", "INFO", "-u", kUser};
  }
  fs::path PassFile(const std::string& name, fs::perms mode) {
    const fs::path p = tmp_.path() / name;
    WriteFile(p, std::string(kPass) + "\n");
    fs::permissions(p, mode);
    return p;
  }

  TempDir tmp_;
  std::unique_ptr<ServerProcess> src_, dst_;
};

TEST_F(Passwords, PrivatePassFileMigrates) {
  std::vector<std::string> args = Servers();
  args.insert(args.end(),
              {"--passfile", PassFile("pw", fs::perms::owner_read | fs::perms::owner_write).string()});
  KvrResult r = RunKvr(tmp_.path() / "work", args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(TargetItems(dst_->port(), "Contacts").size(), 1u);
}

TEST_F(Passwords, PassFileOthersCanReadIsRefused) {
  // Modes 0440 and 0404 test the group bit and the bit for others separately, so a check of just
  // one of them would fail here.
  for (fs::perms mode :
       {fs::perms::owner_read | fs::perms::group_read, fs::perms::owner_read | fs::perms::others_read}) {
    const fs::path file = PassFile("open", mode);
    std::vector<std::string> args = Servers();
    args.insert(args.end(), {"--passfile", file.string()});
    KvrResult r = RunKvr(tmp_.path() / "work", args);
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.out + r.err,
                HasSubstr("The password file " + file.string() + " can be read by its group or other users"));
    EXPECT_THAT(r.err + r.out + r.info + r.error, Not(HasSubstr(kPass)));
    EXPECT_TRUE(Lines(dst_->Transcript(), " LOGIN ").empty());
    // The file has no write permission for its owner, so writing the next mode's file over it
    // could fail.
    fs::remove(file);
  }
}

TEST_F(Passwords, PasswordFromAPipe) {
  const fs::path work = tmp_.path() / "work";
  fs::create_directories(work);
  // The shell expands the variable, so the password stands in the environment and the pipe but not
  // in the command text.
  std::string command = "printf '%s\\n' \"$KVR_TEST_PW\" | '" + std::string(KVR_BINARY) + "'";
  // Single quotes keep the shell from interpreting the arguments; this holds as long as none
  // contains a single quote itself.
  for (const std::string& a : Servers()) command += " '" + a + "'";
  command += " -p - -w '" + work.string() + "'";
  auto run = testserver::RunProgram({"/bin/sh", "-c", command}, work, work, {{"KVR_TEST_PW", kPass}});
  // A pipeline's status is that of its last command, so this is kvr's own.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(TargetItems(dst_->port(), "Contacts").size(), 1u);
  std::string logs;
  // The binary is started without RunKvr here, so the test gathers the log files itself.
  for (const auto& e : fs::directory_iterator(work / "log")) logs += ReadFile(e.path());
  EXPECT_THAT(logs, HasSubstr("Import CONTACTS:  Done (1/1)"));
  EXPECT_THAT(logs + run.out + run.err, Not(HasSubstr(kPass)));
}

}  // namespace
}  // namespace kvr::e2e
