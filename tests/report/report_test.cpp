/*
 * Builds user reports the way a migration would: a folder is begun, its items are counted one call
 * at a time, the folder is ended, and the run is finished. The result is then read back through
 * SummaryText and ToJson. SampleRun supplies one fixed run shared by the summary, progress and
 * JSON tests, so changing its counts means changing the expected values in all three. The other
 * tests check file naming, digit grouping and the file writer, the last against a real temporary
 * directory.
 */
#include "report/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace kvr::report {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(SafeFileNameTest, KeepsPlainNamesAndEncodesEverythingElse) {
  // Only a leading dot is encoded, which is enough to keep "." and ".." from naming a directory;
  // later dots stay. The empty user becomes a lone "%", which cannot clash with an encoded
  // character because those carry two hex digits after the sign. The explicit length 3 keeps the
  // NUL byte inside the string.
  const std::pair<std::string, std::string> cases[] = {
      {"u1@example.com", "u1@example.com"},
      {"first.last+tag_x-y@ex.org", "first.last+tag_x-y@ex.org"},
      {"../etc/passwd", "%2E.%2Fetc%2Fpasswd"},
      {"..", "%2E."},
      {".", "%2E"},
      {"a\\b", "a%5Cb"},
      {std::string("a\0b", 3), "a%00b"},
      {"50% off", "50%25%20off"},
      {"p\xc3\xa4r", "p%C3%A4r"},
      {"", "%"},
  };
  std::set<std::string> seen;
  for (const auto& [user, name] : cases) {
    EXPECT_EQ(SafeFileName(user), name) << user;
    EXPECT_EQ(SafeFileName(user).find('/'), std::string::npos);
    seen.insert(SafeFileName(user));
  }
  EXPECT_EQ(seen.size(), std::size(cases));  // no two users share a file
  // "%" itself is encoded, so an encoded name never equals a plain one.
  EXPECT_NE(SafeFileName("a/b"), SafeFileName("a%2Fb"));
}

TEST(GroupedTest, ThousandsSeparators) {
  // 999 and 1000 sit on either side of the first separator, 1204 needs its inner zero kept, and
  // 100000 must not begin with a comma.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1204, "1,204"}, {100000, "100,000"}, {1234567, "1,234,567"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(Grouped(n), text);
}

// A run over two folders with every kind of outcome.
UserReport SampleRun(std::vector<std::uint32_t>* progress = nullptr) {
  const Clock::time_point start = Clock::time_point(std::chrono::seconds(1767225600));  // 2026-01-01
  UserReport r("u@example.com", start);
  // Set before the first folder begins so that the first item is seen too. The lambda holds the
  // raw pointer, so the vector must outlive any counting done through this report.
  if (progress) r.on_item = [progress](const FolderReport& f) { progress->push_back(f.Done()); };
  // 1200 is the announced count, while the calls below settle 37 + 1155 + 5 + 2 failures = 1199.
  // The expected "items" value is therefore the announced number and not the sum of the outcomes.
  r.BeginFolder("Contacts", "CONTACTS", 1200);
  for (int k = 0; k < 37; ++k) r.Appended();
  for (int k = 0; k < 1155; ++k) r.Unchanged();
  for (int k = 0; k < 5; ++k) r.Replaced();
  // Surplus is not an item outcome: it triggers no progress call and does not appear in the
  // summary line.
  r.SurplusFlagged(2);
  r.ConversionFailed(17, "no Content-Type");
  r.AppendFailed(99, "NO [LIMIT] too large");
  r.EndFolder();
  r.BeginFolder("Notes/\xc3\xa4", "NOTES", 4);
  for (int k = 0; k < 4; ++k) r.Unchanged();
  r.EndFolder();
  r.SetSource("kerio", "10.0.1");
  // 41,230 ms checks both roundings: the summary shows 41.2 s, the JSON end time the whole second
  // 41.
  r.Finish(start + std::chrono::milliseconds(41230));
  return r;
}

TEST(UserReportTest, SummaryLineAddsUpTheFolders) {
  // Items are 1200 + 4, unchanged 1155 + 4, and the two failures are one conversion and one
  // append.
  EXPECT_EQ(SummaryText(SampleRun()),
            "Summary: 1,204 items in 2 folders: 37 appended, 1,159 unchanged, 5 replaced, 2 failed "
            "(see reports/u@example.com.json), 41.2 s");
}

