/*
 * Starts programs through StartDaemon and checks which arguments reach them and what is logged
 * when the start fails. The fixture gives each test a temporary directory with a log and options
 * that include a username and password, so that a leak of either would show. One test runs a
 * script that records its own command line; the other names a program that does not exist.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/daemon_start.h"
#include "app/startup.h"
#include "logger/logger.h"
#include "support/files.h"

namespace kvr::app {
namespace {

namespace fs = std::filesystem;

using test::ReadFile;

class StartDaemonTest : public testing::Test {
 protected:
  StartDaemonTest() {
    dir_ = test::MakeTempDir("kvr-daemon");
    logger::Initialize((dir_ / "log").string(), false);
    options_.username = "u1@example.com";
    options_.password = "secret-pw";
    options_.csvinputfile = "users.csv";
    options_.source_server = "imaps://src.example";
    options_.destination_server = "imap://dst.example";
    options_.log_level = "DEBUG";
    options_.continuous = "yes";
  }
  ~StartDaemonTest() override {
    // A test that changed into dir_ must leave it before it is deleted; an empty previous_cwd_
    // means that the directory was not changed.
    if (!previous_cwd_.empty()) fs::current_path(previous_cwd_);
    fs::remove_all(dir_);
  }

  std::string ErrorLog() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir_ / "log")) {
      std::string name = e.path().filename().string();
      // A symlink to an error log would add the same text twice.
      if (!e.is_symlink() && name.find(".ERROR.") != std::string::npos) all += ReadFile(e.path());
    }
    return all;
  }

  fs::path dir_;
  fs::path previous_cwd_;
  Options options_;
};

TEST_F(StartDaemonTest, RelativeProgramStartsFromItsAbsolutePathWithTheDaemonArguments) {
  // A stand-in for kvr that records how it was started.
  const fs::path fake = dir_ / "fake-kvr";
  // The script writes to a .tmp file and renames it, so the waiting test cannot read a
  // half-written record.
  std::ofstream(fake) << "#!/bin/sh\n"
                         "{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; }"
                         " > \"$0.tmp\"\n"
                         "mv \"$0.tmp\" \"$0.args\"\n";
  fs::permissions(fake, fs::perms::owner_all);
  previous_cwd_ = fs::current_path();
  fs::current_path(dir_);

  StartDaemon("./fake-kvr", options_);

  const fs::path record = dir_ / "fake-kvr.args";
  // The script runs on its own after StartDaemon, so wait up to 2000 times 10 ms, about 20
  // seconds.
  for (int i = 0; i < 2000 && !fs::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> words;
  std::istringstream in(ReadFile(record));
  for (std::string w; std::getline(in, w);) words.push_back(w);
  ASSERT_FALSE(words.empty()) << "the program was not started";
  EXPECT_EQ(words.front(), fake.string());
  std::vector<std::string> args(words.begin() + 1, words.end());
  // Username, password, CSV file and continuous are set in options_ but must not be passed on.
  EXPECT_EQ(args, (std::vector<std::string>{"-b", "-c", "config.toml", "-s", "imaps://src.example", "-d",
                                            "imap://dst.example", "-l", "DEBUG", "-w", "."}));
  EXPECT_EQ(ErrorLog(), "");
}

TEST_F(StartDaemonTest, ProgramThatCannotStartIsLoggedAsAnError) {
  const std::string missing = (dir_ / "gone" / "kvr").string();
  testing::internal::CaptureStdout();
  StartDaemon(missing, options_);
  std::string echoed = testing::internal::GetCapturedStdout();
  std::string logged = ErrorLog();
  // The pattern must match the entire log, so a second error line would fail too.
  EXPECT_THAT(logged, testing::MatchesRegex("E[0-9:]{8}\\] Failed to start the queue daemon: exec " +
                                            missing + ": No such file or directory\n"));
  EXPECT_EQ(echoed, logged);
  EXPECT_THAT(logged, testing::Not(testing::HasSubstr("secret-pw")));
}

}  // namespace
}  // namespace kvr::app
