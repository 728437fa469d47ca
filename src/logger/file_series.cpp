/*
 * Formats log lines and spreads them over one file per level, rotating and purging as it goes.
 * Write builds the line once and hands it to WriteLevel for each level that receives it;
 * WriteLevel takes that level's mutex and asks OpenNext for a new file when the current one is
 * missing, from another day or full. OpenNext makes room in the directory under the purge mutex,
 * opens the file and moves the level's link. The lock order is level mutex first, purge mutex
 * second. Failures on the way go through WriteFallback to the level's open file or the error
 * stream.
 */
#include "logger/file_series.h"

#include <algorithm>
#include <utility>

#include "platform/directories.h"
#include "platform/names.h"
#include "platform/process.h"

namespace kvr::logger {

namespace {

// Indexed by the numeric value of Level, as are the letters below, so the order must follow the
// enum.
constexpr std::string_view kLevelNames[kLevelCount] = {"TRACE", "INFO", "WARN", "ERROR", "PANIC", "ABORT"};
constexpr char kLevelLetters[kLevelCount] = {'T', 'I', 'W', 'E', 'P', 'A'};

// Length of "YYYYMMDDhhmmssuuuuuu.log", the time-stamped tail of a name.
constexpr std::size_t kStampLength = 24;
// Names shorter than this cannot be "<x>.<LEVEL>.<stamp>" files.
constexpr std::size_t kShortName = 29;

// Text without a separator comes back whole; text that ends in one gives an empty string.
std::string AfterLast(std::string_view text, std::string_view separators) {
  std::size_t pos = text.find_last_of(separators);
  return std::string(pos == std::string_view::npos ? text : text.substr(pos + 1));
}

std::string OrUnknown(std::string name) { return name.empty() ? "Unknown" : name; }

std::string_view BaseName(const char* file) {
  std::string_view f(file);
  std::size_t pos = f.find_last_of("/\\");
  return pos == std::string_view::npos ? f : f.substr(pos + 1);
}

}  // namespace

std::string_view LevelName(Level level) { return kLevelNames[static_cast<int>(level)]; }
char LevelLetter(Level level) { return kLevelLetters[static_cast<int>(level)]; }

SeriesEnvironment SeriesEnvironment::System() {
  SeriesEnvironment env;
  env.program = platform::ProgramInvocation();
  env.host = platform::HostName();
  env.user = platform::UserName();
  env.clock = [] { return platform::LocalNow(); };
  env.list = [](const std::string& dir) { return platform::ListDirectory(dir); };
  env.remove = [](const std::string& path) { return platform::RemoveFile(path); };
  return env;
}

FileSeries::FileSeries(SeriesSettings settings, SeriesEnvironment env)
    : settings_(std::move(settings)), env_(std::move(env)), show_location_(settings_.show_location) {
  std::string program = AfterLast(env_.program, "/\\");
  std::string host = OrUnknown(env_.host);
  std::string user = OrUnknown(AfterLast(env_.user, "\\"));
  prefix_ = program + "." + host + "." + user + ".";
  // Must be set before the directory is counted: CountEntries recognises the links by names built
  // from it.
  link_base_ = program + "." + user + ".";
  // The count starts from what the directory holds, so a directory filled by
  // earlier runs is purged before it grows further.
  if (auto names = env_.list(settings_.dir)) file_count_ = CountEntries(*names);
}

// Fixed-width, zero-padded fields keep the stamp at the length SortForPurge cuts off and make byte
// order equal time order.
std::string FileSeries::FileName(Level level, const platform::LocalTime& t) const {
  return fmt::sprintf("%s%s.%d%02d%02d%02d%02d%02d%06d.log", prefix_, LevelName(level), t.year, t.month,
                      t.day, t.hour, t.minute, t.second, t.microsecond);
}

std::string FileSeries::LinkName(Level level) const { return link_base_ + std::string(LevelName(level)); }

// An empty directory setting leaves the bare name, relative to the current directory.
std::string FileSeries::PathOf(const std::string& name) const {
  if (settings_.dir.empty()) return name;
  if (settings_.dir.back() == '/') return settings_.dir + name;
  return settings_.dir + "/" + name;
}

// Counts everything in the listing except this program and user's own level links, which therefore
// neither use up max_files nor get purged.
std::size_t FileSeries::CountEntries(const std::vector<std::string>& names) const {
  std::size_t count = 0;
  for (const std::string& name : names) {
    bool is_link = false;
    for (int l = 0; l < kLevelCount && !is_link; ++l) {
      is_link = name == LinkName(static_cast<Level>(l));
    }
    if (!is_link) ++count;
  }
  return count;
}

// Sorts by stamped or not, then stamp, then whole name. Comparing the tail instead of the name
// mixes all levels, hosts and users by age; the name only breaks ties between equal stamps.
void FileSeries::SortForPurge(std::vector<std::string>& names) {
  auto key = [](const std::string& name) {
    bool stamped = name.size() >= kShortName;
    std::string_view tail = name;
    if (stamped) tail = tail.substr(name.size() - kStampLength);
    return std::make_tuple(stamped, tail, std::string_view(name));
  };
  std::sort(names.begin(), names.end(),
            [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
}

// Gives "E09:05:07] ", or "E09:05:07 file.cpp:12] " when `where` is passed.
std::string FileSeries::LinePrefix(Level level, const platform::LocalTime& t,
                                   const std::source_location* where) const {
  std::string out = fmt::sprintf("%c%02d:%02d:%02d", LevelLetter(level), t.hour, t.minute, t.second);
  if (where != nullptr) out += fmt::sprintf(" %s:%d", BaseName(where->file_name()), where->line());
  out += "] ";
  return out;
}

void FileSeries::Write(Level level, std::string_view message, bool echo, bool background,
                       std::source_location where) {
  if (level == Level::kTrace && !settings_.trace) return;
  // Read once, so every file that receives the line shows the same time.
  const platform::LocalTime now = env_.clock();
  std::string line = LinePrefix(level, now, show_location_ ? &where : nullptr);
  line.append(message);
  line.push_back('\n');

  if (level == Level::kTrace || !settings_.log_through) {
    WriteLevel(level, line, now);
  } else {
    // With log-through an error line goes to ERROR, WARN and INFO, and to TRACE below if that is
    // on. A trace line took the other branch and stays in its own file.
    for (int l = static_cast<int>(level); l >= static_cast<int>(Level::kInfo); --l) {
      WriteLevel(static_cast<Level>(l), line, now);
    }
    if (settings_.trace) WriteLevel(Level::kTrace, line, now);
  }

  if (level == Level::kError && echo && !background && env_.console != nullptr) {
    std::fwrite(line.data(), 1, line.size(), env_.console);
    std::fflush(env_.console);
  }
}

void FileSeries::WriteLevel(Level level, std::string_view line, const platform::LocalTime& now) {
  LevelFile& state = levels_[static_cast<int>(level)];
  std::lock_guard lock(state.mu);
  // The size is tested before the write, so lines are never split and the last one may carry a
  // file past max_size.
  if (!state.file.is_open() || state.day != now.day || state.written >= settings_.max_size) {
    if (!OpenNext(level, state, line, now)) return;
  }
  // A failing write is not reported: there is nowhere better to report it.
  state.file.Write(line);
  state.written += line.size();
}

void FileSeries::WriteFallback(LevelFile& state, std::string_view text) {
  if (state.file.is_open()) {
    state.file.Write(text);
    state.written += text.size();
    return;
  }
  if (env_.errors != nullptr) {
    std::fwrite(text.data(), 1, text.size(), env_.errors);
    std::fflush(env_.errors);
  }
}

// Called with the level's mutex held. On false the caller drops the line, so each failing path
// hands it to WriteFallback itself; the old file and its day stay in place, and the next line
// tries again.
bool FileSeries::OpenNext(Level level, LevelFile& state, std::string_view line,
                          const platform::LocalTime& now) {
  const std::string error_prefix = LinePrefix(level, now, nullptr);
  // Held from the count check until the new file is counted, so two levels cannot both take the
  // last free place.
  std::unique_lock purge(purge_mu_);
  // The count is only this process's estimate; the listing replaces it before anything is deleted,
  // as other processes may have added or removed files.
  if (file_count_ >= settings_.max_files) {
    auto names = env_.list(settings_.dir);
    if (!names) {
      purge.unlock();
      WriteFallback(state, error_prefix + names.error().message + "\n" + std::string(line));
      return false;
    }
    std::vector<std::string> entries;
    for (std::string& name : *names) {
      if (CountEntries({name}) == 1) entries.push_back(std::move(name));
    }
    file_count_ = entries.size();
    if (file_count_ >= settings_.max_files) {
      SortForPurge(entries);
      // With 100 allowed and 20 to purge, 100 entries lose 20 and 130 lose 50: either way 80
      // remain before the new file. The cap below matters when purge_count exceeds max_files.
      std::size_t excess = file_count_ + settings_.purge_count - settings_.max_files;
      std::size_t doomed = std::min(file_count_, excess);
      for (std::size_t i = 0; i < doomed; ++i) {
        if (auto removed = env_.remove(PathOf(entries[i])); removed) {
          --file_count_;
        } else {
          // A file that cannot be deleted stays counted, and the new file is opened all the same.
          WriteFallback(state, error_prefix + removed.error().message + "\n");
        }
      }
    }
  }

  const std::string name = FileName(level, now);
  // Owner-only: the lines name users, folders and servers.
  auto opened = platform::AppendFile::Open(PathOf(name), 0600);
  if (!opened) {
    purge.unlock();
    WriteFallback(state, error_prefix + opened.error().message + "\n" + std::string(line));
    return false;
  }
  ++file_count_;
  purge.unlock();

  state.file = std::move(*opened);  // closes the previous file
  state.day = now.day;
  state.written = 0;
  // The level's mutex is still held, so the observer must not write to this level.
  if (env_.on_open) env_.on_open(level, PathOf(name));

  // The link target is the bare file name, which resolves in the link's own directory. A failure
  // here costs only the link: the new file is open and takes the message.
  if (auto linked = platform::ReplaceSymlink(name, PathOf(LinkName(level))); !linked) {
    WriteFallback(state, error_prefix + linked.error().message + "\n");
  }
  return true;
}

}  // namespace kvr::logger
