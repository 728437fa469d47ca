/*
 * Exercises the free logging functions, which format printf-style text and share one logger state
 * across the process. Ordinary tests call Initialize with a directory of their own, so their lines
 * do not mix with those of earlier tests. Cases that end the process, or that need one where
 * Initialize has not yet run, are death tests: the child writes the log and the parent reads it
 * from the shared directory afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "log_test_util.h"
#include "logger/logger.h"

namespace kvr::logger {
namespace {

using namespace testutil;
using testing::HasSubstr;
using testing::MatchesRegex;

// Death tests in the "threadsafe" style run the test body again in a fresh
// process; the directory reaches that process through the environment, so
// parent and child look at the same one.
class SharedTempDir {
 public:
  // A set variable means this is the child, which adopts the path without owning it. The parent
  // finds none, makes the directory and exports its path, so the object must exist before
  // EXPECT_EXIT starts the child.
  SharedTempDir() {
    if (const char* p = std::getenv(kVar)) {
      path_ = p;
      return;
    }
    owner_ = true;
    path_ = test::MakeTempDir("kvr-log").string();
    ::setenv(kVar, path_.c_str(), 1);
  }
  // Only the process that made the directory removes it, because the parent still reads the files
  // after the child has ended. Clearing the variable lets the next test make a fresh directory.
  ~SharedTempDir() {
    if (!owner_) return;
    fs::remove_all(path_);
    ::unsetenv(kVar);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  static constexpr const char* kVar = "KVR_LOGGER_TEST_DIR";
  std::string path_;
  bool owner_ = false;
};

// The files of `dir` whose names carry `level`, read whole.
std::vector<std::string> LevelFiles(const std::string& dir, const std::string& level) {
  std::vector<std::string> out;
  for (const std::string& f : RegularFiles(dir)) {
    if (f.find("." + level + ".") != std::string::npos) out.push_back(ReadFile(dir + "/" + f));
  }
  return out;
}

TEST(FrontEndTest, FormatsWithPlaceholdersAndFollowsTheTraceSwitch) {
  // Both rounds run in one process, so the second Initialize must also move an already running
  // logger to a new directory and change its trace switch.
  for (bool trace : {false, true}) {
    TempDir dir;
    // The parent "work" does not exist either, so Initialize has to create both levels.
    std::string log_dir = dir / "work/log";
    Initialize(log_dir, trace);
    ASSERT_TRUE(fs::is_directory(log_dir));
    EXPECT_EQ(TraceEnabled(), trace);
    EXPECT_EQ(fs::status(log_dir).permissions() & fs::perms::others_write, fs::perms::none);
    Info("[%s] Connecting to source server %s ...", "u1@example.com", "imap.example.com");
    Info("[%s] Start importing folder %s (%d messages)", "u1", "Contacts", 12);
    Trace("[%s] detail", "u1");
    auto info = LevelFiles(log_dir, "INFO");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_THAT(info[0], MatchesRegex("I[0-9]{2}:[0-9]{2}:[0-9]{2}\\] \\[u1@example.com\\] "
                                      "Connecting to source server imap.example.com ...\n"
                                      "I[0-9:]{8}\\] \\[u1\\] Start importing folder Contacts "
                                      "\\(12 messages\\)\n"));
    auto traces = LevelFiles(log_dir, "TRACE");
    if (trace) {
      ASSERT_EQ(traces.size(), 1u);
      EXPECT_THAT(traces[0], testing::StartsWith("I"));
      EXPECT_THAT(traces[0], HasSubstr("] [u1@example.com] Connecting"));
      EXPECT_THAT(traces[0], testing::ContainsRegex("\nT[0-9:]{8}\\] \\[u1\\] detail\n$"));
    } else {
      EXPECT_TRUE(traces.empty());
    }
  }
}

TEST(FrontEndTest, PanicWritesTheFilesOnlyAndThrows) {
  TempDir dir;
  Initialize(dir.path(), false);
  // The flag belongs to the whole process, so it is set explicitly; the echo expected from Error
  // below depends on it.
  SetBackgroundRun(false);
  testing::internal::CaptureStdout();
  try {
    Panic("[%s] Failed to login: %s", "u1", "NO denied");
    // Reached only if Panic comes back without throwing, which would otherwise let the test pass
    // unnoticed.
    ADD_FAILURE() << "Panic returned";
  } catch (const Failure& f) {
    EXPECT_STREQ(f.what(), "[u1] Failed to login: NO denied");
  }
  Error("shown %d", 1);
  // The capture covers both calls, yet only the Error line may appear: the line from Panic goes to
  // the files and to the exception text, not to the console.
  EXPECT_THAT(testing::internal::GetCapturedStdout(), MatchesRegex("E[0-9:]{8}\\] shown 1\n"));
  for (const char* level : {"ERROR", "WARN", "INFO"}) {
    auto files = LevelFiles(dir.path(), level);
    ASSERT_EQ(files.size(), 1u) << level;
    EXPECT_THAT(files[0], MatchesRegex("E[0-9:]{8}\\] \\[u1\\] Failed to login: NO denied\n"
                                       "E[0-9:]{8}\\] shown 1\n"))
        << level;
  }
}

TEST(FrontEndTest, BackgroundRunSilencesTheConsole) {
  TempDir dir;
  Initialize(dir.path(), false);
  SetBackgroundRun(true);
  testing::internal::CaptureStdout();
  Error("quiet");
  std::string out = testing::internal::GetCapturedStdout();
  // Restored because the setting would outlast this test and silence the console in later ones.
  SetBackgroundRun(false);
  EXPECT_EQ(out, "");
  EXPECT_EQ(LevelFiles(dir.path(), "ERROR").size(), 1u);
}

// Exiting with -1 reaches the parent as 255, since only the low eight bits of the status are kept.
TEST(FrontEndDeathTest, FatalLogsTheErrorLineAndExitsWithMinusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SharedTempDir dir;
  EXPECT_EXIT(
      {
        Initialize(dir.path(), false);
        Fatal("Unable to obtain the binary location: %s", "gone");
      },
      testing::ExitedWithCode(255), "");
  auto files = LevelFiles(dir.path(), "ERROR");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0], MatchesRegex("E[0-9:]{8}\\] Unable to obtain the binary location: gone\n"));
}

// Inside a FatalRaises scope, Fatal writes its line and raises on that
// thread only; outside every scope it still ends the process.
TEST(FrontEndDeathTest, FatalRaisesOnlyOnTheThreadOfAScope) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SharedTempDir dir;
  EXPECT_EXIT(
      {
        Initialize(dir.path(), false);
        SetBackgroundRun(true);
        std::string caught;
        std::thread job([&caught] {
          FatalRaises outer;
          { FatalRaises inner; }  // a nested scope leaves the outer one in force
          try {
            Fatal("Source server: Error detect ID capability %s", "NO refused");
          } catch (const Failure& f) {
            // Written on the job thread and read by the main thread only after the join, so it
            // needs no lock. If the text is wrong the child exits with 3, which cannot be mistaken
            // for the 255 that the last Fatal gives.
            caught = f.what();
          }
        });
        job.join();
        if (caught != "Source server: Error detect ID capability NO refused") std::exit(3);
        Fatal("ends the %s", "process");
      },
      testing::ExitedWithCode(255), "");
  // The raising call and the ending call must both have left their line, in that order.
  auto files = LevelFiles(dir.path(), "ERROR");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0], MatchesRegex("E[0-9:]{8}\\] Source server: Error detect ID capability NO refused\n"
                                     "E[0-9:]{8}\\] ends the process\n"));
}

TEST(FrontEndDeathTest, BeforeInitializeLinesCarryTheSourcePlace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SharedTempDir dir;
  // Before Initialize, lines go to "log" under the working directory. The test makes that
  // directory itself, because the logger does not. The child then changes into its parent, leaving
  // the working directory of the test process alone.
  fs::create_directory(dir / "log");
  EXPECT_EXIT(
      {
        if (::chdir(dir.path().c_str()) != 0) std::exit(3);
        Error("early %s", "line");
        Info("early info");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  auto errors = LevelFiles(dir / "log", "ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], MatchesRegex("E[0-9:]{8} front_end_test\\.cpp:[0-9]+\\] early line\n"));
  // No log-through before Initialize: the INFO file holds only the info line.
  auto infos = LevelFiles(dir / "log", "INFO");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_THAT(infos[0], MatchesRegex("I[0-9:]{8} front_end_test\\.cpp:[0-9]+\\] early info\n"));
}

// The pattern has to match all of the child's stderr, so a trace line there would fail the test.
// Only one failed open is reported, the ERROR file, because the line does not go on to the other
// levels.
TEST(FrontEndDeathTest, UncreatableDirectoryKeepsTheEarlyPlace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SharedTempDir dir;
  // A plain file in the path makes creating "plain/log" fail for every user, root included, which
  // missing permissions would not.
  std::ofstream(dir / "plain") << "a file, not a directory\n";
  // No ./log in the working directory either: the line ends on stderr with
  // the reason, without the source place.
  EXPECT_EXIT(
      {
        if (::chdir(dir.path().c_str()) != 0) std::exit(3);
        Initialize(dir / "plain/log", true);
        Trace("not written");
        Error("where %s", "now");
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      MatchesRegex("E[0-9:]{8}\\] open log/[^ ]+\\.ERROR\\.[0-9]{20}\\.log: No such file or "
                   "directory\nE[0-9:]{8}\\] where now\n"));
  // Neither the failed Initialize nor the failed open may create the early directory as a side
  // effect.
  EXPECT_FALSE(fs::exists(dir / "log"));
}

}  // namespace
}  // namespace kvr::logger
