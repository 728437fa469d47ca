/*
 * Builds real files, links and a FIFO in a temporary directory and checks how StatPath classifies
 * them and when SameFile treats two paths as one file. Both follow symbolic links, and neither
 * treats an absent path as an error.
 */
#include "platform/directories.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/files.h"

namespace kvr::platform {
namespace {

using Kind = PathInfo::Kind;

void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path) << bytes; }

// What each kind of path is taken for, links followed; a path through a
// file is missing, not an error.
TEST(StatPathTest, KindsSizesAndModes) {
  test::TempDir dir("kvr-stat");
  const std::string file = dir / "file";
  WriteFile(file, "12345");
  // Sets the mode explicitly, since the mode of a newly created file depends on the umask.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(file.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);

  struct Case {
    std::string path;
    Kind kind;
  } cases[] = {
      {file, Kind::kRegular},
      {dir / "link", Kind::kRegular},
      {dir.path().string(), Kind::kDirectory},
      {dir / "fifo", Kind::kOther},
      {dir / "absent", Kind::kMissing},
      {dir / "dangling", Kind::kMissing},
      {file + "/below", Kind::kMissing},
  };
  for (const Case& c : cases) {
    auto info = StatPath(c.path);
    // A missing path is still a successful result, with kMissing as its kind, so every row must
    // have a value.
    ASSERT_TRUE(info.has_value()) << c.path << ": " << info.error();
    EXPECT_EQ(info->kind, c.kind) << c.path;
  }
  // The link reports its target's 5 bytes and mode; the mode holds permission bits alone, without
  // the file type.
  auto info = StatPath(dir / "link");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->size, 5u);
  EXPECT_EQ(info->mode, 0640u);
}

TEST(SameFileTest, LinksAndHardLinksAreTheSameFile) {
  test::TempDir dir("kvr-same");
  const std::string a = dir / "a";
  WriteFile(a, "x");
  WriteFile(dir / "b", "x");
  ASSERT_EQ(::symlink(a.c_str(), (dir / "soft").c_str()), 0);
  ASSERT_EQ(::link(a.c_str(), (dir / "hard").c_str()), 0);
  EXPECT_TRUE(SameFile(a, dir / "soft"));
  EXPECT_TRUE(SameFile(a, dir / "hard"));
  EXPECT_FALSE(SameFile(a, dir / "b"));  // the same content is not the same file
  // A path that does not exist yields false, not a failure.
  EXPECT_FALSE(SameFile(a, dir / "absent"));
}

}  // namespace
}  // namespace kvr::platform
