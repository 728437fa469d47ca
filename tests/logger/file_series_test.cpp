/*
 * Drives FileSeries and judges it by the files, links and stream output it leaves behind. The
 * fixture supplies a temporary directory, a fake clock and replacement console and error streams,
 * so names and line prefixes can be compared character by character. A test takes settings and
 * environment from the fixture, changes what it needs, builds a series, writes lines and reads the
 * results. The files are read while the series is still alive, so a line must have reached its
 * file by the time Write returns.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

#include "log_test_util.h"
#include "logger/file_series.h"

namespace kvr::logger {
namespace {

using namespace testutil;
using testing::ElementsAre;
using testing::ElementsAreArray;

class FileSeriesTest : public testing::Test {
 protected:
  // This instant shows up in file names as 20261215080509000042, the last six digits being
  // microseconds, and in line prefixes as 08:05:09.
  FileSeriesTest() : clock_(At(15, 8, 5, 9, 42)) {}
  // A series is a local of the test body, so it is gone before the streams it was given are closed
  // here.
  ~FileSeriesTest() override {
    for (std::FILE* f : streams_) std::fclose(f);
  }

  // The console_ and errors_ pointers follow the latest call, while streams_ gathers the streams
  // of every call. A test that calls this in a loop therefore reads the output of its current
  // round.
  SeriesEnvironment Env() {
    SeriesEnvironment env = TestEnvironment(clock_);
    streams_.push_back(env.console);
    streams_.push_back(env.errors);
    console_ = env.console;
    errors_ = env.errors;
    return env;
  }
  SeriesSettings Settings(bool trace = false) {
    SeriesSettings s;
    s.dir = dir_.path();
    s.trace = trace;
    return s;
  }

  TempDir dir_;
  FakeClock clock_;
  // Null until Env() has run, so a test must call Env() before reading either stream.
  std::FILE* console_ = nullptr;
  std::FILE* errors_ = nullptr;
  std::vector<std::FILE*> streams_;
};

TEST_F(FileSeriesTest, FileNamePrefixAndLink) {
  struct Case {
    std::string program, host, user, file, link;
  };
  // Program and user lose everything up to the last slash or backslash, but an extension such as
  // .exe stays. An empty host or user becomes "Unknown". The link name leaves out host and time,
  // so it can stay the same while the files change.
  const Case cases[] = {
      {"/opt/kvr/bin/kvr", "mail1", "CORP\\alice", "kvr.mail1.alice.INFO.20261215080509000042.log",
       "kvr.alice.INFO"},
      {"C:\\tools\\kvr.exe", "", "", "kvr.exe.Unknown.Unknown.INFO.20261215080509000042.log",
       "kvr.exe.Unknown.INFO"},
      {"./kvr", "h", "bob", "kvr.h.bob.INFO.20261215080509000042.log", "kvr.bob.INFO"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    clock_.Set(At(15, 8, 5, 9, 42));
    SeriesEnvironment env = Env();
    env.program = c.program;
    env.host = c.host;
    env.user = c.user;
    SeriesSettings settings = Settings();
    settings.dir = dir.path();
    FileSeries series(settings, env);
    series.Write(Level::kInfo, "[u1] Connecting to source server imap.example.com ...", true, false);
    EXPECT_THAT(RegularFiles(dir.path()), ElementsAre(c.file));
    EXPECT_EQ(ReadFile(dir / c.file), "I08:05:09] [u1] Connecting to source server imap.example.com ...\n");
    // The link holds the bare file name and not a full path, so it resolves within its own
    // directory.
    EXPECT_EQ(fs::read_symlink(dir / c.link).string(), c.file);
  }
}

TEST_F(FileSeriesTest, LogThroughOrder) {
  struct Case {
    Level level;
    bool trace;
    std::vector<Level> opened;
  };
  // A line goes to the file of its own level and to those of the less severe levels, opened from
  // most to least severe. The trace file takes part only with tracing on, so a trace line with
  // tracing off opens nothing.
  const Case cases[] = {
      {Level::kError, false, {Level::kError, Level::kWarn, Level::kInfo}},
      {Level::kError, true, {Level::kError, Level::kWarn, Level::kInfo, Level::kTrace}},
      {Level::kInfo, false, {Level::kInfo}},
      {Level::kInfo, true, {Level::kInfo, Level::kTrace}},
      {Level::kTrace, true, {Level::kTrace}},
      {Level::kTrace, false, {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    SeriesEnvironment env = Env();
    std::vector<Level> opened;
    // The list is declared before the series and so outlives it, which the captured reference
    // needs.
    env.on_open = [&](Level l, const std::string&) { opened.push_back(l); };
    SeriesSettings settings = Settings(c.trace);
    settings.dir = dir.path();
    FileSeries series(settings, env);
    series.Write(c.level, "the line", true, false);
    // A second line must reuse the open files: another open would add entries to the list and
    // break the match below.
    series.Write(c.level, "again", true, false);
    EXPECT_THAT(opened, ElementsAreArray(c.opened)) << LevelName(c.level) << " trace " << c.trace;
    std::vector<std::string> files = RegularFiles(dir.path());
    ASSERT_EQ(files.size(), c.opened.size());
    // The letter belongs to the line and not to the file, so an error line starts with E in the
    // INFO file too.
    const std::string letter(1, LevelLetter(c.level));
    for (const std::string& f : files) {
      EXPECT_EQ(ReadFile(dir / f), letter + "08:05:09] the line\n" + letter + "08:05:09] again\n") << f;
    }
  }
}

TEST_F(FileSeriesTest, ConsoleEchoOfErrorLinesOnly) {
  struct Case {
    Level level;
    bool echo, background, shown;
  };
  const Case cases[] = {
      {Level::kError, true, false, true},   {Level::kError, true, true, false},
      {Level::kError, false, false, false}, {Level::kInfo, true, false, false},
      {Level::kTrace, true, false, false},
  };
  for (const Case& c : cases) {
    // Tracing is on so that the trace row tests the echo rule; with it off, the line would be
    // dropped for another reason. Env() runs in this call and points console_ at the stream read
    // below.
    FileSeries series(Settings(true), Env());
    series.Write(c.level, "msg", c.echo, c.background);
    std::string want = c.shown ? std::string(1, LevelLetter(c.level)) + "08:05:09] msg\n" : "";
    EXPECT_EQ(ReadStream(console_), want) << LevelName(c.level) << c.echo << c.background;
  }
}

TEST_F(FileSeriesTest, NewDayOpensNewFilesAndMovesTheLink) {
  FileSeries series(Settings(), Env());
  // A tenth of a second before midnight. The fraction appears in the file name as 900000, but the
  // line prefix stops at whole seconds.
  clock_.Set(At(15, 23, 59, 59, 900000));
  series.Write(Level::kInfo, "late", true, false);
  series.Write(Level::kInfo, "still today", true, false);
  // The day change has to be noticed by the next write itself, since "after midnight" must already
  // be in the new file.
  clock_.Set(At(16, 0, 0, 1, 5));
  series.Write(Level::kInfo, "after midnight", true, false);
  series.Write(Level::kInfo, "next", true, false);

  const std::string old_name = "kvr.mail1.alice.INFO.20261215235959900000.log";
  const std::string new_name = "kvr.mail1.alice.INFO.20261216000001000005.log";
  EXPECT_THAT(RegularFiles(dir_.path()), ElementsAre(old_name, new_name));
  EXPECT_EQ(ReadFile(dir_ / old_name), "I23:59:59] late\nI23:59:59] still today\n");
  EXPECT_EQ(ReadFile(dir_ / new_name), "I00:00:01] after midnight\nI00:00:01] next\n");
  EXPECT_EQ(fs::read_symlink(dir_ / "kvr.alice.INFO").string(), new_name);
}

TEST_F(FileSeriesTest, SizeLimitRotates) {
  SeriesSettings settings = Settings();
  settings.max_size = 40;
  FileSeries series(settings, Env());
  // Each line is "I08:05:09] line N\n": 18 bytes. A file takes lines while
  // fewer than 40 bytes are in it: three lines (54 bytes), then rotates.
  for (int i = 0; i < 7; ++i) series.Write(Level::kInfo, fmt::format("line {}", i), true, false);
  // The checks below take the list as oldest first, so the names of rotated files must sort in the
  // order the files were opened.
  std::vector<std::string> files = RegularFiles(dir_.path());
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(ReadFile(dir_ / files[0]), "I08:05:09] line 0\nI08:05:09] line 1\nI08:05:09] line 2\n");
  EXPECT_EQ(ReadFile(dir_ / files[1]), "I08:05:09] line 3\nI08:05:09] line 4\nI08:05:09] line 5\n");
  EXPECT_EQ(ReadFile(dir_ / files[2]), "I08:05:09] line 6\n");
}

TEST_F(FileSeriesTest, UnopenableFileReportsAndRetriesOnTheNextLine) {
  SeriesSettings settings = Settings();
  settings.dir = dir_ / "missing";
  FileSeries series(settings, Env());
  series.Write(Level::kInfo, "lost", true, false);
  std::string errors = ReadStream(errors_);
  // The error stream gets the reason and then the line itself, so its text is not lost when no
  // file can take it.
  EXPECT_THAT(errors, testing::MatchesRegex("I08:05:09\\] open .*/missing/"
                                            "kvr\\.mail1\\.alice\\.INFO\\.[0-9]{20}\\.log: "
                                            "No such file or directory\nI08:05:09\\] lost\n"));
  fs::create_directory(dir_ / "missing");
  series.Write(Level::kInfo, "kept", true, false);
  std::vector<std::string> files = RegularFiles(dir_ / "missing");
  ASSERT_EQ(files.size(), 1u);
  // Only the new line is here: the one that went to the error stream is not written again once the
  // directory exists.
  EXPECT_EQ(ReadFile(dir_ / "missing" + "/" + files[0]), "I08:05:09] kept\n");
}

