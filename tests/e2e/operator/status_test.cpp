// kvr --status through the binary, while the queue daemon works on the
// queue and after it is done.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e_support.h"
#include "support/run_program.h"

namespace kvr::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

TEST(Status, NoQueueFileIsNotCreated) {
  TempDir tmp;
  KvrResult r = RunKvr(tmp.path(), {"--status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("No queue file in"));
  EXPECT_THAT(
      r.out, HasSubstr("Totals: 0 failed, 0 inprogress, 0 migrated, 0 new (0 users)\nDaemon: not running\n"));
  EXPECT_FALSE(fs::exists(tmp.path() / "kvr.db"));
}

TEST(Status, AWorkingDirectoryThatIsNoneIsAnError) {
  TempDir tmp;
  WriteFile(tmp.path() / "a-file", "x");
  for (const fs::path& wd : {tmp.path() / "absent", tmp.path() / "a-file"}) {
    auto run =
        testserver::RunProgram({KVR_BINARY, "--status", "-w", wd.string()}, tmp.path(), tmp.path(), {});
    EXPECT_EQ(run.status, 1) << wd;
    EXPECT_THAT(run.err, HasSubstr("The working directory " + wd.string() + " is not a directory"));
    EXPECT_THAT(run.out, Not(HasSubstr("No queue file")));
  }
}

TEST(Status, WhileTheDaemonRunsAndAfter) {
  TempDir tmp;
  Mailboxes source("kerio");
  source.Folder("Contacts", "CONTACTS").Fixture("Contacts", "contact-alice.eml");
  // The first source FETCH never completes: the daemon is busy with the
  // first user until the idle timeout fails it, and a retry migrates it.
  ServerProcess src(tmp.path(), "src", "kerio", source.Write(tmp.path(), "src"), {"--fail", "FETCH#1=STALL"});
  ServerProcess dst(tmp.path(), "dst", "zykora", Mailboxes("zykora").Write(tmp.path(), "dst"));
  ASSERT_TRUE(src.ok() && dst.ok());
  const fs::path work = tmp.path() / "work";
  fs::create_directories(work);
  WriteFile(work / "config.toml",
            "[SourceIMAP.Server]\naddress = \"127.0.0.1\"\nport = " + std::to_string(src.port()) +
                "\n[ZykoraIMAP.Server]\naddress = \"127.0.0.1\"\nport = " + std::to_string(dst.port()) +
                "\n[Migrate]\ncontacts = true\nevents = true\ntasks = true\nnotes = true\n"
                "[Network]\nidle_timeout = 4\n");
  WriteFile(work / "users.csv", std::string(kUser) + "," + kPass + "\nu2@example.com,pw-two\n");
  ASSERT_EQ(RunKvr(work, {"-q", "-f", (work / "users.csv").string()}).status, 0);

  // Asked again and again while the daemon holds the first user.
  bool saw_running = false;
  std::string last;
  for (int k = 0; k < 100 && !saw_running; ++k) {
    KvrResult r = RunKvr(work, {"--status"});
    last = r.out;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr(kPass)));
    EXPECT_THAT(r.out, Not(HasSubstr("pw-two")));
    if (r.out.find("Daemon: running (PID ") != std::string::npos &&
        r.out.find("  inprogress  ") != std::string::npos) {
      saw_running = true;
      // The second user may be in progress beside the held one.
      EXPECT_THAT(r.out, MatchesRegex("(.|\n)*Totals: [0-9] failed, [12] inprogress, [0-9] migrated, [0-9] "
                                      "new \\(2 users\\)\n(.|\n)*"));
      KvrResult j = RunKvr(work, {"--status", "--json"});
      ASSERT_EQ(j.status, 0);
      nlohmann::json doc = nlohmann::json::parse(j.out);
      EXPECT_TRUE(doc["daemon"]["running"].get<bool>());
      EXPECT_GT(doc["daemon"]["pid"].get<int>(), 0);
      EXPECT_EQ(doc["users"].size(), 2u);
      EXPECT_THAT(j.out, Not(HasSubstr(kPass)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(saw_running) << last;

  // The daemon is not disturbed: both users end migrated, the first after
  // a retry, and the daemon goes away.
  KvrResult done;
  for (int k = 0; k < 600; ++k) {
    done = RunKvr(work, {"--status", "--json"});
    nlohmann::json doc = nlohmann::json::parse(done.out);
    if (!doc["daemon"]["running"].get<bool>() && doc["totals"]["migrated"] == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  nlohmann::json doc = nlohmann::json::parse(done.out);
  ASSERT_EQ(doc["totals"]["migrated"], 2) << done.out;
  EXPECT_FALSE(doc["daemon"]["running"].get<bool>());
  EXPECT_EQ(doc["users"][0]["user"], kUser);
  // The jobs run side by side: either user may have met the stalled FETCH.
  EXPECT_EQ(doc["users"][0]["retries"].get<int>() + doc["users"][1]["retries"].get<int>(), 1);
  for (const auto& u : doc["users"]) {
    EXPECT_EQ(u["last_report"]["outcome"], "migrated");
    EXPECT_THAT(u["last_report"]["summary"].get<std::string>(),
                HasSubstr("Summary: 1 items in 1 folders: 1 appended"));
  }
  EXPECT_EQ(TargetItems(dst.port(), "Contacts").size(), 1u);

  KvrResult text = RunKvr(work, {"--status"});
  EXPECT_THAT(text.out,
              MatchesRegex("USER +STATUS +RETRIES  LAST REPORT\nu1@example.com  migrated        [01]  "
                           "migrated at [-0-9T:]+Z: Summary: 1 items(.|\n)*"));
  EXPECT_THAT(
      text.out,
      HasSubstr("Totals: 0 failed, 0 inprogress, 2 migrated, 0 new (2 users)\nDaemon: not running\n"));
}

}  // namespace
}  // namespace kvr::e2e
