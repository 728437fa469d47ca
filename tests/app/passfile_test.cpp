/*
 * Checks how a password is taken from a file, standard input or the command line. ReadPassFile
 * returns the first line of a file that only its owner may read, and ResolvePassword puts the
 * chosen password into the options it is given. Standard input is passed as a stream, so the tests
 * can supply its text.
 */
#include "app/passfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kvr::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class PassFileTest : public ::testing::Test {
 protected:
  // The process id keeps test programs running at the same time out of each other's directory.
  PassFileTest() : dir_(fs::temp_directory_path() / ("kvr-passfile-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
  }
  ~PassFileTest() override { fs::remove_all(dir_); }

  std::string Write(const std::string& bytes, fs::perms mode) {
    // A new name for each file, since an earlier one may be read-only and could not be opened for
    // writing again.
    const fs::path p = dir_ / ("f" + std::to_string(++n_));
    std::ofstream(p, std::ios::binary) << bytes;
    fs::permissions(p, mode);
    return p.string();
  }

  fs::path dir_;
  int n_ = 0;
};

constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

// Only the line end is removed, with or without a carriage return; a trailing blank belongs to the
// password. An empty first line is read as an empty password, not as an error.
TEST_F(PassFileTest, FirstLineWithoutItsLineEnd) {
  const struct {
    std::string bytes;
    std::string password;
  } cases[] = {
      {"s3cret\n", "s3cret"},           {"s3cret", "s3cret"}, {"s3cret\r\nsecond\n", "s3cret"},
      {"with blank \n", "with blank "}, {"\n", ""},           {"p\xc3\xa4ss\n", "p\xc3\xa4ss"},
  };
  for (const auto& c : cases) {
    auto read = ReadPassFile(Write(c.bytes, kOwnerOnly));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, c.password);
  }
  // Owner read only is as private as read-write.
  EXPECT_EQ(ReadPassFile(Write("ro\n", fs::perms::owner_read)).value_or("?"), "ro");
}

// One read bit for group or others is enough for refusal. The message names the path but must not
// quote the content.
TEST_F(PassFileTest, RefusesFilesOthersMayReadAndSaysWhy) {
  for (fs::perms mode :
       {kOwnerOnly | fs::perms::group_read, kOwnerOnly | fs::perms::others_read, fs::perms::all}) {
    const std::string path = Write("topsecret\n", mode);
    auto read = ReadPassFile(path);
    ASSERT_FALSE(read.has_value());
    EXPECT_THAT(read.error().message, HasSubstr(path));
    EXPECT_THAT(read.error().message, HasSubstr("group or other users"));
    EXPECT_THAT(read.error().message, Not(HasSubstr("topsecret")));
  }
  EXPECT_FALSE(ReadPassFile((dir_ / "absent").string()).has_value());
  EXPECT_FALSE(ReadPassFile(dir_.string()).has_value());
}

TEST_F(PassFileTest, ResolvesFileStdinOrCommandLine) {
  Options from_file;
  from_file.passfile = Write("filepw\n", kOwnerOnly);
  // Holds a different password, so reading it by mistake would show in the result.
  std::istringstream unused("stdinpw\n");
  ASSERT_TRUE(ResolvePassword(from_file, unused).has_value());
  EXPECT_EQ(from_file.password, "filepw");

  Options from_stdin;
  from_stdin.password = "-";
  std::istringstream in("stdinpw\r\nmore\n");
  ASSERT_TRUE(ResolvePassword(from_stdin, in).has_value());
  EXPECT_EQ(from_stdin.password, "stdinpw");

  Options empty_stdin;
  empty_stdin.password = "-";
  std::istringstream nothing("");
  EXPECT_FALSE(ResolvePassword(empty_stdin, nothing).has_value());

  Options plain;
  plain.password = "given";
  ASSERT_TRUE(ResolvePassword(plain, unused).has_value());
  EXPECT_EQ(plain.password, "given");

  // Two sources at once are an error; neither takes precedence.
  Options both;
  both.password = "given";
  both.passfile = from_file.passfile;
  auto refused = ResolvePassword(both, unused);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, Not(HasSubstr("given")));
}

}  // namespace
}  // namespace kvr::app
