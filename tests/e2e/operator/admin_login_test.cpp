// Admin (proxy) login through the kvr binary: each server logs in as its
// admin acting for the user, and the user needs no password.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace kvr::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs kvr between a source and a target server that are started afresh for each test, then judges
// the run by exit status, log text, server transcripts and the items found on the target. A test
// first writes the password files and a TOML configuration that points at the running servers'
// ports, so the servers have to be up before the configuration is built. The tests cover admins on
// both sides, an admin on the target only, and setups that must fail. The secret of an admin must
// not turn up in what kvr prints or, in the migration with two admins, in its files.
constexpr char kSourceAdmin[] = "src-admin";
constexpr char kSourceSecret[] = "src-Adm1n-secret";
// The two sides have different names and secrets, so credentials sent to the wrong side would not
// match what that server was started with.
constexpr char kTargetAdmin[] = "zyk-admin";
constexpr char kTargetSecret[] = "zyk-Adm1n-secret";

class AdminLogin : public ::testing::Test {
 protected:
  // The source offers SASL-IR (the login goes in one line); the target does
  // not (the response waits for its continuation).
  void SetUp() override {
    // The source holds a single contact, which is why the tests expect exactly one item in the
    // target's Contacts.
    Mailboxes m("kerio");
    m.Folder("Contacts", "CONTACTS").Fixture("Contacts", "contact-alice.eml");
    src_ = std::make_unique<ServerProcess>(
        tmp_.path(), "src", "kerio", m.Write(tmp_.path(), "src"),
        std::vector<std::string>{"--admin", std::string(kSourceAdmin) + ":" + kSourceSecret, "--sasl-ir"});
    dst_ = std::make_unique<ServerProcess>(
        tmp_.path(), "dst", "zykora", Mailboxes("zykora").Write(tmp_.path(), "dst"),
        std::vector<std::string>{"--admin", std::string(kTargetAdmin) + ":" + kTargetSecret});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test uses the port of a
    // server that did not start.
    ASSERT_TRUE(src_->ok() && dst_->ok());
  }

  // Writes the password with a trailing newline, which kvr must drop for the login to match, then
  // sets the mode explicitly so that the umask has no say in it. The default is 0600; other modes
  // are for the refusal case.
  fs::path Secret(const std::string& name, const std::string& password,
                  fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    const fs::path p = tmp_.path() / name;
    WriteFile(p, password + "\n");
    fs::permissions(p, mode);
    return p;
  }

  // A configuration with an admin on the sides given and `extra` appended.
  fs::path Config(bool source_admin, bool target_admin, const std::string& extra = "") {
    // A side without an admin contributes an empty string and no password file, because Secret()
    // runs only in the branch taken.
    const std::string source = source_admin ? std::string("admin_user = \"") + kSourceAdmin +
                                                  "\"\nadmin_passfile = \"" +
                                                  Secret("src.pw", kSourceSecret).string() + "\"\n"
                                            : "";
    const std::string target = target_admin ? std::string("admin_user = \"") + kTargetAdmin +
                                                  "\"\nadmin_passfile = \"" +
                                                  Secret("dst.pw", kTargetSecret).string() + "\"\n"
                                            : "";
    // Each call writes the same admin.toml, so a configuration has to be used before the next call
    // replaces it.
    const fs::path conf = tmp_.path() / "admin.toml";
    // `extra` follows the [Migrate] lines directly: bare keys would join that table, while
    // "[Network]\npipeline = false\n" opens its own.
    WriteFile(conf, ServersConfig(src_->port(), dst_->port(), "[Migrate]\ncontacts = true\n" + extra, source,
                                  target));
    return conf;
  }

  // Everything kvr wrote in `work` (logs, reports, queue file) and printed.
  static std::string Everything(const fs::path& work, const KvrResult& r) {
    std::string all = r.out + r.err;
    // The iterator throws if `work` does not exist, so this is called after a run has used the
    // directory.
    for (const auto& e : fs::recursive_directory_iterator(work)) {
      if (e.is_regular_file()) all += ReadFile(e.path());
    }
    return all;
  }

  TempDir tmp_;
  std::unique_ptr<ServerProcess> src_, dst_;
};

