#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "support/files.h"

namespace kvr::platform {
namespace {

namespace fs = std::filesystem;

TEST(AbsolutePathTest, ResolvesAgainstTheCurrentDirectory) {
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/usr/bin/kvr", "/usr/bin/kvr"}, {"/usr//bin/./kvr", "/usr/bin/kvr"}, {"kvr", cwd + "/kvr"},
      {"./kvr", cwd + "/kvr"},          {"bin/../kvr", cwd + "/kvr"},        {"/", "/"},
  };
  for (const Case& c : cases) {
    auto got = AbsolutePath(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ProgramInvocationTest, IsTheFirstWordOfTheCommandLine) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  EXPECT_EQ(ProgramInvocation(), first);
  EXPECT_FALSE(first.empty());
}

TEST(OwnExecutableTest, IsTheFileThisProcessRuns) {
  auto own = OwnExecutable();
  ASSERT_TRUE(own.has_value()) << own.error();
  EXPECT_TRUE(fs::path(*own).is_absolute()) << *own;
  // The tests are started by their absolute path, so both name one file.
  EXPECT_TRUE(fs::equivalent(*own, ProgramInvocation())) << *own << " vs " << ProgramInvocation();
}

// A child that runs /bin/sh in a directory of its own with a known argument
// list is seen as it is while it lives, and not at all once it is gone.
TEST(ProcessLookTest, ExecutableDirectoryAndArgumentsOfAnotherProcess) {
  const std::string dir = test::MakeTempDir("kvr-look").string();
  const std::vector<std::string> words = {"/bin/sh", "-c", "sleep 60; :", "kvr", "-b", "-w", "two words", ""};
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (std::string& w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A group of its own, so that its sleep goes with it.
    if (::setpgid(0, 0) != 0 || ::chdir(dir.c_str()) != 0) ::_exit(121);
    ::execv(argv[0], argv.data());
    ::_exit(122);
  }
  // The child's argument list is the parent's until it has exec'd.
  Result<std::vector<std::string>> args;
  for (int i = 0; i < 2000; ++i) {
    args = ProcessArguments(child);
    if (args && *args == words) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(ProcessExists(child));
  ASSERT_TRUE(args.has_value()) << args.error();
  EXPECT_EQ(*args, words);
  auto exe = ProcessExecutable(child);
  ASSERT_TRUE(exe.has_value()) << exe.error();
  EXPECT_TRUE(fs::equivalent(*exe, "/bin/sh")) << *exe;
  auto cwd = ProcessDirectory(child);
  ASSERT_TRUE(cwd.has_value()) << cwd.error();
  EXPECT_TRUE(fs::equivalent(*cwd, dir)) << *cwd;

  ::kill(-child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(ProcessExists(child));
  EXPECT_FALSE(ProcessArguments(child).has_value());
  EXPECT_FALSE(ProcessExecutable(child).has_value());
  EXPECT_FALSE(ProcessDirectory(child).has_value());
  EXPECT_FALSE(ProcessExists(0));
  fs::remove_all(dir);
}

class StartDetachedTest : public testing::Test {
 protected:
  StartDetachedTest() { dir_ = test::MakeTempDir("kvr-spawn").string(); }
  ~StartDetachedTest() override { fs::remove_all(dir_); }

  // Waits for `path` to appear; the detached process writes it when done.
  std::string AwaitFile(const std::string& path) {
    for (int i = 0; i < 2000 && !fs::exists(path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return test::ReadFile(path);
  }

  std::string dir_;
};

TEST_F(StartDetachedTest, OwnSessionNullStreamsAndArgumentsInOrder) {
  const std::string out = dir_ + "/report";
  // The script reports its pid, session, standard streams and arguments,
  // then renames the report into place so the test never reads half of it.
  const std::string script =
      "exec 9>\"$0.tmp\"; "
      "echo \"pid $$\" >&9; "
      "echo \"sid $(cut -d' ' -f6 /proc/$$/stat)\" >&9; "
      "for fd in 0 1 2; do echo \"fd$fd $(readlink /proc/$$/fd/$fd)\" >&9; done; "
      "echo \"args $1|$2|$3\" >&9; "
      "echo \"cwd $(pwd)\" >&9; "
      "exec 9>&-; mv \"$0.tmp\" \"$0\"";
  auto pid = StartDetached("/bin/sh", {"-c", script, out, "-b", "two words", ""});
  ASSERT_TRUE(pid.has_value()) << pid.error();
  std::string report = AwaitFile(out);
  ASSERT_FALSE(report.empty()) << "the detached process did not report";

  std::istringstream lines(report);
  std::map<std::string, std::string> fields;
  std::string line;
  while (std::getline(lines, line)) {
    auto sp = line.find(' ');
    fields[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
  }
  EXPECT_EQ(fields["pid"], std::to_string(*pid));
  EXPECT_NE(fields["sid"], std::to_string(::getsid(0)));
  EXPECT_EQ(fields["fd0"], "/dev/null");
  EXPECT_EQ(fields["fd1"], "/dev/null");
  EXPECT_EQ(fields["fd2"], "/dev/null");
  EXPECT_EQ(fields["args"], "-b|two words|");
  EXPECT_EQ(fields["cwd"], fs::current_path().string());
}

TEST_F(StartDetachedTest, ProgramThatCannotRunIsAnError) {
  const std::string plain = dir_ + "/not-executable";
  std::ofstream(plain) << "data\n";
  struct Case {
    std::string program, reason;
  };
  const Case cases[] = {
      {dir_ + "/missing", "No such file or directory"},
      {plain, "Permission denied"},
  };
  for (const Case& c : cases) {
    auto pid = StartDetached(c.program, {"-b"});
    ASSERT_FALSE(pid.has_value()) << c.program;
    EXPECT_EQ(pid.error().message, "exec " + c.program + ": " + c.reason);
  }
}

}  // namespace
}  // namespace kvr::platform
