// The file logger behind the front end: one series of files per level in one
// directory.
//
// File names: <prefix><LEVEL>.<YYYYMMDDhhmmss><microseconds, 6 digits>.log,
// the prefix being "<program>.<host>.<user>.", the time that of the line
// that opened the file. A level opens a new file for its first line in the
// process, on the first line of a new day and once max_size bytes have been
// written to the current one. Before a new file is opened with max_files
// entries in the directory, the directory is listed again and the oldest
// (by the time stamp in the name; names too short to carry one go first)
// are deleted, purge_count of them when the count is exactly max_files.
// After each new file, the link "<program>.<user>.<LEVEL>" points at it.
// Files are created with mode 0600: only their owner may read them.
//
// Thread safety: Write may be called from any thread. Each level has its
// own mutex, held while its file is rotated and written; the file count is
// guarded by a separate purge mutex taken inside a level mutex. Log-through
// takes the level mutexes one after another, never two at once.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "logger/logger.h"
#include "platform/append_file.h"
#include "platform/local_time.h"

namespace kvr::logger {

inline constexpr int kLevelCount = 6;

// "TRACE", "INFO", "WARN", "ERROR", "PANIC", "ABORT".
std::string_view LevelName(Level level);
// 'T', 'I', 'W', 'E', 'P', 'A'.
char LevelLetter(Level level);

struct SeriesSettings {
  std::string dir;
  // Trace lines are dropped unless on; with log-through they also receive
  // every other line.
  bool trace = false;
  // A line of level L also goes to the files of L-1 ... INFO (and TRACE).
  bool log_through = true;
  // "file.cpp:12" after the time in the prefix.
  bool show_location = false;
  std::size_t max_files = 100;
  std::size_t purge_count = 20;
  std::uint64_t max_size = 1024ull * 1024 * 1024;
};

// What the series takes from the system; replaceable so that tests control
// the clock, the listing and the deletions.
struct SeriesEnvironment {
  // The program name as started (anything up to the last slash or
  // backslash is dropped), the host and the user (a "DOMAIN\" part is
  // dropped); empty host or user names read "Unknown".
  std::string program;
  std::string host;
  std::string user;
  std::function<platform::LocalTime()> clock;
  std::function<Result<std::vector<std::string>>(const std::string& dir)> list;
  std::function<Result<void>(const std::string& path)> remove;
  // The console echo of error lines, and where lines go that no file can
  // take.
  std::FILE* console = stdout;
  std::FILE* errors = stderr;
  // Observer called (under the level's lock) after a new file was opened.
  std::function<void(Level, const std::string& path)> on_open;

  // The real system: argv[0], host and user names, local time, the log
  // directory as it is.
  static SeriesEnvironment System();
};

class FileSeries {
 public:
  FileSeries(SeriesSettings settings, SeriesEnvironment env);
  FileSeries(const FileSeries&) = delete;
  FileSeries& operator=(const FileSeries&) = delete;

  // Writes one line at `level` (see the header comment); `echo` allows the
  // console copy of an error line.
  void Write(Level level, std::string_view message, bool echo, bool background,
             std::source_location where = std::source_location::current());

  void set_show_location(bool show) { show_location_ = show; }
  const SeriesSettings& settings() const { return settings_; }

  // "<program>.<host>.<user>."
  const std::string& prefix() const { return prefix_; }
  // The file name (no directory) a level's file opened at `when` gets.
  std::string FileName(Level level, const platform::LocalTime& when) const;
  // The name of the level's link in the directory.
  std::string LinkName(Level level) const;

  // The names of the entries, in the order the purge deletes them.
  static void SortForPurge(std::vector<std::string>& names);

 private:
  struct LevelFile {
    std::mutex mu;
    platform::AppendFile file;  // guarded by mu
    int day = 0;                // guarded by mu
    std::uint64_t written = 0;  // guarded by mu
  };

  std::string LinePrefix(Level level, const platform::LocalTime& when,
                         const std::source_location* where) const;
  void WriteLevel(Level level, std::string_view line, const platform::LocalTime& when);
  // Opens the next file of `state`; false when none could be opened (the
  // failure has been reported).
  bool OpenNext(Level level, LevelFile& state, std::string_view line, const platform::LocalTime& when);
  // Writes `text` to the level's current file, or to `errors` when it has
  // none. REQUIRES: the level's mutex is held.
  void WriteFallback(LevelFile& state, std::string_view text);
  std::size_t CountEntries(const std::vector<std::string>& names) const;
  std::string PathOf(const std::string& name) const;

  const SeriesSettings settings_;
  const SeriesEnvironment env_;
  std::string prefix_;
  std::string link_base_;  // "<program>.<user>."
  std::atomic<bool> show_location_;
  std::array<LevelFile, kLevelCount> levels_;

  std::mutex purge_mu_;
  std::size_t file_count_ = 0;  // guarded by purge_mu_
};

}  // namespace kvr::logger
