#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "log_test_util.h"
#include "logger/file_series.h"

namespace kvr::logger {
namespace {

using namespace testutil;
using testing::ElementsAreArray;

std::string Stamped(const std::string& prefix, const std::string& level, const std::string& stamp) {
  return prefix + level + "." + stamp + ".log";
}

TEST(SortForPurgeTest, ShortNamesFirstThenByTimeStampOnly) {
  std::vector<std::string> names = {
      Stamped("kvr.b.u.", "INFO", "20261215080000000000"),          "notes.txt",
      Stamped("other.host.user.", "ERROR", "20261214000000000000"), "a-short-name.log",
      Stamped("kvr.a.u.", "WARN", "20261215070000000001"),          "exactly-28-characters-long.x",
      Stamped("kvr.a.u.", "TRACE", "20261215070000000000"),
  };
  FileSeries::SortForPurge(names);
  EXPECT_THAT(names, ElementsAreArray({
                         std::string("a-short-name.log"),
                         std::string("exactly-28-characters-long.x"),
                         std::string("notes.txt"),
                         Stamped("other.host.user.", "ERROR", "20261214000000000000"),
                         Stamped("kvr.a.u.", "TRACE", "20261215070000000000"),
                         Stamped("kvr.a.u.", "WARN", "20261215070000000001"),
                         Stamped("kvr.b.u.", "INFO", "20261215080000000000"),
                     }));
}

// A directory held in memory: the listing and the deletions of the series go
// here instead of to the disk, so a full directory costs nothing to build.
struct FakeDirectory {
  std::set<std::string> names;
  std::vector<std::string> removed;
  std::set<std::string> undeletable;
  int listings = 0;
};

class PurgeTest : public testing::Test {
 protected:
  PurgeTest() : clock_(At(15, 9, 0, 0)), env_(TestEnvironment(clock_)) {}
  ~PurgeTest() override {
    std::fclose(env_.console);
    std::fclose(env_.errors);
  }

  // Fills the fake directory with `stamped` log files of other runs (time
  // stamps in scrambled order), `short_names` other short entries and the
  // six links, which never count.
  void Fill(int stamped, int short_names) {
    for (int i = 0; i < stamped; ++i) {
      std::string stamp = fmt::format("2026120100{:04d}000000", i * 7919 % stamped);
      fake_.names.insert(
          Stamped(i % 2 ? "kvr.old.alice." : "kvr.mail1.alice.", i % 3 ? "INFO" : "ERROR", stamp));
    }
    for (int i = 0; i < short_names; ++i) fake_.names.insert(fmt::format("z{}.txt", i));
    for (const char* l : {"TRACE", "INFO", "WARN", "ERROR", "PANIC", "ABORT"}) {
      fake_.names.insert(std::string("kvr.alice.") + l);
    }
  }

  std::unique_ptr<FileSeries> MakeSeries() {
    env_.list = [this](const std::string&) -> Result<std::vector<std::string>> {
      ++fake_.listings;
      return std::vector<std::string>(fake_.names.begin(), fake_.names.end());
    };
    env_.remove = [this](const std::string& path) -> Result<void> {
      std::string name = fs::path(path).filename().string();
      EXPECT_EQ(path, dir_ / name);
      if (fake_.undeletable.contains(name)) return Fail("remove " + path + ": Permission denied");
      fake_.removed.push_back(name);
      fake_.names.erase(name);
      return {};
    };
    SeriesSettings settings;
    settings.dir = dir_.path();
    return std::make_unique<FileSeries>(settings, env_);
  }

  // What the purge must delete: the first `n` of the entries in purge order.
  std::vector<std::string> Oldest(size_t n) const {
    std::vector<std::string> all;
    for (const std::string& name : fake_.names) {
      if (!name.starts_with("kvr.alice.")) all.push_back(name);
    }
    FileSeries::SortForPurge(all);
    all.resize(n);
    return all;
  }