TEST_F(FileSeriesTest, SourcePlaceInPrefixWhenAsked) {
  SeriesSettings settings = Settings();
  settings.show_location = true;
  FileSeries series(settings, Env());
  series.Write(Level::kInfo, "early", true, false);
  // The switch takes effect from the next line and must not open a new file, hence the single file
  // expected below.
  series.set_show_location(false);
  series.Write(Level::kInfo, "later", true, false);
  std::vector<std::string> files = RegularFiles(dir_.path());
  ASSERT_EQ(files.size(), 1u);
  // The place named is that of the Write call in this test, not one inside the logger. The line
  // number is left open so that edits above do not break the test.
  EXPECT_THAT(ReadFile(dir_ / files[0]),
              testing::MatchesRegex("I08:05:09 file_series_test\\.cpp:[0-9]+\\] early\n"
                                    "I08:05:09\\] later\n"));
}

TEST_F(FileSeriesTest, ConcurrentLinesAreNeverTorn) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  FileSeries series(Settings(), Env());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&series, t] {
      for (int n = 0; n < kLines; ++n) {
        // Lengths vary so that a torn line cannot look whole by chance.
        std::string payload(static_cast<size_t>((n * 7 + t) % 200), static_cast<char>('a' + t));
        // Every fifth line is an error, 60 of the 300 per thread. Errors also go to the WARN and
        // INFO files, so all three are written under contention.
        Level level = n % 5 == 0 ? Level::kError : Level::kInfo;
        series.Write(level, fmt::format("t{} n{} {}", t, n, payload), true, true);
      }
    });
  }
  // All writers must be done before the files are read, or the counts below would come up short.
  for (std::thread& th : threads) th.join();

  std::map<std::string, std::string> by_level;
  for (const std::string& f : RegularFiles(dir_.path())) {
    for (const char* level : {"INFO", "WARN", "ERROR"}) {
      // The map keeps one file per level. Had a level been split over two files, the later would
      // replace the earlier and the count would fail.
      if (f.find(std::string(".") + level + ".") != std::string::npos) by_level[level] = ReadFile(dir_ / f);
    }
  }
  ASSERT_EQ(by_level.size(), 3u);
  // Allowing only 0 to 7 for the thread keeps the index into seen within its eight rows.
  const std::regex line_re("([IE])08:05:09\\] t([0-7]) n([0-9]+) ([a-h]*)");
  for (const auto& [level, content] : by_level) {
    std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
    std::istringstream in(content);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, line_re)) << level << ": " << line;
      int t = std::stoi(m[2]);
      int n = std::stoi(m[3]);
      EXPECT_EQ(m[4].length(), (n * 7 + t) % 200) << line;
      EXPECT_EQ(m[4].str(), std::string(m[4].length(), static_cast<char>('a' + t))) << line;
      EXPECT_EQ(m[1] == "E", n % 5 == 0) << line;
      EXPECT_FALSE(seen[t][n]) << "duplicate " << line;
      seen[t][n] = true;
      ++count;
    }
    // INFO holds all 2400 lines; WARN and ERROR hold the 480 errors. Together with the duplicate
    // check, the count shows that no line is missing.
    int want = level == "INFO" ? kThreads * kLines : kThreads * kLines / 5;
    EXPECT_EQ(count, want) << level;
  }
}

}  // namespace
}  // namespace kvr::logger
