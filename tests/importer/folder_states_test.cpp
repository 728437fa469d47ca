// The folder states kept between runs: what is saved comes back, and a file
// that is damaged in any part is not trusted at all.
#include "importer/folder_states.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/files.h"

namespace kvr::importer {
namespace {

using ::testing::HasSubstr;

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(FolderStates, SavedStatesAndContentsComeBack) {
  test::TempDir dir("kvr-states");
  const std::string file = FolderStates::PathFor(dir.path().string(), "u1@example.com");
  FolderStates states;
  const FolderContents contents{{7, 3, 9}, {12, 3, 40}};
  states.Completed("Contacts", 7, contents);
  states.Completed("Calendar", 8);  // contents not known
  states.Completed("Gone", 9, contents);
  states.Forget("Gone");
  ASSERT_TRUE(states.changed());
  ASSERT_TRUE(states.Save(file).has_value());

  std::string problem;
  FolderStates back = FolderStates::Load(file, &problem);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(back.CompletedUnder("Contacts"), 7u);
  EXPECT_EQ(back.ContentsOf("Contacts"), contents);
  EXPECT_EQ(back.CompletedUnder("Calendar"), 8u);
  EXPECT_EQ(back.ContentsOf("Calendar"), std::nullopt);
  EXPECT_EQ(back.CompletedUnder("Gone"), std::nullopt);
  EXPECT_EQ(back.ContentsOf("Gone"), std::nullopt);
  EXPECT_FALSE(back.changed());
  // A transfer forgets the folder and completes it again: the same values
  // leave the file as it is.
  back.Forget("Contacts");
  EXPECT_TRUE(back.changed());
  back.Completed("Contacts", 7, contents);
  EXPECT_FALSE(back.changed());
  back.Completed("Contacts", 7);  // contents no longer known
  EXPECT_TRUE(back.changed());
  EXPECT_EQ(back.ContentsOf("Contacts"), std::nullopt);
}

TEST(FolderStates, DamagedFilesAreNotTrusted) {
  test::TempDir dir("kvr-states");
  const std::string file = dir / "s.json";
  struct Case {
    const char* text;
    const char* problem;
  } cases[] = {
      {"{ not json", "is not a state file"},
      {R"({"version": 2, "folders": {}})", "is not a state file of this version"},
      {R"({"version": 1, "folders": {"A": -1}})", "UIDVALIDITY that is not a 32-bit number"},
      {R"({"version": 1, "folders": {"A": 1}, "contents": {"A": {"source": [1, 2]}}})",
       "damaged folder contents"},
      {R"({"version": 1, "folders": {"A": 1}, "contents": {"A": {"source": [1, 2, 3], "target": [1, 2, 4294967296]}}})",
       "damaged folder contents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Write(file, c.text);
    std::string problem;
    FolderStates states = FolderStates::Load(file, &problem);
    EXPECT_THAT(problem, HasSubstr(c.problem));
    EXPECT_TRUE(states.empty());
    EXPECT_EQ(states.ContentsOf("A"), std::nullopt);
  }
  // A file written before the contents were kept is read as it is.
  Write(file, R"({"version": 1, "folders": {"A": 5}})");
  std::string problem;
  FolderStates old = FolderStates::Load(file, &problem);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(old.CompletedUnder("A"), 5u);
  EXPECT_EQ(old.ContentsOf("A"), std::nullopt);
}

}  // namespace
}  // namespace kvr::importer
