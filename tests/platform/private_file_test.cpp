/*
 * Checks that WritePrivateFile either replaces a file completely or leaves the old one alone. The
 * tests count directory entries afterwards, because a leftover temporary file would show up as a
 * second one.
 */
#include "platform/private_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "support/files.h"

namespace kvr::platform {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

// Only the final file is left, with mode 0600 whatever the umask.
TEST(PrivateFileTest, ReplacesTheFileWholeAndPrivate) {
  test::TempDir dir("kvr-private");
  const std::string path = dir / "report.json";
  // The umask belongs to the whole process, so it is put back before the first assertion, which
  // could leave the test early. The two values are the extremes: 0 removes no permission bits and
  // 0777 removes them all.
  const mode_t old_umask = ::umask(0);
  auto first = WritePrivateFile(path, "first");
  ::umask(0777);
  auto second = WritePrivateFile(path, "second, longer");
  ::umask(old_umask);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(test::ReadFile(path), "second, longer");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(PrivateFileTest, MissingDirectoryIsNotCreated) {
  test::TempDir dir("kvr-private");
  auto r = WritePrivateFile(dir / "nowhere/item.eml", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kUnavailable);
  // The message names the temporary file: a dot, the target's name, another dot and a varying
  // ending, hence the match on the start only.
  EXPECT_THAT(r.error().message, StartsWith("create " + (dir / "nowhere/.item.eml.")));
  EXPECT_THAT(r.error().message, HasSubstr(": No such file or directory"));
}

// A write that fails (here over the file size limit, as on a full disk)
// leaves the earlier file as it was and no temporary file behind.
TEST(PrivateFileTest, FailedWriteKeepsTheOldFile) {
  test::TempDir dir("kvr-private");
  const std::string path = dir / "item.eml";
  ASSERT_TRUE(WritePrivateFile(path, "old").has_value());
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process; ignored, it lets the write return an error instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // Only the soft limit is lowered, because an unprivileged process could not raise the hard limit
  // again. The 4096 bytes written below exceed 1024, so the write cannot complete.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = WritePrivateFile(path, std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kIOError);
  EXPECT_THAT(r.error().message, StartsWith("write "));
  EXPECT_EQ(test::ReadFile(path), "old");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace kvr::platform