// Runs the same migration twice against the same two servers, first pipelined and then serially.
// No -p is given, so success depends on the admin logins alone.
TEST_F(AdminLogin, BothSidesMigrateAUserWithoutPasswordInBothProtocols) {
  for (bool pipeline : {true, false}) {
    SCOPED_TRACE(pipeline ? "pipelined" : "one command at a time");
    // Each pass has its own working directory, so the second cannot lean on files the first left
    // there, and the search for secrets covers one pass at a time.
    const fs::path work = tmp_.path() / (pipeline ? "pipelined" : "serial");
    const fs::path conf = Config(true, true, pipeline ? "" : "[Network]\npipeline = false\n");
    KvrResult r = RunKvr(work, {"-o", "-c", conf.string(), "-u", kUser});
    EXPECT_EQ(r.status, 0) << r.err << r.error;
    // The second pass finds the copy of the first.
    EXPECT_THAT(r.info, HasSubstr(pipeline ? "Import CONTACTS:  Done (1/1)" : "Already migrated"));
    const std::string source = src_->TranscriptWith("LOGOUT");
    const std::string target = dst_->TranscriptWith("LOGOUT");
    // The masked response stands on the command line itself, as SASL-IR allows.
    EXPECT_THAT(source, HasSubstr("AUTHENTICATE PLAIN ***"));
    // The line break right after PLAIN shows that nothing was sent along with the command.
    EXPECT_THAT(target, HasSubstr("AUTHENTICATE PLAIN\n"));
    // Neither side may fall back to a LOGIN command.
    EXPECT_TRUE(Lines(source + target, " LOGIN ").empty());
    const std::string all = Everything(work, r);
    EXPECT_THAT(all, Not(HasSubstr(kSourceSecret)));
    EXPECT_THAT(all, Not(HasSubstr(kTargetSecret)));
  }
  // Still one item after two passes: the serial one added no duplicate.
  EXPECT_EQ(TargetItems(dst_->port(), "Contacts").size(), 1u);
}

TEST_F(AdminLogin, OneSideWithAnAdminStillUsesTheUsersPasswordOnTheOther) {
  const fs::path work = tmp_.path() / "work";
  KvrResult r = RunKvr(work, {"-o", "-c", Config(false, true).string(), "-u", kUser, "-p", kPass});
  EXPECT_EQ(r.status, 0) << r.err << r.error;
  // Exactly one LOGIN on the source: the password from -p is used there, while the target gets the
  // admin login.
  EXPECT_EQ(Lines(src_->TranscriptWith("LOGOUT"), " LOGIN ").size(), 1u);
  EXPECT_THAT(dst_->TranscriptWith("LOGOUT"), HasSubstr("AUTHENTICATE PLAIN"));
  EXPECT_EQ(TargetItems(dst_->port(), "Contacts").size(), 1u);
}

TEST_F(AdminLogin, ConfigurationAndServerFaults) {
  struct Case {
    const char* name;
    std::string extra_config;  // replaces the target's admin lines
    std::string text;          // in the error
  };
  // Mode 0404 with the correct secret inside, so only the permissions can be the cause of the
  // refusal.
  const fs::path open = Secret("open.pw", kTargetSecret, fs::perms::owner_read | fs::perms::others_read);
  // The first three cases are faults in the configuration; the last is well formed and fails when
  // the target rejects the password.
  const Case cases[] = {
      {"user without file", "admin_user = \"zyk-admin\"\n",
       "[ZykoraIMAP.Server] admin_user is set without admin_passfile"},
      {"file without user", "admin_passfile = \"" + Secret("x.pw", "x").string() + "\"\n",
       "[ZykoraIMAP.Server] admin_passfile is set without admin_user"},
      {"file others may read", "admin_user = \"zyk-admin\"\nadmin_passfile = \"" + open.string() + "\"\n",
       "can be read by its group or other users"},
      {"wrong password",
       "admin_user = \"zyk-admin\"\nadmin_passfile = \"" + Secret("wrong.pw", "wrong").string() + "\"\n",
       "Zykora login failed: Authentication failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path conf = tmp_.path() / "faulty.toml";
    WriteFile(conf,
              ServersConfig(src_->port(), dst_->port(), "[Migrate]\ncontacts = true\n", "", c.extra_config));
    // The source has no admin in these cases, so -p supplies its login and the fault stays on the
    // target's side.
    KvrResult r = RunKvr(tmp_.path() / "work", {"-o", "-c", conf.string(), "-u", kUser, "-p", kPass});
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.err + r.error, HasSubstr(c.text));
    // This matters most for the file others may read, the only one in the table that holds the
    // real secret: the refusal must not quote it.
    EXPECT_THAT(r.err + r.out + r.info + r.error, Not(HasSubstr(kTargetSecret)));
  }

  // A server that offers no AUTH=PLAIN is not asked.
  ServerProcess plain(tmp_.path(), "plain", "zykora", Mailboxes("zykora").Write(tmp_.path(), "plain"));
  ASSERT_TRUE(plain.ok());
  const fs::path conf = tmp_.path() / "plain.toml";
  // The credentials are complete and the file is 0600, so the missing AUTH=PLAIN is the only
  // obstacle left.
  WriteFile(conf, ServersConfig(src_->port(), plain.port(), "[Migrate]\ncontacts = true\n", "",
                                "admin_user = \"zyk-admin\"\nadmin_passfile = \"" +
                                    Secret("ok.pw", kTargetSecret).string() + "\"\n"));
  KvrResult r = RunKvr(tmp_.path() / "work2", {"-o", "-c", conf.string(), "-u", kUser, "-p", kPass});
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.err + r.error, HasSubstr("Zykora login failed: the server offers no AUTH=PLAIN"));
  // The refusal must come from kvr's reading of the capabilities, before it starts an exchange.
  EXPECT_THAT(plain.Transcript(), Not(HasSubstr("AUTHENTICATE")));
}

}  // namespace
}  // namespace kvr::e2e