  TempDir dir_;
  FakeClock clock_;
  SeriesEnvironment env_;
  FakeDirectory fake_;
};

TEST_F(PurgeTest, FullDirectoryLosesItsOldestEntries) {
  struct Case {
    int stamped, short_names;
    size_t deleted;
  };
  const Case cases[] = {
      {97, 3, 20},   // exactly 100 entries besides the links: 20 go
      {130, 0, 50},  // 130: down to 80 before the new file
      {94, 0, 0},    // 94 entries + 6 links: the links do not count
  };
  for (const Case& c : cases) {
    fake_ = FakeDirectory{};
    Fill(c.stamped, c.short_names);
    std::vector<std::string> want = Oldest(c.deleted);
    auto series = MakeSeries();
    series->Write(Level::kInfo, "first", true, false);
    EXPECT_THAT(fake_.removed, ElementsAreArray(want)) << c.stamped << "+" << c.short_names;
    if (c.short_names > 0) {
      ASSERT_FALSE(fake_.removed.empty());
      EXPECT_EQ(fake_.removed.front(), "z0.txt");
    }
  }
}

TEST_F(PurgeTest, CountFollowsOpenedAndDeletedFiles) {
  Fill(100, 0);
  auto series = MakeSeries();
  EXPECT_EQ(fake_.listings, 1);  // the count taken at start
  // 100 -> 80 deleted, +1 for INFO. Then 19 more level files reach 100.
  series->Write(Level::kInfo, "x", true, false);
  EXPECT_EQ(fake_.removed.size(), 20u);
  EXPECT_EQ(fake_.listings, 2);
  for (int day = 16; day < 16 + 19; ++day) {
    clock_.Set(At(day, 0, 0, 0));
    series->Write(Level::kInfo, "x", true, false);
  }
  EXPECT_EQ(fake_.listings, 2) << "listed again before the count reached the limit";
  EXPECT_EQ(fake_.removed.size(), 20u);
  // The 100th file: the directory is listed again. The fake holds only what
  // it was given, so after 20 deletions it lists 80 names: no purge.
  clock_.Set(At(5, 1, 0, 0));
  series->Write(Level::kError, "y", true, false);
  EXPECT_EQ(fake_.listings, 3);
  EXPECT_EQ(fake_.removed.size(), 20u);
}

TEST_F(PurgeTest, UndeletableEntryIsReportedAndStaysCounted) {
  Fill(100, 0);
  std::vector<std::string> oldest = Oldest(20);
  fake_.undeletable.insert(oldest[3]);
  auto series = MakeSeries();
  series->Write(Level::kInfo, "x", true, false);
  EXPECT_EQ(fake_.removed.size(), 19u);
  EXPECT_THAT(ReadStream(env_.errors),
              testing::MatchesRegex("I09:00:00\\] remove .*" + oldest[3] + ": Permission denied\n"));
  // 100 - 19 + 1 = 82 counted: the next file needs no listing.
  int listings = fake_.listings;
  series->Write(Level::kError, "y", true, false);
  EXPECT_EQ(fake_.listings, listings);
}

TEST_F(PurgeTest, FailedListingKeepsTheLineOutOfANewFile) {
  int calls = 0;
  SeriesEnvironment env = env_;
  env.list = [&](const std::string&) -> Result<std::vector<std::string>> {
    if (calls++ == 0) {
      std::vector<std::string> full;
      for (int i = 0; i < 100; ++i) full.push_back(fmt::format("f{}", i));
      return full;
    }
    return Fail("open " + dir_.path().string() + ": Permission denied");
  };
  SeriesSettings settings;
  settings.dir = dir_.path();
  FileSeries series(settings, env);
  series.Write(Level::kInfo, "unwritten", true, false);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(ReadStream(env_.errors),
            "I09:00:00] open " + dir_.path().string() + ": Permission denied\nI09:00:00] unwritten\n");
  EXPECT_TRUE(RegularFiles(dir_.path()).empty());
}

TEST(PurgeOnDiskTest, DeletesTheTwentyOldestRealFiles) {
  TempDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) {
    // Minutes run backwards against the name order, so the oldest files are
    // not the first ones by name.
    std::string name =
        fmt::format("kvr.h{}.alice.INFO.202612010{:1d}{:02d}00000000.log", i % 10, i % 10, 59 - i / 10 * 5);
    names.push_back(name);
    std::ofstream(dir / name) << "old\n";
  }
  FakeClock clock(At(15, 10, 0, 0));
  SeriesEnvironment env = TestEnvironment(clock);
  SeriesSettings settings;
  settings.dir = dir.path();
  {
    FileSeries series(settings, env);
    series.Write(Level::kInfo, "new", true, false);
  }
  std::fclose(env.console);
  std::fclose(env.errors);
  FileSeries::SortForPurge(names);
  std::vector<std::string> left = RegularFiles(dir.path());
  EXPECT_EQ(left.size(), 81u);
  for (size_t i = 0; i < names.size(); ++i) {
    bool present = std::binary_search(left.begin(), left.end(), names[i]);
    EXPECT_EQ(present, i >= 20) << names[i];
  }
}

}  // namespace
}  // namespace kvr::logger
