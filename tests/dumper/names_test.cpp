// File and directory names of the dump, the user names it refuses, and the
// file-name filter of the load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "dumper/dump.h"
#include "dumper/load.h"

namespace kvr::dumper {
namespace {

// Microseconds are cut off, not rounded: 999999 leaves the seconds at 00. Each field is padded
// with zeros, so year 987 becomes 0987 and the name keeps its fixed length.
TEST(DumpNamesTest, DirectoryIsDumpAndFourteenClockDigits) {
  EXPECT_EQ(DumpDirName({2024, 3, 15, 9, 30, 0, 999999}), "dump_20240315093000");
  EXPECT_EQ(DumpDirName({987, 12, 1, 23, 5, 9, 0}), "dump_09871201230509");
}

// The number starts at 0 and is not padded, and the user name goes in unchanged, with its dots and
// at sign.
TEST(DumpNamesTest, FileNameJoinsDirectoryUserTypeAndNumber) {
  EXPECT_EQ(DumpFileName("dump_20240315093000", "u1", "NOTES", 0), "dump_20240315093000/u1-NOTES0.eml");
  EXPECT_EQ(DumpFileName("d", "a.b@example.com", "CONTACTS", 1234567),
            "d/a.b@example.com-CONTACTS1234567.eml");
}

struct UserCase {
  std::string name;
  bool accepted;
};

// Dots are refused only when they form a whole path component: "..u1" and "..." pass, ".." and
// "u1/.." do not. Backslashes count as separators too. The two names with a NUL byte are given
// explicit lengths, because without them they would shrink to the accepted "u1".
TEST(DumpNamesTest, UserNamesThatWouldLeaveTheDirectoryAreRefused) {
  const UserCase cases[] = {
      {"u1", true},
      {"first.last@example.com", true},
      {"..u1", true},
      {"u1..", true},
      {"...", true},
      {"../evil", false},
      {"a/b", false},
      {"/etc/passwd", false},
      {"a\\..\\b", false},
      {"..", false},
      {"u1/..", false},
      {std::string("u1\0/x", 5), false},
      {std::string("u1\0x", 4), false},
  };
  for (const UserCase& c : cases) {
    auto checked = CheckUsername(c.name);
    EXPECT_EQ(checked.has_value(), c.accepted) << "user name: " << c.name;
    if (!checked) {
      EXPECT_THAT(checked.error().message, ::testing::HasSubstr("Cannot dump user"));
      EXPECT_THAT(checked.error().message, ::testing::HasSubstr("path separator"));
    }
  }
}

struct FileNameCase {
  std::string name;
  bool loaded;
};

// The whole name has to match, with exact letter case. The user part may be empty, contain hyphens
// or hold bytes that are not UTF-8, but not a newline. The hyphen before the type is required, and
// only digits, at least one, may stand between the type and ".eml".
TEST(LoadFilterTest, OnlyUserTypeNumberEmlNamesAreLoaded) {
  const FileNameCase cases[] = {
      {"u1-NOTES0.eml", true},
      {"u1-CONTACTS10.eml", true},
      {"u1-EVENTS7.eml", true},
      {"u1-TASKS123.eml", true},
      {"-NOTES1.eml", true},
      {"a-b-c-TASKS1.eml", true},
      {"u1@example.com-CONTACTS2.eml", true},
      {"\xff\xfe-NOTES1.eml", true},
      {"u1-notes1.eml", false},
      {"u1-NOTES.eml", false},
      {"u1-NOTES1.EML", false},
      {"NOTES1.eml", false},
      {"u1_NOTES1.eml", false},
      {"u1-NOTES1.eml.bak", false},
      {"u1-NOTES1a.eml", false},
      {"u1-MAIL1.eml", false},
      {"u1-NOTES-1.eml", false},
      {"x\nu1-NOTES1.eml", false},
      {"", false},
  };
  for (const FileNameCase& c : cases) {
    EXPECT_EQ(IsItemFileName(c.name), c.loaded) << "file name: " << c.name;
  }
}

}  // namespace
}  // namespace kvr::dumper