// A folder that was not migrated counts all its items as failed; the
// re-reading after a folder counts what it found missing beyond the refused
// appends already counted.
TEST(UserReportTest, FoldersNotMigratedAndCheckFindings) {
  const Clock::time_point start = Clock::time_point(std::chrono::seconds(1767225600));
  UserReport r("u@example.com", start);
  r.BeginFolder("Contacts", "CONTACTS", 10);
  for (int k = 0; k < 8; ++k) r.Appended();
  r.AppendFailed(9, "NO quota");
  r.EndFolder();
  // Called after EndFolder, so the folder is found again by its path. Of the 2 missing items one
  // is the refused append, so only 1 more is added: Contacts has 2 failures, and the total is 2 +
  // 410 + 3 = 415.
  r.Checked("Contacts",
            CheckFigures{.done = true, .current = 8, .missing = 2, .surplus = 1, .surplus_left = 0});
  // No BeginFolder came first, so this call adds the folder entry itself, with its 410 items.
  r.FolderFailed("Work", "EVENTS", 410, "the target folder of this path has the type TASKS");
  r.BeginFolder("Notes", "NOTES", 3);
  // Here the folder is already open, so the error goes to the existing entry: there are still 3
  // folders, and the 0 does not replace the 3 items announced.
  r.FolderFailed("Notes", "NOTES", 0, "cannot fetch the source folder: busy");
  r.Finish(start + std::chrono::seconds(2), "[u@example.com] Migration incomplete: ...");
  EXPECT_EQ(SummaryText(r),
            "Summary: 423 items in 3 folders: 8 appended, 0 unchanged, 0 replaced, 415 failed, 2 folders not "
            "migrated (see reports/u@example.com.json), 2.0 s");
  nlohmann::json j = nlohmann::json::parse(ToJson(r));
  ASSERT_EQ(j["folders"].size(), 3u);
  EXPECT_FALSE(j["folders"][0].contains("error"));
  // The whole object is compared, so an extra key, such as one for the done flag, would fail the
  // test.
  EXPECT_EQ(j["folders"][0]["check"],
            nlohmann::json::parse(R"({"current":8,"missing":2,"surplus_removed":1,"surplus_left":0})"));
  EXPECT_EQ(j["folders"][1]["path"], "Work");
  EXPECT_EQ(j["folders"][1]["items"], 410);
  EXPECT_EQ(j["folders"][1]["error"], "the target folder of this path has the type TASKS");
  EXPECT_FALSE(j["folders"][1].contains("check"));
  EXPECT_EQ(j["folders"][2]["items"], 3);  // the count at select stays
  EXPECT_EQ(j["folders"][2]["error"], "cannot fetch the source folder: busy");
}

TEST(UserReportTest, ProgressSeesEverySettledItem) {
  std::vector<std::uint32_t> progress;
  UserReport r = SampleRun(&progress);
  // 1,199 items in the first folder, then 4 in the second, counted per folder.
  ASSERT_EQ(progress.size(), 1199u + 4u);
  // The callback runs after the item is counted, so the first value is 1 and not 0.
  EXPECT_EQ(progress[0], 1u);
  EXPECT_EQ(progress[1198], 1199u);
  EXPECT_EQ(progress.back(), 4u);
  std::vector<std::string> ended;
  UserReport other("x");
  // The end callback must fire even for a folder without items.
  other.on_folder_end = [&](const FolderReport& f) { ended.push_back(f.path); };
  other.BeginFolder("A", "NOTES", 0);
  other.EndFolder();
  EXPECT_EQ(ended, std::vector<std::string>{"A"});
}

TEST(UserReportTest, JsonHoldsOutcomeFoldersAndProblems) {
  UserReport ok = SampleRun();
  nlohmann::json j = nlohmann::json::parse(ToJson(ok));
  EXPECT_EQ(j["user"], "u@example.com");
  EXPECT_EQ(j["outcome"], "migrated");
  EXPECT_FALSE(j.contains("failure"));
  EXPECT_EQ(j["start"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(j["end"], "2026-01-01T00:00:41Z");
  EXPECT_EQ(j["source"]["kind"], "kerio");
  EXPECT_EQ(j["source"]["version"], "10.0.1");
  ASSERT_EQ(j["folders"].size(), 2u);
  const auto& c = j["folders"][0];
  EXPECT_EQ(c["path"], "Contacts");
  EXPECT_EQ(c["type"], "CONTACTS");
  EXPECT_EQ(c["items"], 1200);
  EXPECT_EQ(c["appended"], 37);
  EXPECT_EQ(c["unchanged"], 1155);
  EXPECT_EQ(c["replaced"], 5);
  EXPECT_EQ(c["surplus_flagged"], 2);
  EXPECT_EQ(c["conversion_failures"], nlohmann::json::parse(R"([{"uid":17,"reason":"no Content-Type"}])"));
  EXPECT_EQ(c["failed_appends"], nlohmann::json::parse(R"([{"uid":99,"reason":"NO [LIMIT] too large"}])"));
  EXPECT_EQ(j["folders"][1]["path"], "Notes/\xc3\xa4");

  UserReport failed("v");
  failed.Finish(Clock::now(), "Login failed: bad \xff bytes");
  nlohmann::json f = nlohmann::json::parse(ToJson(failed));  // invalid UTF-8 replaced, still JSON
  EXPECT_EQ(f["outcome"], "failed");
  // Only the text before the invalid byte is compared, which leaves open what replaces that byte.
  EXPECT_THAT(f["failure"].get<std::string>(), HasSubstr("Login failed: bad "));
  EXPECT_TRUE(f["folders"].empty());
}

TEST(WritePrivateFileTest, OwnerOnlyReplacedWholeNoTemporaryLeft) {
  // The process id keeps test programs running at the same time apart. After the removal below
  // neither directory level exists, so the writer has to create both.
  const fs::path dir = fs::temp_directory_path() / ("kvr-report-" + std::to_string(::getpid())) / "reports";
  fs::remove_all(dir.parent_path());
  ASSERT_TRUE(WritePrivateFile(dir.string(), "u.json", "first\n").has_value());
  ASSERT_TRUE(WritePrivateFile(dir.string(), "u.json", "second\n").has_value());
  std::ifstream in(dir / "u.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "second\n");
  // The mask limits the comparison to the nine rwx bits, which must be exactly 0600 here and 0700
  // for the directory.
  EXPECT_EQ(fs::status(dir / "u.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1);
  // A directory that cannot be made fails with the reason.
  auto blocked = WritePrivateFile((dir / "u.json" / "sub").string(), "x.json", "x");
  // u.json is a regular file, so no directory can be made beneath it, whatever rights the test
  // runs with.
  EXPECT_FALSE(blocked.has_value());
  fs::remove_all(dir.parent_path());
}

}  // namespace
}  // namespace kvr::report
